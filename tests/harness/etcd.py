"""flockgate-etcd's part of the harness: its binary, the lines it has beyond
flockgate's, its options, and waits on what etcd holds. The lines both
commands print, Result and the parts of a participant's run come from the
harness itself; this module hands them on, so that a flockgate-etcd suite
imports what it needs from here alone.

Compared with flockgate's harness, a participant's environment is cleaned
of the etcdctl and gRPC variables of whoever runs the tests, standard error
is read as text, and a participant is given 60 s to finish.
"""

import base64
import json
import os
import secrets
import signal
import time
import urllib.request

import harness
from harness import (BELOW_TWO, FAILED, SUCCEED, TIME_OUT,  # noqa: F401  (handed on)
                     Participants, Result, progress)

BIN = os.environ.get("FLOCKGATE_ETCD_BIN", "")
# Factor for the time windows that wait for a participant to have started
# (4 under qemu-user, which starts a binary much more slowly).
TIME_SCALE = harness.SCALE

USAGE = "Usage: flockgate-etcd [options] <process num> <wait_timeout>"
UNAVAILABLE = "sync_wait: etcd unavailable"
REQUEST_FAILED = "sync_wait: etcd request failed"
LEASE_EXPIRED = "sync_wait: lease expired"
ARRIVAL_REMOVED = "sync_wait: arrival removed"
INTERRUPTED = "sync_wait: interrupted"
LOCAL_LIMIT = "sync_wait: local limit reached"

# The passwords of the users that enable_auth makes, new for every run.
ROOT_PASSWORD = "root-" + secrets.token_hex(8)
PASSWORD = "alice-" + secrets.token_hex(8)

# flockgate-etcd's --lease-ttl when none is given.
DEFAULT_TTL = 5

# Most conditions are asked of etcd through etcdctl, a process each time.
POLL = 0.05


def mismatch(mine, theirs):
    return f"sync_wait: count mismatch: this participant says {mine}, the waiting ones {theirs}"


