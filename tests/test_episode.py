"""Whole episodes: participants meet, the last releases the others."""

import os
import select
import signal
import stat
import time

import pytest

from harness import (BLOCK, COUNT, FAULT_BIN, SUCCEED, assert_no_names, assert_run, count_value,
                     finish, libc, name_path, progress, run, seconds, wait_for_arrivals,
                     wait_until)


@pytest.mark.parametrize("n", [2, 3, 5], ids=lambda n: f"n={n}")
def test_one_by_one_arrivals_are_released_by_the_last(participants, n):
    # The road of an episode: each early arrival waits, the last releases.
    results = participants.episode(n, 30)
    for arrived, result in enumerate(results, start=1):
        assert_run(result, 0, [progress(arrived, n), SUCCEED])
    assert_no_names()


def test_many_participants_started_together(participants):
    n = 40
    procs = [participants.start(n, 60) for _ in range(n)]
    results = [finish(p, 90) for p in procs]
    arrivals = []
    for result in results:
        assert result.status == 0, result.lines
        assert result.stderr == b""
        assert len(result.lines) == 2, result.lines
        assert result.lines[1] == SUCCEED
        # Two close posts may read the same value, so arrivals need not
        # be distinct, but each stays within 1..n.
        arrived = int(result.lines[0].split()[0])
        assert result.lines[0] == progress(arrived, n)
        arrivals.append(arrived)
    assert all(1 <= a <= n for a in arrivals), arrivals
    assert n in arrivals
    assert_no_names()


def test_release_posts_n_minus_one_counted_from_n(participants):
    # Three waiters of an episode of 5 are counted; an arrival with the
    # count 2 reads 4 and lets exactly one of them go, not three or two.
    waiters = participants.gather(5, 60, count=3)
    assert_run(run(2, 30), 0, [progress(4, 2), SUCCEED])

    def released():
        return [w for w in waiters if w.poll() is not None]
    wait_until(released, what="a released waiter")
    time.sleep(seconds(1))
    assert len(released()) == 1
    first_out = released()[0]
    arrived = waiters.index(first_out) + 1
    assert_run(finish(first_out), 0, [progress(arrived, 5), SUCCEED])


def stopped(proc):
    """Whether a process is stopped (state T in /proc)."""
    with open(f"/proc/{proc.pid}/stat", encoding="ascii") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def test_a_second_releaser_leaves_the_next_episodes_names(participants):
    # Two last arrivals of an episode of 3 both post the count before either
    # reads it, and the later reader is held just before its read. The other
    # releases the episode, the next episode begins; then the held one reads
    # the count full as well and releases too. The names are the next
    # episode's by then, and it must leave them.
    first = participants.start(3, 30)
    wait_for_arrivals(1)
    held = participants.start(3, 30, binary=FAULT_BIN,
                              env=dict(os.environ, FLOCKGATE_FAULT="getvalue-stop"))
    wait_until(lambda: stopped(held), what="the held arrival to stop before its read")
    assert_run(run(3, 30), 0, [progress(3, 3), SUCCEED])
    assert_run(finish(first), 0, [progress(1, 3), SUCCEED])
    following = participants.start(3, 30)
    wait_for_arrivals(1)
    held.send_signal(signal.SIGCONT)
    assert_run(finish(held), 0, [progress(3, 3), SUCCEED])
    assert count_value() == 1, "the second releaser removed the next episode's names"
    second = participants.start(3, 30)
    wait_for_arrivals(2)
    assert_run(run(3, 30), 0, [progress(3, 3), SUCCEED])
    assert_run(finish(following), 0, [progress(1, 3), SUCCEED])
    assert_run(finish(second), 0, [progress(2, 3), SUCCEED])
    assert_no_names()


def test_progress_line_on_a_pipe_is_left_to_the_libc_buffering(participants):
    # The command never flushes. glibc holds the line back until exit;
    # musl's stdout writes its very first line out at once.
    def look(waiters):
        readable, _, _ = select.select([waiters[0].stdout], [], [], seconds(0.5))
        if libc() == "glibc":
            assert readable == [], "standard output was flushed before the wait"
        else:
            assert readable == [waiters[0].stdout]
    waiter, _ = participants.episode(2, 30, between=look)
    assert_run(waiter, 0, [progress(1, 2), SUCCEED])


@pytest.mark.parametrize("name", [BLOCK, COUNT])
def test_names_are_created_with_mode_0644(participants, name):
    # With no umask the mode on the names is exactly the one asked for.
    waiter = participants.start(2, 30, preexec_fn=lambda: os.umask(0))
    wait_for_arrivals(1)
    mode = stat.S_IMODE(os.stat(name_path(name)).st_mode)
    assert oct(mode) == oct(0o644)
    run(2, 30)
    assert finish(waiter).status == 0
