"""What a participant and a release cost, against peers and the limit.

Spawns whole processes and reads each one's own accounting: CPU from wait4's
rusage (user + system, the process and whatever it waited for), resident
memory of a waiter from /proc/PID/status, summed over its process tree. Every
measure runs in rounds; the subjects take turns within a round, in an order
that reverses from round to round, so that drift cancels; the figures are
medians over rounds.

Run through bench/run.sh, which builds the subjects and gives this a private
/dev/shm. Figures are reported, never asserted.
"""

import argparse
import datetime
import os
import platform
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

TIMEOUT = 120


@dataclass
class Subject:
    key: str
    label: str
    argv: list  # the command line before the count and the timeout
    ready: object = None  # returns True once n - 1 have arrived
    cost: dict = field(default_factory=dict)
    release: dict = field(default_factory=dict)

    def command(self, n):
        return self.argv + [str(n), str(TIMEOUT)]


def spawn(argv, **kwargs):
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, **kwargs)


def reap(proc):
    """Waits for one process; returns its CPU seconds and exit status."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime, proc.returncode


def process_table():
    """pid -> (parent pid, state) of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        table[int(entry)] = (int(fields[1]), fields[0])
    return table


def descendants(roots, table):
    children = {}
    for pid, (ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = [], list(roots)
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def settled(procs, ready, timeout=TIMEOUT):
    """Waits until the protocol says all have arrived and every process of
    their trees sleeps, three looks in a row."""
    deadline = time.monotonic() + timeout
    calm = 0
    while time.monotonic() < deadline:
        if ready():
            table = process_table()
            tree = descendants([p.pid for p in procs], table)
            if all(table.get(pid, (0, "S"))[1] == "S" for pid in tree):
                calm += 1
                if calm == 3:
                    return tree
            else:
                calm = 0
        time.sleep(0.02)
    raise RuntimeError("the waiters never settled")


def resident_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def rounds_order(items, round_index):
    return items if round_index % 2 == 0 else list(reversed(items))


def two_party_episode(s, failures):
    """CPU seconds of both participants of one episode."""
    pair = [spawn(s.command(2)), spawn(s.command(2))]
    cpu = []
    for p in pair:
        seconds, status = reap(p)
        cpu.append(seconds)
        failures[s.key] += status != 0
    return cpu


def summarise(per_round, noop_key):
    noop_cpu = per_round[noop_key]
    return {key: (statistics.median(mine) * 1e6,
                  statistics.median(a / b for a, b in zip(mine, noop_cpu)))
            for key, mine in per_round.items()}


def measure_cost(subjects, references, noop, rounds, episodes):
    """CPU per participant over two-party episodes, and a waiter's memory.

    Two orders: each subject's episodes in a row (warm: its binary and the
    kernel's structures for it stay in the caches), and the subjects taking
    turns every episode (cold, as a participant that runs now and then)."""
    everyone = subjects + references + [noop]
    in_a_row = {s.key: [] for s in everyone}
    alternating = {s.key: [] for s in everyone}
    memory = {s.key: [] for s in subjects}
    failures = {s.key: 0 for s in everyone}
    for r in range(rounds):
        order = rounds_order(everyone, r)
        for s in order:
            cpu = []
            for _ in range(episodes):
                cpu += two_party_episode(s, failures)
            in_a_row[s.key].append(statistics.mean(cpu))
        turns = {s.key: [] for s in everyone}
        for _ in range(episodes):
            for s in order:
                turns[s.key] += two_party_episode(s, failures)
        for key, cpu in turns.items():
            alternating[key].append(statistics.mean(cpu))
        for s in subjects:
            waiter = spawn(s.command(2))
            tree = settled([waiter], lambda s=s: s.ready(1))
            memory[s.key].append(resident_kib(tree))
            reap(spawn(s.command(2)))
            reap(waiter)
    warm = summarise(in_a_row, noop.key)
    cold = summarise(alternating, noop.key)
    for s in everyone:
        s.cost = {
            "cpu_us": warm[s.key][0],
            "ratio": warm[s.key][1],
            "cold_cpu_us": cold[s.key][0],
            "cold_ratio": cold[s.key][1],
            "rss_kib": statistics.median(memory[s.key]) if s.key in memory else None,
            "failures": failures[s.key],
        }


def wait_all_exits(procs):
    """Exit times of all, noted as each one's pidfd turns readable."""
    poller = select.poll()
    fds = {}
    for p in procs:
        fd = os.pidfd_open(p.pid)
        fds[fd] = p
        poller.register(fd, select.POLLIN)
    exits = []
    deadline = time.monotonic() + TIMEOUT
    while fds and time.monotonic() < deadline:
        for fd, _ in poller.poll(1000):
            exits.append(time.monotonic())
            poller.unregister(fd)
            os.close(fd)
            del fds[fd]
    return exits


def measure_release(subjects, sizes, rounds, limit_waiter, noop_bin):
    """With n - 1 waiting: from starting the last until all have exited."""
    for n in sizes:
        samples = {s.key: [] for s in subjects}
        spreads = {s.key: [] for s in subjects}
        for r in range(rounds):
            for s in rounds_order(subjects, r):
                if s.key == "limit":
                    total, spread = release_limit(n, limit_waiter, noop_bin)
                else:
                    total, spread = release_once(s, n)
                samples[s.key].append(total)
                spreads[s.key].append(spread)
        for s in subjects:
            s.release[n] = (statistics.median(samples[s.key]) * 1e3,
                            statistics.median(spreads[s.key]) * 1e3)


def end_leftovers(procs):
    """After a failed measurement: ends the process groups it started."""
    for p in procs:
        if p.returncode is None:
            try:
                os.killpg(p.pid, 9)
            except ProcessLookupError:
                pass
            reap(p)


def release_once(s, n):
    # Each participant leads a process group of its own, so that a failed
    # run can end a script peer together with its children.
    waiters = [spawn(s.command(n), start_new_session=True) for _ in range(n - 1)]
    try:
        settled(waiters, lambda: s.ready(n - 1))
    except RuntimeError:
        end_leftovers(waiters)
        raise
    began = time.monotonic()
    last = spawn(s.command(n))
    exits = wait_all_exits(waiters + [last])
    statuses = [reap(p)[1] for p in waiters + [last]]
    if any(statuses):
        raise RuntimeError(f"{s.label}: a participant failed in an episode of {n}")
    return exits[-1] - began, exits[-1] - exits[0]


def release_limit(n, waiter_bin, noop_bin):
    """The floor: n - 1 static no-op waiters blocked on one pipe, released when
    the last process, a static no-op holding its only write end, exits."""
    read_end, write_end = os.pipe()
    waiters = [subprocess.Popen([waiter_bin], stdin=read_end, stdout=subprocess.DEVNULL)
               for _ in range(n - 1)]
    os.close(read_end)
    settled(waiters, lambda: True)
    began = time.monotonic()
    last = subprocess.Popen([noop_bin], stdin=subprocess.DEVNULL, stdout=write_end)
    os.close(write_end)
    exits = wait_all_exits(waiters + [last])
    for p in waiters + [last]:
        reap(p)
    return exits[-1] - began, exits[-1] - exits[0]


def semtool_ready(semtool):
    def ready(arrived):
        out = subprocess.run([semtool, "value", "GATEFLOCK_count"], capture_output=True,
                             text=True, check=False)
        return out.returncode == 0 and int(out.stdout) == arrived
    return ready


def fifo_ready(state_dir):
    def ready(arrived):
        try:
            with open(os.path.join(state_dir, "arrivals")) as f:
                return len(f.read().split()) == arrived
        except OSError:
            return False
    return ready


def redis_ready(port):
    def ready(arrived):
        out = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(port), "GET",
                              "barrier:count"], capture_output=True, text=True, check=False)
        return out.stdout.strip() == str(arrived)
    return ready


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_redis():
    port = free_port()
    server = subprocess.Popen(
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
         "--appendonly", "no", "--protected-mode", "yes", "--maxclients", "10000"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        ping = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(port), "PING"],
                              capture_output=True, text=True, check=False)
        if ping.stdout.strip() == "PONG":
            return server, port
        time.sleep(0.05)
    server.kill()
    raise RuntimeError("redis-server did not start")


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{model}, {os.cpu_count()} cores, Linux {platform.release()}"


