"""The barrier through a cluster of three members: participants on different
members, a leader that dies, a member down, quorum lost, endpoints that
answer nothing."""

import signal
import socket
import time

import pytest

from harness.etcd import (FAILED, INTERRUPTED, SUCCEED, TIME_OUT, TIME_SCALE, UNAVAILABLE,
                          assert_every_one_passes, finish, progress, run, still_running)


def test_each_participant_on_its_own_member(cluster, barrier):
    cluster3 = cluster(3)
    t = barrier(cluster3)
    procs = []
    for i, m in enumerate(cluster3.members):
        procs.append(t.start(3, 30, endpoints=m.client_url))
        if i < 2:
            t.wait_arrivals(i + 1)
    results = [finish(p) for p in procs]
    assert_every_one_passes(results, in_order=True)
    t.assert_nothing_left()


def test_leader_killed_while_participants_wait(cluster, barrier):
    cluster3 = cluster(3)
    leader = cluster3.leader()
    # Both waiters talk to the leader first; the last one arrives later
    # through the survivors.
    order = [leader] + [m for m in cluster3.members if m is not leader]
    t = barrier(cluster3, endpoints=",".join(m.client_url for m in order))
    waiters = [t.start(3, 60) for _ in range(2)]
    t.wait_arrivals(2)
    cluster3.kill(leader)
    cluster3.wait_healthy()
    assert still_running(waiters)
    last = t.run(3, 30)
    assert (last.status, last.lines) == (0, [progress(3, 3), SUCCEED])
    assert sorted(finish(p).lines[0] for p in waiters) == [progress(1, 3), progress(2, 3)]
    assert all(p.returncode == 0 for p in waiters)
    t.assert_nothing_left()


def test_rounds_go_on_while_a_member_restarts(cluster, barrier):
    cluster3 = cluster(3)
    t = barrier(cluster3)
    victim = cluster3.members[1]
    for round_ in range(6):
        if round_ == 2:
            cluster3.kill(victim)
        if round_ == 4:
            cluster3.start_member(victim)
        procs = [t.start(3, 30) for _ in range(3)]
        results = [finish(p) for p in procs]
        assert_every_one_passes(results)


def test_quorum_lost_fails_by_the_deadline(cluster, barrier):
    cluster3 = cluster(3)
    t = barrier(cluster3)
    waiters = [t.start(3, 6) for _ in range(2)]
    t.wait_arrivals(2)
    began = time.monotonic()
    for m in cluster3.members[1:]:
        cluster3.kill(m)
    late = t.start(3, 3, endpoints=cluster3.members[0].client_url)
    results = [finish(p, timeout=30) for p in waiters + [late]]
    took = time.monotonic() - began
    for r in results[:2]:
        assert r.status == 1 and r.lines[-2:] == [TIME_OUT, FAILED], r
        assert r.stderr.strip(), "the cause goes to standard error"
    assert results[2].status == 1 and results[2].lines == [UNAVAILABLE, FAILED], results[2]
    assert took < 6 + 5


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_unreachable_endpoint_fails_by_the_deadline():
    began = time.monotonic()
    r = run(2, 2, endpoints=f"http://127.0.0.1:{closed_port()}", name="t")
    assert (r.status, r.lines) == (1, [UNAVAILABLE, FAILED])
    assert "127.0.0.1" in r.stderr
    assert time.monotonic() - began < 2 + 4


def test_a_dead_endpoint_in_the_list_is_passed_over(cluster, barrier):
    cluster3 = cluster(3)
    t = barrier(cluster3, endpoints=f"http://127.0.0.1:{closed_port()}," + cluster3.endpoints)
    waiter = t.start(2, 30)
    t.wait_arrivals(1)
    last = t.run(2, 30)
    assert last.lines == [progress(2, 2), SUCCEED]
    assert finish(waiter).lines == [progress(1, 2), SUCCEED]


def test_silent_endpoints_ahead_cost_one_attempt_each(spawn, cluster):
    """Four endpoints that take connections and never answer, ahead of the
    member: each costs one attempt of the first length (1.5 s), so the
    episode passes well within its 20 s. Longer attempts are for a round in
    which every member failed, not for the next member."""
    cluster1 = cluster(1)
    silent = [socket.create_server(("127.0.0.1", 0)) for _ in range(4)]
    try:
        endpoints = ",".join(f"http://127.0.0.1:{s.getsockname()[1]}" for s in silent)
        endpoints += "," + cluster1.endpoints
        procs = [spawn(2, 20, endpoints=endpoints, name="t") for _ in range(2)]
        results = [finish(p) for p in procs]
        assert_every_one_passes(results)
    finally:
        for s in silent:
            s.close()


