"""The barrier through one etcd member: lines, statuses, withdrawals, leases."""

import signal
import time
import urllib.request

import pytest

from harness.etcd import (BELOW_TWO, FAILED, INTERRUPTED, LEASE_EXPIRED, SUCCEED, TIME_OUT,
                          TIME_SCALE, USAGE, assert_nothing_left, finish, mismatch, progress,
                          run, still_running, wait_arrivals)


def episode(spawn, cluster, n, name="t", timeout=30, **kwargs):
    """n participants of one episode, started one after another once the
    previous one has arrived; returns their results in order of arrival."""
    procs = []
    for i in range(n):
        procs.append(spawn(n, timeout, endpoints=cluster.endpoints, name=name, **kwargs))
        if i < n - 1:
            wait_arrivals(cluster, name, i + 1)
    return [finish(p) for p in procs]


def test_episode_of_two_and_three(spawn, cluster):
    member = cluster()
    for n in (2, 3):
        results = episode(spawn, member, n)
        for i, r in enumerate(results, 1):
            assert (r.status, r.lines) == (0, [progress(i, n), SUCCEED]), r.stderr
        assert_nothing_left(member, "t")


def test_two_names_never_meet(spawn, cluster):
    member = cluster()
    a = spawn(2, 30, endpoints=member.endpoints, name="a")
    b = spawn(2, 30, endpoints=member.endpoints, name="b")
    wait_arrivals(member, "a", 1)
    wait_arrivals(member, "b", 1)
    assert still_running([a, b])
    for name, first in (("a", a), ("b", b)):
        second = run(2, 30, endpoints=member.endpoints, name=name)
        assert (second.status, second.lines) == (0, [progress(2, 2), SUCCEED])
        assert finish(first).lines == [progress(1, 2), SUCCEED]


def test_count_mismatch_fails_and_disturbs_nobody(spawn, cluster):
    member = cluster()
    waiter = spawn(3, 30, endpoints=member.endpoints, name="t")
    wait_arrivals(member, "t", 1)
    for count in (2, 4):
        odd = run(count, 30, endpoints=member.endpoints, name="t")
        assert (odd.status, odd.lines) == (1, [mismatch(count, 3), FAILED])
    assert still_running([waiter])
    second = spawn(3, 30, endpoints=member.endpoints, name="t")
    wait_arrivals(member, "t", 2)
    third = run(3, 30, endpoints=member.endpoints, name="t")
    assert (third.status, third.lines) == (0, [progress(3, 3), SUCCEED])
    assert finish(waiter).lines == [progress(1, 3), SUCCEED]
    assert finish(second).lines == [progress(2, 3), SUCCEED]


# Every signal that ends a process and that someone sends on purpose: a
# closed terminal or ssh session (HUP), Ctrl-C, Ctrl-backslash, `kill`,
# `timeout`, a script's own USR1/USR2, a wrapper's alarm.
ENDING_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                  signal.SIGUSR2, signal.SIGALRM]


@pytest.mark.parametrize("sig", ENDING_SIGNALS, ids=[s.name for s in ENDING_SIGNALS])
def test_signal_withdraws_the_arrival(spawn, cluster, sig):
    member = cluster()
    waiter = spawn(2, 30, endpoints=member.endpoints, name="t")
    wait_arrivals(member, "t", 1)
    waiter.send_signal(sig)
    r = finish(waiter, timeout=10)
    assert (r.status, r.lines) == (1, [progress(1, 2), INTERRUPTED, FAILED])
    assert_nothing_left(member, "t")


