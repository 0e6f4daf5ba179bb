"""Measures what a participant and a release cost, and writes the raw figures.

Every subject of bench/subjects.json is started by the C spawner (spawner.c)
in the same rounds, in an order that turns from round to round, so that
drift hits all alike; the report (bench/report.py) takes medians of per-round
ratios from what this writes. Run through bench/run.sh, which builds the
subjects and gives this a private /dev/shm. Figures are reported, never
asserted.

usage: benchmark.py --host BUILD --musl BUILD [--etcd BUILD] --mode full|short
                    [--part all|etcd-starts|etcd-release] [--sizes N,...] --out FILE.json
(--part etcd-starts measures only flockgate-etcd's episodes started at once and
apart, --part etcd-release only its release table, its waiters' CPU and the
members' share; either writes those figures alone and prints their tables.
--sizes replaces the mode's release sizes of flockgate-etcd.)
"""

import argparse
import datetime
import itertools
import json
import os
import platform
import resource
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import harness  # noqa: E402  (the tests' helpers, after the path is set)

from harness import etcd_cluster  # noqa: E402  (real etcd members on loopback)


def fill(template, values):
    return template.format_map(values)


def command(subject, values, n):
    return [fill(arg, dict(values, n=n)) for arg in subject["argv"]]


def spawner(values, *args):
    """Runs the spawner; returns the numbers it prints."""
    out = subprocess.run([values["spawner"]] + [str(a) for a in args], capture_output=True,
                         text=True, check=False)
    if out.returncode != 0:
        raise RuntimeError(f"spawner {args[0]} failed ({out.returncode}): {out.stderr.strip()}")
    return [float(x) for x in out.stdout.split()]


def turned(items, round_index):
    """The subjects' order in one round: rotated by the round, and reversed
    every other round."""
    k = round_index % len(items)
    order = items[k:] + items[:k]
    return order if round_index % 2 == 0 else order[::-1]


def measure_cost(subjects, values, rounds, episodes):
    """CPU per participant of two-party episodes, per round and subject."""
    per_round, failures = [], {s["key"]: 0 for s in subjects}
    for r in range(rounds):
        figures = {}
        for s in turned(subjects, r):
            cpu_us, failed = spawner(values, "cost", episodes, 2, *command(s, values, 2))
            figures[s["key"]] = cpu_us
            failures[s["key"]] += int(failed)
        per_round.append(figures)
        print(f"  cost round {r + 1}/{rounds}", flush=True)
    return {"per_round_cpu_us": per_round, "failures": failures}


def tree_resident_kib(pid):
    """Resident memory of a process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open(f"/proc/{p}/status") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        except OSError:
            pass
    return total


def measure_memory(subjects, values):
    """Resident memory of one waiting participant, its process tree included."""
    memory = {}
    for s in subjects:
        if "ready" not in s:
            continue
        ready = fill(s["ready"], dict(values, waiting=1))
        waiter = subprocess.Popen(command(s, values, 2), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_until(lambda: subprocess.run(["sh", "-c", ready]).returncode == 0,
                           timeout=30, what=f"{s['key']} waiting")
        time.sleep(0.2)
        memory[s["key"]] = tree_resident_kib(waiter.pid)
        subprocess.run(command(s, values, 2), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=False)
        waiter.wait(timeout=30)
    return memory


def process_room(n, per_participant):
    """Whether n participants of that many processes each fit the limits."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NPROC)
    with open("/proc/sys/kernel/pid_max") as f:
        pid_max = int(f.read())
    needed = n * per_participant + 512
    return (soft == resource.RLIM_INFINITY or soft > needed) and pid_max > needed


