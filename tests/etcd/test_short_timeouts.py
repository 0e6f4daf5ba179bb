"""Participants with a few seconds or none: the timeout, and the grace the
first steps get when the timeout is shorter (two seconds). Each case runs
alone: under an emulator a participant's start alone takes a third of that
grace (0.7 s of a processor for qemu-i386 here), and beside the other files'
members and emulated participants on two processors it took all of it."""

import signal
import time

import pytest

from harness.etcd import FAILED, SUCCEED, TIME_OUT, finish, progress


def test_time_out_withdraws_the_arrival(cluster, barrier):
    t = barrier(cluster())
    began = time.monotonic()
    r = t.run(2, 1)
    assert (r.status, r.lines) == (1, [progress(1, 2), TIME_OUT, FAILED])
    assert time.monotonic() - began < 6
    t.assert_nothing_left()
    # The withdrawn arrival does not count: the next one waits again.
    r = t.run(2, 1)
    assert r.lines[0] == progress(1, 2)


@pytest.mark.parametrize("timeout", ["0", "-5", "x"])
def test_no_time_at_all_fails_at_once(cluster, barrier, timeout):
    r = barrier(cluster()).run(2, timeout)
    assert (r.status, r.lines) == (1, [progress(1, 2), TIME_OUT, FAILED])


def test_the_last_arrival_needs_no_time(cluster, barrier):
    t = barrier(cluster())
    waiter = t.start(2, 30)
    t.wait_arrivals(1)
    last = t.run(2, 0)
    assert (last.status, last.lines) == (0, [progress(2, 2), SUCCEED])
    assert finish(waiter).status == 0


def test_killed_last_arrival_leaves_nobody_hanging(cluster, barrier):
    t = barrier(cluster(), ttl=2)
    began = time.monotonic()
    waiter = t.start(3, 4)
    t.wait_arrivals(1)
    t.start(3, 30).kill()
    r = finish(waiter, timeout=20)
    assert (r.status, r.lines) == (1, [progress(1, 3), TIME_OUT, FAILED])
    assert time.monotonic() - began < 4 + 5


def test_released_while_stopped_past_its_deadline_passes(cluster, barrier):
    t = barrier(cluster())
    stopped = t.start(2, 2, ttl=30)
    t.wait_arrivals(1)
    stopped.send_signal(signal.SIGSTOP)
    last = t.run(2, 30)
    assert last.lines == [progress(2, 2), SUCCEED]
    time.sleep(3)  # past the stopped one's deadline
    stopped.send_signal(signal.SIGCONT)
    r = finish(stopped)
    assert r.lines == [progress(1, 2), SUCCEED], r.stderr
