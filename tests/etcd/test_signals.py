"""A waiter and the signals that end a process: each withdraws its arrival
and fails with its lines; one ignored by nohup stays ignored."""

import signal

import pytest

from harness.etcd import FAILED, INTERRUPTED, SUCCEED, finish, progress, still_running

# Every signal that ends a process and that someone sends on purpose: a
# closed terminal or ssh session (HUP), Ctrl-C, Ctrl-backslash, `kill`,
# `timeout`, a script's own USR1/USR2, a wrapper's alarm.
ENDING_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                  signal.SIGUSR2, signal.SIGALRM]


@pytest.mark.parametrize("sig", ENDING_SIGNALS, ids=[s.name for s in ENDING_SIGNALS])
def test_signal_withdraws_the_arrival(cluster, barrier, sig):
    t = barrier(cluster())
    waiter = t.start(2, 30)
    t.wait_arrivals(1)
    waiter.send_signal(sig)
    r = finish(waiter, timeout=10)
    assert (r.status, r.lines) == (1, [progress(1, 2), INTERRUPTED, FAILED])
    t.assert_nothing_left()


def test_hangup_ignored_by_nohup_stays_ignored(cluster, barrier):
    """nohup (or trap '' HUP) asks to outlive the terminal: the participant
    goes on waiting through SIGHUP and passes."""
    t = barrier(cluster())
    waiter = t.start(2, 30, preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    t.wait_arrivals(1)
    waiter.send_signal(signal.SIGHUP)
    assert still_running([waiter])
    last = t.run(2, 30)
    assert last.lines == [progress(2, 2), SUCCEED]
    assert finish(waiter).lines == [progress(1, 2), SUCCEED]
