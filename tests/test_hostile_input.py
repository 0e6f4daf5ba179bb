"""Hostile command lines and participants of another user."""

import os
import shutil
import tempfile
import unittest

from harness import (BELOW_TWO, BIN, FAILED, INT32_MAX, SUCCEED, TIME_OUT, USAGE,
                     BarrierTest, count_value, finish, main, progress, run, wait_for_arrivals)

HUGE = 100 * 1024
TIMED_OUT_ALONE = "timed out alone"


class HostileArgumentTest(BarrierTest):
    # Arguments -> what they must read as. Nothing of an argument is ever
    # echoed: the lines are exactly the documented ones.
    CASES = [
        ([b"", b""], BELOW_TWO),
        ([b"%n%s%s%s", b"%n"], BELOW_TWO),
        ([b"%d%x", b"%s"], BELOW_TWO),
        ([b"2%n%s", b"0%n"], (TIMED_OUT_ALONE, 2)),
        ([b"2\n3", b"0\nrm -rf /"], (TIMED_OUT_ALONE, 2)),
        ([b"\n\n2", b"\n0"], (TIMED_OUT_ALONE, 2)),
        ([b"\xff\xfe\xfd", b"\x80"], BELOW_TWO),
        ([b"3\xff\xfe", b"0\xc3("], (TIMED_OUT_ALONE, 3)),
        ([b"\x1b[2J", b"\x1b[31m"], BELOW_TWO),
        ([b"A" * HUGE, b"B" * HUGE], BELOW_TWO),
        ([b"9" * HUGE, b"0" * HUGE], (TIMED_OUT_ALONE, INT32_MAX)),
        ([b"-" + b"9" * HUGE, b"0"], BELOW_TWO),
        ([b" " * HUGE + b"2", b"-" + b"9" * HUGE], (TIMED_OUT_ALONE, 2)),
        ([b"%n", b"%n", b"%n"], USAGE),
        ([b"A" * HUGE], USAGE),
    ]

    def expected(self, outcome):
        if outcome == USAGE:
            return 0, [USAGE]
        if outcome == BELOW_TWO:
            return 1, [BELOW_TWO, FAILED]
        _, n = outcome
        return 1, [progress(1, n), TIME_OUT, FAILED]

    def test_hostile_arguments_give_only_documented_lines(self):
        for args, outcome in self.CASES:
            with self.subTest(args=[a[:16] for a in args]):
                status, lines = self.expected(outcome)
                self.assertRun(run(*args), status, lines)
                self.assertNoNames()


@unittest.skipUnless(os.environ.get("FLOCKGATE_OUTER_UID") == "0" and shutil.which("setpriv"),
                     "needs the real root and setpriv to run a participant as another user")
class OtherUserTest(BarrierTest):
    NOBODY = "65534"

    def setUp(self):
        super().setUp()
        # A copy the other user can reach, wherever the build tree lives.
        self.dir = tempfile.mkdtemp(prefix="flockgate-user-")
        os.chmod(self.dir, 0o755)
        self.bin = os.path.join(self.dir, "flockgate")
        shutil.copy(BIN, self.bin)
        os.chmod(self.bin, 0o755)

    def tearDown(self):
        shutil.rmtree(self.dir)
        super().tearDown()

    def run_as_nobody(self, *args):
        prefix = ["setpriv", "--reuid", self.NOBODY, "--regid", self.NOBODY, "--clear-groups"]
        return run(*args, binary=self.bin, prefix=prefix)

    def test_other_user_cannot_join_and_does_not_disturb_the_episode(self):
        owner = self.start(2, 30, preexec_fn=lambda: os.umask(0o022))
        wait_for_arrivals(1)
        self.assertRun(self.run_as_nobody(2, 5), 1, ["sync_wait: sem_open failed", FAILED])
        # Its front end could not remove root's names, so the episode goes on.
        self.assertEqual(count_value(), 1)
        self.assertRun(run(2, 30), 0, [progress(2, 2), SUCCEED])
        self.assertRun(finish(owner), 0, [progress(1, 2), SUCCEED])
        self.assertNoNames()


if __name__ == "__main__":
    main()
