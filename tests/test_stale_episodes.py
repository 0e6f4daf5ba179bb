"""Episodes whose participants were killed, and what their arrivals leave."""

import signal
import time

from harness import (BELOW_TWO, FAILED, SUCCEED, TIME_OUT, BarrierTest, count_value, finish,
                     kill, main, progress, run, seconds, wait_for_arrivals)


class StaleEpisodeTest(BarrierTest):
    def leave_stale_arrivals(self, count, n=100):
        """Participants killed while waiting: their arrivals stay counted."""
        for arrived in range(1, count + 1):
            proc = self.start(n, 60)
            wait_for_arrivals(arrived)
            kill(proc)
        self.assertEqual(count_value(), count)

    def test_stale_arrivals_release_a_new_episode_early(self):
        self.leave_stale_arrivals(1)
        # A new episode of 3: its first arrival reads 2 and waits, its second
        # reads 3 and releases, though only two of the three have come.
        first = self.start(3, 30)
        wait_for_arrivals(2)
        self.assertRun(run(3, 30), 0, [progress(3, 3), SUCCEED])
        self.assertRun(finish(first), 0, [progress(2, 3), SUCCEED])
        self.assertNoNames()
        # The third comes late and starts yet another episode on its own.
        self.assertRun(run(3, 0), 1, [progress(1, 3), TIME_OUT, FAILED])

    def test_more_arrivals_than_the_count_show_a_negative_remainder(self):
        self.leave_stale_arrivals(4)
        self.assertRun(run(2, 30), 0, [progress(5, 2), SUCCEED])
        self.assertNoNames()

    def test_surplus_releases_stay_with_the_removed_semaphore(self):
        # Two stale arrivals of a count of 3: the next arrival releases with
        # two posts that nobody takes, and a new episode starts clean.
        self.leave_stale_arrivals(2)
        self.assertRun(run(3, 30), 0, [progress(3, 3), SUCCEED])
        self.assertRun(run(2, 0), 1, [progress(1, 2), TIME_OUT, FAILED])

    def test_count_below_two_clears_stale_names(self):
        self.leave_stale_arrivals(3)
        self.assertRun(run(1, 0), 1, [BELOW_TWO, FAILED])
        self.assertNoNames()
        self.assertRun(run(2, 0), 1, [progress(1, 2), TIME_OUT, FAILED])

    def test_killed_waiter_does_not_hold_back_the_others(self):
        for sig in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                first = self.start(3, 30)
                wait_for_arrivals(1)
                doomed = self.start(3, 30)
                wait_for_arrivals(2)
                kill(doomed, sig)
                self.assertEqual(doomed.returncode, -sig)
                self.assertRun(run(3, 30), 0, [progress(3, 3), SUCCEED])
                self.assertRun(finish(first), 0, [progress(1, 3), SUCCEED])
                self.assertNoNames()

    def test_stopped_and_continued_waiter_still_passes(self):
        first = self.start(2, 30)
        wait_for_arrivals(1)
        first.send_signal(signal.SIGSTOP)
        self.assertRun(run(2, 30), 0, [progress(2, 2), SUCCEED])
        first.send_signal(signal.SIGCONT)
        self.assertRun(finish(first), 0, [progress(1, 2), SUCCEED])

    def test_stopped_waiter_continued_after_its_deadline_times_out(self):
        first = self.start(2, 1)
        wait_for_arrivals(1)
        first.send_signal(signal.SIGSTOP)
        self.assertEqual(run(1, 0).status, 1)  # nobody will release it now
        time.sleep(seconds(1.5))
        first.send_signal(signal.SIGCONT)
        self.assertRun(finish(first), 1, [progress(1, 2), TIME_OUT, FAILED])


if __name__ == "__main__":
    main()
