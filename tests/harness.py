"""Drives the real flockgate binary as separate processes, the way scripts do.

Importing this module has no side effects. The suites run inside
tests/private-shm.sh, so /dev/shm is an empty tmpfs of their own: main() and
BarrierTest refuse to run anywhere else (require_private_shm()). The
benchmark imports it too, for that check and wait_until().
"""

import functools
import os
import select
import shlex
import signal
import subprocess
import sys
import time
import unittest
from dataclasses import dataclass

BIN = os.environ.get("FLOCKGATE_BIN", "")
FAULT_BIN = os.environ.get("FLOCKGATE_FAULT_BIN", "")
SEMTOOL = os.environ.get("FLOCKGATE_SEMTOOL", "")
EMULATOR = shlex.split(os.environ.get("FLOCKGATE_EMULATOR", ""))
# Widens every time window, for emulated targets and sanitizer builds.
SCALE = float(os.environ.get("FLOCKGATE_TIME_SCALE", "1"))

BLOCK = "GATEFLOCK_block"
COUNT = "GATEFLOCK_count"
SHM = "/dev/shm"

USAGE = "Usage: flockgate <process num> <wait_timeout>"
SUCCEED = "Processes sync succeed."
FAILED = "Processes sync failed."
TIME_OUT = "sync_wait: sem_timewait time out"
BELOW_TWO = "sync_wait: number of processes should be larger than 1"

INT32_MAX = 2**31 - 1

NOT_PRIVATE = "run through tests/private-shm.sh, never against the real /dev/shm"


def in_private_shm():
    return os.environ.get("FLOCKGATE_PRIVATE_SHM") == "1"


def require_private_shm():
    """Exits 77 (skipped, for CTest) outside a private /dev/shm."""
    if not in_private_shm():
        print(f"SKIPPED: {NOT_PRIVATE}")
        sys.exit(77)


def progress(arrived, n):
    return f"{arrived} processes have arrived, waiting for the left {n - arrived}"


def seconds(value):
    """A time window, widened for slow targets."""
    return value * SCALE


@dataclass
class Result:
    status: int
    lines: list
    stderr: bytes


def command(args, binary=None, prefix=()):
    """The command line of a participant; bytes arguments pass unchanged."""
    argv = [a if isinstance(a, bytes) else str(a) for a in args]
    return list(prefix) + EMULATOR + [binary or BIN] + argv


def start(*args, binary=None, env=None, prefix=(), stdout=subprocess.PIPE,
          stderr=subprocess.PIPE, **popen):
    """Starts one participant, by default with its output on pipes, as in a
    script; stdout and stderr take what Popen takes."""
    return subprocess.Popen(
        command(args, binary, prefix),
        stdin=subprocess.DEVNULL,
        stdout=stdout,
        stderr=stderr,
        env=env,
        **popen,
    )


def finish(proc, timeout=30.0):
    out, err = proc.communicate(timeout=seconds(timeout))
    return Result(proc.returncode, out.decode("utf-8", "replace").splitlines(), err)


def run(*args, timeout=30.0, **kwargs):
    return finish(start(*args, **kwargs), timeout)


def semtool(*args):
    """Runs the semaphore helper built for the target under test."""
    return subprocess.run(
        EMULATOR + [SEMTOOL] + [str(a) for a in args],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        check=False,
    )


@functools.lru_cache(maxsize=None)
def libc():
    """The libc of the build under test: "glibc" or "musl"."""
    return semtool("libc").stdout.strip()


def name_path(name):
    """Where the libc under test keeps a semaphore name."""
    prefix = "sem." if libc() == "glibc" else ""
    return os.path.join(SHM, prefix + name)


def names_present():
    """The semaphore names of the system that exist now."""
    return sorted(n for n in (BLOCK, COUNT) if os.path.lexists(name_path(n)))


def count_value():
    """The count semaphore's value, or None when the name is absent."""
    result = semtool("value", COUNT)
    return int(result.stdout) if result.returncode == 0 else None


def make_semaphore(name, value):
    result = semtool("create", name, value)
    assert result.returncode == 0, result.stderr


def sem_value_max():
    return int(semtool("max").stdout)


def wait_until(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + seconds(timeout)
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise AssertionError(f"timed out waiting for {what}")


def wait_for_arrivals(expected, timeout=10.0):
    """Waits until the count semaphore says that many have arrived."""
    wait_until(lambda: count_value() == expected, timeout, f"{expected} arrivals")


def kill(proc, sig=signal.SIGKILL):
    proc.send_signal(sig)
    proc.wait(timeout=seconds(10))


def exit_times(procs, limit):
    """When each process exits, noted as its pidfd turns readable; one still
    running after limit seconds has no entry."""
    pending = {os.pidfd_open(p.pid): p for p in procs}
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLIN)
    ended = {}
    deadline = time.monotonic() + limit
    try:
        while pending and time.monotonic() < deadline:
            ready = poller.poll(1000)
            now = time.monotonic()
            for fd, _ in ready:
                poller.unregister(fd)
                os.close(fd)
                ended[pending.pop(fd)] = now
    finally:
        for fd in pending:
            os.close(fd)
    return ended


def clear_names():
    for name in (BLOCK, COUNT):
        path = name_path(name)
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        elif os.path.lexists(path):
            os.unlink(path)


class BarrierTest(unittest.TestCase):
    """Starts and ends every case with no names and no stray participants."""

    @classmethod
    def setUpClass(cls):
        if not in_private_shm():
            raise unittest.SkipTest(NOT_PRIVATE)

    def setUp(self):
        clear_names()
        self._procs = []

    def tearDown(self):
        for proc in self._procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()
        clear_names()

    def start(self, *args, **kwargs):
        proc = start(*args, **kwargs)
        self._procs.append(proc)
        return proc

    def assertRun(self, result, status, lines):
        """The exact lines on standard output, nothing on standard error."""
        self.assertEqual((result.status, result.lines), (status, lines))
        self.assertEqual(result.stderr, b"")

    def assertNoNames(self):
        self.assertEqual(names_present(), [])


def main():
    """Runs the suite; exits 77 (skipped, for CTest) when every case was skipped."""
    require_private_shm()
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0)
