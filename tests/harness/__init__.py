"""Drives the real commands as separate processes, the way scripts do: the
helpers of both suites. This module has flockgate's, and what both commands
share (the lines they have in common, starting and finishing a participant,
waiting for a condition); harness.etcd adds flockgate-etcd's, and its
other modules what those suites stand on: etcd members (etcd_cluster),
network namespaces (netns), a slow relay (slow_link), the release before
this protocol (previous_release), shell-loop rounds (rounds) and the
documentation's examples (examples). The fixtures are in the conftest.py
files, which nothing imports.

Every process the harness starts (participants, etcd members, workers,
busy loops) ends with the test process that started it, however that
ends: see popen().

Importing this module has no side effects. The suites run inside
tests/private-shm.sh, so /dev/shm is an empty tmpfs of their own: the shm
fixture (conftest.py) skips every case anywhere else. The benchmark imports
this module too, for require_private_shm() and wait_until().

The lines below are the command's fixed output (src/lines.h); the suites use
these constants and never retype the texts.
"""

import concurrent.futures
import contextlib
import ctypes
import functools
import os
import queue
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from dataclasses import dataclass

BIN = os.environ.get("FLOCKGATE_BIN", "")
FAULT_BIN = os.environ.get("FLOCKGATE_FAULT_BIN", "")
SEMTOOL = os.environ.get("FLOCKGATE_SEMTOOL", "")
EMULATOR = shlex.split(os.environ.get("FLOCKGATE_EMULATOR", ""))
# Widens every time window, for emulated targets and sanitizer builds.
SCALE = float(os.environ.get("FLOCKGATE_TIME_SCALE", "1"))

BLOCK = "GATEFLOCK_block"
COUNT = "GATEFLOCK_count"
SHM = "/dev/shm"

USAGE = "Usage: flockgate <process num> <wait_timeout>"
SUCCEED = "Processes sync succeed."
FAILED = "Processes sync failed."
TIME_OUT = "sync_wait: sem_timewait time out"
WAIT_ERROR = "sync_wait: sem_timewait error"
BELOW_TWO = "sync_wait: number of processes should be larger than 1"
OPEN_FAILED = "sync_wait: sem_open failed"
POST_FAILED = "sync_wait: sem_post failed"
GETVALUE_FAILED = "sync_wait: sem_getvalue failed"
CLOCK_ERROR = "clock_gettime error"

INT32_MAX = 2**31 - 1

NOT_PRIVATE = "run through tests/private-shm.sh, never against the real /dev/shm"


def in_private_shm():
    return os.environ.get("FLOCKGATE_PRIVATE_SHM") == "1"


def require_private_shm():
    """Exits 77 (skipped, for CTest) outside a private /dev/shm."""
    if not in_private_shm():
        print(f"SKIPPED: {NOT_PRIVATE}")
        sys.exit(77)


def progress(arrived, n):
    return f"{arrived} processes have arrived, waiting for the left {n - arrived}"


def seconds(value):
    """A time window, widened for slow targets."""
    return value * SCALE


@dataclass
class Result:
    status: int
    lines: list
    stderr: bytes


def command(args, binary=None, prefix=(), emulator=None):
    """The command line of a participant; bytes arguments pass unchanged.
    The emulator is the one of the build under test unless given."""
    argv = [a if isinstance(a, bytes) else str(a) for a in args]
    emulator = EMULATOR if emulator is None else list(emulator)
    return list(prefix) + emulator + [binary or BIN] + argv


# A test process that ends without its teardown (SIGKILL, `timeout`, a
# cancelled CI job) would leave its children running: etcd members, in
# sessions of their own, with their ports and data; participants waiting
# out long timeouts; busy loops forever. The kernel kills each child when
# its parent goes (the parent-death signal, kept across exec, so through
# `ip netns exec` and the emulated binary's wrapper too).
PR_SET_PDEATHSIG = 1
_prctl = ctypes.CDLL(None, use_errno=True).prctl
_prctl.argtypes = (ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong)
_prctl.restype = ctypes.c_int
_SIGKILL = int(signal.SIGKILL)


