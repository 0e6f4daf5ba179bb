"""Rounds back to back, as a script runs them, and what their lines show.

Every worker is a shell loop (tests/rounds-worker.sh) that runs the command
round after round with no pause. The workers log each arrival and outcome to
one file opened for appending, so its order is the order in which they
happened, and keep each round's output apart, so that a failure shows what
every worker printed in every round around it.

Over two named semaphores rounds have one residual race (README, "Episodes
and rounds"): two last arrivals of a round both read the count full and both
release, and the later one's removal of the names may hit those the next
round has begun to gather on (the releaser checks that a name is still its
own, so only in the moment between that check and the removal), whose
arrivals then meet on different semaphores and run into their time-outs. A
round of two releasers is its mark; explain() tells it from a defect.
"""

import os
import signal
import subprocess
import tempfile
from dataclasses import dataclass, field

from . import FAILED, SEMTOOL, SUCCEED, TIME_OUT, names_present, popen, progress

# The shell loop of one worker.
WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rounds-worker.sh")

# How many rounds after a round of two releasers its harm may show: the split
# round's waiters time out, and a worker that failed holds back the round
# after it, whose waiters time out too.
AFTERMATH = 2


@dataclass
class Played:
    """What the workers of one run did: statuses holds each worker's exit
    status (None: still running at the limit, then killed); events the log,
    as (kind, worker, round[, status]) in the order written; lines and errors
    each worker's standard output (a list of lines) and standard error of a
    round, by (worker, round)."""
    workers: int
    first: int
    last: int
    limit: float
    statuses: list
    events: list
    lines: dict = field(default_factory=dict)
    errors: dict = field(default_factory=dict)
    names_left: object = None

    def outcome(self, worker, rnd):
        """The round's exit status as the worker logged it; None when it
        never ran the round or was killed in it."""
        return self._logged().get(("end", worker, rnd))

    def arrived(self, worker, rnd):
        return ("arrive", worker, rnd) in self._logged()

    def _logged(self):
        if not hasattr(self, "_index"):
            self._index = {}
            for kind, worker, rnd, *status in self.events:
                if kind == "arrive":
                    self._index["arrive", worker, rnd] = True
                else:
                    self._index["end", worker, rnd] = status[0] if status else 0
        return self._index

    def counts(self, rnd):
        """The counts the round's arrivals read, by worker."""
        found = {}
        for w in range(self.workers):
            count = count_read(self.lines.get((w, rnd), []))
            if count is not None:
                found[w] = count
        return found

    def releasers(self, rnd):
        """The workers that read the count full in a round: each released the
        others and removed the names that were there at that moment."""
        return sorted(w for w, c in self.counts(rnd).items() if c >= self.workers)


def count_read(lines):
    """The count of a participant's progress line, its first; None without one."""
    if not lines:
        return None
    words = lines[0].split()
    if not words or not words[0].lstrip("-").isdigit():
        return None
    count = int(words[0])
    return count if lines[0] == progress(count, int(words[-1]) + count) else None


def play(argv, workers, first, last, limit, env=None, group=None):
    """Runs rounds first to last of argv in `workers` shell loops, each the
    leader of a process group of its own (so that group, a Participants, ends
    it and the participant it runs); whatever still runs after `limit`
    seconds is killed. Returns a Played."""
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "log")
        outputs = [os.path.join(tmp, f"out{w}") for w in range(workers)]
        procs = []
        try:
            for w in range(workers):
                procs.append(popen(
                    ["sh", WORKER, str(w), str(first), str(last), log, outputs[w]] + argv,
                    stdin=subprocess.DEVNULL, env=env, start_new_session=True))
                if group is not None:
                    group.adopt(procs[-1])
            statuses = []
            for p in procs:
                try:
                    statuses.append(p.wait(timeout=limit))
                except subprocess.TimeoutExpired:
                    statuses.append(None)
                    # The others are given no more time than this one had.
                    limit = 0.1
        finally:
            for p in procs:
                if p.poll() is None:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        events = []
        if os.path.exists(log):
            with open(log, encoding="ascii") as f:
                for line in f:
                    kind, worker, rnd, *status = line.split()
                    events.append((kind, int(worker), int(rnd), *map(int, status)))
        played = Played(workers, first, last, limit, statuses, events)
        for w, path in enumerate(outputs):
            for rnd in range(first, last + 1):
                if os.path.exists(f"{path}.{rnd}"):
                    with open(f"{path}.{rnd}", encoding="utf-8", errors="replace") as f:
                        played.lines[w, rnd] = f.read().splitlines()
                    with open(f"{path}.{rnd}.err", encoding="utf-8", errors="replace") as f:
                        played.errors[w, rnd] = f.read()
    # Only flockgate's suite has the helper that finds the names.
    played.names_left = names_present() if SEMTOOL else None
    return played


@dataclass
class Problem:
    """One thing wrong with a run. kind is "defect" (never explained), or
    what the residual can cause: "time-out" (a waiter that timed out with
    the right lines), "order" (a pass before all had arrived) or "surplus"
    (a pass that read more than a full count)."""
    rnd: object  # the round, or None for the run as a whole
    worker: object
    kind: str
    text: str


