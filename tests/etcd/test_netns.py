"""The barrier across machines apart: every etcd member and every
participant in a network namespace of its own, on a bridge, so each call
crosses a network; partitions are nftables rules that drop packets inside
the namespaces. Needs root, ip and nft; skipped otherwise."""

import time

import pytest

from harness.etcd import (FAILED, SUCCEED, TIME_OUT, assert_every_one_passes, finish, progress,
                          wait_arrivals, wait_until)


def member_hosts(cluster):
    return [m.host for m in cluster.members]


def test_the_barrier_across_the_bridge(apart, join):
    procs = []
    for i in range(3):
        # Each participant talks to another member first.
        order = apart.members[i:] + apart.members[:i]
        procs.append(join(f"p{i}", 3, 30, endpoints=",".join(m.client_url for m in order))[0])
        if i < 2:
            wait_arrivals(apart, "t", i + 1)
    results = [finish(p) for p in procs]
    assert_every_one_passes(results, in_order=True)
    wait_until(lambda: apart.keys() == [], 10, "no key left")


def test_a_participant_cut_off_fails_by_its_deadline_and_stops_counting(net, apart, join):
    deadline, ttl = 8, 2
    began = time.monotonic()
    cut_off, host = join("p0", 3, deadline, endpoints=apart.endpoints, ttl=ttl)
    wait_arrivals(apart, "t", 1)
    waiting, _ = join("p1", 3, 60, endpoints=apart.endpoints)
    wait_arrivals(apart, "t", 2)
    net.cut(host, member_hosts(apart))

    r = finish(cut_off, timeout=deadline + 30)
    took = time.monotonic() - began
    assert r.status == 1 and r.lines == [progress(1, 3), TIME_OUT, FAILED], r
    assert r.stderr.strip(), "the cause goes to standard error"
    # The withdrawal it could not make and the revoke take a few seconds.
    assert took < deadline + 10, took

    # Its lease runs out unrenewed, and its arrival with it: the next two
    # arrivals are the second and the third, not the third and a fourth.
    wait_arrivals(apart, "t", 1, timeout=ttl + 20)
    assert waiting.poll() is None
    second, _ = join("p2", 3, 30, endpoints=apart.endpoints)
    wait_arrivals(apart, "t", 2)
    assert waiting.poll() is None and second.poll() is None
    third, _ = join("p3", 3, 30, endpoints=apart.endpoints)
    results = [finish(p) for p in (waiting, second, third)]
    assert [(x.status, x.lines) for x in results] == [
        (0, [progress(2, 3), SUCCEED]), (0, [progress(2, 3), SUCCEED]),
        (0, [progress(3, 3), SUCCEED])], [x.stderr for x in results]
    wait_until(lambda: apart.keys() == [], 10, "no key left")


@pytest.mark.parametrize("reach", ["from-its-peers", "from-everyone"])
@pytest.mark.parametrize("role", ["leader", "follower"])
def test_a_member_in_the_minority_stops_nobody(net, apart, join, role, reach):
    """The cut member comes first in every participant's list, so both
    waiters talk to it when it is cut off; from its peers only, it still
    answers them, but it has no leader."""
    leader = apart.leader()
    victim = leader if role == "leader" else next(m for m in apart.members if m is not leader)
    others = [m for m in apart.members if m is not victim]
    endpoints = ",".join(m.client_url for m in [victim] + others)
    waiters = [join(f"p{i}", 3, 60, endpoints=endpoints) for i in range(2)]
    wait_arrivals(apart, "t", 2)
    cut = [m.host for m in others]
    if reach == "from-everyone":
        # Everyone there is now; the last participant comes later, on a
        # host of its own that still reaches the cut member.
        cut += [host for _, host in waiters]
    net.cut(victim.host, cut)

    majority = ",".join(m.client_url for m in others)
    wait_until(lambda: apart.ctl("endpoint", "health", endpoints=majority,
                                 check=False).returncode == 0, 30, "the majority healthy")
    time.sleep(1)
    assert all(p.poll() is None for p, _ in waiters), [finish(p) for p, _ in waiters]
    last, _ = join("p2", 3, 60, endpoints=endpoints)
    results = [finish(p) for p, _ in waiters] + [finish(last)]
    assert_every_one_passes(results)

    def nothing_left():
        r = apart.ctl("get", "--prefix", "--keys-only", "/flockgate/", endpoints=majority,
                      check=False)
        return r.returncode == 0 and r.stdout.strip() == ""
    # Asked of the majority while the cut lasts: once healed, the cut member
    # (no pre-vote in etcd 3.4) may force an election with its higher term.
    wait_until(nothing_left, 20, "no key left")


@pytest.mark.parametrize("release", ["during-the-cut", "after-the-heal"])
def test_a_cut_healed_in_time_lets_the_episode_pass(net, apart, join, release):
    """Cut off for less than its lease's TTL and well before its deadline,
    a participant still counts; once the link is back it learns of the
    release, whether that came while it was cut off or after."""
    ttl = 8
    cut_off, host = join("p0", 3, 60, endpoints=apart.endpoints, ttl=ttl)
    wait_arrivals(apart, "t", 1)
    waiting, _ = join("p1", 3, 60, endpoints=apart.endpoints, ttl=ttl)
    wait_arrivals(apart, "t", 2)
    net.cut(host, member_hosts(apart))
    cut_at = time.monotonic()
    others = [waiting]
    if release == "during-the-cut":
        others.append(join("p2", 3, 60, endpoints=apart.endpoints, ttl=ttl)[0])
        results = [finish(p) for p in others]
        assert [r.status for r in results] == [0, 0], results
    else:
        time.sleep(2)
    assert cut_off.poll() is None
    assert time.monotonic() - cut_at < ttl - 2, "the cut must end before the lease runs out"
    net.heal(host)
    if release == "after-the-heal":
        others.append(join("p2", 3, 60, endpoints=apart.endpoints, ttl=ttl)[0])
        results = [finish(p) for p in others]
        assert [r.status for r in results] == [0, 0], results
    r = finish(cut_off, timeout=60)
    assert (r.status, r.lines) == (0, [progress(1, 3), SUCCEED]), r
    assert sorted(x.lines[0] for x in results) == [progress(2, 3), progress(3, 3)]
    wait_until(lambda: apart.keys() == [], 10, "no key left")
