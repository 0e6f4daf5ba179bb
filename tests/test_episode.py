"""Whole episodes: participants meet, the last releases the others."""

import os
import select
import stat
import time

from harness import (BLOCK, COUNT, SUCCEED, BarrierTest, finish, libc, main, name_path, progress,
                     run, seconds, wait_for_arrivals, wait_until)


class EpisodeTest(BarrierTest):
    def test_one_by_one_arrivals_are_released_by_the_last(self):
        # The road of an episode: each early arrival waits, the last releases.
        for n in (2, 3, 5):
            with self.subTest(n=n):
                waiters = []
                for arrived in range(1, n):
                    waiters.append(self.start(n, 30))
                    wait_for_arrivals(arrived)
                last = run(n, 30)
                self.assertRun(last, 0, [progress(n, n), SUCCEED])
                for arrived, waiter in enumerate(waiters, start=1):
                    self.assertRun(finish(waiter), 0, [progress(arrived, n), SUCCEED])
                self.assertNoNames()

    def test_many_participants_started_together(self):
        n = 40
        procs = [self.start(n, 60) for _ in range(n)]
        results = [finish(p, 90) for p in procs]
        arrivals = []
        for result in results:
            self.assertEqual(result.status, 0, result.lines)
            self.assertEqual(result.stderr, b"")
            self.assertEqual(len(result.lines), 2, result.lines)
            self.assertEqual(result.lines[1], SUCCEED)
            # Two close posts may read the same value, so arrivals need not
            # be distinct, but each stays within 1..n.
            arrived = int(result.lines[0].split()[0])
            self.assertEqual(result.lines[0], progress(arrived, n))
            arrivals.append(arrived)
        self.assertTrue(all(1 <= a <= n for a in arrivals), arrivals)
        self.assertIn(n, arrivals)
        self.assertNoNames()

    def test_release_posts_n_minus_one_counted_from_n(self):
        # Three waiters of an episode of 5 are counted; an arrival with the
        # count 2 reads 4 and lets exactly one of them go, not three or two.
        waiters = []
        for arrived in range(1, 4):
            waiters.append(self.start(5, 60))
            wait_for_arrivals(arrived)
        self.assertRun(run(2, 30), 0, [progress(4, 2), SUCCEED])

        def released():
            return [w for w in waiters if w.poll() is not None]
        wait_until(released, what="a released waiter")
        time.sleep(seconds(1))
        self.assertEqual(len(released()), 1)
        first_out = released()[0]
        arrived = waiters.index(first_out) + 1
        self.assertRun(finish(first_out), 0, [progress(arrived, 5), SUCCEED])

    def test_progress_line_on_a_pipe_is_left_to_the_libc_buffering(self):
        # The command never flushes. glibc holds the line back until exit;
        # musl's stdout writes its very first line out at once.
        waiter = self.start(2, 30)
        wait_for_arrivals(1)
        readable, _, _ = select.select([waiter.stdout], [], [], seconds(0.5))
        if libc() == "glibc":
            self.assertEqual(readable, [], "standard output was flushed before the wait")
        else:
            self.assertEqual(readable, [waiter.stdout])
        run(2, 30)
        self.assertRun(finish(waiter), 0, [progress(1, 2), SUCCEED])

    def test_names_are_created_with_mode_0644(self):
        # With no umask the mode on the names is exactly the one asked for.
        waiter = self.start(2, 30, preexec_fn=lambda: os.umask(0))
        wait_for_arrivals(1)
        for name in (BLOCK, COUNT):
            with self.subTest(name=name):
                mode = stat.S_IMODE(os.stat(name_path(name)).st_mode)
                self.assertEqual(oct(mode), oct(0o644))
        run(2, 30)
        self.assertEqual(finish(waiter).status, 0)


if __name__ == "__main__":
    main()