def fmt(value, digits=0):
    return "—" if value is None else f"{value:,.{digits}f}"


def write_report(out, args, subjects, references, noop, limit, sizes, plot_name):
    cost_rows = subjects + references + [noop]
    lines = [
        "# Benchmarks",
        "",
        f"Measured on {datetime.date.today().isoformat()}: {machine()}.",
        f"{args.rounds} rounds; {args.episodes} two-party episodes per subject and round; "
        f"release rounds: {args.release_rounds}. Regenerate with `sh bench/run.sh`.",
        "",
        "## Cost of one participant",
        "",
        "CPU is user + system time per participant (wait4 rusage, the participant and the",
        "processes it waited for), over two-party episodes, in two orders: each subject's",
        "episodes in a row (warm caches), and the subjects taking turns every episode",
        "(colder, like a participant that runs now and then). Memory is the resident set",
        "of one waiting participant (its whole process tree for the script peers). The",
        "Redis server's own CPU is not counted against its peer.",
        "",
        "| Subject | CPU, in a row (µs) | × no-op | CPU, taking turns (µs) | × no-op "
        "| Resident while waiting (KiB) |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for s in cost_rows:
        lines.append(f"| {s.label} | {fmt(s.cost['cpu_us'])} | {s.cost['ratio']:.2f} | "
                     f"{fmt(s.cost['cold_cpu_us'])} | {s.cost['cold_ratio']:.2f} | "
                     f"{fmt(s.cost['rss_kib'])} |")
    lines += [
        "",
        "## Release",
        "",
        "With n − 1 participants waiting: the time from starting the last one until every",
        "participant has exited, and (in brackets) the spread between the first and the last",
        "exit, in milliseconds. The limit is n − 1 static no-op processes blocked on one",
        "pipe, released when a static no-op holding its write end exits. With many waiters",
        "the pipe's end of file wakes them all at once, and that herd can take longer than",
        "posts that wake them one by one.",
        "",
        "| n | " + " | ".join(s.label for s in limit) + " |",
        "|---:|" + "---:|" * len(limit),
    ]
    for n in sizes:
        cells = [f"{fmt(s.release[n][0], 2)} ({fmt(s.release[n][1], 2)})" for s in limit]
        lines.append(f"| {n} | " + " | ".join(cells) + " |")
    lines += ["", f"![Release time against n]({plot_name})", ""]

    by_key = {s.key: s for s in cost_rows + limit}
    largest = sizes[-1]
    release = {k: by_key[k].release[largest][0] for k in ("default", "fifo", "redis")}
    lines += [
        "## Against the targets",
        "",
        f"- Default build: {by_key['default'].cost['ratio']:.2f} × the no-op's CPU in a row, "
        f"{by_key['default'].cost['cold_ratio']:.2f} × taking turns (target ≤ 2.7); "
        f"{fmt(by_key['default'].cost['rss_kib'])} KiB resident (target ≤ 1024).",
        f"  A static glibc no-op alone takes {by_key['glibc-noop'].cost['ratio']:.2f} × in a row, "
        f"{by_key['glibc-noop'].cost['cold_ratio']:.2f} × taking turns: glibc's own start-up.",
        f"- musl build: {by_key['musl'].cost['ratio']:.2f} × the no-op's CPU in a row, "
        f"{by_key['musl'].cost['cold_ratio']:.2f} × taking turns (target ≤ 1.7); "
        f"{fmt(by_key['musl'].cost['rss_kib'])} KiB resident (target ≤ 160).",
        f"- Release of {largest}: the sh + FIFO peer takes "
        f"{release['fifo'] / release['default']:.1f} × as long as the default build, the "
        f"Redis peer {release['redis'] / release['default']:.1f} ×.",
        f"- A participant: the sh + FIFO peer costs "
        f"{by_key['fifo'].cost['cpu_us'] / by_key['default'].cost['cpu_us']:.1f} × the default "
        f"build's CPU, the Redis peer "
        f"{by_key['redis'].cost['cpu_us'] / by_key['default'].cost['cpu_us']:.1f} ×.",
        "",
    ]
    failures = {s.label: s.cost["failures"] for s in cost_rows if s.cost["failures"]}
    if failures:
        lines += [f"Failed participants during the cost rounds: {failures}", ""]
    with open(os.path.join(out, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))


def write_plot(out, limit, sizes, plot_name):
    data = os.path.join(out, "release.dat")
    with open(data, "w") as f:
        f.write("# n " + " ".join(s.key for s in limit) + "\n")
        for n in sizes:
            f.write(f"{n} " + " ".join(f"{s.release[n][0]:.4f}" for s in limit) + "\n")
    plots = ", ".join(f"'{data}' using 1:{i + 2} with linespoints title '{s.label}'"
                      for i, s in enumerate(limit))
    script = f"""
set terminal pngcairo size 900,560 font ',10'
set output '{os.path.join(out, plot_name)}'
set title 'Release: starting the last participant until all have exited'
set xlabel 'participants (n)'
set ylabel 'milliseconds'
set logscale xy
set grid
set key top left
plot {plots}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.unlink(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--default-bin", required=True)
    parser.add_argument("--musl-bin", required=True)
    parser.add_argument("--plain-bin", required=True)
    parser.add_argument("--glibc-semtool", required=True)
    parser.add_argument("--musl-semtool", required=True)
    parser.add_argument("--noop", required=True)
    parser.add_argument("--glibc-noop", required=True)
    parser.add_argument("--pipe-waiter", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--episodes", type=int, default=100)
    parser.add_argument("--release-rounds", type=int, default=5)
    parser.add_argument("--sizes", default="2,16,128,1024")
    args = parser.parse_args()
    if os.environ.get("FLOCKGATE_PRIVATE_SHM") != "1":
        sys.exit("benchmark: run through bench/run.sh (it needs a private /dev/shm)")
    sizes = [int(n) for n in args.sizes.split(",")]
    os.makedirs(args.out, exist_ok=True)
    here = os.path.dirname(os.path.abspath(__file__))
    state_dir = tempfile.mkdtemp(prefix="flockgate-bench-")
    server, port = start_redis()
    try:
        glibc_ready = semtool_ready(args.glibc_semtool)
        subjects = [
            Subject("default", "flockgate, default build (static glibc)", [args.default_bin],
                    glibc_ready),
            Subject("musl", "flockgate, musl build (static)", [args.musl_bin],
                    semtool_ready(args.musl_semtool)),
            Subject("plain", "flockgate, plain g++ build (dynamic)", [args.plain_bin],
                    glibc_ready),
            Subject("fifo", "peer: sh + FIFOs",
                    ["sh", os.path.join(here, "peers", "fifo-barrier.sh"), state_dir],
                    fifo_ready(state_dir)),
            Subject("redis", "peer: sh + redis-cli",
                    ["sh", os.path.join(here, "peers", "redis-barrier.sh"), str(port)],
                    redis_ready(port)),
        ]
        noop = Subject("noop", "no-op process (static musl)", [args.noop])
        noop.command = lambda n: [args.noop]
        # The floor of any static glibc process, for reading the default build's figure.
        glibc_noop = Subject("glibc-noop", "no-op process (static glibc)", [args.glibc_noop])
        glibc_noop.command = lambda n: [args.glibc_noop]
        references = [glibc_noop]
        print("cost of a participant ...", flush=True)
        measure_cost(subjects, references, noop, args.rounds, args.episodes)
        by_key = {s.key: s for s in subjects}
        limit = Subject("limit", "limit: static no-op waiters on a pipe", [])
        released = [by_key["default"], by_key["musl"], by_key["fifo"], by_key["redis"], limit]
        print("release ...", flush=True)
        measure_release(released, sizes, args.release_rounds, args.pipe_waiter, args.noop)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(state_dir, ignore_errors=True)
    plot_name = "release.png"
    write_report(args.out, args, subjects, references, noop, released, sizes, plot_name)
    write_plot(args.out, released, sizes, plot_name)
    with open(os.path.join(args.out, "benchmarks.md")) as f:
        print(f.read())


if __name__ == "__main__":
    main()