def test_hangup_ignored_by_nohup_stays_ignored(spawn, cluster):
    """nohup (or trap '' HUP) asks to outlive the terminal: the participant
    goes on waiting through SIGHUP and passes."""
    member = cluster()
    waiter = spawn(2, 30, endpoints=member.endpoints, name="t",
                   preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    wait_arrivals(member, "t", 1)
    waiter.send_signal(signal.SIGHUP)
    assert still_running([waiter])
    last = run(2, 30, endpoints=member.endpoints, name="t")
    assert last.lines == [progress(2, 2), SUCCEED]
    assert finish(waiter).lines == [progress(1, 2), SUCCEED]


def test_killed_waiter_stops_counting_within_its_lease(spawn, cluster):
    member = cluster()
    killed = spawn(3, 30, endpoints=member.endpoints, name="t", ttl=2)
    wait_arrivals(member, "t", 1)
    killed.kill()
    killed.wait()
    wait_arrivals(member, "t", 0, timeout=15)
    # Two later arrivals are not released early by the dead one.
    first = spawn(3, 30, endpoints=member.endpoints, name="t", ttl=2)
    wait_arrivals(member, "t", 1)
    second = spawn(3, 30, endpoints=member.endpoints, name="t", ttl=2)
    wait_arrivals(member, "t", 2)
    assert still_running([first, second])
    third = run(3, 30, endpoints=member.endpoints, name="t", ttl=2)
    assert third.lines == [progress(3, 3), SUCCEED]
    assert [finish(p).lines for p in (first, second)] == [
        [progress(1, 3), SUCCEED], [progress(2, 3), SUCCEED]]
    assert_nothing_left(member, "t")


def test_stopped_past_its_lease_never_passes(spawn, cluster):
    member = cluster()
    stopped = spawn(2, 60, endpoints=member.endpoints, name="t", ttl=2)
    wait_arrivals(member, "t", 1)
    # Time to take in the arrival's answer (an emulated one is slow), so
    # that the stop comes while it waits, not in the middle of its arrival.
    time.sleep(0.5 * TIME_SCALE)
    stopped.send_signal(signal.SIGSTOP)
    wait_arrivals(member, "t", 0, timeout=15)
    other = spawn(2, 60, endpoints=member.endpoints, name="t", ttl=2)
    wait_arrivals(member, "t", 1)
    stopped.send_signal(signal.SIGCONT)
    r = finish(stopped, timeout=15)
    assert (r.status, r.lines) == (1, [progress(1, 2), LEASE_EXPIRED, FAILED])
    assert "the cluster no longer has the lease" in r.stderr, r.stderr
    # The one that arrived meanwhile still waits for a partner of its own.
    assert still_running([other])
    last = run(2, 30, endpoints=member.endpoints, name="t", ttl=2)
    assert last.lines == [progress(2, 2), SUCCEED]
    assert finish(other).lines == [progress(1, 2), SUCCEED]


def test_stopped_within_its_lease_passes(spawn, cluster):
    member = cluster()
    stopped = spawn(2, 60, endpoints=member.endpoints, name="t", ttl=10)
    wait_arrivals(member, "t", 1)
    stopped.send_signal(signal.SIGSTOP)
    last = run(2, 30, endpoints=member.endpoints, name="t", ttl=10)
    assert last.lines == [progress(2, 2), SUCCEED]
    stopped.send_signal(signal.SIGCONT)
    r = finish(stopped)
    assert r.lines == [progress(1, 2), SUCCEED], r.stderr


def member_metric(member, name):
    """One figure of the member's own /metrics."""
    with urllib.request.urlopen(member.client_url + "/metrics", timeout=10) as answer:
        for line in answer.read().decode().splitlines():
            if line.split(" ")[0] == name:
                return float(line.split(" ")[1])
    pytest.skip(f"this etcd has no {name} in its metrics")


def test_waiter_whose_watch_begins_after_its_release_reads_it(spawn, cluster, slow_link):
    """A member sends a watch that starts at a revision it has already
    passed only when it next catches up its watches (every 100 ms), so the
    waiter watches from the member's present and reads whatever came
    between its arrival and its watch from its keys. One whose release
    came before it asked for its watch (stopped with its arrival's answer
    still on a slow link) passes, told by that read: the member sends its
    watch no event, where a watch of the history would be sent the
    release's two."""
    member = cluster()
    link = slow_link(member.members[0], 1.0)
    waiter = spawn(2, 60, endpoints=link.url, name="t", ttl=30)
    wait_arrivals(member, "t", 1, timeout=60)
    waiter.send_signal(signal.SIGSTOP)
    try:
        partner = run(2, 30, endpoints=member.endpoints, name="t")
        watchers = member_metric(member.members[0], "etcd_debugging_mvcc_watcher_total")
    finally:
        waiter.send_signal(signal.SIGCONT)
    assert (partner.status, partner.lines) == (0, [progress(2, 2), SUCCEED]), partner.stderr
    assert watchers == 0, "the waiter's watch came before the release: stopped too late"
    r = finish(waiter)
    assert (r.status, r.lines) == (0, [progress(1, 2), SUCCEED]), r.stderr
    assert member_metric(member.members[0], "etcd_debugging_mvcc_events_total") == 0


# What an unset variable, a typo or a wrong unit gives as the count.
NO_COUNT = {"one": "1", "zero": "0", "negative": "-2", "empty": "", "word": "abc",
            "exponent": "1e3"}


@pytest.mark.parametrize("count", NO_COUNT.values(), ids=NO_COUNT.keys())
def test_count_below_two_fails_and_touches_nothing(spawn, cluster, count):
    """Leases already clean up after gone participants, so a count below 2
    only fails: the waiters of the barrier, on this machine or another,
    never notice it."""
    member = cluster()
    waiter = spawn(2, 30, endpoints=member.endpoints, name="t")
    wait_arrivals(member, "t", 1)
    keys = member.keys("/flockgate/t/")
    r = run(count, 0, endpoints=member.endpoints, name="t")
    assert (r.status, r.lines) == (1, [BELOW_TWO, FAILED])
    assert member.keys("/flockgate/t/") == keys
    assert still_running([waiter])
    last = run(2, 30, endpoints=member.endpoints, name="t")
    assert last.lines == [progress(2, 2), SUCCEED]
    assert finish(waiter).lines == [progress(1, 2), SUCCEED]


@pytest.mark.parametrize("args", [[], ["2"], ["2", "3", "4"]], ids=["none", "one", "three"])
def test_usage(cluster, args):
    member = cluster()
    r = run(*args, endpoints=member.endpoints, name="t")
    assert (r.status, r.lines, r.stderr) == (0, [USAGE], "")
    assert member.keys() == [] and member.leases() == []


def test_count_read_as_flockgate_reads_it(spawn, cluster):
    member = cluster()
    # " +2abc" reads as 2, and a timeout of "30s" as 30 (long enough for the
    # partner to start on a busy machine, under qemu too).
    waiter = spawn(" +2abc", "30s", endpoints=member.endpoints, name="t")
    wait_arrivals(member, "t", 1)
    assert run("2", "30", endpoints=member.endpoints, name="t").status == 0
    assert finish(waiter).lines == [progress(1, 2), SUCCEED]


def test_help(cluster):
    cluster()
    r = run("--help")
    assert r.status == 0 and r.lines[0] == USAGE and "--endpoints" in "\n".join(r.lines)


def test_more_arrivals_than_the_count_release_the_first_to_arrive(spawn, cluster):
    member = cluster()
    # Two arrivals of count 2 already wait (put by hand, on a lease), the
    # first to arrive sorting after any participant's ID and the second
    # before: the first two by key would be the second and the participant.
    lease = member.ctl("lease", "grant", "60").stdout.split()[1]
    for key in ("/flockgate/t/arrived/~", "/flockgate/t/arrived/0"):
        member.ctl("put", "--lease", lease, key, "2")
    late = spawn(2, 5, endpoints=member.endpoints, name="t")
    # The first two by arrival were released; the participant, the third,
    # is the first of the next episode and says so.
    wait_arrivals(member, "t", 1)
    [left] = member.keys("/flockgate/t/arrived/")
    assert left not in ("/flockgate/t/arrived/0", "/flockgate/t/arrived/~")
    r = finish(late)
    assert (r.status, r.lines) == (1, [progress(1, 2), TIME_OUT, FAILED]), r.stderr
    member.ctl("lease", "revoke", lease)