def _dies_with(parent, then=None):
    """A preexec_fn: the child gets SIGKILL when its parent goes, and exits
    at once if the parent went before that was set (the child then belongs
    to another process already). Then it calls `then`, the caller's own
    preexec_fn. Nothing is imported or looked up here, in the child."""
    def preexec():
        if _prctl(PR_SET_PDEATHSIG, _SIGKILL, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
        if os.getppid() != parent:
            os._exit(127)
        if then is not None:
            then()
    return preexec


# The signal comes when the parent *thread* ends, not the process. A thread
# of a case's own (one that restarts a member while the case goes on) may
# end before its children should: they are started here instead, on a
# thread that lasts as long as the process.
_starts = queue.SimpleQueue()
_starter = []
_starter_lock = threading.Lock()


def _serve_starts():
    while True:
        start, future = _starts.get()
        if future.set_running_or_notify_cancel():
            try:
                future.set_result(start())
            except BaseException as error:  # handed to the thread that asked
                future.set_exception(error)


def _on_a_lasting_thread(start):
    """start() on the main thread, which lasts as long as the process, or
    on the harness's own thread, which does too."""
    if threading.current_thread() is threading.main_thread():
        return start()
    with _starter_lock:
        if not _starter:
            _starter.append(threading.Thread(target=_serve_starts, name="harness-starts",
                                             daemon=True))
            _starter[0].start()
    future = concurrent.futures.Future()
    _starts.put((start, future))
    return future.result()


@contextlib.contextmanager
def copy_for_another_user(binary):
    """A copy of `binary` in a folder of its own that another user can
    reach, wherever the build tree lives (pytest's temporary folders are
    private to their user); removed afterwards."""
    folder = tempfile.mkdtemp(prefix="flockgate-user-")
    try:
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(binary))
        shutil.copy(binary, copy)
        os.chmod(copy, 0o755)
        yield copy
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def filled_pipe():
    """A pipe filled to the brim with "x": (reader, writer), the writer
    blocking again, so that the next write to it waits for the reader."""
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    for size in (65536, 1):
        try:
            while True:
                os.write(writer, b"x" * size)
        except BlockingIOError:
            pass
    os.set_blocking(writer, True)
    return reader, writer


def popen(argv, **kwargs):
    """subprocess.Popen(argv, **kwargs) of a process that ends with this
    one, however this one ends: it is killed when this process goes (a
    preexec_fn in kwargs runs after that is set). Started from the main
    thread or from a thread of the harness's own, never from one that may
    end first."""
    preexec = _dies_with(os.getpid(), kwargs.pop("preexec_fn", None))
    return _on_a_lasting_thread(lambda: subprocess.Popen(argv, preexec_fn=preexec, **kwargs))


def start(*args, binary=None, env=None, prefix=(), emulator=None, stdout=subprocess.PIPE,
          stderr=subprocess.PIPE, **popen_args):
    """Starts one participant, by default with its output on pipes, as in a
    script; stdout and stderr take what Popen takes."""
    return popen(
        command(args, binary, prefix, emulator),
        stdin=subprocess.DEVNULL,
        stdout=stdout,
        stderr=stderr,
        env=env,
        **popen_args,
    )


def finish(proc, timeout=30.0):
    out, err = proc.communicate(timeout=seconds(timeout))
    return Result(proc.returncode, out.decode("utf-8", "replace").splitlines(), err)


def run(*args, timeout=30.0, **kwargs):
    return finish(start(*args, **kwargs), timeout)


def semtool(*args):
    """Runs the semaphore helper built for the target under test."""
    return subprocess.run(
        EMULATOR + [SEMTOOL] + [str(a) for a in args],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        check=False,
    )


@functools.lru_cache(maxsize=None)
def libc():
    """The libc of the build under test: "glibc" or "musl"."""
    return semtool("libc").stdout.strip()


def name_path(name):
    """Where the libc under test keeps a semaphore name."""
    prefix = "sem." if libc() == "glibc" else ""
    return os.path.join(SHM, prefix + name)


def names_present():
    """The semaphore names of the system that exist now."""
    return sorted(n for n in (BLOCK, COUNT) if os.path.lexists(name_path(n)))


