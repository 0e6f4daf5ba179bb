"""Endpoints without a scheme: HOST:PORT is plain http, as etcdctl takes
it, from the option and from ETCDCTL_ENDPOINTS, alone or among URLs; what
is still no endpoint is refused before anything is sent."""

import pytest

from harness.etcd import SUCCEED, finish, progress, run, start, wait_arrivals


def bare(cluster):
    return cluster.members[0].client_url.removeprefix("http://")


# How each of the two participants is given its endpoints: (option, variable).
FORMS = {
    "option": lambda m: ((bare(m), {}), (bare(m), {})),
    "variable": lambda m: ((None, {"ETCDCTL_ENDPOINTS": bare(m)}),) * 2,
    "among-urls": lambda m: ((f"http://127.0.0.1:1,{bare(m)}", {}), (m.endpoints, {})),
}


@pytest.mark.parametrize("form", FORMS)
def test_host_and_port_alone_is_http(cluster, form):
    member = cluster()
    (first_endpoints, first_env), (last_endpoints, last_env) = FORMS[form](member)
    waiter = start(2, 30, endpoints=first_endpoints, name=form, env=first_env)
    wait_arrivals(member, form, 1)
    last = run(2, 30, endpoints=last_endpoints, name=form, env=last_env)
    assert (last.status, last.lines) == (0, [progress(2, 2), SUCCEED]), last.stderr
    w = finish(waiter)
    assert (w.status, w.lines) == (0, [progress(1, 2), SUCCEED]), w.stderr


BAD = {
    "no-port": "127.0.0.1",
    "path": "127.0.0.1:2379/v3",
    "empty-port": "127.0.0.1:",
    "other-scheme": "grpc://127.0.0.1:2379",
}


@pytest.mark.parametrize("endpoint", BAD.values(), ids=BAD.keys())
def test_still_no_endpoint(cluster, endpoint):
    member = cluster(shared=True)
    r = run(2, 1, endpoints=endpoint)
    assert r.status == 2 and r.lines == [] and len(r.stderr.splitlines()) == 1, r
    assert member.keys() == [] and member.leases() == []
