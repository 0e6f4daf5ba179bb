"""Rounds back to back, as a script runs them, and large episodes."""

import os
import subprocess
import tempfile

from conftest import BIN, SUCCEED, assert_nothing_left, clean_env, finish, progress

WORKER = r"""
id=$1 rounds=$2 log=$3 out=$4
shift 4
r=1
while [ "$r" -le "$rounds" ]; do
    echo "arrive $id $r" >>"$log"
    if "$@" >>"$out" 2>>"$out.err"; then
        echo "pass $id $r" >>"$log"
    else
        echo "fail $id $r $?" >>"$log"
        exit 1
    fi
    r=$((r + 1))
done
"""


def run_rounds(cluster, workers, rounds, timeout=30):
    """Every worker runs `rounds` rounds with no pause; each arrival and
    outcome goes to one log opened for appending, in the order written: a
    pass of round r must come after all arrivals of round r."""
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "log")
        outputs = [os.path.join(tmp, f"out{w}") for w in range(workers)]
        argv = [BIN, "--endpoints", cluster.endpoints, "--name", "rounds", str(workers),
                str(timeout)]
        procs = [subprocess.Popen(["sh", "-c", WORKER, "worker", str(w), str(rounds), log,
                                   outputs[w]] + argv, stdin=subprocess.DEVNULL,
                                  env=clean_env())
                 for w in range(workers)]
        statuses = [p.wait(timeout=timeout * 3 + rounds * 2) for p in procs]
        with open(log, encoding="ascii") as f:
            events = [line.split() for line in f]
        lines, errors = [], []
        for path in outputs:
            with open(path, errors="replace") as f:
                lines.append(f.read().splitlines())
            if os.path.exists(path + ".err"):
                with open(path + ".err", errors="replace") as f:
                    errors.append(f.read())

    failures = [e for e in events if e[0] == "fail"]
    assert (statuses, failures) == ([0] * workers, []), errors
    arrived = {}
    for kind, worker, rnd in events:
        if kind == "arrive":
            arrived[rnd] = arrived.get(rnd, 0) + 1
        else:
            assert arrived.get(rnd) == workers, f"worker {worker} passed round {rnd} early"
    for output in lines:
        assert len(output) == 2 * rounds
        for line, outcome in zip(output[::2], output[1::2]):
            count = int(line.split()[0])
            assert 1 <= count <= workers and (line, outcome) == (progress(count, workers),
                                                                 SUCCEED)
    assert_nothing_left(cluster, "rounds")


def test_rounds_one_member(member):
    run_rounds(member, 16, 40)


def test_rounds_three_members(cluster3):
    run_rounds(cluster3, 16, 40)


def test_episode_of_200_passes_exactly_once(spawn, cluster3):
    """More participants than etcd allows operations in one transaction
    (128 by default): every count from 1 to 200 is printed once, and all
    pass."""
    n = 200
    procs = [spawn(n, 120, endpoints=cluster3.endpoints, name="big") for _ in range(n)]
    results = [finish(p, timeout=180) for p in procs]
    assert [r.status for r in results] == [0] * n, [r.stderr for r in results if r.status]
    assert all(r.lines[1:] == [SUCCEED] for r in results)
    counts = sorted(int(r.lines[0].split()[0]) for r in results)
    assert counts == list(range(1, n + 1))
    assert_nothing_left(cluster3, "big")
