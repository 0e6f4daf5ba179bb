"""The barrier through one etcd member: lines, statuses, withdrawals, leases."""

import signal
import time

import pytest

from harness.etcd import (BELOW_TWO, FAILED, INTERRUPTED, LEASE_EXPIRED, SUCCEED, TIME_OUT,
                          TIME_SCALE, USAGE, finish, mismatch, progress, run, still_running)


def test_episode_of_two_and_three(cluster, barrier):
    t = barrier(cluster())
    for n in (2, 3):
        results = t.episode(n)
        for i, r in enumerate(results, 1):
            assert (r.status, r.lines) == (0, [progress(i, n), SUCCEED]), r.stderr
        t.assert_nothing_left()


def test_two_names_never_meet(cluster, barrier):
    member = cluster()
    a, b = barrier(member, "a"), barrier(member, "b")
    waiters = [a.start(2, 30), b.start(2, 30)]
    a.wait_arrivals(1)
    b.wait_arrivals(1)
    assert still_running(waiters)
    for named, first in zip((a, b), waiters):
        second = named.run(2, 30)
        assert (second.status, second.lines) == (0, [progress(2, 2), SUCCEED])
        assert finish(first).lines == [progress(1, 2), SUCCEED]


def test_count_mismatch_fails_and_disturbs_nobody(cluster, barrier):
    t = barrier(cluster())
    waiter = t.start(3, 30)
    t.wait_arrivals(1)
    for count in (2, 4):
        odd = t.run(count, 30)
        assert (odd.status, odd.lines) == (1, [mismatch(count, 3), FAILED])
    assert still_running([waiter])
    second = t.start(3, 30)
    t.wait_arrivals(2)
    third = t.run(3, 30)
    assert (third.status, third.lines) == (0, [progress(3, 3), SUCCEED])
    assert finish(waiter).lines == [progress(1, 3), SUCCEED]
    assert finish(second).lines == [progress(2, 3), SUCCEED]


# Every signal that ends a process and that someone sends on purpose: a
# closed terminal or ssh session (HUP), Ctrl-C, Ctrl-backslash, `kill`,
# `timeout`, a script's own USR1/USR2, a wrapper's alarm.
ENDING_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                  signal.SIGUSR2, signal.SIGALRM]


@pytest.mark.parametrize("sig", ENDING_SIGNALS, ids=[s.name for s in ENDING_SIGNALS])
def test_signal_withdraws_the_arrival(cluster, barrier, sig):
    t = barrier(cluster())
    waiter = t.start(2, 30)
    t.wait_arrivals(1)
    waiter.send_signal(sig)
    r = finish(waiter, timeout=10)
    assert (r.status, r.lines) == (1, [progress(1, 2), INTERRUPTED, FAILED])
    t.assert_nothing_left()


def test_hangup_ignored_by_nohup_stays_ignored(cluster, barrier):
    """nohup (or trap '' HUP) asks to outlive the terminal: the participant
    goes on waiting through SIGHUP and passes."""
    t = barrier(cluster())
    waiter = t.start(2, 30, preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    t.wait_arrivals(1)
    waiter.send_signal(signal.SIGHUP)
    assert still_running([waiter])
    last = t.run(2, 30)
    assert last.lines == [progress(2, 2), SUCCEED]
    assert finish(waiter).lines == [progress(1, 2), SUCCEED]


def test_killed_waiter_stops_counting_within_its_lease(cluster, barrier):
    t = barrier(cluster(), ttl=2)
    killed = t.start(3, 30)
    t.wait_arrivals(1)
    killed.kill()
    killed.wait()
    t.wait_arrivals(0, timeout=15)
    # Two later arrivals are not released early by the dead one.
    first = t.start(3, 30)
    t.wait_arrivals(1)
    second = t.start(3, 30)
    t.wait_arrivals(2)
    assert still_running([first, second])
    third = t.run(3, 30)
    assert third.lines == [progress(3, 3), SUCCEED]
    assert [finish(p).lines for p in (first, second)] == [
        [progress(1, 3), SUCCEED], [progress(2, 3), SUCCEED]]
    t.assert_nothing_left()


def test_stopped_past_its_lease_never_passes(cluster, barrier):
    t = barrier(cluster(), ttl=2)
    stopped = t.start(2, 60)
    t.wait_arrivals(1)
    # Time to take in the arrival's answer (an emulated one is slow), so
    # that the stop comes while it waits, not in the middle of its arrival.
    time.sleep(0.5 * TIME_SCALE)
    stopped.send_signal(signal.SIGSTOP)
    t.wait_arrivals(0, timeout=15)
    other = t.start(2, 60)
    t.wait_arrivals(1)
    stopped.send_signal(signal.SIGCONT)
    r = finish(stopped, timeout=15)
    assert (r.status, r.lines) == (1, [progress(1, 2), LEASE_EXPIRED, FAILED])
    assert "the cluster no longer has the lease" in r.stderr, r.stderr
    # The one that arrived meanwhile still waits for a partner of its own.
    assert still_running([other])
    last = t.run(2, 30)
    assert last.lines == [progress(2, 2), SUCCEED]
    assert finish(other).lines == [progress(1, 2), SUCCEED]


def test_stopped_within_its_lease_passes(cluster, barrier):
    t = barrier(cluster(), ttl=10)
    stopped = t.start(2, 60)
    t.wait_arrivals(1)
    stopped.send_signal(signal.SIGSTOP)
    last = t.run(2, 30)
    assert last.lines == [progress(2, 2), SUCCEED]
    stopped.send_signal(signal.SIGCONT)
    r = finish(stopped)
    assert r.lines == [progress(1, 2), SUCCEED], r.stderr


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


def test_more_arrivals_than_the_count_release_the_first_to_arrive(cluster, barrier):
    member = cluster()
    t = barrier(member)
    # Two arrivals of count 2 already wait (put by hand, on a lease), the
    # first to arrive sorting after any participant's ID and the second
    # before: the first two by key would be the second and the participant.
    lease = member.ctl("lease", "grant", "60").stdout.split()[1]
    for key in ("/flockgate/t/arrived/~", "/flockgate/t/arrived/0"):
        member.ctl("put", "--lease", lease, key, "2")
    late = t.start(2, 5)
    # The first two by arrival were released; the participant, the third,
    # is the first of the next episode and says so.
    t.wait_arrivals(1)
    [left] = member.keys("/flockgate/t/arrived/")
    assert left not in ("/flockgate/t/arrived/0", "/flockgate/t/arrived/~")
    r = finish(late)
    assert (r.status, r.lines) == (1, [progress(1, 2), TIME_OUT, FAILED]), r.stderr
    member.ctl("lease", "revoke", lease)