def count_value():
    """The count semaphore's value, or None when the name is absent."""
    result = semtool("value", COUNT)
    return int(result.stdout) if result.returncode == 0 else None


def make_semaphore(name, value):
    result = semtool("create", name, value)
    assert result.returncode == 0, result.stderr


def sem_value_max():
    return int(semtool("max").stdout)


def wait_until(predicate, timeout=10.0, what="condition", interval=0.01):
    """Asks predicate every interval seconds until it holds; fails once the
    (widened) timeout has passed."""
    deadline = time.monotonic() + seconds(timeout)
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


def wait_for_arrivals(expected, timeout=10.0):
    """Waits until the count semaphore says that many have arrived."""
    wait_until(lambda: count_value() == expected, timeout, f"{expected} arrivals")


def kill(proc, sig=signal.SIGKILL):
    proc.send_signal(sig)
    proc.wait(timeout=seconds(10))


def exit_times(procs, limit):
    """When each process exits, noted as its pidfd turns readable; one still
    running after limit seconds has no entry."""
    pending = {os.pidfd_open(p.pid): p for p in procs}
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLIN)
    ended = {}
    deadline = time.monotonic() + limit
    try:
        while pending and time.monotonic() < deadline:
            ready = poller.poll(1000)
            now = time.monotonic()
            for fd, _ in ready:
                poller.unregister(fd)
                os.close(fd)
                ended[pending.pop(fd)] = now
    finally:
        for fd in pending:
            os.close(fd)
    return ended


def clear_names():
    for name in (BLOCK, COUNT):
        path = name_path(name)
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        elif os.path.lexists(path):
            os.unlink(path)


# The program header of an ELF file's dynamic loader.
PT_INTERP = 3


