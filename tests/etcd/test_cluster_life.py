"""A cluster's ordinary life under waiting participants: compaction of the
history, members restarted or killed while etcd's users are on, a member
that speaks another scheme, quorum lost."""

import shutil
import signal
import socket
import struct
import threading
import time

import pytest

from harness.etcd import (FAILED, LEASE_EXPIRED, PASSWORD, REQUEST_FAILED, SUCCEED, TIME_OUT,
                          compact_now, finish, progress, run, run_rounds, still_running)


def endpoints_of(members):
    return ",".join(m.client_url for m in members)


@pytest.mark.parametrize("loss", ["killed", "stopped"])
def test_compacted_then_its_member_lost_the_waiter_waits_on(cluster, barrier, loss):
    cluster3 = cluster(3)
    t = barrier(cluster3)
    first, *others = cluster3.members
    waiter = t.start(2, 60)
    t.wait_arrivals(1)
    compact_now(cluster3, cluster3.members)
    if loss == "killed":
        cluster3.kill(first)
    else:
        first.proc.send_signal(signal.SIGSTOP)
    try:
        # Long enough for the waiter to leave the lost member (a renewal
        # fails within a third of the lease's five seconds).
        assert still_running([waiter], 4)
        t.assert_partner_releases(waiter, endpoints=endpoints_of(others))
    finally:
        if loss == "stopped":
            first.proc.send_signal(signal.SIGCONT)


def test_released_while_its_member_stopped_then_compacted_passes(cluster, barrier):
    """The release is history the waiter never saw: it is gone by the time
    the waiter reaches another member, and the waiter still passes."""
    cluster3 = cluster(3)
    t = barrier(cluster3)
    first, *others = cluster3.members
    waiter = t.start(2, 60)
    t.wait_arrivals(1)
    # The waiter is held too until the history is gone, so that it cannot
    # reach another member in between.
    waiter.send_signal(signal.SIGSTOP)
    first.proc.send_signal(signal.SIGSTOP)
    try:
        partner = t.run(2, 30, endpoints=endpoints_of(others))
        assert (partner.status, partner.lines) == (0, [progress(2, 2), SUCCEED])
        compact_now(cluster3, others)
        waiter.send_signal(signal.SIGCONT)
        w = finish(waiter, timeout=30)
        assert (w.status, w.lines) == (0, [progress(1, 2), SUCCEED]), w.stderr
    finally:
        waiter.send_signal(signal.SIGCONT)
        first.proc.send_signal(signal.SIGCONT)


def test_timed_out_while_its_member_stopped_then_compacted_fails(cluster, barrier):
    """The other way round: a waiter whose own time-out came while nobody
    released it does not take a compacted history for a release."""
    cluster3 = cluster(3)
    t = barrier(cluster3)
    first, *others = cluster3.members
    waiter = t.start(2, 3)
    t.wait_arrivals(1)
    first.proc.send_signal(signal.SIGSTOP)
    try:
        compact_now(cluster3, others)
        w = finish(waiter, timeout=30)
        assert (w.status, w.lines) == (1, [progress(1, 2), TIME_OUT, FAILED]), w.stderr
        t.assert_nothing_left()
    finally:
        first.proc.send_signal(signal.SIGCONT)


@pytest.mark.parametrize("size", [1, 3])
def test_released_after_every_member_restarted_passes(cluster, barrier, size):
    """Members that come back are used again at once, not after gRPC's own
    reconnection pace (ten seconds and more): the release, seconds before
    the waiter's deadline, reaches it."""
    members = cluster(size)
    t = barrier(members)
    waiter = t.start(2, 15)
    t.wait_arrivals(1)
    for m in members.members:
        members.kill(m, signal.SIGTERM)
    time.sleep(1)
    for m in members.members:
        members.start_member(m)
    members.wait_healthy()
    t.assert_partner_releases(waiter)


def test_cluster_built_anew_under_the_waiter_ends_its_wait(cluster, barrier):
    """A member started afresh with the same flags (its data gone, or
    restored from a snapshot older than the arrival) is of a cluster with
    the same ID, which never had the waiter's lease or its history: the
    waiter says so soon after, not at its deadline a minute later."""
    member = cluster()
    m = member.members[0]
    t = barrier(member)
    waiter = t.start(2, 60)
    t.wait_arrivals(1)
    member.kill(m, signal.SIGTERM)
    shutil.rmtree(m.data_dir)
    member.start_member(m, "new")
    member.wait_healthy()
    w = finish(waiter, timeout=30)
    assert (w.status, w.lines) == (1, [progress(1, 2), LEASE_EXPIRED, FAILED]), w.stderr
    assert "the cluster no longer has the lease" in w.stderr, w.stderr


def test_started_while_its_member_is_down_arrives_once_it_is_back(cluster, barrier):
    """A participant that finds no member goes on trying, and one that
    comes back is used within moments (a call that fails at once does not
    move gRPC's reconnection on; watching the channel does)."""
    member = cluster()
    m = member.members[0]
    t = barrier(member)
    member.kill(m, signal.SIGTERM)
    early = t.start(2, 8)
    time.sleep(2)
    member.start_member(m)
    member.wait_healthy()
    t.wait_arrivals(1, timeout=4)
    t.assert_partner_releases(early)


# Members that compact their history about every second (etcd 3.4's
# revision mode compacts only every five minutes; the periodic mode with a
# retention of one second removes history as fast as any).
COMPACTING = ["--auto-compaction-mode", "periodic", "--auto-compaction-retention", "1s"]


