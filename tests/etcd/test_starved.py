"""A participant on a machine short of descriptors, address space or
threads: it never hangs, never aborts without its lines, and tells a
local limit as local, before it arrives."""

import os
import shutil
import signal
import subprocess
import time

import pytest

from harness import copy_for_another_user, elf_is_static, filled_pipe
from harness.etcd import (BIN, FAILED, INTERRUPTED, LOCAL_LIMIT, SUCCEED, TIME_OUT, UNAVAILABLE,
                          finish, progress, wait_arrivals, wait_until)
from harness.etcd_cluster import free_ports

NOBODY = "nobody"


def limited(option, value):
    """A prefix that runs the participant under `ulimit option value`."""
    return ["bash", "-c", f"ulimit {option} {value} && exec \"$@\"", "bash"]


@pytest.fixture
def nobody_binary():
    """A copy of the binary that another user can run, and the prefix that
    runs it as that user."""
    as_nobody = ["setpriv", "--reuid", NOBODY, "--regid", "nogroup", "--clear-groups"]
    if os.geteuid() != 0 or not shutil.which("setpriv") or subprocess.run(
            as_nobody + ["true"], capture_output=True).returncode != 0:
        pytest.skip("needs root and setpriv to run a participant as another user")
    with copy_for_another_user(BIN) as copy:
        yield copy, as_nobody


# Limits below what a participant needs (see the manual page), and what the
# cause on stderr names. Each of these hung, aborted without a line or named
# the cluster for the local limit.
# The figures are the static build's, the one that ships: a dynamic one
# maps its libraries first, and its loader may fail before it runs at all.
# (option, value, the cause's words, whether only the static build runs)
LIMITS = [
    ("-n", 4, "RLIMIT_NOFILE is 4", False),
    ("-n", 6, "RLIMIT_NOFILE is 6", False),
    ("-n", 7, "RLIMIT_NOFILE is 7", False),
    ("-v", 20000, "RLIMIT_AS is 20480000 bytes", True),
    ("-v", 40000, "RLIMIT_AS is 40960000 bytes", False),
    ("-v", 80000, "RLIMIT_AS is 81920000 bytes", False),
    ("-d", 50000, "RLIMIT_DATA is 51200000 bytes", True),
    # It died of SIGSEGV at 24 KiB (at 22 KiB each time the first endpoint
    # was down).
    ("-s", 24, "RLIMIT_STACK is 24576 bytes", False),
]
# RLIMIT_NPROC counts every thread of the user: run as one with no other.
THREAD_LIMITS = [2, 3, 5, 9]

TIMEOUT = 30


def need_native():
    """A limit set on the emulator binds the emulator first (its own
    descriptors, its translation buffer), before the binary it runs."""
    if elf_is_static(BIN) is None:
        pytest.skip("under the emulator, a limit binds the emulator first")


def need_static_build():
    need_native()
    if not elf_is_static(BIN):
        pytest.skip("the figures are the static build's")


def assert_refused_before_arrival(member, name, result, cause, elapsed):
    assert (result.status, result.lines) == (1, [LOCAL_LIMIT, FAILED]), result.stderr
    assert cause in result.stderr
    assert elapsed < TIMEOUT / 2, f"the limit was told after {elapsed:.1f} s"
    assert member.keys(f"/flockgate/{name}/") == []


def assert_a_newcomer_waits_alone(spawn, member, name):
    """Nothing of the refused participant counts: a newcomer of a count of
    two is not released."""
    r = finish(spawn(2, 1, endpoints=member.endpoints, name=name))
    assert (r.status, r.lines) == (1, [progress(1, 2), TIME_OUT, FAILED]), r.stderr


@pytest.mark.parametrize("option,value,cause,static_only", LIMITS,
                         ids=[f"{o}{v}" for o, v, _, _ in LIMITS])
def test_a_limit_ends_it_before_its_arrival(spawn, cluster, option, value, cause, static_only):
    need_native()
    if static_only:
        need_static_build()
    member = cluster(shared=True)
    name = f"limit{option[1]}{value}"
    started = time.monotonic()
    proc = spawn(2, TIMEOUT, endpoints=member.endpoints, name=name,
                 prefix=limited(option, value))
    result = finish(proc, timeout=TIMEOUT + 20)
    assert_refused_before_arrival(member, name, result, cause, time.monotonic() - started)
    assert_a_newcomer_waits_alone(spawn, member, name)


@pytest.mark.parametrize("option,value,cause,static_only", LIMITS,
                         ids=[f"{o}{v}" for o, v, _, _ in LIMITS])
