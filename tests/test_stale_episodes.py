"""Episodes whose participants were killed, and what their arrivals leave."""

import signal
import time

import pytest

from harness import (BELOW_TWO, FAILED, SUCCEED, TIME_OUT, assert_no_names, assert_run,
                     count_value, finish, kill, progress, run, seconds, wait_for_arrivals)


def leave_stale_arrivals(participants, count, n=100):
    """Participants killed while waiting: their arrivals stay counted."""
    for arrived in range(1, count + 1):
        proc = participants.start(n, 60)
        wait_for_arrivals(arrived)
        kill(proc)
    assert count_value() == count


def test_stale_arrivals_release_a_new_episode_early(participants):
    leave_stale_arrivals(participants, 1)
    # A new episode of 3: its first arrival reads 2 and waits, its second
    # reads 3 and releases, though only two of the three have come.
    first = participants.start(3, 30)
    wait_for_arrivals(2)
    assert_run(run(3, 30), 0, [progress(3, 3), SUCCEED])
    assert_run(finish(first), 0, [progress(2, 3), SUCCEED])
    assert_no_names()
    # The third comes late and starts yet another episode on its own.
    assert_run(run(3, 0), 1, [progress(1, 3), TIME_OUT, FAILED])


def test_more_arrivals_than_the_count_show_a_negative_remainder(participants):
    leave_stale_arrivals(participants, 4)
    assert_run(run(2, 30), 0, [progress(5, 2), SUCCEED])
    assert_no_names()


def test_surplus_releases_stay_with_the_removed_semaphore(participants):
    # Two stale arrivals of a count of 3: the next arrival releases with
    # two posts that nobody takes, and a new episode starts clean.
    leave_stale_arrivals(participants, 2)
    assert_run(run(3, 30), 0, [progress(3, 3), SUCCEED])
    assert_run(run(2, 0), 1, [progress(1, 2), TIME_OUT, FAILED])


def test_count_below_two_clears_stale_names(participants):
    leave_stale_arrivals(participants, 3)
    assert_run(run(1, 0), 1, [BELOW_TWO, FAILED])
    assert_no_names()
    assert_run(run(2, 0), 1, [progress(1, 2), TIME_OUT, FAILED])


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=lambda sig: sig.name)
def test_killed_waiter_does_not_hold_back_the_others(participants, sig):
    def kill_the_second(waiters):
        doomed = waiters[1]
        kill(doomed, sig)
        assert doomed.returncode == -sig
    first, _, last = participants.episode(3, 30, between=kill_the_second)
    assert_run(last, 0, [progress(3, 3), SUCCEED])
    assert_run(first, 0, [progress(1, 3), SUCCEED])
    assert_no_names()


def test_stopped_and_continued_waiter_still_passes(participants):
    first = participants.start(2, 30)
    wait_for_arrivals(1)
    first.send_signal(signal.SIGSTOP)
    assert_run(run(2, 30), 0, [progress(2, 2), SUCCEED])
    first.send_signal(signal.SIGCONT)
    assert_run(finish(first), 0, [progress(1, 2), SUCCEED])


def test_stopped_waiter_continued_after_its_deadline_times_out(participants):
    first = participants.start(2, 1)
    wait_for_arrivals(1)
    first.send_signal(signal.SIGSTOP)
    assert run(1, 0).status == 1  # nobody will release it now
    time.sleep(seconds(1.5))
    first.send_signal(signal.SIGCONT)
    assert_run(finish(first), 1, [progress(1, 2), TIME_OUT, FAILED])
