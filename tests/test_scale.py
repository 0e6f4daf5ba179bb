"""Scale: one episode of many participants, and how long its release takes.

FLOCKGATE_SCALE_PARTICIPANTS sets the size (1000 by default; 4000 where the
process limit allows). The release time is reported, never asserted.
"""

import os
import resource
import subprocess
import time

import pytest

from harness import SUCCEED, assert_no_names, exit_times, progress, seconds, wait_for_arrivals

PARTICIPANTS = int(os.environ.get("FLOCKGATE_SCALE_PARTICIPANTS", "1000"))
TIMEOUT = 300


def process_room():
    soft, _ = resource.getrlimit(resource.RLIMIT_NPROC)
    return soft == resource.RLIM_INFINITY or soft > PARTICIPANTS * 2


@pytest.mark.skipif(not process_room(), reason=f"the process limit is too low for {PARTICIPANTS}")
def test_one_large_episode(participants, capsys):
    n = PARTICIPANTS
    with open(os.devnull, "wb") as devnull:
        # The waiters' own lines are checked in smaller episodes; here only
        # the releaser's and everybody's status are.
        waiters = [participants.start(n, TIMEOUT, stdout=devnull, stderr=subprocess.STDOUT)
                   for _ in range(n - 1)]
        wait_for_arrivals(n - 1, timeout=TIMEOUT)

        began = time.monotonic()
        releaser = participants.start(n, TIMEOUT, stderr=subprocess.STDOUT)
        ended = exit_times(waiters + [releaser], seconds(TIMEOUT))
    assert len(ended) == n, "participants still running after the release"
    exits = sorted(ended.values())

    releaser_out = releaser.communicate()[0]
    assert releaser.returncode == 0
    assert releaser_out.decode().splitlines() == [progress(n, n), SUCCEED]
    for proc in waiters:
        assert proc.wait() == 0
    assert_no_names()
    with capsys.disabled():
        print(f"\nscale: {n} participants; release to the last exit {exits[-1] - began:.3f} s, "
              f"first to last exit {exits[-1] - exits[0]:.3f} s")