def test_a_member_of_another_cluster_in_the_list_is_left_aside(cluster, barrier):
    """An endpoint of another cluster, given by mistake after the right
    one: while the right member is down, the waiter tries the other and
    finds that it answers for another cluster (which knows none of its
    keys or leases), so it waits for its own member instead of taking the
    other's answers for the barrier's."""
    ours, other = cluster(), cluster()
    member = ours.members[0]
    # Its deadline comes before its first renewal, which on a member that
    # knows no such lease would also send it back to its own.
    timeout = round(10 * TIME_SCALE)
    t = barrier(ours)
    waiter = t.start(2, timeout, endpoints=f"{member.client_url},{other.members[0].client_url}",
                     ttl=4 * timeout)
    t.wait_arrivals(1)
    ours.kill(member)
    time.sleep(3 * TIME_SCALE)  # its streams break and look at the other member
    ours.start_member(member)
    ours.wait_healthy()
    t.assert_partner_releases(waiter, 60, endpoints=member.client_url)
    assert other.keys() == [] and other.leases() == []


def test_a_member_slower_than_a_first_attempt_answers_the_next(cluster, barrier, slow_link):
    """Every answer of the member takes 2 s, longer than a participant's
    first attempt at a call may take: the next attempts wait longer, and
    the episode passes (with leases of 30 s, renewed every 10 s, since a
    renewal is one answer too)."""
    cluster1 = cluster(1)
    link = slow_link(cluster1.members[0], 1.0)
    t = barrier(cluster1, endpoints=link.url, ttl=30)
    waiter = t.start(2, 120)
    t.wait_arrivals(1, timeout=60)
    t.assert_partner_releases(waiter, timeout=120)


@pytest.mark.parametrize("slow_one", ["waiter", "last"])
def test_answers_that_come_after_the_attempt_gave_up(cluster, barrier, slow_link, slow_one):
    """Each member does at once what the participant asks, but once it has
    asked to arrive, every answer comes 2 s late, after its first attempt
    has given up: its arrival, or its release, took effect unseen. Asked
    again, it reads its own arrival back and sees the release that took
    it, or finds its own release done, and passes with the line its
    arrival made, by a timeout of 10 s."""
    cluster3 = cluster(3)
    late = ",".join(slow_link(m, 2.0, answers_after=b"/arrived/").url for m in cluster3.members)
    t = barrier(cluster3)
    timeout = 10 * TIME_SCALE
    if slow_one == "waiter":
        slow = t.start(2, timeout, endpoints=late)
        t.wait_arrivals(1)
        other = t.run(2, 30)
        r = finish(slow)
        assert (r.status, r.lines) == (0, [progress(1, 2), SUCCEED]), r.stderr
        assert other.lines == [progress(2, 2), SUCCEED]
    else:
        other = t.start(2, 30)
        t.wait_arrivals(1)
        r = t.run(2, timeout, endpoints=late)
        assert (r.status, r.lines) == (0, [progress(2, 2), SUCCEED]), r.stderr
        assert finish(other).lines == [progress(1, 2), SUCCEED]


def test_sigterm_during_quorum_loss_still_exits(cluster, barrier):
    cluster3 = cluster(3)
    t = barrier(cluster3)
    waiter = t.start(2, 60)
    t.wait_arrivals(1)
    for m in cluster3.members[1:]:
        cluster3.kill(m)
    waiter.send_signal(signal.SIGTERM)
    r = finish(waiter, timeout=15)
    assert r.status == 1 and r.lines[-1] == FAILED


def test_sigterm_while_no_member_answers(spawn):
    began = time.monotonic()
    p = spawn(2, 60, endpoints=f"http://127.0.0.1:{closed_port()}", name="t")
    time.sleep(1 * TIME_SCALE)  # started, its signals handled
    p.send_signal(signal.SIGTERM)
    r = finish(p, timeout=15)
    assert (r.status, r.lines) == (1, [INTERRUPTED, FAILED])
    assert time.monotonic() - began < 10 * TIME_SCALE