def clean_env(extra=None):
    """The environment without the etcdctl and gRPC log variables of whoever
    runs the tests, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("ETCDCTL_") and k not in ("GRPC_VERBOSITY", "GRPC_TRACE")}
    env.update(extra or {})
    return env


def start(*args, endpoints=None, name=None, ttl=None, env=None, prefix=(), **popen):
    """Starts one participant; options first, then the positional args. A
    prefix runs it (a network namespace's `ip netns exec`, for instance)."""
    options = []
    if endpoints is not None:
        options += ["--endpoints", endpoints]
    if name is not None:
        options += ["--name", name]
    if ttl is not None:
        options += ["--lease-ttl", str(ttl)]
    return harness.start(*options, *args, binary=BIN, env=clean_env(env), prefix=prefix,
                         emulator=(), **popen)


def finish(proc, timeout=60):
    result = harness.finish(proc, timeout)
    return Result(result.status, result.lines, result.stderr.decode(errors="replace"))


def run(*args, timeout=60, **kwargs):
    return finish(start(*args, **kwargs), timeout)


def wait_until(predicate, timeout=20, what="condition"):
    harness.wait_until(predicate, timeout, what, interval=POLL)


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


def assert_partner_releases(waiter, timeout=30, **run_args):
    """A partner run now (run()'s endpoints, name, env...) completes the
    waiter's count of two: both pass, each with its own lines."""
    partner = run(2, timeout, **run_args)
    assert (partner.status, partner.lines) == (0, [progress(2, 2), SUCCEED]), partner.stderr
    w = finish(waiter)
    assert (w.status, w.lines) == (0, [progress(1, 2), SUCCEED]), w.stderr


def assert_every_one_passes(results, in_order=False):
    """Each of the n participants passed with a progress line of its own,
    1 to n: in the order of `results` when they arrived one by one, in any
    order when they arrived together."""
    n = len(results)
    got = [(r.status, r.lines) for r in results]
    assert (got if in_order else sorted(got)) == [
        (0, [progress(i, n), SUCCEED]) for i in range(1, n + 1)], [r.stderr for r in results]


def assert_nothing_left(cluster, name, ttl=None):
    """No key of the barrier stays once its episode has ended. A participant
    that failed revokes its lease as it exits; one that passed leaves its
    lease to run out, and the keys left on it (joined/ID, the releaser's
    gate and released) go within the TTL: `ttl` when the participants were
    given one of their own, else flockgate-etcd's default."""
    wait_until(lambda: cluster.keys(f"/flockgate/{name}/") == [], 10 + (ttl or DEFAULT_TTL),
               f"no key left under /flockgate/{name}/")


class Barrier:
    """One barrier of a cluster, so that a case names it once: every
    participant it starts is given the cluster's endpoints, the barrier's
    name and `options` (endpoints of its own, ttl, env, prefix...), a
    call's own keywords first. `starter` starts one (start(), or the
    barrier fixture's, which kills any still running at the end of the
    case)."""

    def __init__(self, cluster, name="t", starter=start, **options):
        self.cluster = cluster
        self.name = name
        self.starter = starter
        self.options = options

    def start(self, *args, **kwargs):
        given = {"endpoints": self.cluster.endpoints, **self.options, **kwargs}
        return self.starter(*args, name=self.name, **given)

    def run(self, *args, timeout=60, **kwargs):
        return finish(self.start(*args, **kwargs), timeout)

    def episode(self, n, timeout=30, flags=(), **kwargs):
        """n participants of one episode (`flags` ahead of the count),
        started one after another once the previous one has arrived;
        returns their results in order of arrival."""
        procs = []
        for i in range(n):
            procs.append(self.start(*flags, n, timeout, **kwargs))
            if i < n - 1:
                self.wait_arrivals(i + 1)
        return [finish(p) for p in procs]

    def wait_arrivals(self, expected, timeout=30):
        wait_arrivals(self.cluster, self.name, expected, timeout)

    def keys(self):
        return self.cluster.keys(f"/flockgate/{self.name}/")

    def assert_partner_releases(self, waiter, timeout=30, **kwargs):
        assert_partner_releases(waiter, timeout, **{"endpoints": self.cluster.endpoints,
                                                    **self.options, **kwargs, "name": self.name})

    def assert_nothing_left(self, ttl=None):
        assert_nothing_left(self.cluster, self.name, ttl)


def compact_now(cluster, members):
    """Some writes of another application, then a compaction of all the
    history up to now, as a cluster's own compactor does; through
    `members`, the ones that answer (once they have a leader again)."""
    endpoints = ",".join(m.client_url for m in members)
    wait_until(lambda: cluster.ctl("put", "/elsewhere/0", "x", endpoints=endpoints,
                                   check=False).returncode == 0, 30, "a leader")
    for i in range(1, 5):
        cluster.ctl("put", f"/elsewhere/{i}", "x", endpoints=endpoints)
    status = json.loads(cluster.ctl("endpoint", "status", "-w", "json",
                                    endpoints=endpoints).stdout)
    revision = max(s["Status"]["header"]["revision"] for s in status)
    cluster.ctl("compact", str(revision), endpoints=endpoints)


def b64(text):
    return base64.b64encode(text.encode()).decode()


def gateway(endpoints, path, body):
    """One call of etcd's JSON gateway (plain http://, without users), to
    the first of `endpoints` (a list) that answers: for keys written as a
    participant of another build writes them, each in a request of its own."""
    failures = []
    for endpoint in endpoints:
        request = urllib.request.Request(endpoint + path, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        try:
            # Longer than a member takes to answer a write while a leader is
            # elected (etcd's request timeout, about 7 s): a write repeated
            # on the next member after its answer was given up would find
            # the gate it moved itself.
            with urllib.request.urlopen(request, timeout=15) as answer:
                return json.loads(answer.read())
        except OSError as error:
            failures.append(f"{endpoint}: {error}")
    raise AssertionError(f"no member answered {path}: {failures}")


def enable_auth(cluster):
    """Root, a role for barrier `a` alone, its user alice (PASSWORD), then
    auth on; the cluster's own etcdctl calls go on as root. Returns the
    cluster."""
    for command in (["user", "add", f"root:{ROOT_PASSWORD}"],
                    ["user", "grant-role", "root", "root"],
                    ["role", "add", "barrier-a"],
                    ["role", "grant-permission", "barrier-a", "readwrite", "/flockgate/a/",
                     "--prefix=true"],
                    ["user", "add", f"alice:{PASSWORD}"],
                    ["user", "grant-role", "alice", "barrier-a"],
                    ["auth", "enable"]):
        cluster.ctl(*command)
    cluster.ctl_flags += ["--user", f"root:{ROOT_PASSWORD}"]
    return cluster


def run_rounds(cluster, workers, rounds, timeout=30, name="rounds"):
    """Rounds of flockgate-etcd back to back (harness.run_rounds), on
    barrier `name`; no key is left at the end."""
    argv = [BIN, "--endpoints", cluster.endpoints, "--name", name, str(workers), str(timeout)]
    harness.run_rounds(argv, workers, rounds, timeout * 3 + rounds * 2, env=clean_env(),
                       quiet=False)
    assert_nothing_left(cluster, name)
