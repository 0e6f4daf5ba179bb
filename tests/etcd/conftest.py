"""Fixtures of the flockgate-etcd suite: etcd members, and participants run
as separate processes of the real binary, the way scripts run them."""

import os
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass

import pytest

from etcd_cluster import ETCD, ETCDCTL, Cluster

BIN = os.environ.get("FLOCKGATE_ETCD_BIN", "")
# Factor for the time windows that wait for a participant to have started
# (4 under qemu-user, which starts a binary much more slowly).
TIME_SCALE = float(os.environ.get("FLOCKGATE_TIME_SCALE", "1"))

USAGE = "Usage: flockgate-etcd [options] <process num> <wait_timeout>"
SUCCEED = "Processes sync succeed."
FAILED = "Processes sync failed."
TIME_OUT = "sync_wait: sem_timewait time out"
BELOW_TWO = "sync_wait: number of processes should be larger than 1"
UNAVAILABLE = "sync_wait: etcd unavailable"
REQUEST_FAILED = "sync_wait: etcd request failed"
LEASE_EXPIRED = "sync_wait: lease expired"
ARRIVAL_REMOVED = "sync_wait: arrival removed"
INTERRUPTED = "sync_wait: interrupted"


def progress(arrived, n):
    return f"{arrived} processes have arrived, waiting for the left {n - arrived}"


def mismatch(mine, theirs):
    return f"sync_wait: count mismatch: this participant says {mine}, the waiting ones {theirs}"


@dataclass
class Result:
    status: int
    lines: list
    stderr: str


def clean_env(extra=None):
    """The environment without the etcdctl and gRPC log variables of whoever
    runs the tests, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("ETCDCTL_") and k not in ("GRPC_VERBOSITY", "GRPC_TRACE")}
    env.update(extra or {})
    return env


def start(*args, endpoints=None, name=None, ttl=None, env=None, **popen):
    """Starts one participant; options first, then the positional args."""
    argv = [BIN]
    if endpoints is not None:
        argv += ["--endpoints", endpoints]
    if name is not None:
        argv += ["--name", name]
    if ttl is not None:
        argv += ["--lease-ttl", str(ttl)]
    argv += [str(a) for a in args]
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=clean_env(env), **popen)


def finish(proc, timeout=60):
    out, err = proc.communicate(timeout=timeout)
    return Result(proc.returncode, out.decode(errors="replace").splitlines(),
                  err.decode(errors="replace"))


def run(*args, timeout=60, **kwargs):
    return finish(start(*args, **kwargs), timeout)


def wait_until(predicate, timeout=20, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def wait_arrivals(cluster, name, expected, timeout=30):
    """Waits until etcd holds that many live arrivals of barrier `name`."""
    wait_until(lambda: cluster.count(f"/flockgate/{name}/arrived/") == expected, timeout,
               f"{expected} arrivals at {name}")


def still_running(procs, seconds=1.0):
    time.sleep(seconds)
    return all(p.poll() is None for p in procs)


def kill(proc, sig=signal.SIGKILL):
    proc.send_signal(sig)
    return proc


@pytest.fixture(scope="session", autouse=True)
def needs_etcd():
    if not (ETCD and ETCDCTL):
        pytest.skip("etcd is not installed (Debian: apt-get install etcd-server etcd-client)")
    if not BIN:
        pytest.skip("FLOCKGATE_ETCD_BIN is not set: run the suite through ctest")


@pytest.fixture
def spawn():
    """Starts participants like start(); any left running at the end of the
    case are killed, so a failing case leaves none behind."""
    started = []

    def spawn_one(*args, **kwargs):
        started.append(start(*args, **kwargs))
        return started[-1]

    yield spawn_one
    for p in started:
        if p.poll() is None:
            p.kill()
            p.wait()


@pytest.fixture
def member():
    """One etcd member, for the quick cases."""
    with Cluster(1) as cluster:
        yield cluster


@pytest.fixture
def cluster3():
    """A cluster of three members."""
    with Cluster(3) as cluster:
        yield cluster


def assert_nothing_left(cluster, name, ttl=None):
    """No key of the barrier stays once its episode has ended; the leases of
    participants that exited are revoked, so nothing lingers. A revocation
    that did not get through in time leaves the keys until the lease's
    TTL runs out: `ttl` when the participants were given one of their own."""
    wait_until(lambda: cluster.keys(f"/flockgate/{name}/") == [], 10 + (ttl or 0),
               f"no key left under /flockgate/{name}/")


# The shell loop of one worker (tests/rounds-worker.sh).
WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rounds-worker.sh")


def run_rounds(cluster, workers, rounds, timeout=30, name="rounds"):
    """Every worker runs `rounds` rounds with no pause; each arrival and
    outcome goes to one log opened for appending, in the order written: a
    pass of round r must come after all arrivals of round r."""
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "log")
        outputs = [os.path.join(tmp, f"out{w}") for w in range(workers)]
        argv = [BIN, "--endpoints", cluster.endpoints, "--name", name, str(workers),
                str(timeout)]
        # Each worker leads a process group of its own, so that a failing
        # case ends it and the participant it runs.
        procs = []
        try:
            for w in range(workers):
                procs.append(subprocess.Popen(
                    ["sh", WORKER, str(w), str(rounds), log, outputs[w]] + argv,
                    stdin=subprocess.DEVNULL, env=clean_env(), start_new_session=True))
            statuses = [p.wait(timeout=timeout * 3 + rounds * 2) for p in procs]
        finally:
            for p in procs:
                if p.poll() is None:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        with open(log, encoding="ascii") as f:
            events = [line.split() for line in f]
        lines, errors = [], []
        for path in outputs:
            with open(path, errors="replace") as f:
                lines.append(f.read().splitlines())
            if os.path.exists(path + ".err"):
                with open(path + ".err", errors="replace") as f:
                    errors.append(f.read())

    failures = [e for e in events if e[0] == "fail"]
    assert (statuses, failures) == ([0] * workers, []), errors
    arrived = {}
    for kind, worker, rnd in events:
        if kind == "arrive":
            arrived[rnd] = arrived.get(rnd, 0) + 1
        else:
            assert arrived.get(rnd) == workers, f"worker {worker} passed round {rnd} early"
    for output in lines:
        assert len(output) == 2 * rounds
        for line, outcome in zip(output[::2], output[1::2]):
            count = int(line.split()[0])
            assert 1 <= count <= workers and (line, outcome) == (progress(count, workers),
                                                                 SUCCEED)
    assert_nothing_left(cluster, name)
