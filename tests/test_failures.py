"""Every failure of the barrier: one line of its own, the summary, status 1."""

import os

from harness import (BLOCK, COUNT, FAILED, FAULT_BIN, TIME_OUT, BarrierTest, main,
                     make_semaphore, name_path, names_present, progress, run,
                     sem_value_max)


def with_fault(fault):
    env = dict(os.environ)
    env["FLOCKGATE_FAULT"] = fault
    return env


class CausedFailureTest(BarrierTest):
    """Failures caused for real, through the state of the names."""

    def test_open_fails_when_a_directory_squats_on_a_name(self):
        for squatted, other in ((BLOCK, COUNT), (COUNT, BLOCK)):
            with self.subTest(squatted=squatted):
                os.mkdir(name_path(squatted))
                self.assertRun(run(2, 5), 1, ["sync_wait: sem_open failed", FAILED])
                # The other name was created by the failed run and removed
                # by its front end; the directory is no semaphore and stays.
                self.assertEqual(names_present(), [squatted])
                self.assertFalse(os.path.lexists(name_path(other)))
                os.rmdir(name_path(squatted))

    def test_arrival_post_fails_on_a_full_count(self):
        make_semaphore(COUNT, sem_value_max())
        self.assertRun(run(2, 5), 1, ["sync_wait: sem_post failed", FAILED])
        self.assertNoNames()

    def test_release_post_fails_on_a_full_block(self):
        make_semaphore(BLOCK, sem_value_max())
        make_semaphore(COUNT, 1)
        self.assertRun(run(2, 5), 1, [progress(2, 2), "sync_wait: sem_post failed", FAILED])
        self.assertNoNames()

    def test_a_waiting_post_lets_a_zero_timeout_pass(self):
        # Only a releaser removes the names; a passing waiter leaves them, so
        # it cannot remove the names of an episode that started after its own.
        make_semaphore(BLOCK, 1)
        self.assertRun(run(2, 0), 0, [progress(1, 2), "Processes sync succeed."])
        self.assertEqual(names_present(), sorted([BLOCK, COUNT]))

    def test_time_out(self):
        self.assertRun(run(2, 0), 1, [progress(1, 2), TIME_OUT, FAILED])
        self.assertNoNames()


class InjectedFailureTest(BarrierTest):
    """Failures that only a test seam can cause, in a copy of the command."""

    CASES = [
        ("clock", ["clock_gettime error", FAILED]),
        ("getvalue", ["sync_wait: sem_getvalue failed", FAILED]),
        ("wait-eintr", [progress(1, 2), "sync_wait: sem_timewait error", FAILED]),
        ("wait-einval", [progress(1, 2), "sync_wait: sem_timewait error", FAILED]),
    ]

    def test_injected_failures(self):
        for fault, lines in self.CASES:
            with self.subTest(fault=fault):
                self.assertRun(run(2, 5, binary=FAULT_BIN, env=with_fault(fault)), 1, lines)
                self.assertNoNames()

    def test_seam_is_inert_without_a_fault(self):
        waiter = self.start(2, 30, binary=FAULT_BIN)
        self.assertEqual(run(2, 30, binary=FAULT_BIN).status, 0)
        self.assertEqual(waiter.wait(timeout=30), 0)


if __name__ == "__main__":
    main()
