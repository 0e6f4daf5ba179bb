"""The command line: usage, reading the numbers, counts below 2, timeouts."""

import time

from harness import (BELOW_TWO, FAILED, INT32_MAX, SUCCEED, TIME_OUT, USAGE, BarrierTest,
                     count_value, finish, main, progress, run, seconds,
                     wait_for_arrivals)


class UsageTest(BarrierTest):
    WRONG_ARGUMENT_COUNTS = [[], ["2"], ["2", "5", "x"], ["2", "5", "x", "y"]]

    def test_wrong_argument_count_prints_usage_and_exits_0(self):
        for args in self.WRONG_ARGUMENT_COUNTS:
            with self.subTest(args=args):
                self.assertRun(run(*args), 0, [USAGE])
                self.assertNoNames()

    def test_usage_leaves_a_running_episode_alone(self):
        waiter = self.start(2, 30)
        wait_for_arrivals(1)
        for args in self.WRONG_ARGUMENT_COUNTS:
            self.assertRun(run(*args), 0, [USAGE])
        self.assertEqual(count_value(), 1)
        self.assertRun(run(2, 30), 0, [progress(2, 2), SUCCEED])
        self.assertRun(finish(waiter), 0, [progress(1, 2), SUCCEED])


class CountTest(BarrierTest):
    # First argument -> the count it reads as. A timeout of 0 makes the
    # first arrival report the count in its progress line and fail at once.
    READINGS = [
        ("3", 3),
        ("3abc", 3),
        ("  7", 7),
        ("\t\n 5", 5),
        ("\v6", 6),
        ("\f8", 8),
        ("\r9", 9),
        ("+4", 4),
        ("002", 2),
        ("2147483647", INT32_MAX),
        ("2147483648", INT32_MAX),
        ("4294967299", INT32_MAX),  # "%d" would wrap this to 3
        ("99999999999999999999999999", INT32_MAX),
    ]
    BELOW_TWO_COUNTS = ["1", "0", "-2", "-1x", "-2147483649", "-4294967294", "", "abc", "+",
                        "-", "0x10", "1e3", " - 3"]

    def test_count_is_read_like_percent_d_but_saturated(self):
        for text, n in self.READINGS:
            with self.subTest(text=text):
                self.assertRun(run(text, 0), 1, [progress(1, n), TIME_OUT, FAILED])
                self.assertNoNames()

    def test_count_below_two_fails_and_removes_the_names(self):
        for text in self.BELOW_TWO_COUNTS:
            with self.subTest(text=text):
                self.assertRun(run(text, 5), 1, [BELOW_TWO, FAILED])
                self.assertNoNames()

    def test_count_below_two_removes_a_running_episodes_names(self):
        # The waiter keeps its handles to the removed semaphores; nobody can
        # reach them any more, so it runs into its own deadline.
        waiter = self.start(3, 2)
        wait_for_arrivals(1)
        self.assertRun(run(1, 5), 1, [BELOW_TWO, FAILED])
        self.assertNoNames()
        later = self.start(3, 30)
        wait_for_arrivals(1)  # a new episode, counting from zero
        self.assertRun(finish(waiter), 1, [progress(1, 3), TIME_OUT, FAILED])
        self.assertNoNames()  # the failing waiter removed the new episode's names too
        later.kill()


class TimeoutTest(BarrierTest):
    IMMEDIATE = ["0", "-1", "-2147483648", "-99999999999", "abc", "", "x5", "-"]

    def test_timeout_of_zero_negative_or_unreadable_fails_at_once(self):
        for text in self.IMMEDIATE:
            with self.subTest(text=text):
                began = time.monotonic()
                self.assertRun(run(2, text), 1, [progress(1, 2), TIME_OUT, FAILED])
                self.assertLess(time.monotonic() - began, seconds(5))
                self.assertNoNames()

    def test_timeout_runs_out_after_its_seconds(self):
        began = time.monotonic()
        self.assertRun(run(2, "1s"), 1, [progress(1, 2), TIME_OUT, FAILED])
        elapsed = time.monotonic() - began
        self.assertGreaterEqual(elapsed, 0.9)
        self.assertLess(elapsed, 1 + seconds(5))
        self.assertNoNames()

    def test_largest_timeouts_keep_waiting_until_released(self):
        # With a 32-bit time_t these deadlines would wrap into the past.
        for text in ["2147483647", "2147483648", "99999999999"]:
            with self.subTest(text=text):
                waiter = self.start(2, text)
                wait_for_arrivals(1)
                time.sleep(seconds(0.5))
                self.assertIsNone(waiter.poll(), "the waiter gave up early")
                self.assertRun(run(2, 0), 0, [progress(2, 2), SUCCEED])
                self.assertRun(finish(waiter), 0, [progress(1, 2), SUCCEED])
                self.assertNoNames()

    def test_releaser_ignores_its_own_timeout(self):
        waiter = self.start(2, 30)
        wait_for_arrivals(1)
        self.assertRun(run(2, -5), 0, [progress(2, 2), SUCCEED])
        self.assertEqual(finish(waiter).status, 0)


if __name__ == "__main__":
    main()
