"""Fixtures of the suites: a private /dev/shm with no names, and the
participants of a case, none of which outlives it."""

import pytest

from harness import NOT_PRIVATE, Participants, clear_names, in_private_shm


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
