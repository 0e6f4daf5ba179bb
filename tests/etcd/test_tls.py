"""flockgate-etcd against members that serve clients on https:// only, with
a certificate authority of the tests' own and client certificates required
(--client-cert-auth): participants that bring the authority and a client
certificate pass; those that lack either fail at once, not at their
deadline, since no member will ever answer them otherwise."""

import socket
import time

import pytest

from harness.etcd import FAILED, REQUEST_FAILED, assert_every_one_passes, finish, run


def as_options(files):
    """The given files as --cacert/--cert/--key, before the positional args."""
    args = []
    for option, path in files.items():
        args += [f"--{option}", path]
    return args, {}


def as_environment(files):
    variables = {"cacert": "ETCDCTL_CACERT", "cert": "ETCDCTL_CERT", "key": "ETCDCTL_KEY"}
    return [], {variables[option]: path for option, path in files.items()}


WAYS = {"options": as_options, "environment": as_environment}


def trusted(cluster):
    pki = cluster.pki
    return {"cacert": pki["ca"], "cert": pki["client_cert"], "key": pki["client_key"]}


@pytest.mark.parametrize("way", WAYS)
def test_episode_with_the_authority_and_a_client_certificate(cluster, barrier, way):
    tls_member = cluster(tls=True)
    args, env = WAYS[way](trusted(tls_member))
    t = barrier(tls_member, env=env)
    assert_every_one_passes(t.episode(3, 30, flags=args), in_order=True)
    t.assert_nothing_left()


def everything(f):
    return {"cacert": f["cacert"], "cert": f["cert"], "key": f["key"]}


# What is missing, the endpoint's host, and words of the cause on stderr.
REFUSED = {
    # The system's authorities do not know the tests' own.
    "no-authority": (lambda f: {"cert": f["cert"], "key": f["key"]}, "127.0.0.1",
                     "certificate verify failed"),
    "another-authority": (lambda f: dict(everything(f), cacert=f["other_cacert"]), "127.0.0.1",
                          "certificate verify failed"),
    # The member's certificate names its address, not "localhost".
    "name-not-in-certificate": (everything, "localhost", "not in peer certificate"),
    # The member closes the connection once it sees no certificate.
    "no-client-certificate": (lambda f: {"cacert": f["cacert"]}, "127.0.0.1",
                              "client certificate"),
}


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("missing", REFUSED)
def test_refused_at_once(cluster, way, missing):
    tls_member = cluster(tls=True)
    files = dict(trusted(tls_member), other_cacert=tls_member.pki["other_ca"])
    choose, host, cause = REFUSED[missing]
    if host == "localhost" and {a[4][0] for a in socket.getaddrinfo(host, None)} != {"127.0.0.1"}:
        pytest.skip("localhost names more than 127.0.0.1 here, which the member does not serve")
    args, env = WAYS[way](choose(files))
    endpoint = tls_member.members[0].client_url.replace("127.0.0.1", host)
    deadline = 60
    began = time.monotonic()
    r = run(*args, 2, deadline, endpoints=endpoint, name="t", env=env, timeout=deadline + 30)
    took = time.monotonic() - began
    assert (r.status, r.lines) == (1, [REQUEST_FAILED, FAILED]), r
    assert cause in r.stderr and endpoint in r.stderr, r.stderr
    # The cause once, in the program's own words: no log lines of gRPC's.
    assert all(line.startswith("flockgate-etcd: ") for line in r.stderr.splitlines()), r.stderr
    # Long before the deadline: the failure is not taken for a passing one.
    assert took < deadline / 2, took
    assert tls_member.keys("/flockgate/t/") == []


def test_a_dead_member_is_passed_over(spawn, cluster):
    """Over TLS too, a member that refuses the connection is only down: the
    others serve the episode."""
    tls_cluster3 = cluster(3, tls=True)
    tls_cluster3.kill(tls_cluster3.members[0])
    args, env = as_options(trusted(tls_cluster3))
    procs = [spawn(*args, 2, 30, endpoints=tls_cluster3.endpoints, name="t", env=env)
             for _ in range(2)]
    results = [finish(p) for p in procs]
    assert_every_one_passes(results)
