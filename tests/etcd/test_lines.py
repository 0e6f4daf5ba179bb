"""flockgate-etcd's lines are written as they happen, to a pipe, a
terminal or a file, and an output that blocks holds up no one: not the
release, not the others, not the participant's own steps."""

import os
import select
import signal
import tempfile
import time

import pytest

from harness import filled_pipe
from harness.etcd import SUCCEED, finish, progress, wait_arrivals, wait_until

TIMEOUT = 30


def read_line_within(fd, seconds):
    """The first line written to fd within that time ("" if none)."""
    data = b""
    deadline = time.monotonic() + seconds
    while b"\n" not in data and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data.split(b"\n")[0].decode(errors="replace")


class ToPipe:
    def __init__(self):
        self.reader, self.writer = os.pipe()

    def first_line(self, seconds):
        return read_line_within(self.reader, seconds)

    def close(self):
        os.close(self.reader)


class ToTerminal:
    def __init__(self):
        self.reader, self.writer = os.openpty()

    def first_line(self, seconds):
        return read_line_within(self.reader, seconds).rstrip("\r")

    def close(self):
        os.close(self.reader)


class ToFile:
    def __init__(self):
        self.file = tempfile.TemporaryFile()
        self.writer = os.dup(self.file.fileno())

    def first_line(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.file.seek(0)
            data = self.file.read()
            if b"\n" in data:
                return data.split(b"\n")[0].decode(errors="replace")
            time.sleep(0.05)
        return ""

    def close(self):
        self.file.close()


@pytest.mark.parametrize("output", [ToPipe, ToTerminal, ToFile], ids=lambda o: o.__name__)
def test_the_progress_line_is_out_while_it_waits(spawn, cluster, output):
    """Written as the arrival counts, not when the process ends: a waiter
    killed by SIGKILL leaves its line."""
    member = cluster(shared=True)
    out = output()
    try:
        name = f"early-{output.__name__}"
        waiter = spawn(2, TIMEOUT, endpoints=member.endpoints, name=name, stdout=out.writer)
        os.close(out.writer)
        wait_arrivals(member, name, 1)
        assert out.first_line(10) == progress(1, 2)
        waiter.kill()
        waiter.wait(timeout=10)
    finally:
        out.close()


class FullPipe:
    """A pipe filled to the brim whose reader drains it only when told."""

    def __init__(self):
        self.reader, self.writer = filled_pipe()

    def drain(self):
        data = b""
        while True:
            chunk = os.read(self.reader, 65536)
            if not chunk:
                break
            data += chunk
        os.close(self.reader)
        return [line.lstrip("x") for line in data.decode(errors="replace").splitlines()]


@pytest.mark.parametrize("blocked", ["releaser", "waiter"])
def test_a_full_pipe_holds_up_nobody(spawn, cluster, blocked):
    """A participant whose stdout is a full pipe releases or is released as
    soon as the others, and writes its lines once the reader reads."""
    member = cluster(shared=True)
    pipe = FullPipe()
    ends = {}
    kwargs = {"endpoints": member.endpoints, "name": f"full-{blocked}"}
    to_pipe = {"stdout": pipe.writer}
    first = spawn(2, TIMEOUT, **kwargs, **(to_pipe if blocked == "waiter" else {}))
    wait_arrivals(member, kwargs["name"], 1)
    second = spawn(2, TIMEOUT, **kwargs, **(to_pipe if blocked == "releaser" else {}))
    os.close(pipe.writer)
    odd, other = (first, second) if blocked == "waiter" else (second, first)
    r = finish(other)
    assert r.status == 0 and r.lines[1:] == [SUCCEED], r.stderr
    wait_arrivals(member, kwargs["name"], 0)
    time.sleep(0.5)
    assert odd.poll() is None, "the output never blocked"
    lines = pipe.drain()
    ends["status"] = odd.wait(timeout=30)
    arrived = 1 if blocked == "waiter" else 2
    assert (ends["status"], lines) == (0, [progress(arrived, 2), SUCCEED])


@pytest.mark.parametrize("closed", [0, 1, 2], ids=["stdin", "stdout", "stderr"])
def test_a_stream_closed_at_the_start_goes_to_dev_null(spawn, cluster, closed):
    """A standard stream closed when it starts (`>&-`) is /dev/null from
    then on: gRPC's descriptors (epoll, eventfd, sockets), which would take
    the lowest number free, never take its place to be written into. Both
    participants pass, with their lines where stdout is open."""
    member = cluster(shared=True)
    name = f"closed-{closed}"
    kwargs = {"endpoints": member.endpoints, "name": name,
              "preexec_fn": lambda: os.close(closed)}
    waiter = spawn(2, TIMEOUT, **kwargs)
    wait_arrivals(member, name, 1)
    # Its connection is up by now, and its progress line written.
    held = os.readlink(f"/proc/{waiter.pid}/fd/{closed}")
    releaser = spawn(2, TIMEOUT, **kwargs)
    results = [finish(waiter), finish(releaser)]
    assert held == "/dev/null"
    assert [r.status for r in results] == [0, 0], [r.stderr for r in results]
    expected = [[], []] if closed == 1 else [[progress(1, 2), SUCCEED], [progress(2, 2), SUCCEED]]
    assert [r.lines for r in results] == expected


def test_a_signal_ends_one_whose_lines_wait(spawn, cluster):
    """Passed, with only its lines left for a reader that does not read:
    SIGTERM ends it at once, with the barrier's status."""
    member = cluster(shared=True)
    pipe = FullPipe()
    kwargs = {"endpoints": member.endpoints, "name": "unread"}
    waiter = spawn(2, TIMEOUT, **kwargs)
    wait_arrivals(member, "unread", 1)
    last = spawn(2, TIMEOUT, **kwargs, stdout=pipe.writer)
    os.close(pipe.writer)
    r = finish(waiter)
    assert (r.status, r.lines) == (0, [progress(1, 2), SUCCEED]), r.stderr
    time.sleep(0.5)
    assert last.poll() is None, "the output never blocked"
    last.send_signal(signal.SIGTERM)
    assert last.wait(timeout=5) == 0
    pipe.drain()


def assert_revoked(member, name):
    """A participant that failed took its keys with it, long before a lease
    would have run out."""
    wait_until(lambda: member.keys(f"/flockgate/{name}/") == [], 3,
               f"no key left under /flockgate/{name}/")


@pytest.mark.parametrize("case, timeout, status", [
    ("alone", 4, 1), ("passed", 4, 0), ("signalled", 20, 1)])
def test_unread_lines_wait_no_longer_than_its_guard(spawn, cluster, case, timeout, status):
    """Its stdout a full pipe that nobody reads: it ends by its deadline
    plus 2 s, or 2 s after a signal, with the barrier's status; the lines
    the reader did not take are dropped."""
    member = cluster(shared=True)
    pipe = FullPipe()
    name = f"unread-{case}"
    started = time.monotonic()
    proc = spawn(2, timeout, endpoints=member.endpoints, name=name, stdout=pipe.writer)
    os.close(pipe.writer)
    try:
        wait_arrivals(member, name, 1)
        ends_by = started + timeout + 2
        if case == "passed":
            r = finish(spawn(2, timeout, endpoints=member.endpoints, name=name))
            assert (r.status, r.lines) == (0, [progress(2, 2), SUCCEED]), r.stderr
        elif case == "signalled":
            time.sleep(1)
            proc.send_signal(signal.SIGTERM)
            ends_by = time.monotonic() + 2
        margin = 1.5
        got = proc.wait(timeout=max(0.0, ends_by + margin - time.monotonic()) + 5)
        late = time.monotonic() - ends_by
        assert got == status
        assert late < margin, f"it ended {late:.1f} s past its guard's time"
        if status == 1:
            assert_revoked(member, name)
    finally:
        os.close(pipe.reader)
