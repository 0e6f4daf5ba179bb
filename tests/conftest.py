"""Fixtures of both suites: a private /dev/shm with no names, the
participants of a case, none of which outlives it, and busy loops on every
core. The helpers are in the harness package; nothing imports this file."""

import os
import subprocess
import sys

import pytest

# The harness's own assertions are shown with their values, as a case's are.
pytest.register_assert_rewrite("harness")

from harness import NOT_PRIVATE, Participants, clear_names, in_private_shm  # noqa: E402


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
    loops = [subprocess.Popen([sys.executable, "-c", "while True:\n    pass\n"],
                              stdin=subprocess.DEVNULL)
             for _ in range(os.cpu_count() or 1)]
    try:
        yield loops
    finally:
        for p in loops:
            p.kill()
            p.wait()
