"""What the manual says of gRPC's own log: with GRPC_TRACE=all it holds the
password of --user (the dump of the login's bytes), and without it no
password is written. Kept as a case so that the warning stays true of the
gRPC the binary is built with."""

from harness.etcd import FAILED, PASSWORD, TIME_OUT, progress, run

# The variables, and whether the password is to show in stderr.
LOGS = {
    "trace-all-debug": ({"GRPC_TRACE": "all", "GRPC_VERBOSITY": "debug"}, True),
    "no-trace": ({}, False),
}


def test_grpc_trace_writes_the_password(cluster):
    member = cluster(shared=True, auth=True)
    for case, (env, shown) in LOGS.items():
        r = run("--user", f"alice:{PASSWORD}", 2, 1, endpoints=member.endpoints, name="a",
                env=env, timeout=60)
        assert (r.status, r.lines) == (1, [progress(1, 2), TIME_OUT, FAILED]), (case, r.lines)
        assert (PASSWORD in r.stderr) == shown, case


def test_grpc_trace_writes_the_password_before_tls(cluster):
    """On https://, the dump is of the bytes before encryption, and shows
    from GRPC_VERBOSITY=info."""
    member = cluster(tls=True, auth=True)
    pki = member.pki
    env = {"ETCDCTL_CACERT": pki["ca"], "ETCDCTL_CERT": pki["client_cert"],
           "ETCDCTL_KEY": pki["client_key"], "GRPC_TRACE": "all", "GRPC_VERBOSITY": "info"}
    r = run("--user", f"alice:{PASSWORD}", 2, 1, endpoints=member.endpoints, name="a", env=env,
            timeout=60)
    assert (r.status, r.lines) == (1, [progress(1, 2), TIME_OUT, FAILED]), r.lines
    assert PASSWORD in r.stderr
