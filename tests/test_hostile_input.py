"""Hostile command lines and participants of another user."""

import os

import pytest

from harness import (BELOW_TWO, BLOCK, FAILED, INT32_MAX, OPEN_FAILED, SUCCEED, TIME_OUT, USAGE,
                     assert_no_names, assert_run, count_value, kill, name_path, progress, run,
                     wait_for_arrivals)

HUGE = 100 * 1024
TIMED_OUT_ALONE = "timed out alone"

# Row id -> the arguments and what they must read as. Nothing of an argument
# is ever echoed: the lines are exactly the documented ones.
CASES = {
    "empty": ([b"", b""], BELOW_TWO),
    "percent-n-and-s": ([b"%n%s%s%s", b"%n"], BELOW_TWO),
    "percent-d-and-x": ([b"%d%x", b"%s"], BELOW_TWO),
    "number-then-directives": ([b"2%n%s", b"0%n"], (TIMED_OUT_ALONE, 2)),
    "newline-then-command": ([b"2\n3", b"0\nrm -rf /"], (TIMED_OUT_ALONE, 2)),
    "leading-newlines": ([b"\n\n2", b"\n0"], (TIMED_OUT_ALONE, 2)),
    "not-utf-8": ([b"\xff\xfe\xfd", b"\x80"], BELOW_TWO),
    "number-then-not-utf-8": ([b"3\xff\xfe", b"0\xc3("], (TIMED_OUT_ALONE, 3)),
    "terminal-escapes": ([b"\x1b[2J", b"\x1b[31m"], BELOW_TWO),
    "huge-letters": ([b"A" * HUGE, b"B" * HUGE], BELOW_TWO),
    "huge-digits": ([b"9" * HUGE, b"0" * HUGE], (TIMED_OUT_ALONE, INT32_MAX)),
    "huge-negative": ([b"-" + b"9" * HUGE, b"0"], BELOW_TWO),
    "huge-white-space": ([b" " * HUGE + b"2", b"-" + b"9" * HUGE], (TIMED_OUT_ALONE, 2)),
    "three-directives": ([b"%n", b"%n", b"%n"], USAGE),
    "one-huge-argument": ([b"A" * HUGE], USAGE),
}


def expected(outcome):
    if outcome == USAGE:
        return 0, [USAGE]
    if outcome == BELOW_TWO:
        return 1, [BELOW_TWO, FAILED]
    _, n = outcome
    return 1, [progress(1, n), TIME_OUT, FAILED]


@pytest.mark.usefixtures("shm")
@pytest.mark.parametrize("args,outcome", CASES.values(), ids=CASES.keys())
def test_hostile_arguments_give_only_documented_lines(args, outcome):
    status, lines = expected(outcome)
    assert_run(run(*args), status, lines)
    assert_no_names()


NOBODY = "65534"
AS_NOBODY = ["setpriv", "--reuid", NOBODY, "--regid", NOBODY, "--clear-groups"]


def test_other_user_cannot_join_and_does_not_disturb_the_episode(participants, nobody_copy):
    def nobody_fails(_):
        assert_run(run(2, 5, binary=nobody_copy, prefix=AS_NOBODY), 1, [OPEN_FAILED, FAILED])
        # Its front end could not remove root's names, so the episode goes on.
        assert count_value() == 1
    owner, last = participants.episode(2, 30, between=nobody_fails,
                                       preexec_fn=lambda: os.umask(0o022))
    assert_run(last, 0, [progress(2, 2), SUCCEED])
    assert_run(owner, 0, [progress(1, 2), SUCCEED])
    assert_no_names()


def test_releaser_removes_a_name_its_umask_left_it_unable_to_reopen(participants, nobody_copy):
    # A user whom the modes bind: an arrival of its own, killed, left the
    # count; the releaser makes the block itself under a umask without the
    # owner's write bit. It cannot open that name again to see that it is
    # still its own, and removes it unchecked, as every releaser used to.
    killed = participants.start(3, 60, binary=nobody_copy, prefix=AS_NOBODY)
    wait_for_arrivals(1)
    kill(killed)
    os.unlink(name_path(BLOCK))
    assert_run(run(2, 0, binary=nobody_copy, prefix=AS_NOBODY,
                   preexec_fn=lambda: os.umask(0o277)), 0, [progress(2, 2), SUCCEED])
    assert_no_names()
