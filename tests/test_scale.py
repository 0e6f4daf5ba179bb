"""Scale: one episode of many participants, and how long its release takes.

FLOCKGATE_SCALE_PARTICIPANTS sets the size (1000 by default; 4000 where the
process limit allows). The release time is reported, never asserted.
"""

import os
import resource
import subprocess
import time
import unittest

from harness import (SUCCEED, BarrierTest, exit_times, main, names_present, progress, seconds,
                     wait_for_arrivals)

PARTICIPANTS = int(os.environ.get("FLOCKGATE_SCALE_PARTICIPANTS", "1000"))
TIMEOUT = 300


def process_room():
    soft, _ = resource.getrlimit(resource.RLIMIT_NPROC)
    return soft == resource.RLIM_INFINITY or soft > PARTICIPANTS * 2


@unittest.skipUnless(process_room(), f"the process limit is too low for {PARTICIPANTS}")
class ScaleTest(BarrierTest):
    def test_one_large_episode(self):
        n = PARTICIPANTS
        devnull = open(os.devnull, "wb")
        self.addCleanup(devnull.close)
        waiters = []
        for _ in range(n - 1):
            # The waiters' own lines are checked in smaller episodes; here
            # only the releaser's and everybody's status are.
            waiters.append(self.start(n, TIMEOUT, stdout=devnull, stderr=subprocess.STDOUT))
        wait_for_arrivals(n - 1, timeout=TIMEOUT)

        began = time.monotonic()
        releaser = self.start(n, TIMEOUT, stderr=subprocess.STDOUT)
        ended = exit_times(waiters + [releaser], seconds(TIMEOUT))
        self.assertEqual(len(ended), n, "participants still running after the release")
        exits = sorted(ended.values())

        releaser_out = releaser.communicate()[0]
        self.assertEqual(releaser.returncode, 0)
        self.assertEqual(releaser_out.decode().splitlines(), [progress(n, n), SUCCEED])
        for proc in waiters:
            self.assertEqual(proc.wait(), 0)
        self.assertEqual(names_present(), [])
        print(f"\nscale: {n} participants; release to the last exit {exits[-1] - began:.3f} s, "
              f"first to last exit {exits[-1] - exits[0]:.3f} s")


if __name__ == "__main__":
    main()
