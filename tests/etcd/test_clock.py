"""The deadline lives on the monotonic clock, shown by what a waiting
participant asks of the kernel (strace of every thread), since the
machine's own clock is never stepped in a test.

What gRPC 1.51 does, as the trace shows it: its condition variables
(gpr_cv_wait) wait with an absolute CLOCK_REALTIME time, which they compute
afresh from the monotonic clock each time they wait, and only for a slice:
about a second on gRPC's own threads, at most the participant's slice of
3 s on the thread that waits for the release, 3 s for gRPC's shutdown
at exit. (A step of the wall clock back would lengthen the one slice under
way; a step forward ends it early, and the monotonic deadline is read
again.) Everything else is
relative (epoll_wait, relative sleeps) or absolute on CLOCK_MONOTONIC (the
lease renewals' thread). No thread arms a timer on the wall clock, and no
wait ends anywhere near the participant's deadline: that is never handed to
the kernel as a time of day."""

import re
import subprocess
import time

from harness.etcd import BIN, SUCCEED, clean_env, progress, run, wait_arrivals

TIMEOUT = 60
WAIT = 4  # seconds the traced participant waits before the release
SLICE = 3.0  # the participant's wait_slice, in etcd/participant.cpp

CALLS = ("execve,futex,epoll_wait,epoll_pwait,epoll_pwait2,poll,ppoll,select,pselect6,nanosleep,"
         "clock_nanosleep,timerfd_create,timerfd_settime,timer_create,timer_settime,"
         "clock_settime,settimeofday,adjtimex,clock_adjtime")
LINE = re.compile(r"(\d+)\s+(\d+\.\d+) (\w+)\((.*)")
# strace shows epoll_wait's arguments once it returns.
RESUMED = re.compile(r"(\d+)\s+(\d+\.\d+) <\.\.\. (\w+) resumed>(.*)")
EPOLL_TIMEOUT = re.compile(r", (-?\d+)\) += ")
TIMESPEC = re.compile(r"\{tv_sec=(\d+), tv_nsec=(\d+)\}")


class Wait:
    def __init__(self, tid, at, call, args):
        self.tid, self.at, self.call, self.args = tid, at, call, args
        self.op = args.split(",")[1].strip() if call == "futex" else ""
        found = TIMESPEC.search(args)
        self.until = int(found.group(1)) + int(found.group(2)) / 1e9 if found else None

    @property
    def absolute(self):
        """A futex wait that ends at a given time, not after a duration."""
        return self.until is not None and ("FUTEX_WAIT_BITSET" in self.op or "_PI" in self.op)

    @property
    def on_the_wall_clock(self):
        return self.absolute and ("FUTEX_CLOCK_REALTIME" in self.op or "LOCK_PI" in self.op
                                  and "LOCK_PI2" not in self.op)

    def __repr__(self):
        return f"{self.tid} {self.at:.6f} {self.call}({self.args[:120]}"


def read_trace(path):
    waits = []
    for line in open(path, errors="replace"):
        found = LINE.match(line) or RESUMED.match(line)
        if not found:
            continue
        tid, at, call, args = found.groups()
        resumed = "resumed>" in line
        if call.startswith("epoll") and "<unfinished" in line:
            continue
        if resumed and not call.startswith("epoll"):
            continue
        if call == "futex" and "FUTEX_WAKE" in args.split(",")[1]:
            continue
        waits.append(Wait(int(tid), float(at), call, args))
    return waits


def test_a_waiting_participant_waits_on_the_monotonic_clock(cluster, strace, trace):
    member = cluster()
    mono_began = time.monotonic()
    waiter = subprocess.Popen(
        [strace, "-f", "-qq", "-ttt", "-e", f"trace={CALLS}", "-o", trace, BIN,
         "--endpoints", member.endpoints, "--name", "t", "--lease-ttl", "2", "2", str(TIMEOUT)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=clean_env())
    try:
        wait_arrivals(member, "t", 1)
        window = (time.time(), time.time() + WAIT)
        time.sleep(WAIT)
        last = run(2, TIMEOUT, endpoints=member.endpoints, name="t")
        out, err = waiter.communicate(timeout=60)
    finally:
        if waiter.poll() is None:
            waiter.kill()
            waiter.wait()
    mono_ended = time.monotonic()
    assert (last.status, last.lines) == (0, [progress(2, 2), SUCCEED]), last
    assert waiter.returncode == 0, (out, err)
    assert out.decode().splitlines() == [progress(1, 2), SUCCEED]

    waits = read_trace(trace)
    # The participant's own thread is the one that ran the program.
    main = next(w.tid for w in waits if w.call == "execve")
    threads = {w.tid for w in waits}
    assert len(threads) > 2, "gRPC's threads and the renewals' thread are traced too"

    # Nobody sets the clock, and no timer runs on it.
    assert [w for w in waits if w.call in ("clock_settime", "settimeofday", "adjtimex",
                                           "clock_adjtime")] == []
    wall_timers = [w for w in waits
                   if w.call in ("timerfd_create", "timer_create") and "CLOCK_REALTIME" in w.args
                   or w.call == "clock_nanosleep" and "CLOCK_REALTIME" in w.args
                   and "TIMER_ABSTIME" in w.args]
    assert wall_timers == []

    # Waits that end at a time of day are slices, none anywhere near the
    # deadline; while the participant waits for its release, its own
    # thread's slices are its wait_slice.
    wall = [w for w in waits if w.on_the_wall_clock]
    assert wall, "gRPC's condition variables were expected to wait on CLOCK_REALTIME"
    longest = max(wall, key=lambda w: w.until - w.at)
    assert longest.until - longest.at < 5, longest
    waiting = [w for w in waits if w.tid == main and window[0] <= w.at <= window[1]]
    assert waiting, "the participant's own thread waits while the trace runs"
    for w in waiting:
        if w.on_the_wall_clock:
            assert w.until - w.at <= SLICE + 0.05, w
        elif w.call.startswith("epoll"):
            timeout_ms = int(EPOLL_TIMEOUT.search(w.args).group(1))
            assert 0 <= timeout_ms <= SLICE * 1000 + 1, w
        else:
            assert w.until is None or not w.absolute, w

    # The renewals' thread waits until a time on CLOCK_MONOTONIC: the same
    # clock as time.monotonic() here, so its times fall within this case.
    monotonic = [w for w in waits if w.absolute and not w.on_the_wall_clock]
    assert monotonic, "an absolute wait on CLOCK_MONOTONIC was expected (the renewals)"
    for w in monotonic:
        assert mono_began <= w.until <= mono_ended + TIMEOUT, w