def test_rounds_on_a_compacting_cluster_whose_members_restart(cluster):
    cluster = cluster(3, flags=COMPACTING)

    def restart_each():
        for m in cluster.members[:2]:
            time.sleep(1.5)
            cluster.restart(m)
            time.sleep(1.5)

    restarts = threading.Thread(target=restart_each)
    restarts.start()
    try:
        run_rounds(cluster, workers=4, rounds=30, timeout=30)
    finally:
        restarts.join()


@pytest.mark.parametrize("event", ["restarted", "killed"])
def test_member_in_use_restarted_or_killed_under_auth(cluster, barrier, event):
    """A token lives on only while it is used (etcd's --auth-token-ttl, here
    two seconds instead of five minutes), and a restarted member may know
    none of those it gave out: every call and every stream (the watch, the
    renewals) asks for a new one when refused."""
    auth_cluster3 = cluster(3, auth=True, flags=["--auth-token-ttl", "2"])
    env = {"ETCDCTL_USER": "alice", "ETCDCTL_PASSWORD": PASSWORD}
    first, second, third = auth_cluster3.members
    # The waiter talks to the first member, and to the second only once
    # the first is gone.
    endpoints = first.client_url if event == "restarted" else endpoints_of([first, second])
    a = barrier(auth_cluster3, "a", env=env)
    waiter = a.start(2, 60, endpoints=endpoints)
    a.wait_arrivals(1)
    time.sleep(3)  # past the token's life
    if event == "restarted":
        auth_cluster3.restart(first)
        auth_cluster3.wait_healthy()
    else:
        auth_cluster3.kill(first)
    # Longer than the lease: renewals and the watch had to come back.
    assert still_running([waiter], 8), finish(waiter)
    assert auth_cluster3.count("/flockgate/a/arrived/") == 1
    a.assert_partner_releases(waiter, endpoints=third.client_url)
    # A refused token is asked for anew, not offered again and again (a
    # stream reopened with it every 50 ms floods the member's log).
    refusals = sum(open(m.log, errors="replace").read().count("invalid auth token")
                   for m in auth_cluster3.members)
    assert refusals < 20, refusals


def test_scheme_that_does_not_match_the_member_fails_at_once(cluster):
    member, tls_member = cluster(), cluster(tls=True)
    pki = tls_member.pki
    tls_files = ["--cacert", pki["ca"], "--cert", pki["client_cert"], "--key", pki["client_key"]]
    cases = [
        (member.endpoints.replace("http:", "https:"), tls_files, "plain http://"),
        (tls_member.endpoints.replace("https:", "http:"), [], "https://"),
    ]
    for endpoints, files, words in cases:
        began = time.monotonic()
        r = run(*files, 2, 60, endpoints=endpoints, name="t", timeout=90)
        took = time.monotonic() - began
        assert (r.status, r.lines) == (1, [REQUEST_FAILED, FAILED]), r
        assert words in r.stderr, r.stderr
        assert took < 10, took


def reset_connections_for_a_moment(port, moment=0.15, at_most=10):
    """What the client port of a member killed in the middle of a call does
    until the process is gone: it takes connections and resets them. Ends
    `moment` seconds after the first one (or after `at_most` seconds)."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    listener.settimeout(0.01)

    def serve():
        until = time.monotonic() + at_most
        try:
            while time.monotonic() < until:
                try:
                    conn, _ = listener.accept()
                except socket.timeout:
                    continue
                until = min(until, time.monotonic() + moment)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
        finally:
            listener.close()

    thread = threading.Thread(target=serve)
    thread.start()
    return thread


def test_member_killed_in_the_middle_of_a_call_is_not_taken_for_tls(cluster, barrier):
    """A call that fails without saying why gets a look at the member's
    scheme; a killed member's port resets that look as a member that serves
    TLS only would. The participant looks again a moment later, and waits
    for the member to come back instead of failing at once."""
    member = cluster()
    m = member.members[0]
    t = barrier(member)
    waiter = t.start(2, 30)
    t.wait_arrivals(1)
    member.kill(m, signal.SIGTERM)
    resets = reset_connections_for_a_moment(int(m.client_url.rsplit(":", 1)[1]))
    partner = t.start(2, 30)
    resets.join()
    time.sleep(0.5)
    member.start_member(m)
    member.wait_healthy()
    p = finish(partner)
    assert (p.status, p.lines) == (0, [progress(2, 2), SUCCEED]), p.stderr
    w = finish(waiter)
    assert (w.status, w.lines) == (0, [progress(1, 2), SUCCEED]), w.stderr


def test_quorum_lost_ends_by_the_deadline_and_two_seconds(cluster, barrier):
    """Members stopped, not dead: calls to them hang instead of failing."""
    cluster3 = cluster(3)
    t = barrier(cluster3)
    timeout = 3
    began = time.monotonic()
    waiter = t.start(2, timeout)
    t.wait_arrivals(1)
    for m in cluster3.members[1:]:
        m.proc.send_signal(signal.SIGSTOP)
    try:
        r = finish(waiter, timeout=30)
        took = time.monotonic() - began
        assert r.status == 1 and r.lines[-2:] == [TIME_OUT, FAILED], r
        # Two seconds of room for a loaded machine besides the promised two.
        assert took < timeout + 2 + 2, took
    finally:
        for m in cluster3.members[1:]:
            m.proc.send_signal(signal.SIGCONT)
