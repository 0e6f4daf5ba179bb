"""Rounds: the barrier in a loop, as a script uses it.

Every worker is a shell loop that runs round after round with no pause, the
way `for r in ...; do work; flockgate P T || exit; done` does. A worker that
has just passed round r starts round r + 1 at once, while slower waiters of
round r may still be waking up; round r + 1 must not be disturbed by them.

The workers log each arrival and outcome to one file opened for appending,
so its order is the order in which the lines were written: a pass of round r
must come after all P arrivals of round r.
"""

import os
import subprocess
import sys
import tempfile

import pytest

from harness import EMULATOR, SUCCEED, assert_no_names, command, progress, seconds

# The shell loop of one worker (tests/rounds-worker.sh).
WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rounds-worker.sh")

# Every emulated participant is a whole emulator process, so fewer there.
WORKERS, ROUNDS = (6, 15) if EMULATOR else (16, 40)
TIMEOUT = 20


def run_rounds(participants, workers, rounds):
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "log")
        outputs = [os.path.join(tmp, f"out{w}") for w in range(workers)]
        procs = [participants.adopt(subprocess.Popen(
            ["sh", WORKER, str(w), str(rounds), log, outputs[w]]
            + command([workers, TIMEOUT]), stdin=subprocess.DEVNULL, start_new_session=True))
            for w in range(workers)]
        statuses = [p.wait(timeout=seconds(TIMEOUT) * 3 + rounds) for p in procs]
        with open(log, encoding="ascii") as f:
            events = [line.split() for line in f]
        lines = []
        for path in outputs:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines.append(f.read().splitlines())

    failures = [e for e in events if e[0] == "fail"]
    assert (statuses, failures) == ([0] * workers, [])
    arrived = {}
    for kind, worker, rnd in events:
        if kind == "arrive":
            arrived[rnd] = arrived.get(rnd, 0) + 1
        else:
            assert arrived.get(rnd) == workers, \
                f"worker {worker} passed round {rnd} before all had arrived"
    for worker, output in enumerate(lines):
        assert len(output) == 2 * rounds, f"worker {worker}"
        for line, outcome in zip(output[::2], output[1::2]):
            count = int(line.split()[0])
            assert 1 <= count <= workers, f"worker {worker}: {line}"
            assert (line, outcome) == (progress(count, workers), SUCCEED), f"worker {worker}"
    assert_no_names()


@pytest.fixture
def busy_loops():
    """One CPU hog per core, as on a loaded build machine."""
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(os.cpu_count() or 1)]
    yield
    for hog in hogs:
        hog.kill()
        hog.wait()


def test_rounds_back_to_back(participants):
    run_rounds(participants, WORKERS, ROUNDS)


@pytest.mark.usefixtures("busy_loops")
def test_rounds_on_a_loaded_machine(participants):
    run_rounds(participants, WORKERS, ROUNDS)


def test_three_workers_many_rounds(participants):
    # The smallest episode turns over fastest, so a late waiter has the
    # most chances to meet the next round.
    run_rounds(participants, 3, ROUNDS * 10)
