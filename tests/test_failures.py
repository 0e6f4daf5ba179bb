"""Every failure of the barrier: one line of its own, the summary, status 1."""

import os

import pytest

from harness import (BLOCK, CLOCK_ERROR, COUNT, FAILED, FAULT_BIN, GETVALUE_FAILED, OPEN_FAILED,
                     POST_FAILED, SUCCEED, TIME_OUT, WAIT_ERROR, assert_no_names, assert_run,
                     make_semaphore, name_path, names_present, progress, run, sem_value_max)

pytestmark = pytest.mark.usefixtures("shm")


def with_fault(fault):
    env = dict(os.environ)
    env["FLOCKGATE_FAULT"] = fault
    return env


# Failures caused for real, through the state of the names.

@pytest.mark.parametrize("squatted,other", [(BLOCK, COUNT), (COUNT, BLOCK)],
                         ids=[BLOCK, COUNT])
def test_open_fails_when_a_directory_squats_on_a_name(squatted, other):
    os.mkdir(name_path(squatted))
    assert_run(run(2, 5), 1, [OPEN_FAILED, FAILED])
    # The other name was created by the failed run and removed by its front
    # end; the directory is no semaphore and stays (the shm fixture clears it).
    assert names_present() == [squatted]
    assert not os.path.lexists(name_path(other))


def test_arrival_post_fails_on_a_full_count():
    make_semaphore(COUNT, sem_value_max())
    assert_run(run(2, 5), 1, [POST_FAILED, FAILED])
    assert_no_names()


def test_release_post_fails_on_a_full_block():
    make_semaphore(BLOCK, sem_value_max())
    make_semaphore(COUNT, 1)
    assert_run(run(2, 5), 1, [progress(2, 2), POST_FAILED, FAILED])
    assert_no_names()


def test_a_waiting_post_lets_a_zero_timeout_pass():
    # Only a releaser removes the names (src/barrier.cpp, release_episode).
    make_semaphore(BLOCK, 1)
    assert_run(run(2, 0), 0, [progress(1, 2), SUCCEED])
    assert names_present() == sorted([BLOCK, COUNT])


def test_time_out():
    assert_run(run(2, 0), 1, [progress(1, 2), TIME_OUT, FAILED])
    assert_no_names()


# Failures that only a test seam can cause, in a copy of the command.

INJECTED = [
    ("clock", [CLOCK_ERROR, FAILED]),
    ("getvalue", [GETVALUE_FAILED, FAILED]),
    ("wait-eintr", [progress(1, 2), WAIT_ERROR, FAILED]),
    ("wait-einval", [progress(1, 2), WAIT_ERROR, FAILED]),
]


@pytest.mark.parametrize("fault,lines", INJECTED, ids=[fault for fault, _ in INJECTED])
def test_injected_failures(fault, lines):
    assert_run(run(2, 5, binary=FAULT_BIN, env=with_fault(fault)), 1, lines)
    assert_no_names()


def test_seam_is_inert_without_a_fault(participants):
    waiter = participants.start(2, 30, binary=FAULT_BIN)
    assert run(2, 30, binary=FAULT_BIN).status == 0
    assert waiter.wait(timeout=30) == 0
