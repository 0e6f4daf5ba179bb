"""Participants of this release and of the one before (1.1.0, which writes
no waiting/ID) in one barrier, as during a rolling upgrade across
machines: neither splits an episode of the other's. The previous release
is played by its own transactions (previous_release.Played), and run as
its own binary where FLOCKGATE_ETCD_PREVIOUS_BIN names one."""

import random
import signal
import time

import pytest

from harness import previous_release
from harness.etcd import (FAILED, REQUEST_FAILED, SUCCEED, b64, compact_now, finish, progress,
                          run, wait_arrivals)
from harness.etcd import start as harness_start

KINDS = ["played", "built"]


def endpoints_of(members):
    return ",".join(m.client_url for m in members)


def previous(kind):
    if kind == "built" and not previous_release.BIN:
        pytest.skip(previous_release.NOT_BUILT)


def release_by_previous(kind, endpoints):
    """A participant of 1.1.0 that completes a count of two and passes."""
    if kind == "played":
        assert previous_release.Played("t", 2, endpoints).run()
        return
    r = finish(previous_release.start(2, 30, endpoints=endpoints, name="t"))
    assert (r.status, r.lines) == (0, [progress(2, 2), SUCCEED]), r.stderr


@pytest.mark.parametrize("kind", KINDS)
def test_released_by_the_previous_release_then_compacted_passes(spawn, cluster, kind):
    """1.1.0's release leaves the released waiting/ID keys to their
    leases, and its releaser revokes its own lease, released and gate with
    it: once the history is gone, what is left of a waiter released so is
    its arrival gone, its joined/ID and waiting/ID there."""
    previous(kind)
    cluster3 = cluster(3)
    first, *others = cluster3.members
    # A lease that outlasts the stops below.
    waiter = spawn(2, 60, endpoints=cluster3.endpoints, name="t", ttl=30)
    wait_arrivals(cluster3, "t", 1)
    # The waiter is held too until the history is gone, so that it cannot
    # reach another member in between.
    waiter.send_signal(signal.SIGSTOP)
    first.proc.send_signal(signal.SIGSTOP)
    try:
        release_by_previous(kind, endpoints_of(others))
        compact_now(cluster3, others)
        cluster3.kill(first)
        cluster3.start_member(first)
        waiter.send_signal(signal.SIGCONT)
        w = finish(waiter)
        assert (w.status, w.lines) == (0, [progress(1, 2), SUCCEED]), w.stderr
        assert w.stderr == ""
    finally:
        waiter.send_signal(signal.SIGCONT)
        first.proc.send_signal(signal.SIGCONT)


@pytest.mark.parametrize("kind", KINDS)
def test_released_by_the_previous_release_passes(spawn, cluster, kind):
    previous(kind)
    cluster3 = cluster(3)
    waiter = spawn(2, 60, endpoints=cluster3.endpoints, name="t")
    wait_arrivals(cluster3, "t", 1)
    release_by_previous(kind, endpoints_of(cluster3.members[1:]))
    w = finish(waiter)
    assert (w.status, w.lines) == (0, [progress(1, 2), SUCCEED]), w.stderr


@pytest.mark.parametrize("kind", KINDS)
def test_previous_release_waiter_released_by_this_one(spawn, cluster, kind):
    """What this release adds (waiting/ID and its protocol) is nothing that
    1.1.0 counts or compares: its waiter sees the same count and reads
    its release as its own release would have written it."""
    previous(kind)
    cluster3 = cluster(3)
    endpoints = endpoints_of(cluster3.members[1:])
    if kind == "played":
        waiter = previous_release.Played("t", 2, endpoints)
        assert waiter.arrive() == 1
    else:
        old = previous_release.start(2, 60, endpoints=endpoints, name="t")
        wait_arrivals(cluster3, "t", 1)
    r = run(2, 30, endpoints=cluster3.endpoints, name="t")
    assert (r.status, r.lines) == (0, [progress(2, 2), SUCCEED]), r.stderr
    if kind == "played":
        assert waiter.sees_its_release()
        waiter.revoke()
    else:
        w = finish(old)
        assert (w.status, w.lines) == (0, [progress(1, 2), SUCCEED]), w.stderr


