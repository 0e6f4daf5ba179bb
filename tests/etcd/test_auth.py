"""flockgate-etcd with etcd's authentication enabled: a user whose role
grants read-write on /flockgate/a/ meets barrier `a` and nothing else; a
wrong password, an unknown user or no credentials are refused at once.
Passwords never show in what the participants print."""

import secrets
import subprocess
import time
import urllib.request

import pytest

from harness.etcd import (FAILED, PASSWORD, REQUEST_FAILED, ROOT_PASSWORD, TIME_OUT,
                          assert_every_one_passes, assert_nothing_left, assert_partner_releases,
                          finish, progress, run, wait_arrivals, wait_until)

# How a participant is told who it is: options, variables, or both.
CREDENTIALS = {
    "user-option-with-password": (["--user", f"alice:{PASSWORD}"], {}),
    "user-option-password-variable": (["--user", "alice"], {"ETCDCTL_PASSWORD": PASSWORD}),
    "variables": ([], {"ETCDCTL_USER": "alice", "ETCDCTL_PASSWORD": PASSWORD}),
    "user-variable-with-password": ([], {"ETCDCTL_USER": f"alice:{PASSWORD}"}),
}


def assert_no_password(results):
    for r in results:
        for secret in (PASSWORD, ROOT_PASSWORD):
            assert secret not in "\n".join(r.lines) and secret not in r.stderr, r


def assert_no_lease_left(cluster):
    # Revoked by the participants themselves: the TTL here is far longer
    # than the wait.
    wait_until(lambda: cluster.leases() == [], 10, "no lease left")


@pytest.mark.parametrize("given", CREDENTIALS)
def test_the_user_meets_its_own_barrier(spawn, cluster, given):
    """Each participant on a member of its own, two of them waiting through
    several renewals of a two-second lease: every call the barrier makes, the
    renewals and the watch included, passes with the user's rights."""
    auth_cluster3 = cluster(3, auth=True)
    args, env = CREDENTIALS[given]
    procs = []
    for i, m in enumerate(auth_cluster3.members):
        if i == 2:
            time.sleep(4)
            assert all(p.poll() is None for p in procs), [finish(p) for p in procs]
        procs.append(spawn(*args, 3, 60, endpoints=m.client_url, name="a", ttl=2, env=env))
        if i < 2:
            wait_arrivals(auth_cluster3, "a", i + 1)
    results = [finish(p) for p in procs]
    assert_every_one_passes(results, in_order=True)
    assert_no_password(results)
    assert_nothing_left(auth_cluster3, "a")
    assert_no_lease_left(auth_cluster3)


def test_the_user_withdraws_at_its_deadline(spawn, cluster):
    """A time-out withdraws the arrival and revokes the lease with the
    user's rights alone (etcd allows a revoke only to a user that may write
    every key on the lease)."""
    auth_member = cluster(auth=True)
    args, env = CREDENTIALS["variables"]
    procs = [spawn(*args, 3, 8, endpoints=auth_member.endpoints, name="a", ttl=60, env=env)
             for _ in range(2)]
    results = [finish(p) for p in procs]
    for r in results:
        assert r.status == 1 and r.lines[-2:] == [TIME_OUT, FAILED], r
    assert_no_password(results)
    assert_nothing_left(auth_member, "a")
    assert_no_lease_left(auth_member)


def test_a_token_from_before_a_change_of_users_is_renewed(spawn, cluster, tmp_path):
    """With JWT tokens, which carry the revision of their login, etcd
    refuses every token from before a change to its users or roles (here,
    another user added): the waiter's withdrawal at its deadline logs in
    again instead of failing."""
    key = str(tmp_path / "jwt.key")
    subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, capture_output=True)
    subprocess.run(["openssl", "rsa", "-in", key, "-pubout", "-out", key + ".pub"], check=True,
                   capture_output=True)
    jwt_member = cluster(auth=True, flags=[
        f"--auth-token=jwt,pub-key={key}.pub,priv-key={key},sign-method=RS256,ttl=10m"])
    args, env = CREDENTIALS["variables"]
    waiter = spawn(*args, 2, 6, endpoints=jwt_member.endpoints, name="a", ttl=60, env=env)
    wait_arrivals(jwt_member, "a", 1)
    jwt_member.ctl("user", "add", f"bob:{secrets.token_hex(8)}")
    r = finish(waiter)
    assert (r.status, r.lines) == (1, [progress(1, 2), TIME_OUT, FAILED]), r.stderr
    assert_nothing_left(jwt_member, "a")
    assert_no_lease_left(jwt_member)