def measure_release(subjects, values, sizes, rounds):
    """With n - 1 waiting: from starting the last until every one has exited."""
    release = {}
    for n in sizes:
        runnable = [s for s in subjects if process_room(n, s.get("processes", 1))]
        skipped = [s["key"] for s in subjects if s not in runnable]
        per_round = []
        for r in range(rounds):
            figures = {}
            for s in turned(runnable, r):
                if "pipe" in s:
                    waiter, last = (fill(p, values) for p in s["pipe"])
                    total, spread, failed = spawner(values, "pipe-release", n, waiter, last)
                else:
                    ready = fill(s["ready"], dict(values, waiting=n - 1))
                    total, spread, failed = spawner(values, "release", n, ready,
                                                    *command(s, values, n))[:3]
                if failed:
                    raise RuntimeError(f"{s['key']}: {int(failed)} participants failed, n = {n}")
                figures[s["key"]] = [total, spread]
            per_round.append(figures)
        release[str(n)] = {"per_round_ms": per_round,
                           "skipped_for_the_process_limit": skipped}
        print(f"  release n = {n}", flush=True)
    return release


def system_calls(subjects, values):
    """System calls of a lone participant that times out at once (X 2 0), as
    strace -f -c counts them; None where strace is missing."""
    counts = {}
    for s in subjects:
        # Only the commands themselves: a script peer's count would be its
        # shell's, and `timeout 0` in the FIFO peer would never end.
        if "ready" not in s or s["argv"][0] == "sh":
            continue
        with tempfile.NamedTemporaryFile("r") as out:
            try:
                subprocess.run(["strace", "-f", "-c", "-o", out.name] + command(s, values, 2)[:-1]
                               + ["0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               check=False)
            except FileNotFoundError:
                return None
            total = [line.split() for line in out if line.strip().endswith("total")]
        # The total's columns: % time, seconds, usecs/call, calls, [errors].
        counts[s["key"]] = int(total[0][3]) if total and len(total[0]) >= 5 else None
    return counts


def etcd_missing(values, floor=True):
    """Why flockgate-etcd (and its floor) cannot be measured here, or None."""
    if not (etcd_cluster.ETCD and etcd_cluster.ETCDCTL):
        return "etcd is not installed (Debian: etcd-server, etcd-client)"
    programs = ["{etcd}/etcd/flockgate-etcd"] + (["{host}/bench/bench_etcd_floor"] if floor else [])
    for program in programs:
        if not os.path.exists(fill(program, values)):
            return f"{fill(program, values)} was not built (it needs gRPC)"
    return None


def run_time_ns(pid):
    """CPU time of every thread of a process so far, in nanoseconds (the
    scheduler's own account, finer than the clock ticks of /proc/PID/stat)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass  # a thread that has just ended
    return total


def smaps_kib(pid, field):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def participant_makeup(argv, ready, seconds):
    """Threads, shared objects, memory and CPU of one waiting participant:
    its private memory is what it wrote (anonymous pages: heap, stacks,
    data), since the pages of the binary are shared with every other
    participant; its CPU is what it takes over `seconds` of waiting."""
    waiter = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        harness.wait_until(lambda: subprocess.run(["sh", "-c", ready]).returncode == 0,
                           timeout=30, what="flockgate-etcd waiting")
        time.sleep(1.0)
        threads = len(os.listdir(f"/proc/{waiter.pid}/task"))
        with open(f"/proc/{waiter.pid}/maps") as f:
            objects = {line.split()[-1] for line in f if ".so" in line.rsplit("/", 1)[-1]}
        resident = tree_resident_kib(waiter.pid)
        private = smaps_kib(waiter.pid, "Anonymous")
        began, cpu_before = time.monotonic(), run_time_ns(waiter.pid)
        time.sleep(seconds)
        cpu_us_per_s = (run_time_ns(waiter.pid) - cpu_before) / 1000 / (time.monotonic() - began)
    finally:
        waiter.kill()
        waiter.wait()
    return {"threads": threads, "shared_objects": len(objects), "resident_kib": resident,
            "private_kib": private, "waiting_cpu_us_per_s": cpu_us_per_s,
            "waiting_seconds": seconds, "processors": os.cpu_count()}


def in_rounds(subjects, rounds, measure):
    """measure(subject) of every subject in every round, in an order that
    turns from round to round: a list of {key: figures}, one per round."""
    return [{s["key"]: measure(s) for s in turned(subjects, r)} for r in range(rounds)]


def process_cpu_s(pid):
    """A process's CPU so far, every thread's, the ended ones included: its
    CPU clock (the clock ID Linux gives a process, as clock_getcpuclockid
    makes it), the scheduler's account in nanoseconds."""
    return time.clock_gettime(((~pid) << 3) | 2)


def lease_renewals(cluster):
    """The renewals the members have taken so far (etcd's own counter, on
    the leader's /metrics; the others forward theirs to it), or None."""
    total, seen = 0, False
    for m in cluster.members:
        try:
            with urllib.request.urlopen(m.client_url + "/metrics", timeout=10) as page:
                for line in page.read().decode().splitlines():
                    if line.startswith("etcd_debugging_lease_renewed_total"):
                        total += float(line.split()[-1])
                        seen = True
        except OSError:
            return None
    return total if seen else None


def members_share(cluster, argv_of, ready_of, fresh, quiet, waiters, seconds):
    """The members' CPU per waiter per second: their CPU over `seconds`
    with `waiters` participants waiting, less that over the same window with
    none, divided by waiters × seconds; and the renewals per waiter per
    second counted over the window with them."""
    pids = [m.proc.pid for m in cluster.members]

    def window():
        renewed = lease_renewals(cluster)
        began, cpu = time.monotonic(), sum(process_cpu_s(p) for p in pids)
        time.sleep(seconds)
        cpu = sum(process_cpu_s(p) for p in pids) - cpu
        elapsed = time.monotonic() - began
        after = lease_renewals(cluster)
        renewals = None if renewed is None or after is None else after - renewed
        return cpu, elapsed, renewals

    quiet()
    idle_cpu, idle_s, _ = window()
    named = fresh()
    argv = argv_of(named, waiters + 1)
    waiting = [subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL) for _ in range(waiters)]
    try:
        ready = ready_of(named, waiters)
        harness.wait_until(lambda: subprocess.run(["sh", "-c", ready]).returncode == 0,
                           timeout=120, what=f"{waiters} flockgate-etcd waiting")
        time.sleep(2.0)  # past their arrivals' own requests
        busy_cpu, busy_s, renewals = window()
        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False, timeout=120)
        failed = sum(p.wait(timeout=120) != 0 for p in waiting)
    finally:
        for p in waiting:
            if p.poll() is None:
                p.kill()
                p.wait()
    if failed:
        raise RuntimeError(f"members' share: {failed} of {waiters} waiters failed")
    share = (busy_cpu / busy_s - idle_cpu / idle_s) * 1e6 / waiters
    return {"waiters": waiters, "seconds": seconds,
            "members_cpu_us_per_s": [idle_cpu / idle_s * 1e6, busy_cpu / busy_s * 1e6],
            "members_cpu_us_per_waiter_per_s": share,
            "renewals_per_waiter_per_s": None if renewals is None
            else renewals / busy_s / waiters}