@pytest.mark.parametrize("kind", KINDS)
def test_previous_release_arrives_after_this_one(spawn, cluster, kind):
    """The previous release's arrival, with this one's waiting, sees the
    same count, and its release takes this one's arrival."""
    previous(kind)
    member = cluster()
    waiter = spawn(2, 60, endpoints=member.endpoints, name="t")
    wait_arrivals(member, "t", 1)
    release_by_previous(kind, member.endpoints)
    w = finish(waiter)
    assert (w.status, w.lines) == (0, [progress(1, 2), SUCCEED]), w.stderr


# A later protocol's number, and what builds between 1.1.0 and this
# protocol wrote (they called themselves 1.1.0 too).
@pytest.mark.parametrize("theirs,named", [("3", "protocol 3"), ("", "another protocol")])
def test_protocol_it_does_not_meet_is_refused_before_arriving(cluster, theirs, named):
    """A waiting participant whose waiting/ID names another protocol than
    this build's: this one says so at once and writes nothing."""
    member = cluster()
    later = previous_release.Played("t", 2, member.endpoints)
    assert later.arrive() == 1
    later.call("/v3/kv/put", {"key": later.key("waiting/" + later.id),
                              "value": b64(theirs), "lease": later.lease})
    began = time.monotonic()
    r = run(2, 30, endpoints=member.endpoints, name="t")
    assert (r.status, r.lines) == (1, [REQUEST_FAILED, FAILED]), r.stderr
    assert f"a participant of {named} waits" in r.stderr, r.stderr
    assert "this one speaks protocol 2" in r.stderr, r.stderr
    assert time.monotonic() - began < 10
    # Nothing of its own: the waiting one's keys alone.
    theirs = [f"/flockgate/t/{kind}/{later.id}" for kind in ("arrived", "joined", "waiting")]
    assert member.keys("/flockgate/t/") == sorted(theirs + ["/flockgate/t/gate"])
    later.revoke()


# Members that compact their history about every second.
COMPACTING = ["--auto-compaction-mode", "periodic", "--auto-compaction-retention", "1s"]
# The lines of a 1.1.0 waiter whose release's history went before it read it.
PREVIOUS_COMPACTED = ("sync_wait: watch compacted", REQUEST_FAILED)


def test_mixed_rounds_on_a_compacting_cluster_whose_members_restart(cluster):
    """Rounds of four at once, each of this release or of 1.1.0 at random
    (from one seed), while the members compact every second and one of
    them restarts now and then: every participant of this release passes,
    and one of 1.1.0 passes or fails only as its compacted history makes
    it."""
    previous("built")
    cluster3 = cluster(3, flags=COMPACTING)
    rng = random.Random(1202)
    urls = [m.client_url for m in cluster3.members]
    for round_ in range(20):
        if round_ % 4 == 3:
            cluster3.restart(cluster3.members[round_ % 3])
        old = [rng.random() < 0.5 for _ in range(4)]
        procs = []
        for i, is_old in enumerate(old):
            endpoints = ",".join(urls[i % 3:] + urls[:i % 3])
            starter = previous_release.start if is_old else harness_start
            procs.append(starter(4, 30, endpoints=endpoints, name=f"mixed{round_}"))
        results = [finish(p) for p in procs]
        where = (round_, old, [(r.status, r.lines, r.stderr) for r in results])
        for is_old, r in zip(old, results):
            if r.status == 0 or not is_old:
                assert r.status == 0 and r.lines[-1] == SUCCEED, where
            else:
                assert r.lines[-2] in PREVIOUS_COMPACTED and "compacted" in (
                    r.lines[-2] + r.stderr), where
        cluster3.wait_healthy()
