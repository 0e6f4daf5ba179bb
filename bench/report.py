"""Makes the benchmark report from the raw figures alone.

usage: python3 bench/report.py FIGURES.json OUT-DIR
Writes OUT-DIR/benchmarks.md and OUT-DIR/release.png (with gnuplot); the figures
measured by hand, in measured-by-hand.json beside FIGURES.json, go in a section
of their own.
Every ratio is the median over rounds of that round's ratio, so that drift
between rounds cancels.
"""

import json
import os
import statistics
import subprocess
import sys


def median_ratio(per_round, key, reference, pick=lambda v: v):
    ratios = [pick(r[key]) / pick(r[reference]) for r in per_round
              if key in r and reference in r]
    return statistics.median(ratios) if ratios else None


def median_of(per_round, key, pick=lambda v: v):
    values = [pick(r[key]) for r in per_round if key in r]
    return statistics.median(values) if values else None


def median_above(per_round, key, reference):
    values = [r[key] - r[reference] for r in per_round if key in r and reference in r]
    return statistics.median(values) if values else None


def fmt(value, digits=0, suffix=""):
    return "—" if value is None else f"{value:,.{digits}f}{suffix}"


def cost_section(data, labels):
    rounds = data["cost"]["per_round_cpu_us"]
    floor, noop = data["references"]["floor"], data["references"]["noop"]
    keys = [s["key"] for s in data["subjects"] if s["key"] in rounds[0]]
    lines = [
        "## Cost of one participant",
        "",
        "CPU is user + system time per participant (wait4's rusage: the participant and",
        "whatever it waited for), over two-party episodes started by the C spawner with",
        "posix_spawn. Ratios are medians of per-round ratios; \"above the no-op\" is the CPU",
        "a participant costs beyond starting and ending a static musl process. The",
        "resident set is that of one waiting participant (its whole process tree for the",
        "script peers); the system calls are those of a lone participant that times out",
        "at once (`X 2 0`, counted by `strace -f -c`). The Redis server's own CPU is not",
        "counted against its peer.",
        "",
        "| Subject | CPU (µs) | × floor | × no-op | above the no-op (µs) "
        "| resident while waiting (KiB) | system calls |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    calls = data.get("system_calls") or {}
    for key in keys:
        lines.append(
            f"| {labels[key]} | {fmt(median_of(rounds, key))} "
            f"| {fmt(median_ratio(rounds, key, floor), 2)} "
            f"| {fmt(median_ratio(rounds, key, noop), 2)} "
            f"| {fmt(median_above(rounds, key, noop))} "
            f"| {fmt(data['resident_kib'].get(key))} | {fmt(calls.get(key))} |")
    failures = {labels[k]: v for k, v in data["cost"]["failures"].items() if v}
    if failures:
        lines += ["", f"Failed participants during the cost rounds: {failures}"]
    return lines + [""]


def release_keys(data):
    first = next(iter(data["release"].values()))["per_round_ms"][0]
    return [s["key"] for s in data["subjects"] if s["key"] in first]


def release_section(data, labels, plot_name):
    floor = data["references"]["floor"]
    keys = release_keys(data)
    lines = [
        "## Release",
        "",
        "With n − 1 participants waiting: the time from starting the last one until every",
        "participant has exited, in milliseconds, and in brackets its ratio to the floor's",
        "in the same round (median over rounds). The pipe peer is another mechanism: n − 1",
        "static no-op processes blocked on one pipe, released at once by its end of file",
        "when the last, a no-op holding the only write end, exits.",
        "",
        "| n | " + " | ".join(labels[k] for k in keys) + " |",
        "|---:|" + "---:|" * len(keys),
    ]
    notes = []
    for n, entry in data["release"].items():
        rounds = entry["per_round_ms"]
        cells = []
        for key in keys:
            total = median_of(rounds, key, lambda v: v[0])
            ratio = median_ratio(rounds, key, floor, lambda v: v[0]) if key != floor else None
            cells.append(f"{fmt(total, 2)}" + (f" ({ratio:.2f} ×)" if ratio else ""))
        lines.append(f"| {int(n):,} | " + " | ".join(cells) + " |")
        if entry["skipped_for_the_process_limit"]:
            notes.append(f"n = {n}: left out for the process limit: "
                         + ", ".join(labels[k] for k in entry["skipped_for_the_process_limit"]))
    lines += [""] + notes + ([""] if notes else [])
    lines += [f"![Release time against n]({plot_name})", ""]
    return lines


def target_section(data, labels):
    cost = data["cost"]["per_round_cpu_us"]
    floor, noop = data["references"]["floor"], data["references"]["noop"]
    calls = data.get("system_calls") or {}
    where = processors_of(machine_of(data))
    lines = ["## Against the targets", ""]
    for target in data["targets"]:
        key, limit = target["subject"], target["at_most"]
        if target["measure"] == "cpu":
            what = "CPU per participant"
            ratio = median_ratio(cost, key, floor)
        else:
            n = str(target["n"])
            what = f"release time at n = {int(n):,}"
            entry = data["release"].get(n)
            ratio = None
            if entry:
                ratio = median_ratio(entry["per_round_ms"], key, floor, lambda v: v[0])
        if ratio is None:
            lines.append(f"- {labels[key]}, {what}: not measured in this run (target ≤ {limit} ×).")
            continue
        verdict = "met" if ratio <= limit else f"missed by {(ratio / limit - 1) * 100:.0f} %"
        line = (f"- {labels[key]}, {what}: {ratio:.2f} × the floor (target ≤ {limit} ×; "
                f"on {where}): {verdict}.")
        if ratio > limit:
            line += " " + why(data, key, target, calls, cost, noop)
        lines.append(line)
    return lines + [""]


def link_flags_section(data):
    """What linking the musl build with -z norelro -z noseparate-code gains, for
    figures that hold the same build linked with RELRO and separate code
    (the key musl-relro, as in docs/benchmarks.json)."""
    cost = data["cost"]["per_round_cpu_us"]
    if "musl-relro" not in cost[0] or "musl" not in cost[0]:
        return []
    ratio = median_ratio(cost, "musl", "musl-relro")
    saved = median_above(cost, "musl-relro", "musl")
    memory = data["resident_kib"]
    return [
        "## Link flags of the musl build",
        "",
        "musl's static start-up never applies RELRO, so the musl builds link with",
        "`-z norelro -z noseparate-code`: two loadable segments instead of four. Against the",
        f"same build linked with RELRO and separate code: {ratio:.3f} × its CPU per participant",
        f"(median of per-round ratios; {saved:,.0f} µs less), and "
        f"{fmt(memory.get('musl'))} KiB resident while waiting instead of "
        f"{fmt(memory.get('musl-relro'))} KiB.",
        "",
    ]


def why(data, key, target, calls, cost, noop):
    """The reasons a target was missed, from the figures themselves."""
    floor = data["references"]["floor"]
    if target["measure"] == "cpu":
        libc_noop = "noop-glibc" if key == "default" else noop
        start = median_above(cost, libc_noop, noop) if libc_noop != noop else 0
        above = median_of(cost, key) - median_of(cost, floor)
        parts = [f"It costs {above:,.0f} µs more than the floor"]
        if start:
            parts.append(f"of which its libc's start-up alone (a static no-op of it against "
                         f"musl's) takes {start:,.0f} µs")
        if calls.get(key) and calls.get(floor):
            parts.append(f"and it makes {calls[key]} system calls where the floor makes "
                         f"{calls[floor]}")
        return ", ".join(parts) + "."
    return ("The waiters' wake-ups are the same futex calls as the floor's; the difference is "
            "their start-up and exit, which a release of many waiters repeats n times.")


def starts_lines(etcd):
    """The episode started at once and apart: how long after the last start
    every participant has left, and how long after the first to leave the
    last one did (where some leave late, that is how late)."""
    starts = etcd.get("starts")
    if not starts:
        return []
    labels = {s["key"]: s["label"] for s in etcd["subjects"]}
    keys = [k for k in labels if any(k in r for e in starts.values() for r in e["per_round_ms"])]
    n = etcd["settings"]["starts_n"]
    wall, late = (lambda v: v[0]), (lambda v: v[1])
    lines = [
        f"### An episode of {n}, started at once and apart",
        "",
        f"The {n} started by the spawner at once (as a matrix of CI jobs starts), then",
        "a fixed time apart: milliseconds from the last start until every participant",
        "has exited, and from the first exit to the last (a waiter that arrived moments",
        "before the release and left late shows here); medians over rounds, the worst",
        "round's in brackets.",
        "",
        "| starts | " + " | ".join(f"{labels[k]}: after the last start (ms)" for k in keys)
        + " | " + " | ".join(f"{labels[k]}: first to last exit (ms)" for k in keys) + " |",
        "|---|" + "---:|" * (2 * len(keys)),
    ]
    for gap, entry in starts.items():
        rounds = entry["per_round_ms"]
        cells = []
        for pick in (wall, late):
            for k in keys:
                worst = max((pick(r[k]) for r in rounds if k in r), default=None)
                cells.append(f"{fmt(median_of(rounds, k, pick), 1)} ({fmt(worst, 1)})")
        what = "at once" if int(gap) == 0 else f"{gap} ms apart"
        lines.append(f"| {what} | " + " | ".join(cells) + " |")
    return lines + [""]


def slope_us(points):
    """The least-squares slope of (n, ms) points, in µs per participant; None
    with fewer than two sizes."""
    points = [(n, v) for n, v in points if v is not None]
    if len({n for n, _ in points}) < 2:
        return None
    mean_n = sum(n for n, _ in points) / len(points)
    mean_v = sum(v for _, v in points) / len(points)
    num = sum((n - mean_n) * (v - mean_v) for n, v in points)
    den = sum((n - mean_n) ** 2 for n, _ in points)
    return num / den * 1000


def processors_of(machine):
    """Which processors measured: "4 of 15 (12-15)"."""
    if not machine:
        return "processors not recorded"
    m = machine
    listed = f" ({m['processor_list']})" if m.get("processor_list") else ""
    return f"{m['processors_used']} of {m['processors']} processors{listed}"


def etcd_release_figures(etcd):
    """Per n: medians over rounds of each subject's release, the floor (lean
    client + pipe, their sum in each round), the limit (pipe + two commits),
    flockgate-etcd's ratio to the floor and its waiters' CPU; and the growth
    per participant of flockgate-etcd, the lean client and the pipe."""
    subject = etcd["subjects"][0]["key"]
    floor, pipe = etcd["floor"], etcd["pipe"]["key"]
    wall = (lambda v: v[0])
    rows = {}
    for n, entry in etcd["release"].items():
        rounds = entry["per_round_ms"]
        paired = [dict(r, floor_sum=[r[floor][0] + r[pipe][0]],
                       limit=[r[pipe][0] + r[floor][2]] if len(r[floor]) > 2 else None)
                  for r in rounds if floor in r and pipe in r]
        with_limit = [r for r in paired if r["limit"]]
        waiter = [r[subject][2] for r in rounds if subject in r and len(r[subject]) > 2]
        rows[int(n)] = {
            "ms": {k: median_of(rounds, k, wall) for k in {k for r in rounds for k in r}},
            "floor": median_of(paired, "floor_sum", wall),
            "ratio": median_ratio(paired, subject, "floor_sum", wall),
            "limit": median_of(with_limit, "limit", wall),
            "ratio_to_limit": median_ratio(with_limit, subject, "limit", wall),
            "waiter_cpu_us": statistics.median(waiter) if waiter else None,
        }
    growth = {k: slope_us([(n, row["ms"].get(k)) for n, row in rows.items()])
              for k in (subject, floor, pipe)}
    return rows, growth


def etcd_release_lines(etcd, machine=None):
    """flockgate-etcd's release table, its growth per participant, its
    waiters' CPU and the members' share."""
    labels = {s["key"]: s["label"] for s in etcd["subjects"]}
    subject = etcd["subjects"][0]["key"]
    floor, pipe = etcd["floor"], etcd["pipe"]["key"]
    labels[pipe] = "pipe"
    labels[floor] = "lean client"
    others = [s["key"] for s in etcd["subjects"][1:] if s["key"] != floor]
    rows, growth = etcd_release_figures(etcd)
    rounds = {n: len(e["per_round_ms"]) for n, e in etcd["release"].items()}
    lines = [
        "### Release",
        "",
        "With n − 1 participants waiting: from starting the last until every participant",
        "has exited, in milliseconds (median over rounds). The floor is what a release of n",
        "processes through etcd cannot go below: one lean client's release (its time from",
        "its last arrival's transaction until its watch has seen every deletion) plus the",
        "pipe peer's release of n (n − 1 static no-op waiters reading one pipe, released by",
        "its end of file), their sum in each round; the ratio is the median of per-round",
        "ratios. The limit is the pipe's release plus two etcd commits one after the other",
        "(as the last arrival's transaction and the release's follow each other): the lean",
        "client's two puts, the second sent once the first is answered, on the same",
        "cluster and in the same round (the median of five such pairs). The waiters' CPU",
        "is each waiter's from just before the last participant starts until its exit",
        "(its rusage at exit from wait4, less its CPU clock read before the start: every",
        "thread's, the ended ones included; /proc/PID/stat has the same account in clock",
        "ticks, too coarse for this), the median over the n − 1 waiters, then over rounds.",
        f"Rounds: {', '.join(f'{r} for n = {int(n):,}' for n, r in rounds.items())}.",
        "",
        "| n | " + labels[subject] + " (ms) | "
        + "".join(f"{labels[k]} (ms) | " for k in others)
        + "lean client (ms) | pipe (ms) | floor: lean client + pipe (ms) | × floor "
        "| limit: pipe + 2 commits (ms) | waiter's CPU from the release to its exit (µs) |",
        "|---:|" + "---:|" * (7 + len(others)),
    ]
    for n, row in rows.items():
        ms = row["ms"]
        cells = [fmt(ms.get(subject), 1)] + [fmt(ms.get(k), 1) for k in others]
        cells += [fmt(ms.get(floor), 1), fmt(ms.get(pipe), 1), fmt(row["floor"], 1),
                  fmt(row["ratio"], 2), fmt(row["limit"], 1), fmt(row["waiter_cpu_us"])]
        lines.append(f"| {n:,} | " + " | ".join(cells) + " |")
    lines += [
        "",
        "Growth per participant (the slope of a least-squares fit of the release's median",
        "against n over the sizes above, in µs per extra participant): "
        + "; ".join(f"{labels[k]} {fmt(v, 1)}" for k, v in growth.items()) + ".",
    ]
    up_to = {s["key"]: s["release_up_to"] for s in etcd.get("release_limits", [])}
    for key, n in up_to.items():
        lines.append(f"The {labels[key]} is measured up to n = {n:,} only: each of its "
                     "participants runs sh and five etcdctl processes.")
    for n, entry in etcd["release"].items():
        # Beyond what the limits above explain: the process limit.
        limited = [k for k in entry.get("left_out", []) if int(n) <= up_to.get(k, int(n))]
        if limited:
            lines.append(f"Left out at n = {int(n):,} for the process limit: "
                         + ", ".join(labels.get(k, k) for k in limited) + ".")
    members = etcd.get("members")
    if members:
        idle, busy = members["members_cpu_us_per_s"]
        renewals = members.get("renewals_per_waiter_per_s")
        lines += [
            "",
            "The members' share: the three members' CPU (their CPU clocks) over "
            f"{members['seconds']} s with {members['waiters']} participants waiting, "
            f"{fmt(busy)} µs per second, less",
            f"the same window with none waiting, {fmt(idle)} µs per second, is "
            f"{fmt(members['members_cpu_us_per_waiter_per_s'], 1)} µs per waiter per second;",
            "the members counted "
            + (f"{renewals:.2f} lease renewals per waiter per second in that window (etcd's"
               " own counter, `etcd_debugging_lease_renewed_total`, on /metrics)."
               if renewals is not None else "no renewals (their counter was not found)."),
        ]
    if machine:
        lines += ["", f"Measured on {processors_of(machine)}."]
    return lines + [""]


def etcd_section(data):
    """flockgate-etcd against its etcdctl peer and its floor."""
    etcd = data.get("etcd")
    if not etcd:
        return []
    if "left_out" in etcd:
        return ["## flockgate-etcd", "", f"Not measured in this run: {etcd['left_out']}.", ""]
    labels = {s["key"]: s["label"] for s in etcd["subjects"]}
    keys = [s["key"] for s in etcd["subjects"]]
    pipe = etcd.get("pipe")
    if pipe:
        labels[pipe["key"]] = pipe["label"]
    settings = etcd["settings"]
    wall, cpu = (lambda v: v[0]), (lambda v: v[1])
    lines = [
        "## flockgate-etcd",
        "",
        "On a cluster of three etcd members on loopback, which the benchmark starts and",
        f"stops: {settings['rounds']} rounds of every subject, in an order that turns from",
        "round to round; medians over rounds, ratios medians of per-round ratios. The",
        "etcdctl peer",
        "(`bench/peers/etcdctl-barrier.sh`, sh and five etcdctl runs per participant) is",
        "what a script author would write: a leased arrival key, a count, the one that",
        "counts n puts a ready key, the others watch it from their own arrival's revision.",
        "The floor (`bench/etcd_floor.cpp`) is etcd's own",
        "cost of one episode's requests (n lease grants, n arrival transactions, the release",
        "transaction, and the deletion events on one watch), issued one after another by one",
        "client that links the command's protocol code and was connected beforehand; it",
        "times itself. The etcd members' own CPU is counted against nobody. Each",
        "measurement has a barrier name (a prefix) of its own, as the floor has, and",
        "starts once the cluster holds no lease: the leases that released participants",
        "leave to run out (within a TTL, 5 s) do not end in the middle of another's.",
        f"The flockgate-etcd measured is the {etcd.get('build', 'dynamic (the host build)')} one.",
        "",
        "### An episode",
        "",
        "All n started at once: milliseconds from the first start until every participant",
        "has exited, and CPU per participant in µs (user + system, the participant's",
        "rusage with everything it ran). The floor's CPU is its one process's over the",
        "episode, divided by n; its requests go one after another, where participants send",
        "theirs side by side.",
        "",
        "| n | " + " | ".join(f"{labels[k]}: ms" for k in keys) + " | "
        + " | ".join(f"{labels[k]}: CPU (µs)" for k in keys) + " |",
        "|---:|" + "---:|" * (2 * len(keys)),
    ]
    for n, entry in etcd["episode"].items():
        rounds = entry["per_round"]
        cells = [fmt(median_of(rounds, k, wall), 1) for k in keys]
        cells += [fmt(median_of(rounds, k, cpu)) for k in keys]
        lines.append(f"| {int(n):,} | " + " | ".join(cells) + " |")
    lines += [""] + starts_lines(etcd)
    lines += etcd_release_lines(etcd)
    part = etcd["participant"]
    runs = etcd["start_up"]["runs_ms_cpu_us"]
    start_ms = statistics.median(r[0] for r in runs)
    start_cpu = statistics.median(r[1] for r in runs)
    lines += [
        "",
        f"Starting the command and loading its libraries alone (`{etcd['start_up']['label']}`,",
        f"nothing sent) takes {start_ms:.1f} ms and {start_cpu:,.0f} µs of CPU (median of "
        f"{len(runs)} runs).",
        f"A waiting participant has {part['threads']} threads (on {part.get('processors', '?')}"
        f" processors), maps {part['shared_objects']} shared objects and has "
        f"{fmt(part['resident_kib'])} KiB resident, of which "
        f"{fmt(part.get('private_kib'))} KiB are its own (anonymous memory: heap, stacks,"
        " data; the pages of the binary are shared by every participant); over "
        f"{fmt(part.get('waiting_seconds'))} s of waiting it took "
        f"{fmt(part.get('waiting_cpu_us_per_s'))} µs of CPU per second, every thread's.",
        "",
        "### Against the targets",
        "",
    ]
    rows, growth = etcd_release_figures(etcd)
    where = processors_of(machine_of(data))
    weight = {"start-up": start_ms, "private memory": part.get("private_kib"),
              "CPU while waiting": part.get("waiting_cpu_us_per_s"),
              "growth": growth.get(keys[0])}
    for target in etcd["targets"]:
        key, limit = target["subject"], target["at_most"]
        measure = target["measure"]
        if measure in weight or "against" not in target:
            value, unit = weight.get(measure), target["unit"]
            what = {"growth": "growth of the release per participant"}.get(measure, measure)
            if "n" in target:
                value = (rows.get(target["n"]) or {}).get("waiter_cpu_us")
                what = f"{measure}, release of {target['n']}"
            lines.append(against_target(f"{labels[key]}, {what}", value,
                                        f"{fmt(value, 1)} {unit}", limit,
                                        f"≤ {limit:,} {unit}", where))
            continue
        other = target["against"]
        others = other if isinstance(other, list) else [other]
        n = str(target["n"])
        table, pick = {"episode": ("episode", wall), "cpu": ("episode", cpu),
                       "release": ("release", wall)}[target["measure"]]
        what = {"episode": f"wall time of an episode of {n}",
                "cpu": f"CPU per participant in an episode of {n}",
                "release": f"release of {n}"}[target["measure"]]
        entry = etcd[table].get(n)
        rounds = entry and (entry.get("per_round") or entry.get("per_round_ms"))
        against = " + ".join(labels[o] for o in others)
        # Against several, their sum in the same round.
        rounds = rounds and [dict(r, against=[sum(pick(r[o]) for o in others)] * 2)
                             for r in rounds if all(o in r for o in others)]
        ratio = median_ratio(rounds, key, "against", pick) if rounds else None
        lines.append(against_target(f"{labels[key]}, {what}", ratio,
                                    f"{fmt(ratio, 2)} × {against}", limit,
                                    f"≤ {limit} ×" if ratio is not None
                                    else f"≤ {limit} × {against}", where))
    return lines + ["", WHAT_THE_MISSES_NEED, ""]


# Where the release's growth, a waiter's cost from the release to its exit
# or its CPU while waiting miss their targets, what is left is gRPC's.
WHAT_THE_MISSES_NEED = (
    "What is left of a released waiter's cost is the kernel ending a process of nine\n"
    "threads, six of them gRPC's, and of a waiting one's its lease renewals (three per\n"
    "TTL) and gRPC's timer threads: below these takes a client without gRPC's threads,\n"
    "or a longer `--lease-ttl`; the steps tried and what they measured are in\n"
    "[design.md](design.md#flockgate-etcds-process) and under Measured by hand.")


def against_target(what, value, shown, limit, target, where=None):
    """One line of the targets: `shown` is the value as printed, `target`
    the target as printed, `where` the processors that measured it."""
    if value is None:
        return f"- {what}: not measured in this run (target {target})."
    verdict = "met" if value <= limit else f"missed by {(value / limit - 1) * 100:.0f} %"
    on = f"; on {where}" if where else ""
    return f"- {what}: {shown} (target {target}{on}): {verdict}."


def write_plot(data, labels, out, plot_name):
    keys = release_keys(data)
    sizes = list(data["release"])
    table = os.path.join(out, "release.dat")
    with open(table, "w") as f:
        f.write("# n " + " ".join(keys) + "\n")
        for n in sizes:
            rounds = data["release"][n]["per_round_ms"]
            values = [median_of(rounds, k, lambda v: v[0]) for k in keys]
            f.write(n + " " + " ".join("NaN" if v is None else f"{v:.4f}" for v in values) + "\n")
    plots = ", ".join(f"'{table}' using 1:{i + 2} with linespoints title '{labels[k]}'"
                      for i, k in enumerate(keys))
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
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    finally:
        os.unlink(table)


def by_hand_section(source):
    """The figures measured by hand, from measured-by-hand.json beside the
    benchmark's own figures, where there is one (bench/run.sh never writes it)."""
    path = os.path.join(os.path.dirname(source), "measured-by-hand.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        record = json.load(f)
    lines = [
        "",
        "## Measured by hand",
        "",
        "Figures measured outside this benchmark, each once, on the machine and in the",
        f"conditions it gives; they are kept in [{os.path.basename(path)}]"
        f"({os.path.basename(path)}).",
        "",
        "| Subject | Figure | How |",
        "|---|---|---|",
    ]
    for m in record["measurements"]:
        lines.append(f"| {m['subject']} | {m['figure']} | {m['how']} |")
    return lines


def machine_of(data):
    """The machine as the benchmark recorded it: a record of its own, or, from
    runs before there was one, the line "MODEL, [USED of ]N cores, Linux K"."""
    machine = data["machine"]
    if isinstance(machine, dict):
        return machine
    model, count, kernel = machine.rsplit(", ", 2)
    words = count.split()
    used, total = (words[0], words[2]) if len(words) == 4 else (words[0], words[0])
    return {"processor_model": model, "processors_used": int(used), "processors": int(total),
            "kernel": kernel.removeprefix("Linux ")}


def machine_sentence(data):
    m = machine_of(data)
    used = (f"all {m['processors']} of its processors" if m["processors_used"] == m["processors"]
            else f"{m['processors_used']} of its {m['processors']} processors")
    if m.get("processor_list") and m["processors_used"] != m["processors"]:
        used += f", numbers {m['processor_list']}"
    return (f"Measured on {data['measured']} ({data['mode']} mode) on one machine, with "
            f"{used} (the run's CPU affinity); processor: {m['processor_model']} (the model "
            f"name in /proc/cpuinfo); Linux {m['kernel']}.")


def main(args):
    if len(args) != 2:
        sys.exit(__doc__.strip().splitlines()[2])
    source, out = args
    with open(source) as f:
        data = json.load(f)
    labels = {s["key"]: s["label"] for s in data["subjects"]}
    settings = data["settings"]
    plot_name = "release.png"
    lines = [
        "# Benchmarks",
        "",
        machine_sentence(data)
        + (" Load average (one minute) when the run began and when it ended: "
           f"{data['load_average'][0]:.1f} and {data['load_average'][1]:.1f}."
           if "load_average" in data else ""),
        f"{settings['rounds']} rounds of {settings['episodes']} two-party episodes per subject; "
        f"{settings['release_rounds']} release rounds. The raw figures are in "
        f"[{os.path.basename(source)}]({os.path.basename(source)}); `sh bench/run.sh` measures "
        "anew and `python3 bench/report.py docs/benchmarks.json docs` remakes this page from them.",
        "",
        "The floor (`bench/floor.c`) is a measuring stick, never shipped: the smallest",
        "participant that keeps the command's protocol, lines and statuses over the same",
        "semaphore files in musl's layout, with raw system calls and no libc. It meets the",
        "musl build in one episode.",
        "",
    ]
    lines += cost_section(data, labels)
    lines += release_section(data, labels, plot_name)
    lines += target_section(data, labels)
    lines += link_flags_section(data)
    lines += etcd_section(data)
    lines += by_hand_section(source)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))
    write_plot(data, labels, out, plot_name)


if __name__ == "__main__":
    main(sys.argv[1:])