def measure_etcd(plan, values, mode, part="all", sizes=None):
    """flockgate-etcd, its etcdctl peer and its floor on a cluster of three
    members, in rounds of their own; None with the reason when it cannot be.
    With part etcd-starts, the episodes started at once and apart alone;
    with etcd-release, the release table, the waiters' CPU and the members'
    share alone. `sizes` replaces the mode's release sizes."""
    spec, settings = plan["etcd"], dict(mode["etcd"])
    if sizes:
        settings["release_sizes"] = sizes
    reason = etcd_missing(values, floor=part != "etcd-starts")
    if reason:
        print(f"flockgate-etcd left out: {reason}", flush=True)
        return {"left_out": reason}
    began = time.monotonic()
    cluster = etcd_cluster.Cluster(spec["members"])
    cluster.start()
    try:
        values = dict(values, endpoints=cluster.endpoints)
        subjects, floor, pipe = spec["subjects"], spec["floor"], spec["pipe"]
        everyone = subjects + [floor]

        def checked(s, n, what, figures):
            total, second, failed = figures[:3]
            if failed:
                raise RuntimeError(f"{s['key']}: {int(failed)} participants failed, {what} of {n}")
            return [total, second] + figures[3:]

        names = itertools.count(1)

        def quiet():
            """Waits until the cluster holds no lease. A participant that
            passed leaves its lease to run out within its TTL, and n of them
            running out cost the cluster n writes: in the middle of the next
            measurement, whichever subject's it is."""
            deadline = time.monotonic() + 60
            while "found 0 leases" not in cluster.ctl("lease", "list", check=False).stdout:
                if time.monotonic() > deadline:
                    raise RuntimeError("the cluster still holds leases after 60 s")
                time.sleep(0.2)

        def fresh():
            """The values with a barrier name of its own."""
            return dict(values, name=f"bench-{next(names)}")

        def episode_of(n):
            def measure(s):
                quiet()
                if s is floor:
                    total, _, cpu_us, _ = run_floor(floor, values, n)
                    return [total, cpu_us]
                return checked(s, n, "episode",
                               spawner(values, "episode", n, *command(s, fresh(), n)))
            return measure

        def release_of(n):
            def measure(s):
                quiet()
                if s is floor:
                    # Its release and two commits one after the other.
                    _, released, _, commits = run_floor(floor, values, n)
                    return [released, 0.0, commits]
                if s is pipe:
                    waiter, last = (fill(p, values) for p in pipe["pipe"])
                    return spawner(values, "pipe-release", n, waiter, last)[:2]
                named = fresh()
                ready = fill(s["ready"], dict(named, waiting=n - 1))
                # Its release, first to last exit and the waiters' CPU.
                return checked(s, n, "release",
                               spawner(values, "release", n, ready, *command(s, named, n)))
            return measure

        def starts_of(n, gap_ms):
            def measure(s):
                quiet()
                return checked(s, n, f"episode started {gap_ms} ms apart",
                               spawner(values, "starts", n, gap_ms, *command(s, fresh(), n)))
            return measure

        def release_table():
            """The release of every size, the etcdctl peer up to its own
            largest (it runs five etcdctl processes a participant); fewer
            rounds for the sizes the mode gives fewer."""
            release = {}
            for n in settings["release_sizes"]:
                here = [s for s in everyone + [pipe]
                        if n <= s.get("release_up_to", n)
                        and process_room(n, s.get("processes", 1) * s.get("threads", 1))]
                rounds = settings.get("release_rounds", {}).get(str(n), settings["rounds"])
                since = time.monotonic()
                release[str(n)] = {"per_round_ms": in_rounds(here, rounds, release_of(n)),
                                   "left_out": [s["key"] for s in everyone + [pipe]
                                                if s not in here]}
                print(f"  etcd release n = {n}: {rounds} rounds, "
                      f"{time.monotonic() - since:.0f} s", flush=True)
            return release

        def share():
            etcd = subjects[0]
            return members_share(
                cluster, lambda named, n: command(etcd, named, n),
                lambda named, k: fill(etcd["ready"], dict(named, waiting=k)), fresh, quiet,
                settings["members_waiters"], settings["members_seconds"])

        def makeup_of():
            named = fresh()
            makeup = participant_makeup(command(subjects[0], named, 2),
                                        fill(subjects[0]["ready"], dict(named, waiting=1)),
                                        settings["waiting_seconds"])
            subprocess.run(command(subjects[0], named, 2), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                           timeout=60)
            return makeup

        common = {
            "subjects": [{"key": s["key"], "label": s["label"]} for s in everyone],
            "floor": floor["key"],
            "pipe": {"key": pipe["key"], "label": pipe["label"]},
            "build": "static" if values["etcd"] != values["host"] else "dynamic (the host build)",
            "targets": spec["targets"],
            "settings": settings,
            "release_limits": [{"key": s["key"], "release_up_to": s["release_up_to"]}
                               for s in everyone if "release_up_to" in s],
        }
        if part == "etcd-release":
            return dict(common, release=release_table(), members=share(),
                        participant=makeup_of())
        # The episode of starts_n, its participants started at once (as a
        # matrix of CI jobs starts) and start_gaps_ms apart: a waiter that
        # arrives moments before the release should leave with the others.
        starts = {}
        for gap_ms in settings["start_gaps_ms"]:
            starts[str(gap_ms)] = {"per_round_ms": in_rounds(
                subjects, settings["rounds"], starts_of(settings["starts_n"], gap_ms))}
            print(f"  etcd episode of {settings['starts_n']}, {gap_ms} ms apart "
                  f"({time.monotonic() - began:.0f} s in)", flush=True)
        if part == "etcd-starts":
            return {"subjects": [{"key": s["key"], "label": s["label"]} for s in subjects],
                    "build": common["build"], "settings": settings, "starts": starts}
        episode = {}
        for n in settings["sizes"]:
            episode[str(n)] = {"per_round": in_rounds(everyone, settings["rounds"],
                                                      episode_of(n))}
            print(f"  etcd episode n = {n} ({time.monotonic() - began:.0f} s in)", flush=True)
        release = release_table()
        members = share()
        start_up = spec["start-up"]
        start_up_runs = [spawner(values, "episode", 1, *command(start_up, values, 2))[:2]
                         for _ in range(settings["start_up_runs"])]
        makeup = makeup_of()
    finally:
        cluster.stop()
    return dict(common, episode=episode, starts=starts, release=release, members=members,
                start_up={"label": start_up["label"], "runs_ms_cpu_us": start_up_runs},
                participant=makeup)


