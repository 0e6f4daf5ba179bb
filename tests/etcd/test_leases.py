"""A waiter killed, stopped or frozen, and its lease: a dead one stops
counting once its lease runs out, one stopped past its lease never passes,
one stopped within it passes, and so does one frozen by the cgroup freezer
past its deadline and its guard's time."""

import signal
import time

import pytest

from harness import freezer
from harness.etcd import (FAILED, LEASE_EXPIRED, SUCCEED, TIME_SCALE, finish, progress,
                          still_running)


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


# Just past: later than the quarter of a second that the guard takes for
# a resume, with room for the participant's start (its wait counts from
# there, a moment after `started`; 0.3 s on two busy processors once).
@pytest.mark.parametrize("past", [1, 3], ids=["just-past", "by-seconds"])
@pytest.mark.parametrize("kind", freezer.KINDS)
def test_frozen_past_its_guard_and_released_passes(cluster, barrier, freeze, kind, past):
    # The freezer resumes the process with no SIGCONT: the guard's timer,
    # whose time passed meanwhile, goes off the moment the process thaws,
    # `past` seconds after it was due.
    group = freeze(kind)
    t = barrier(cluster(), ttl=30)
    started = time.monotonic()
    frozen = t.start(2, 3)
    t.wait_arrivals(1)
    # Frozen while it waits, not in the middle of its arrival.
    time.sleep(0.5 * TIME_SCALE)
    group.add(frozen.pid)
    group.freeze()
    last = t.run(2, 30)
    assert last.lines == [progress(2, 2), SUCCEED]
    # Past its deadline (3 s) and its guard's 2 s more.
    time.sleep(max(0.0, started + 3 + 2 + past - time.monotonic()))
    group.thaw()
    r = finish(frozen, timeout=15)
    assert (r.status, r.lines) == (0, [progress(1, 2), SUCCEED]), r.stderr
