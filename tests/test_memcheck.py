"""The three-participant road under valgrind's memcheck."""

import os
import shutil
import tempfile
import unittest

from harness import SUCCEED, BarrierTest, finish, main, progress, run, wait_for_arrivals

MEMCHECK_BIN = os.environ.get("FLOCKGATE_MEMCHECK_BIN", "")
VALGRIND = shutil.which("valgrind")


@unittest.skipUnless(VALGRIND and MEMCHECK_BIN,
                     "needs valgrind and a copy linked against a shared libc (host builds only)")
class MemcheckTest(BarrierTest):
    def test_three_participants_run_clean(self):
        with tempfile.TemporaryDirectory() as logs:
            def memcheck(name):
                return [VALGRIND, "--quiet", "--tool=memcheck", "--error-exitcode=99",
                        "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                        "--track-origins=yes", f"--log-file={logs}/{name}.log"]

            first = self.start(3, 60, binary=MEMCHECK_BIN, prefix=memcheck("first"))
            wait_for_arrivals(1, timeout=60)
            second = self.start(3, 60, binary=MEMCHECK_BIN, prefix=memcheck("second"))
            wait_for_arrivals(2, timeout=60)
            third = run(3, 60, binary=MEMCHECK_BIN, prefix=memcheck("third"), timeout=120)
            results = [finish(first, 120), finish(second, 120), third]
            for arrived, result in enumerate(results, start=1):
                with open(f"{logs}/{['first', 'second', 'third'][arrived - 1]}.log") as log:
                    report = log.read()
                self.assertEqual(report, "")
                self.assertEqual((result.status, result.lines),
                                 (0, [progress(arrived, 3), SUCCEED]))
            self.assertNoNames()


if __name__ == "__main__":
    main()