def run_floor(floor, values, n):
    """The floor's own timing of one episode: episode ms, release ms, CPU µs
    per participant, and two commits one after the other, ms."""
    out = subprocess.run(command(floor, values, n), capture_output=True, text=True, check=False,
                         timeout=120)
    if out.returncode != 0:
        raise RuntimeError(f"{floor['key']} failed ({out.returncode}): {out.stderr.strip()}")
    return [float(x) for x in out.stdout.split()]


def processor_ranges(processors):
    """Processor numbers as taskset -c writes them: 0-3,8."""
    ranges, run = [], []
    for p in sorted(processors):
        if run and p != run[-1] + 1:
            ranges.append(run)
            run = []
        run.append(p)
    if run:
        ranges.append(run)
    return ",".join(f"{r[0]}-{r[-1]}" if len(r) > 1 else str(r[0]) for r in ranges)


def machine():
    """The processor's model (as /proc/cpuinfo names it), how many processors the
    run could use (its affinity: a run pinned with taskset uses fewer) and
    which, out of how many the machine has, and the kernel."""
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    used = os.sched_getaffinity(0)
    return {"processor_model": model, "processors_used": len(used),
            "processor_list": processor_ranges(used), "processors": os.cpu_count(),
            "kernel": platform.release()}


def measure_part_alone(args, plan, mode):
    """One part of flockgate-etcd's figures alone (the episodes started at
    once and apart, or the release): its figures to args.out, its tables to
    standard output."""
    values = {"host": os.path.abspath(args.host), "musl": os.path.abspath(args.musl),
              "source": os.path.abspath(os.path.join(HERE, "..")), "timeout": plan["timeout"],
              "etcd": os.path.abspath(args.etcd or args.host)}
    values["spawner"] = os.path.join(values["host"], "bench", "bench_spawner")
    load_before = os.getloadavg()[0]
    began = time.monotonic()
    etcd = measure_etcd(plan, values, mode, part=args.part, sizes=args.sizes)
    figures = {"measured": datetime.date.today().isoformat(), "machine": machine(),
               "load_average": [load_before, os.getloadavg()[0]], "mode": args.mode,
               "part": args.part, "seconds": time.monotonic() - began, "etcd": etcd}
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(figures, f, indent=1)
        f.write("\n")
    import report  # noqa: E402  (beside this file)
    if "starts" in etcd:
        print("\n".join(report.starts_lines(etcd)))
    if "release" in etcd:
        print("\n".join(report.etcd_release_lines(etcd, figures["machine"])))
    print(f"({figures['seconds']:.0f} s)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True, help="the bench build of the host preset")
    parser.add_argument("--musl", required=True, help="the bench build of the musl preset")
    parser.add_argument("--etcd", help="the build of the etcd-amd64 preset (static "
                        "flockgate-etcd); without it, the host build's dynamic one")
    parser.add_argument("--mode", choices=["full", "short"], default="full")
    parser.add_argument("--part", choices=["all", "etcd-starts", "etcd-release"], default="all")
    parser.add_argument("--sizes", type=lambda text: [int(n) for n in text.split(",")],
                        help="flockgate-etcd's release sizes, in place of the mode's")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    harness.require_private_shm()

    with open(os.path.join(HERE, "subjects.json")) as f:
        plan = json.load(f)
    mode = plan["modes"][args.mode]
    if args.part != "all":
        measure_part_alone(args, plan, mode)
        return
    load_before = os.getloadavg()[0]
    began = time.monotonic()
    state = tempfile.mkdtemp(prefix="flockgate-bench-")
    setup = os.path.join(HERE, "peers", "setup.sh")
    subprocess.run(["sh", setup, "start", state], check=True)
    try:
        with open(os.path.join(state, "redis.port")) as f:
            port = f.read().strip()
        values = {"host": os.path.abspath(args.host), "musl": os.path.abspath(args.musl),
                  "source": os.path.abspath(os.path.join(HERE, "..")), "state": state,
                  "redis_port": port, "timeout": plan["timeout"],
                  "etcd": os.path.abspath(args.etcd or args.host)}
        values["spawner"] = os.path.join(values["host"], "bench", "bench_spawner")
        subjects = plan["subjects"]
        costed = [s for s in subjects if s["cost"]]
        released = [s for s in subjects if s["release"]]
        print("cost of a participant ...", flush=True)
        cost = measure_cost(costed, values, mode["rounds"], mode["episodes"])
        print("memory of a waiter ...", flush=True)
        memory = measure_memory(costed, values)
        print("release ...", flush=True)
        release = measure_release(released, values, mode["sizes"], mode["release_rounds"])
        calls = system_calls(costed, values)
        print(f"flockgate-etcd ... ({time.monotonic() - began:.0f} s in)", flush=True)
        etcd = measure_etcd(plan, values, mode, sizes=args.sizes)
    finally:
        subprocess.run(["sh", setup, "stop", state], check=False)
        subprocess.run(["rm", "-rf", state], check=False)

    figures = {
        "measured": datetime.date.today().isoformat(),
        "machine": machine(),
        # Others' work on the machine skews every figure alike; the report
        # says how busy it was.
        "load_average": [load_before, os.getloadavg()[0]],
        "mode": args.mode,
        "seconds": time.monotonic() - began,
        "settings": dict(mode, timeout=plan["timeout"]),
        "subjects": [{"key": s["key"], "label": s["label"]} for s in subjects],
        "references": plan["references"],
        "targets": plan["targets"],
        "cost": cost,
        "resident_kib": memory,
        "system_calls": calls,
        "release": release,
        "etcd": etcd,
    }
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(figures, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
