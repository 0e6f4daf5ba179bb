"""The barrier through one etcd member: episodes, names that never meet,
counts that do not match, more arrivals than the count, a watch that
begins after the release."""

import signal
import urllib.request

import pytest

from harness.etcd import (FAILED, SUCCEED, TIME_OUT, finish, mismatch, progress, run,
                          still_running, wait_arrivals)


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
        # Its lease outlasts the case: its end would delete `released`, an
        # event for the waiter's watch.
        partner = run(2, 30, endpoints=member.endpoints, name="t", ttl=30)
        watchers = member_metric(member.members[0], "etcd_debugging_mvcc_watcher_total")
    finally:
        waiter.send_signal(signal.SIGCONT)
    assert (partner.status, partner.lines) == (0, [progress(2, 2), SUCCEED]), partner.stderr
    assert watchers == 0, "the waiter's watch came before the release: stopped too late"
    r = finish(waiter)
    assert (r.status, r.lines) == (0, [progress(1, 2), SUCCEED]), r.stderr
    assert member_metric(member.members[0], "etcd_debugging_mvcc_events_total") == 0