def elf_header(path):
    """What the ELF header and program headers of a file say: word size,
    byte order (a struct prefix), machine, flags and segment types, and the
    file's bytes."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF", "not an ELF file"
    word = {1: 32, 2: 64}[data[4]]
    order = {1: "<", 2: ">"}[data[5]]
    machine = struct.unpack_from(order + "H", data, 18)[0]
    if word == 32:
        phoff, flags = struct.unpack_from(order + "I", data, 28)[0], \
            struct.unpack_from(order + "I", data, 36)[0]
        phentsize, phnum = struct.unpack_from(order + "HH", data, 42)
    else:
        phoff = struct.unpack_from(order + "Q", data, 32)[0]
        flags = struct.unpack_from(order + "I", data, 48)[0]
        phentsize, phnum = struct.unpack_from(order + "HH", data, 54)
    types = [struct.unpack_from(order + "I", data, phoff + i * phentsize)[0]
             for i in range(phnum)]
    return {"word": word, "order": order, "machine": machine, "flags": flags,
            "segments": types, "bytes": data}


def elf_is_static(path):
    """True for an ELF file without a program interpreter (no dynamic
    loader); None for anything else (a script, such as the emulator's
    wrapper)."""
    with open(path, "rb") as f:
        if f.read(4) != b"\x7fELF":
            return None
    return PT_INTERP not in elf_header(path)["segments"]


SHOWN = {" ": "<sp>", "\t": "<tab>", "\n": "<nl>", "\v": "<vt>", "\f": "<ff>", "\r": "<cr>"}


def text_id(text):
    """A parametrize id for an argument, its white space spelt out."""
    return "".join(SHOWN.get(c, c) for c in text) or "<empty>"


def assert_run(result, status, lines):
    """The exact lines on standard output, nothing on standard error."""
    assert (result.status, result.lines) == (status, lines)
    assert result.stderr == b""


def assert_no_names(what=""):
    """Neither semaphore name exists."""
    assert names_present() == [], what or "a name was left behind"


def placed(kwargs, place):
    """kwargs for the participant at a place of arrival (see gather)."""
    prefix = kwargs.get("prefix")
    return dict(kwargs, prefix=prefix(place)) if callable(prefix) else kwargs


class RoundsResidual(UserWarning):
    """The residual race of rounds over two named semaphores showed in a
    case (harness.rounds): told apart from a defect and reported, not failed."""


def run_rounds(argv, workers, rounds, limit, env=None, group=None, residual_reruns=0,
               quiet=True):
    """Rounds back to back, as a script runs them (harness.rounds.play),
    each run given at most `limit` seconds: a pass of round r must come after
    all arrivals of round r, and every line must be right (quiet: nothing on
    standard error either). A failure shows every worker's lines in the
    rounds around it, and whose release removed which round's names.

    With residual_reruns, flockgate's residual race of rounds is told from a
    defect (harness.rounds.explain): a run it broke is reported as such, as
    a RoundsResidual warning with the same lines, and runs again from the
    round it broke, at most residual_reruns times; a round of two releasers
    that broke nothing is reported too. Returns the reports."""
    from harness import rounds as played_rounds  # it imports this module
    first, notes = 1, []
    for _ in range(residual_reruns + 1):
        played = played_rounds.play(argv, workers, first, rounds, limit, env, group)
        found = played_rounds.problems(played, quiet)
        if not residual_reruns:
            assert not found, played_rounds.report(played, found, "rounds failed")
            return notes
        if not found:
            marked = played_rounds.marks(played)
            if marked:
                notes.append(played_rounds.report(
                    played, [], f"the residual race of rounds showed in round(s) {marked} "
                    "(two read the count full) and broke nothing"))
            break
        culprits = played_rounds.explain(played, found)
        assert culprits is not None, played_rounds.report(
            played, found, "rounds failed, and not as the residual race does")
        first = min(p.rnd for p in found)
        notes.append(played_rounds.report(
            played, found, f"the residual race of rounds (manual and README, Episodes and "
            f"rounds): round(s) {culprits} had two releasers, and round {first} on went wrong "
            f"as it makes them: rounds {first} to {rounds} run again"))
        clear_names()
    else:
        raise AssertionError(f"the residual race broke the rounds {residual_reruns + 1} times "
                             "in one case, far more often than it is documented to:\n\n"
                             + "\n\n".join(notes))
    for note in notes:
        warnings.warn(RoundsResidual(note), stacklevel=2)
    return notes


class Participants:
    """The participants a case started; whatever still runs at its end is
    killed, so that no waiter outlives the case (the participants fixture,
    and flockgate-etcd's spawn, whose starter is harness.etcd.start)."""

    def __init__(self, starter=start):
        self.starter = starter
        self.procs = []

    def start(self, *args, **kwargs):
        proc = self.starter(*args, **kwargs)
        self.procs.append(proc)
        return proc

    def adopt(self, proc):
        """A process started otherwise, ended with the others; one that leads
        a process group of its own (start_new_session) is ended with its
        whole group, its children included."""
        self.procs.append(proc)
        return proc

    def gather(self, n, timeout, count=None, arrival_timeout=10.0, **kwargs):
        """Starts count waiters (n - 1 by default) one after the other, each
        counted before the next starts; returns them in order of arrival.
        kwargs go to start(); a callable prefix is called with the place of
        arrival (1, 2, ...) for each participant's own prefix."""
        waiters = []
        for arrived in range(1, (n - 1 if count is None else count) + 1):
            waiters.append(self.start(n, timeout, **placed(kwargs, arrived)))
            wait_for_arrivals(arrived, arrival_timeout)
        return waiters

    def episode(self, n, timeout=30, release=None, between=None, arrival_timeout=10.0,
                finish_timeout=30.0, **kwargs):
        """A whole episode: the n - 1 waiters arrive one by one, then the
        releaser runs (with the arguments release, (n, timeout) by default)
        and all are collected. between(waiters) runs before the release.
        Returns the results in order of arrival, the releaser's last."""
        waiters = self.gather(n, timeout, arrival_timeout=arrival_timeout, **kwargs)
        if between:
            between(waiters)
        last = run(*(release or (n, timeout)), timeout=finish_timeout, **placed(kwargs, n))
        return [finish(w, finish_timeout) for w in waiters] + [last]

    def end(self):
        for proc in self.procs:
            if proc.poll() is None:
                if os.getpgid(proc.pid) == proc.pid:
                    os.killpg(proc.pid, signal.SIGKILL)
                else:
                    proc.kill()
                proc.wait()
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()
