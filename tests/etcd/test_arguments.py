"""The count and the timeout as flockgate reads them: counts below 2 that
fail and touch nothing, the usage line, --help."""

import pytest

from harness.etcd import BELOW_TWO, FAILED, SUCCEED, USAGE, finish, progress, run, still_running

# What an unset variable, a typo or a wrong unit gives as the count.
NO_COUNT = {"one": "1", "zero": "0", "negative": "-2", "empty": "", "word": "abc",
            "exponent": "1e3"}


@pytest.mark.parametrize("count", NO_COUNT.values(), ids=NO_COUNT.keys())
def test_count_below_two_fails_and_touches_nothing(cluster, barrier, count):
    """Leases already clean up after gone participants, so a count below 2
    only fails: the waiters of the barrier, on this machine or another,
    never notice it."""
    t = barrier(cluster())
    waiter = t.start(2, 30)
    t.wait_arrivals(1)
    keys = t.keys()
    r = t.run(count, 0)
    assert (r.status, r.lines) == (1, [BELOW_TWO, FAILED])
    assert t.keys() == keys
    assert still_running([waiter])
    last = t.run(2, 30)
    assert last.lines == [progress(2, 2), SUCCEED]
    assert finish(waiter).lines == [progress(1, 2), SUCCEED]


@pytest.mark.parametrize("args", [[], ["2"], ["2", "3", "4"]], ids=["none", "one", "three"])
def test_usage(cluster, barrier, args):
    member = cluster()
    r = barrier(member).run(*args)
    assert (r.status, r.lines, r.stderr) == (0, [USAGE], "")
    assert member.keys() == [] and member.leases() == []


def test_count_read_as_flockgate_reads_it(cluster, barrier):
    t = barrier(cluster())
    # " +2abc" reads as 2, and a timeout of "30s" as 30 (long enough for the
    # partner to start on a busy machine, under qemu too).
    waiter = t.start(" +2abc", "30s")
    t.wait_arrivals(1)
    assert t.run("2", "30").status == 0
    assert finish(waiter).lines == [progress(1, 2), SUCCEED]


def test_help(cluster):
    cluster()
    r = run("--help")
    assert r.status == 0 and r.lines[0] == USAGE and "--endpoints" in "\n".join(r.lines)