def problems(played, quiet=True):
    """Everything wrong with a run, round by round: statuses, their order in
    the log and every line; with quiet, any output on standard error too."""
    found = []
    n = played.workers
    for w, status in enumerate(played.statuses):
        if status is None:
            found.append(Problem(None, w, "defect", f"worker {w} still ran after the limit: "
                                 "killed (a participant hung past its time-out)"))
    arrivals = {}
    for kind, w, rnd, *status in played.events:
        if kind == "arrive":
            arrivals[rnd] = arrivals.get(rnd, 0) + 1
            continue
        lines = played.lines.get((w, rnd), [])
        count = count_read(lines)
        if quiet and played.errors.get((w, rnd)):
            found.append(Problem(rnd, w, "defect", f"worker {w} wrote to standard error in "
                                 f"round {rnd}: {played.errors[w, rnd]!r}"))
        if kind == "pass":
            if arrivals.get(rnd) != n:
                found.append(Problem(rnd, w, "order", f"worker {w} passed round {rnd} before "
                                     "all had arrived"))
            if count is None or count < 1 or lines != [progress(count, n), SUCCEED]:
                found.append(Problem(rnd, w, "defect", f"worker {w} passed round {rnd} with "
                                     f"the wrong lines: {lines}"))
            elif count > n:
                found.append(Problem(rnd, w, "surplus", f"worker {w} read {count} of {n} in "
                                     f"round {rnd}: it came to an episode already full"))
        elif status == [1] and count is not None and count < n and \
                lines == [progress(count, n), TIME_OUT, FAILED]:
            found.append(Problem(rnd, w, "time-out", f"worker {w} timed out in round {rnd}"))
        else:
            found.append(Problem(rnd, w, "defect", f"worker {w} failed round {rnd} with status "
                                 f"{status[0]} and the lines {lines}"))
    for w, status in enumerate(played.statuses):
        if status == 0:
            missing = [r for r in range(played.first, played.last + 1)
                       if played.outcome(w, r) != 0]
            if missing:
                found.append(Problem(missing[0], w, "defect", f"worker {w} exited 0 without "
                                     f"passing round {missing[0]}"))
    return found


def marks(played):
    """The rounds that bear the residual's mark: two or more of their
    arrivals read the count full (each released and removed the names), or
    one read more than a full count (it came to an episode already full)."""
    return [r for r in range(played.first, played.last + 1)
            if len(played.releasers(r)) > 1
            or any(c > played.workers for c in played.counts(r).values())]


def explain(played, found):
    """Why a run went wrong, when the residual explains it all: every problem
    is a time-out with the right lines or a pass out of order, in a round at
    most AFTERMATH rounds after a marked one. Returns the marked rounds that
    did the harm, or None for a defect."""
    marked = marks(played)
    culprits = set()
    for problem in found:
        if problem.kind == "defect":
            return None
        near = [m for m in marked if m <= problem.rnd <= m + AFTERMATH]
        if not near:
            return None
        culprits.add(near[-1])
    return sorted(culprits)


def describe(played, rnd):
    """One round: what its arrivals read, whose release removed the names,
    and every worker's status and lines."""
    n = played.workers
    counts = played.counts(rnd)
    releasers = played.releasers(rnd)
    head = f"round {rnd}: counts read " + (", ".join(
        f"w{w}={c}" for w, c in sorted(counts.items())) or "none")
    if len(releasers) > 1:
        head += (f"; workers {', '.join(map(str, releasers))} all read it full and released: "
                 "the first to come to the names removed this round's, the others leave "
                 "names no longer their own, unless the next round made them between a "
                 "releaser's check and its removal")
    elif releasers:
        head += f"; worker {releasers[0]} released and removed this round's names"
    else:
        head += ("; nobody read the count full: no release (a participant that fails "
                 "removes the names there are as it ends)")
    episodes = sum(1 for c in counts.values() if c == 1)
    if episodes > 1:
        head += (f"; {episodes} arrivals read 1: the round gathered on {episodes} pairs of "
                 "semaphores, its names removed while it gathered")
    if releasers and any(played.outcome(w, rnd) == 1 for w in range(n)):
        head += ("; a waiter timed out though the round was released: a release was lost, "
                 "or it waited on another block semaphore than the releaser posted")
    if any(c > n for c in counts.values()):
        head += "; an arrival read more than a full count: it came to an episode already full"
    rows = [head]
    for w in range(n):
        if not played.arrived(w, rnd):
            rows.append(f"  worker {w}: did not arrive")
            continue
        status = played.outcome(w, rnd)
        shown = "killed or still running" if status is None else f"status {status}"
        rows.append(f"  worker {w}: {shown}: {played.lines.get((w, rnd), [])}"
                    + (f" stderr {played.errors[w, rnd]!r}" if played.errors.get((w, rnd))
                       else ""))
    return "\n".join(rows)


def report(played, found, verdict):
    """The verdict, the problems and every worker's lines in each round
    from AFTERMATH rounds before a problem to the one after it (or, with
    none, in each marked round), and which rounds bore the residual's mark;
    the rounds not shown had the right lines throughout."""
    marked = marks(played)
    shown = set()
    for problem in found:
        if problem.rnd is not None:
            shown.update(range(problem.rnd - AFTERMATH, problem.rnd + 2))
    if not found:
        shown.update(marked)
    shown = {r for r in shown if any(played.arrived(w, r) for w in range(played.workers))}
    if not shown and found:  # a hang before any round was logged
        shown = {played.first}
    statuses = ", ".join(f"w{w}={'killed' if s is None else s}"
                         for w, s in enumerate(played.statuses))
    parts = [f"{verdict} (rounds {played.first} to {played.last} of {played.workers} workers; "
             f"exit statuses {statuses}"
             + ("" if played.names_left is None else
                f"; semaphore names left: {played.names_left or 'none'}") + ")"]
    parts += [p.text for p in found]
    parts.append(f"rounds of two releasers (or more than a full count): {marked or 'none'}")
    parts += [describe(played, r) for r in sorted(shown)]
    return "\n".join(parts)