def test_users_turned_off_and_on_under_a_waiter(spawn, cluster):
    """A participant given a user meets its barrier while etcd's users are
    off (etcd then refuses every login as needless) and once they are on
    again, the waiter's own calls included."""
    auth_member = cluster(auth=True)
    args, env = CREDENTIALS["variables"]
    for command in (["auth", "disable"], ["auth", "enable"]):
        waiter = spawn(*args, 2, 60, endpoints=auth_member.endpoints, name="a", env=env)
        wait_arrivals(auth_member, "a", 1)
        auth_member.ctl(*command)
        assert_partner_releases(waiter, endpoints=auth_member.endpoints, name="a", env=env)


def logins_started(member):
    """How many logins the member has taken, by its own counters."""
    with urllib.request.urlopen(member.client_url + "/metrics", timeout=10) as answer:
        text = answer.read().decode()
    return sum(float(line.split()[-1]) for line in text.splitlines()
               if line.startswith("grpc_server_started_total{")
               and 'grpc_method="Authenticate"' in line)


def test_a_slow_member_is_asked_for_each_login_once(spawn, cluster, slow_link):
    """Everything takes 0.6 s each way to and from the member: its
    connection comes up within a participant's first attempt, and a login
    then takes longer than what is left of it. etcd checks a password to the end, costly by
    design, even for a client that has given up: a login on a member whose
    connection is up is given the time, not asked for again, so the member
    sees one login per participant."""
    auth_member = cluster(auth=True)
    link = slow_link(auth_member.members[0], 0.6)
    args, env = CREDENTIALS["variables"]
    before = logins_started(auth_member.members[0])
    procs = [spawn(*args, 2, 120, endpoints=link.url, name="a", ttl=30, env=env)
             for _ in range(2)]
    results = [finish(p, timeout=120) for p in procs]
    assert_every_one_passes(results)
    assert logins_started(auth_member.members[0]) - before == 2


# Who asks, on which barrier, and the words of etcd's answer on stderr.
REFUSED = {
    "other-barrier": (["--user", f"alice:{PASSWORD}"], {}, "b", "permission denied"),
    "wrong-password": (["--user", "alice"], {"ETCDCTL_PASSWORD": PASSWORD + "x"}, "a",
                       "authentication failed"),
    "unknown-user": ([], {"ETCDCTL_USER": "mallory", "ETCDCTL_PASSWORD": PASSWORD}, "a",
                     "authentication failed"),
    "no-credentials": ([], {}, "a", "user name is empty"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_refused_at_once(cluster, case):
    auth_member = cluster(auth=True)
    args, env, name, cause = REFUSED[case]
    deadline = 60
    began = time.monotonic()
    r = run(*args, 2, deadline, endpoints=auth_member.endpoints, name=name, ttl=60, env=env,
            timeout=deadline + 30)
    took = time.monotonic() - began
    assert (r.status, r.lines) == (1, [REQUEST_FAILED, FAILED]), r
    assert cause in r.stderr, r.stderr
    assert took < deadline / 2, took
    assert_no_password([r])
    assert auth_member.keys() == []
    assert_no_lease_left(auth_member)


def test_the_client_certificate_names_the_user(spawn, cluster):
    """With client certificates required, etcd takes the certificate's
    common name for the user when a call carries no token: such a
    participant needs no password, and its role still bounds it."""
    member = cluster(tls=True, auth=True)
    common_name = "flockgate participant"  # the client certificate's, see make_pki
    member.ctl("user", "add", f"{common_name}:{secrets.token_hex(8)}")
    member.ctl("user", "grant-role", common_name, "barrier-a")
    pki = member.pki
    env = {"ETCDCTL_CACERT": pki["ca"], "ETCDCTL_CERT": pki["client_cert"],
           "ETCDCTL_KEY": pki["client_key"]}
    procs = [spawn(2, 30, endpoints=member.endpoints, name="a", env=env) for _ in range(2)]
    results = [finish(p) for p in procs]
    assert_every_one_passes(results)
    r = run(2, 30, endpoints=member.endpoints, name="b", ttl=60, env=env)
    assert (r.status, r.lines) == (1, [REQUEST_FAILED, FAILED]), r
    assert "permission denied" in r.stderr
    assert_nothing_left(member, "a")
    assert_no_lease_left(member)
