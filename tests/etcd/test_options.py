"""Options and the etcdctl variables: a bad one is one line on stderr and
status 2, and touches nothing. The cases of bad ones share one member,
which none of them may touch."""

import os
import shlex
import shutil
import subprocess

import pytest

from harness.etcd_cluster import make_pki
from harness.etcd import BIN, SUCCEED, clean_env, finish, progress, run, start, wait_arrivals

BAD = {
    "unknown": ["--bogus"],
    "unknown-short": ["-x"],
    "missing-value": ["--name"],
    "empty-name": ["--name", ""],
    "name-with-slash": ["--name", "a/b"],
    "name-too-long": ["--name", "n" * 256],
    "ttl-zero": ["--lease-ttl", "0"],
    "ttl-negative": ["--lease-ttl=-1"],
    "ttl-word": ["--lease-ttl", "five"],
    "ttl-too-long": ["--lease-ttl", "1000000000"],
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


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(str(tmp_path_factory.mktemp("pki")), ["127.0.0.1"])


# TLS files given in the wrong place, or not files at all: each is found
# before anything is sent, instead of at the deadline as a member that
# cannot be reached. Values name make_pki's files, or "dir" and "empty".
BAD_FILES = {
    "key-as-cacert": (["--cacert", "client_key"], "private key"),
    "dir-as-cacert": (["--cacert", "dir"], "not a file"),
    "empty-cacert": (["--cacert", "empty"], "empty"),
    "key-as-cert": (["--cert", "client_key", "--key", "client_key"], "private key"),
    "cert-as-key": (["--cert", "client_cert", "--key", "client_cert"], "not a private key"),
    "ca-as-cert": (["--cert", "ca", "--key", "client_key"], "does not belong"),
    "other-key": (["--cert", "client_cert", "--key", "server_key"], "does not belong"),
}


@pytest.mark.parametrize("case", BAD_FILES)
def test_bad_tls_file(cluster, pki, tmp_path, case):
    member = cluster(shared=True)
    args, words = BAD_FILES[case]
    (tmp_path / "empty").write_bytes(b"")
    files = dict(pki, dir=str(tmp_path), empty=str(tmp_path / "empty"))
    argv = [files.get(a, a) for a in args]
    r = run("2", "60", *argv, endpoints=member.endpoints.replace("http:", "https:"), timeout=30)
    assert r.status == 2 and r.lines == [], r
    assert len(r.stderr.splitlines()) == 1 and words in r.stderr, r.stderr
    # The file is named, and its contents never shown.
    assert os.path.basename(argv[-1]) in r.stderr and "BEGIN" not in r.stderr
    assert member.keys() == [] and member.leases() == []


@pytest.mark.skipif(shutil.which("script") is None, reason="needs script(1), util-linux")
def test_encrypted_key_is_refused_without_a_prompt(cluster, pki, tmp_path):
    """On a terminal, nothing asks for a passphrase (the wait would have no
    end): the key is refused as any other unusable file."""
    member = cluster(shared=True)
    key = tmp_path / "encrypted.key"
    subprocess.run(["openssl", "pkcs8", "-topk8", "-in", pki["client_key"], "-out", str(key),
                    "-passout", "pass:secret"], check=True, capture_output=True, timeout=30)
    argv = [BIN, "--endpoints", member.endpoints.replace("http:", "https:"), "--cert",
            pki["client_cert"], "--key", str(key), "2", "2"]
    # script(1) gives the participant a terminal of its own.
    r = subprocess.run(["script", "-qec", shlex.join(argv), "/dev/null"], capture_output=True,
                       stdin=subprocess.DEVNULL, text=True, env=clean_env(), timeout=30)
    assert "encrypted" in r.stdout and "pass phrase" not in r.stdout.lower(), r.stdout
    assert member.keys() == [] and member.leases() == []


BAD_VARIABLES = {
    "endpoints": {"ETCDCTL_ENDPOINTS": "nowhere"},
    "cacert": {"ETCDCTL_CACERT": "/nonexistent/ca.pem"},
    "cacert-not-pem": {"ETCDCTL_CACERT": "/etc/hostname"},
    "user": {"ETCDCTL_USER": "alice"},
}


@pytest.mark.parametrize("env", BAD_VARIABLES.values(), ids=BAD_VARIABLES.keys())
def test_bad_variable(cluster, env):
    cluster(shared=True)
    r = run("2", "1", env=env)
    assert r.status == 2 and r.lines == [] and len(r.stderr.splitlines()) == 1


def test_empty_variables_count_as_unset(cluster):
    """As for etcdctl: a script that clears a variable with VAR= gets the
    behaviour of an unset one, not a refusal."""
    member = cluster()
    empty = {name: "" for name in ("ETCDCTL_ENDPOINTS", "ETCDCTL_CACERT", "ETCDCTL_CERT",
                                   "ETCDCTL_KEY", "ETCDCTL_USER", "ETCDCTL_PASSWORD")}
    waiter = start("2", "30", endpoints=member.endpoints, name="t", env=empty)
    wait_arrivals(member, "t", 1)
    last = run("2", "30", name="t", env={**empty, "ETCDCTL_ENDPOINTS": member.endpoints})
    assert (last.status, last.lines, last.stderr) == (0, [progress(2, 2), SUCCEED], "")
    assert finish(waiter).lines == [progress(1, 2), SUCCEED]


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
