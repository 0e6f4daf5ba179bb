"""Fixtures of both suites: a private /dev/shm with no names, the
participants of a case, none of which outlives it, and busy loops on every
core; and flockgate's: the binary's ELF header, and a copy of it that
another user can run. The helpers are in the harness package; nothing
imports this file."""

import os
import shutil
import signal
import subprocess
import sys

import pytest

# The harness's own assertions are shown with their values, as a case's are.
pytest.register_assert_rewrite("harness")

from harness import (BIN, NOT_PRIVATE, Participants, clear_names,  # noqa: E402
                     copy_for_another_user, elf_header, in_private_shm, popen)


def _ended_from_outside(signum, frame):
    raise KeyboardInterrupt(f"ended by signal {signum}")


# A run ended from outside (a cancelled CI job, `timeout`, a hang-up) tears
# down as after Ctrl-C: the fixtures' finalizers remove the network
# namespaces, members and participants they made, which the default action
# of these signals would leave behind.
for _signal in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(_signal, _ended_from_outside)


@pytest.fixture
def shm():
    """An empty /dev/shm of the case's own, before and after it; outside
    tests/private-shm.sh the case is skipped, never run against the real one."""
    if not in_private_shm():
        pytest.skip(NOT_PRIVATE)
    clear_names()
    yield
    clear_names()


@pytest.fixture
def participants(shm):
    """Starts participants for the case and kills any still running at its end."""
    group = Participants()
    yield group
    group.end()


@pytest.fixture
def busy_loops():
    """One busy loop per core, as on a loaded build machine, each ended by
    its PID at the end."""
    loops = [popen([sys.executable, "-c", "while True:\n    pass\n"], stdin=subprocess.DEVNULL)
             for _ in range(os.cpu_count() or 1)]
    try:
        yield loops
    finally:
        for p in loops:
            p.kill()
            p.wait()


@pytest.fixture
def elf(shm):  # after the check for a private /dev/shm
    """The ELF header of the binary under test (harness.elf_header)."""
    return elf_header(BIN)


@pytest.fixture
def nobody_copy():
    """A copy of the command that another user can reach, wherever the build
    tree lives (pytest's own temporary folders are private to their user)."""
    if not (os.environ.get("FLOCKGATE_OUTER_UID") == "0" and shutil.which("setpriv")):
        pytest.skip("needs the real root and setpriv to run a participant as another user")
    with copy_for_another_user(BIN) as copy:
        yield copy
