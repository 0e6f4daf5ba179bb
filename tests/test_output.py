"""Output that blocks or breaks: a full pipe, a paused terminal, a pipe whose
reader has gone. However its output fares, a participant stays a participant:
the others pass, it passes, and it leaves no arrival behind for a later run.
"""

import os
import tempfile
import termios
import time

import pytest

from harness import (FAILED, OPEN_FAILED, SUCCEED, TIME_OUT, assert_run, count_value, filled_pipe,
                     finish, progress, run, seconds, wait_for_arrivals)


def read_all(fd):
    """Everything until the writer has gone (EOF, or EIO on a terminal)."""
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data.decode("utf-8", "replace").splitlines()


class FullPipe:
    """A pipe filled to the brim whose reader drains it only when told."""

    blocks = True

    def __init__(self):
        self.reader, self.writer = filled_pipe()

    def resume(self):
        return [line.lstrip("x") for line in read_all(self.reader)]


class PausedTerminal:
    """A pseudo-terminal whose output is suspended, as by Ctrl-S."""

    blocks = True

    def __init__(self):
        self.master, self.terminal = os.openpty()
        self.writer = os.dup(self.terminal)
        termios.tcflow(self.terminal, termios.TCOOFF)

    def resume(self):
        termios.tcflow(self.terminal, termios.TCOON)
        os.close(self.terminal)
        return read_all(self.master)


class PipeWithoutReader:
    """A pipe whose reader has gone, as after `| head -n 1` or `| grep -q`."""

    blocks = False

    def __init__(self):
        reader, self.writer = os.pipe()
        os.close(reader)

    def resume(self):
        return None  # the lines are lost


class FileAtItsSizeLimit:
    """A file that the participant may not grow (`ulimit -f 0`): each write
    fails with EFBIG, where SIGXFSZ's default action ended it in the middle
    of the episode."""

    blocks = False
    prefix = ("bash", "-c", 'ulimit -f 0 && exec "$@"', "bash")

    def __init__(self):
        self.file = tempfile.TemporaryFile()
        self.writer = os.dup(self.file.fileno())

    def resume(self):
        self.file.seek(0)
        assert self.file.read() == b"", "a write went past the limit"
        self.file.close()
        return None  # the lines are lost


N = 3
WAITER_TIMEOUT = 10


def check_episode(participants, output, odd_one_is_releaser):
    """An episode of three in which one participant writes to output."""
    odd_place = N if odd_one_is_releaser else 1
    others = []
    for place in range(1, N + 1):
        if place == odd_place:
            odd = participants.start(N, WAITER_TIMEOUT, stdout=output.writer,
                                     prefix=getattr(output, "prefix", ()))
            os.close(output.writer)
        else:
            others.append(participants.start(N, WAITER_TIMEOUT))
        if place < N:
            wait_for_arrivals(place)
        if place == odd_place and not odd_one_is_releaser:
            time.sleep(seconds(0.3))
            assert odd.poll() is None, "the waiter died after its arrival was counted"

    for other in others:
        result = finish(other)
        assert result.status == 0, result.lines
        assert result.lines[1:] == [SUCCEED]
    if output.blocks:
        assert odd.poll() is None, "the output never blocked"
    lines = output.resume()
    assert odd.wait(timeout=seconds(30)) == 0
    arrived = N if odd_one_is_releaser else 1
    if lines is not None:
        assert lines == [progress(arrived, N), SUCCEED]

    # Nothing is left over: a lone later run starts an episode of its own.
    assert count_value() is None
    assert_run(run(2, 0), 1, [progress(1, 2), TIME_OUT, FAILED])


@pytest.mark.parametrize("output", [FullPipe, PausedTerminal, PipeWithoutReader,
                                    FileAtItsSizeLimit],
                         ids=lambda output: output.__name__)
def test_releaser_output_blocked_or_broken(participants, output):
    check_episode(participants, output(), odd_one_is_releaser=True)


def test_waiter_output_broken(participants):
    check_episode(participants, PipeWithoutReader(), odd_one_is_releaser=False)


def test_a_first_arrival_that_may_not_grow_a_file(participants):
    """Under `ulimit -f 0` a first arrival cannot write the semaphores'
    files: it says so and fails. SIGXFSZ ended it with no line, and its
    temporary file stayed in /dev/shm."""
    r = finish(participants.start(2, WAITER_TIMEOUT, prefix=FileAtItsSizeLimit.prefix))
    assert (r.status, r.lines) == (1, [OPEN_FAILED, FAILED]), r
    assert os.listdir("/dev/shm") == []


def test_usage_to_a_pipe_without_reader_still_exits_0(participants):
    output = PipeWithoutReader()
    proc = participants.start(stdout=output.writer)
    os.close(output.writer)
    assert proc.wait(timeout=seconds(30)) == 0
