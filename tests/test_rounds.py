"""Rounds: the barrier in a loop, as a script uses it.

Every worker is a shell loop that runs round after round with no pause, the
way `for r in ...; do work; flockgate P T || exit; done` does. A worker that
has just passed round r starts round r + 1 at once, while slower waiters of
round r may still be waking up; round r + 1 must not be disturbed by them.

The workers log each arrival and outcome to one file opened for appending,
so its order is the order in which the lines were written: a pass of round r
must come after all P arrivals of round r.

Two last arrivals of a round that both read the count full both release, and
the later one's removal of the names can split the next round, whose
waiters then time out, if that round makes its names in the moment between
the later releaser's check that they are still its own and its removal: the
residual race of rounds that the manual and the README describe. Its mark, a
round with two releasers, tells it from a defect; the case reports it with
every worker's lines and runs the rounds from the broken one again, while a
lost release, a wrong line or status, or a participant that outlives its
time-out fails it.
"""

import pytest

import harness
from harness import EMULATOR, assert_no_names, command, seconds

# Every emulated participant is a whole emulator process, so fewer there.
WORKERS, ROUNDS = (6, 15) if EMULATOR else (16, 40)
TIMEOUT = 20
# How often the residual may break one case before that counts as a defect.
RESIDUAL_RERUNS = 3


def run_rounds(participants, workers, rounds):
    harness.run_rounds(command([workers, TIMEOUT]), workers, rounds,
                       seconds(TIMEOUT) * 3 + rounds, group=participants,
                       residual_reruns=RESIDUAL_RERUNS)
    assert_no_names()


def test_rounds_back_to_back(participants):
    run_rounds(participants, WORKERS, ROUNDS)


@pytest.mark.usefixtures("busy_loops")
def test_rounds_on_a_loaded_machine(participants):
    run_rounds(participants, WORKERS, ROUNDS)


def test_three_workers_many_rounds(participants):
    # The smallest episode turns over fastest, so a late waiter has the
    # most chances to meet the next round.
    run_rounds(participants, 3, ROUNDS * 10)