def test_a_limit_ends_a_list_at_once(cluster, option, value, cause, static_only):
    """It hung, silent and deaf to SIGTERM, or aborted with a barrier's
    lines: now status 1 at once, nothing on stdout, the limit named."""
    need_native()
    if static_only:
        need_static_build()
    member = cluster(shared=True)
    started = time.monotonic()
    r = subprocess.run(limited(option, value) + [BIN, "--endpoints", member.endpoints,
                                                 "--name", "listed", "--list"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    elapsed = time.monotonic() - started
    assert (r.returncode, r.stdout) == (1, b""), r.stderr
    assert cause.encode() in r.stderr
    assert elapsed < 5, f"the limit was told after {elapsed:.1f} s"


def test_an_environment_that_takes_the_stack_is_a_limit(spawn, cluster):
    """The arguments and the environment lie on the main thread's stack: 60
    KB of environment under `ulimit -s 100` left too little, and it died of
    SIGSEGV with no line, though the limit was above the manual's figure."""
    need_native()
    member = cluster(shared=True)
    started = time.monotonic()
    proc = spawn(2, TIMEOUT, endpoints=member.endpoints, name="environment",
                 env={"LARGE": "y" * 60000}, prefix=limited("-s", 100))
    result = finish(proc, timeout=TIMEOUT + 20)
    assert_refused_before_arrival(member, "environment", result, "RLIMIT_STACK is 102400 bytes",
                                  time.monotonic() - started)
    assert "KiB in use" in result.stderr


def test_a_file_past_its_size_limit_drops_the_lines_not_the_waiter(spawn, cluster, tmp_path):
    """stdout to a file under `ulimit -f 0`: SIGXFSZ killed the waiter
    after its arrival, which its partner then counted; now its lines are
    dropped, as by a full disk, and both pass."""
    member = cluster(shared=True)
    out = tmp_path / "lines"
    with open(out, "wb") as lines:
        waiter = spawn(2, TIMEOUT, endpoints=member.endpoints, name="fsize",
                       prefix=limited("-f", 0), stdout=lines)
    wait_arrivals(member, "fsize", 1)
    last = finish(spawn(2, TIMEOUT, endpoints=member.endpoints, name="fsize"))
    assert (last.status, last.lines) == (0, [progress(2, 2), SUCCEED]), last.stderr
    assert waiter.wait(timeout=TIMEOUT) == 0
    assert out.read_bytes() == b""


@pytest.mark.parametrize("value", THREAD_LIMITS)
def test_a_limit_of_threads_ends_it_before_its_arrival(spawn, cluster, nobody_binary, value):
    need_native()
    member = cluster(shared=True)
    copy, as_nobody = nobody_binary
    name = f"threads{value}"
    started = time.monotonic()
    proc = subprocess.Popen(
        as_nobody + limited("-u", value) + [copy, "--endpoints", member.endpoints, "--name",
                                            name, "2", str(TIMEOUT)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=TIMEOUT + 20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    result = type("Result", (), {})()
    result.status, result.lines, result.stderr = (
        proc.returncode, out.decode(errors="replace").splitlines(), err.decode(errors="replace"))
    assert_refused_before_arrival(member, name, result, f"RLIMIT_NPROC is {value}",
                                  time.monotonic() - started)
    assert_a_newcomer_waits_alone(spawn, member, name)


def test_enough_of_everything_passes(spawn, cluster):
    """The least the manual page gives is enough, for a waiter and its
    releaser alike: with one endpoint, 9 descriptors to a pipe, 99000 KiB
    of address space, 64 KiB of stack."""
    need_static_build()
    member = cluster(shared=True)
    prefix = ["bash", "-c", "ulimit -n 9 -v 99000 -s 64 && exec \"$@\"", "bash"]
    waiter = spawn(2, TIMEOUT, endpoints=member.endpoints, name="enough", prefix=prefix)
    wait_arrivals(member, "enough", 1)
    time.sleep(2.5)  # past its first renewal
    last = finish(spawn(2, TIMEOUT, endpoints=member.endpoints, name="enough", prefix=prefix))
    assert (last.status, last.lines) == (0, [progress(2, 2), SUCCEED]), last.stderr
    w = finish(waiter)
    assert (w.status, w.lines) == (0, [progress(1, 2), SUCCEED]), w.stderr


def test_a_blocked_stderr_does_not_keep_it_past_its_deadline(spawn):
    """Its cause on a standard error that nobody reads: the guard ends it
    by its deadline plus 2 s, with its lines."""
    reader, writer = filled_pipe()
    started = time.monotonic()
    nowhere = f"http://127.0.0.1:{free_ports(1)[0]}"
    proc = spawn(2, 1, endpoints=nowhere, name="quiet", stderr=writer)
    os.close(writer)
    try:
        out, _ = proc.communicate(timeout=20)
    finally:
        os.close(reader)
    elapsed = time.monotonic() - started
    assert (proc.returncode, out.decode().splitlines()) == (1, [UNAVAILABLE, FAILED])
    assert elapsed < 1 + 2 + 2, f"it ended after {elapsed:.1f} s"


def test_a_sigabrt_from_outside_is_told_as_a_signal(spawn, cluster):
    """kill -ABRT (a supervisor's watchdog, say) ends a waiter at once with
    its lines, status 1 and the sender named; it was told as an abort
    inside gRPC for want of memory. Its arrival stays to its lease."""
    member = cluster(shared=True)
    waiter = spawn(2, TIMEOUT, endpoints=member.endpoints, name="abort")
    wait_arrivals(member, "abort", 1)
    # Once its progress line is out, which a slow (emulated) waiter writes
    # moments after its arrival shows in the cluster.
    first = waiter.stdout.readline().decode(errors="replace").rstrip("\n")
    waiter.send_signal(signal.SIGABRT)
    r = finish(waiter)
    assert (r.status, [first] + r.lines) == (1, [progress(1, 2), INTERRUPTED, FAILED]), r.stderr
    assert f"ended by SIGABRT from process {os.getpid()}" in r.stderr


def test_an_abort_as_a_line_is_written_prints_it_once(cluster, strace, tmp_path):
    """An abort (as from gRPC or abseil short of memory: a SIGABRT of the
    kernel's, as strace sends it) ends a waiter with its lines and status
    1. One that came as the progress line's write(2) returned, before the
    writer had recorded it, made the handler write the line again. strace
    sends it on the first write, which is that line's; stdout is a file, as
    the line is then one write."""
    if elf_is_static(BIN) is None:
        pytest.skip("under the emulator, strace sees the emulator's calls: its first write(2) "
                    "need not be the line's")
    member = cluster(shared=True)
    out = tmp_path / "out"
    with open(out, "wb") as stdout:
        waiter = subprocess.run(
            [strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=write",
             "-e", "inject=write:signal=SIGABRT:when=1", BIN, "--endpoints", member.endpoints,
             "--name", "abort-writing", "2", str(TIMEOUT)],
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE, timeout=60)
    lines = out.read_text(errors="replace").splitlines()
    assert (waiter.returncode, lines) == (1, [progress(1, 2), LOCAL_LIMIT, FAILED]), waiter.stderr
    assert b"aborted" in waiter.stderr


def test_a_cluster_that_stops_answering_is_not_blamed_on_the_machine(spawn, cluster):
    """Every member stopped after its arrival: the guard ends it by its
    deadline plus 2 s with its lines, and its cause on stderr names what
    happened, not a want of memory or threads."""
    member = cluster(1)
    started = time.monotonic()
    waiter = spawn(2, 3, endpoints=member.endpoints, name="stopped")
    wait_arrivals(member, "stopped", 1)
    stopped = member.live()
    for m in stopped:
        m.proc.send_signal(signal.SIGSTOP)
    try:
        r = finish(waiter, timeout=20)
        elapsed = time.monotonic() - started
    finally:
        for m in stopped:
            m.proc.send_signal(signal.SIGCONT)
    assert (r.status, r.lines) == (1, [progress(1, 2), TIME_OUT, FAILED]), r.stderr
    assert elapsed < 3 + 2 + 1.5, f"it ended after {elapsed:.1f} s"
    assert "short of memory" not in r.stderr, r.stderr
    # The withdrawal's own limit and the guard's time are the same moment:
    # whichever comes first names the call that got no answer.
    assert ("a call to the cluster had not returned" in r.stderr
            or "withdrawing the arrival" in r.stderr), r.stderr


def test_a_blocked_stderr_does_not_hold_up_the_revoke(spawn, cluster):
    """Timed out alone, its cause on a standard error that nobody reads:
    it ends on time with its lines, and its lease goes with it."""
    member = cluster(shared=True)
    reader, writer = filled_pipe()
    started = time.monotonic()
    waiter = spawn(2, 3, endpoints=member.endpoints, name="unheard", stderr=writer)
    os.close(writer)
    try:
        out, _ = waiter.communicate(timeout=20)
        elapsed = time.monotonic() - started
        assert (waiter.returncode, out.decode().splitlines()) == (1, [progress(1, 2), TIME_OUT,
                                                                      FAILED])
        assert elapsed < 3 + 2 + 1.5, f"it ended after {elapsed:.1f} s"
        # Within less than a lease's time: revoked, not run out.
        wait_until(lambda: member.keys("/flockgate/unheard/") == [], 2,
                   "no key left under /flockgate/unheard/")
    finally:
        os.close(reader)
