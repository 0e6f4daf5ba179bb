"""The command line: usage, reading the numbers, counts below 2, timeouts."""

import time

import pytest

from harness import (BELOW_TWO, FAILED, INT32_MAX, SUCCEED, TIME_OUT, USAGE, assert_no_names,
                     assert_run, count_value, finish, progress, run, seconds, text_id,
                     wait_for_arrivals)

pytestmark = pytest.mark.usefixtures("shm")

WRONG_ARGUMENT_COUNTS = [[], ["2"], ["2", "5", "x"], ["2", "5", "x", "y"]]

# First argument -> the count it reads as. A timeout of 0 makes the first
# arrival report the count in its progress line and fail at once.
READINGS = [
    ("3", 3),
    ("3abc", 3),
    ("  7", 7),
    ("\t\n 5", 5),
    ("\v6", 6),
    ("\f8", 8),
    ("\r9", 9),
    ("+4", 4),
    ("002", 2),
    ("2147483647", INT32_MAX),
    ("2147483648", INT32_MAX),
    ("4294967299", INT32_MAX),  # "%d" would wrap this to 3
    ("99999999999999999999999999", INT32_MAX),
]
BELOW_TWO_COUNTS = ["1", "0", "-2", "-1x", "-2147483649", "-4294967294", "", "abc", "+", "-",
                    "0x10", "1e3", " - 3"]
IMMEDIATE = ["0", "-1", "-2147483648", "-99999999999", "abc", "", "x5", "-"]
LARGEST_TIMEOUTS = ["2147483647", "2147483648", "99999999999"]


@pytest.mark.parametrize("args", WRONG_ARGUMENT_COUNTS, ids=lambda args: f"{len(args)} arguments")
def test_wrong_argument_count_prints_usage_and_exits_0(args):
    assert_run(run(*args), 0, [USAGE])
    assert_no_names()


def test_usage_leaves_a_running_episode_alone(participants):
    def usage(_):
        for args in WRONG_ARGUMENT_COUNTS:
            assert_run(run(*args), 0, [USAGE])
        assert count_value() == 1
    waiter, last = participants.episode(2, 30, between=usage)
    assert_run(last, 0, [progress(2, 2), SUCCEED])
    assert_run(waiter, 0, [progress(1, 2), SUCCEED])


@pytest.mark.parametrize("text,n", READINGS, ids=[text_id(text) for text, _ in READINGS])
def test_count_is_read_like_percent_d_but_saturated(text, n):
    assert_run(run(text, 0), 1, [progress(1, n), TIME_OUT, FAILED])
    assert_no_names()


@pytest.mark.parametrize("text", BELOW_TWO_COUNTS, ids=text_id)
def test_count_below_two_fails_and_removes_the_names(text):
    assert_run(run(text, 5), 1, [BELOW_TWO, FAILED])
    assert_no_names()


def test_count_below_two_removes_a_running_episodes_names(participants):
    # The waiter keeps its handles to the removed semaphores; nobody can
    # reach them any more, so it runs into its own deadline, which must come
    # after the new episode's first arrival (widened where targets are slow).
    waiter, = participants.gather(3, int(seconds(2)), count=1)
    assert_run(run(1, 5), 1, [BELOW_TWO, FAILED])
    assert_no_names()
    later = participants.start(3, 30)
    wait_for_arrivals(1)  # a new episode, counting from zero
    assert_run(finish(waiter), 1, [progress(1, 3), TIME_OUT, FAILED])
    assert_no_names()  # the failing waiter removed the new episode's names too
    later.kill()


@pytest.mark.parametrize("text", IMMEDIATE, ids=text_id)
def test_timeout_of_zero_negative_or_unreadable_fails_at_once(text):
    began = time.monotonic()
    assert_run(run(2, text), 1, [progress(1, 2), TIME_OUT, FAILED])
    assert time.monotonic() - began < seconds(5)
    assert_no_names()


def test_timeout_runs_out_after_its_seconds():
    began = time.monotonic()
    assert_run(run(2, "1s"), 1, [progress(1, 2), TIME_OUT, FAILED])
    elapsed = time.monotonic() - began
    assert elapsed >= 0.9
    assert elapsed < 1 + seconds(5)
    assert_no_names()


@pytest.mark.parametrize("text", LARGEST_TIMEOUTS)
def test_largest_timeouts_keep_waiting_until_released(participants, text):
    # With a 32-bit time_t these deadlines would wrap into the past.
    def still_waiting(waiters):
        time.sleep(seconds(0.5))
        assert waiters[0].poll() is None, "the waiter gave up early"
    waiter, last = participants.episode(2, text, release=(2, 0), between=still_waiting)
    assert_run(last, 0, [progress(2, 2), SUCCEED])
    assert_run(waiter, 0, [progress(1, 2), SUCCEED])
    assert_no_names()


def test_releaser_ignores_its_own_timeout(participants):
    waiter, last = participants.episode(2, 30, release=(2, -5))
    assert_run(last, 0, [progress(2, 2), SUCCEED])
    assert waiter.status == 0
