"""Options and the etcdctl variables: a bad one is one line on stderr and
status 2, and touches nothing. The cases of bad ones share one member,
which none of them may touch."""

import pytest

from harness.etcd import SUCCEED, finish, progress, run, start, wait_arrivals

BAD = {
    "unknown": ["--bogus"],
    "unknown-short": ["-x"],
    "missing-value": ["--name"],
    "empty-name": ["--name", ""],
    "name-with-slash": ["--name", "a/b"],
    "ttl-zero": ["--lease-ttl", "0"],
    "ttl-negative": ["--lease-ttl=-1"],
    "ttl-word": ["--lease-ttl", "five"],
    "endpoint-no-scheme": ["--endpoints", "127.0.0.1:2379"],
    "endpoint-other-scheme": ["--endpoints", "unix://x:1"],
    "endpoint-no-port": ["--endpoints", "http://127.0.0.1"],
    "endpoint-bad-port": ["--endpoints", "http://127.0.0.1:99999"],
    "endpoint-credentials": ["--endpoints", "http://user:secret@127.0.0.1:2379"],
    "endpoint-path": ["--endpoints", "http://127.0.0.1:2379/v3"],
    "endpoint-empty": ["--endpoints", ""],
    "endpoint-empty-item": ["--endpoints", "http://127.0.0.1:2379,,"],
    "cacert-missing": ["--cacert", "/nonexistent/ca.pem"],
    "cert-without-key": ["--cert", "/dev/null"],
    "user-without-password": ["--user", "alice"],
    "user-empty": ["--user", ":pw"],
}


@pytest.mark.parametrize("args", BAD.values(), ids=BAD.keys())
def test_bad_option(cluster, args):
    member = cluster(shared=True)
    r = run("2", "1", *args, env={"ETCDCTL_ENDPOINTS": member.endpoints})
    assert r.status == 2 and r.lines == []
    assert len(r.stderr.splitlines()) == 1 and r.stderr.startswith("flockgate-etcd: ")
    assert "secret" not in r.stderr
    assert member.keys() == [] and member.leases() == []


BAD_VARIABLES = {
    "endpoints": {"ETCDCTL_ENDPOINTS": "nowhere"},
    "cacert": {"ETCDCTL_CACERT": "/nonexistent/ca.pem"},
    "user": {"ETCDCTL_USER": "alice"},
}


@pytest.mark.parametrize("env", BAD_VARIABLES.values(), ids=BAD_VARIABLES.keys())
def test_bad_variable(cluster, env):
    cluster(shared=True)
    r = run("2", "1", env=env)
    assert r.status == 2 and r.lines == [] and len(r.stderr.splitlines()) == 1


def test_password_never_shown(cluster):
    cluster(shared=True)
    r = run("--user", "alice:hunter2", "--lease-ttl", "0", "2", "1")
    assert r.status == 2 and "hunter2" not in r.stderr


def test_endpoints_from_the_variable_and_the_option_wins(cluster):
    member = cluster()
    env = {"ETCDCTL_ENDPOINTS": member.endpoints}
    waiter = start("2", "30", name="t", env=env)
    wait_arrivals(member, "t", 1)
    # A wrong variable is overridden by the option.
    last = run("2", "30", endpoints=member.endpoints, name="t",
               env={"ETCDCTL_ENDPOINTS": "http://127.0.0.1:1"})
    assert last.lines == [progress(2, 2), SUCCEED]
    assert finish(waiter).lines == [progress(1, 2), SUCCEED]
