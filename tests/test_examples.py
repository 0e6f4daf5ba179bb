"""The examples, run: every marked shell block of the top README, docs/*.md
and the manual pages, and every script of examples/, with `flockgate` and
`flockgate-etcd` on PATH, in a folder of their own, and stand-ins for the
reader's commands (harness.examples). Each passes as it is, and fails when
a stand-in it calls fails (FAIL_STEP): a script that a worker's failure
leaves passing is what build scripts copy. The recipes of examples/ (CI,
board lab, TLS, systemd) run against etcd members that the cases start,
with the command lines their READMEs give."""

import os
import re
import secrets
import shutil
import signal
import subprocess
import time

import pytest

from harness import SUCCEED, assert_no_names, progress, run, seconds, wait_for_arrivals
from harness import etcd
from harness.etcd_cluster import ETCD, ETCDCTL, Cluster
from harness.examples import (EXAMPLES, Bench, MarkerError, blocks_of, documents,
                              example_scripts, markdown_blocks, named_markdown_block, roff_blocks,
                              stand_ins_called, uses_etcd)


# A block or a script may run a barrier of a few minutes when it goes
# wrong; this bounds each run, and the case fails with its output.
RUN_LIMIT = 400


@pytest.fixture
def bench(shm):
    b = Bench(etcd.BIN)
    yield b
    b.end()


def need_etcd():
    if not (ETCD and ETCDCTL):
        pytest.skip("etcd is not installed (Debian: apt-get install etcd-server etcd-client)")
    if not etcd.BIN:
        pytest.skip("this build has no flockgate-etcd")


@pytest.fixture
def members():
    """members(size=1, kind=Cluster, **kwargs) starts a cluster for the
    case; every one is stopped at its end."""
    started = []

    def make(size=1, kind=Cluster, **kwargs):
        need_etcd()
        cluster = kind(size, **kwargs)
        started.append(cluster)
        return cluster.start()

    yield make
    for cluster in started:
        cluster.stop()


def finish(proc, limit=RUN_LIMIT):
    try:
        out, err = proc.communicate(timeout=seconds(limit))
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError(f"still running after {limit} s:\n{out.decode()}\n{err.decode()}")
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def runs(called):
    """The runs of a script that calls these stand-ins: once as it is, then
    once with each of them failing."""
    return [None] + called


def assert_outcome(results, fail_step, bench, called):
    """All runs passed, each stand-in called; or, with fail_step, all
    failed, and because that step failed."""
    statuses = [status for status, _, _ in results]
    errors = "\n".join(f"--- status {s}\n{out}{err}" for s, out, err in results)
    steps = {call[0] for call in bench.calls()}
    if fail_step is None:
        assert statuses == [0] * len(results), errors
        assert steps == set(called), errors
    else:
        assert 0 not in statuses, f"passed with FAIL_STEP={fail_step}:\n{errors}"
        assert all(f"fails, as FAIL_STEP={fail_step} asks" in err for _, _, err in results), \
            errors


# --- Marked blocks of the documentation ---------------------------------

def block_cases():
    """A case for each marked block and each way to run it. A file whose
    markers are wrong has none: test_every_marker_marks_a_block fails for
    it, rather than the collection, which runs when CMake configures."""
    cases = []
    for path in documents():
        try:
            blocks = blocks_of(path)
        except MarkerError:
            continue
        for n, text in enumerate(blocks, start=1):
            for fail_step in runs(stand_ins_called(text)):
                suffix = f"-FAIL_STEP={fail_step}" if fail_step else ""
                cases.append(pytest.param(text, fail_step, id=f"{path}#{n}{suffix}"))
    return cases


@pytest.mark.parametrize("text,fail_step", block_cases())
def test_marked_block(bench, members, participants, text, fail_step):
    extra = {"FAIL_STEP": fail_step} if fail_step else {}
    if uses_etcd(text):
        extra["ETCDCTL_ENDPOINTS"] = members().endpoints
    proc = participants.adopt(bench.start_block(text, bench.env(extra)))
    assert_outcome([finish(proc)], fail_step, bench, stand_ins_called(text))
    assert_no_names("a block left the names of an episode")


@pytest.mark.parametrize("path", documents())
def test_every_marker_marks_a_block(path):
    blocks_of(path)  # raises MarkerError, with the line, for a marker out of place


MARKER_FAULTS = {
    "blank-line-between": "<!-- runs in the suite -->\n\n```sh\ntrue\n```\n",
    "not-sh": "<!-- runs in the suite -->\n```\ntrue\n```\n",
    "never-closed": "<!-- runs in the suite -->\n```sh\ntrue\n",
}
ROFF_FAULTS = {
    "not-before-ex": '.\\" runs in the suite\n.PP\n.EX\ntrue\n.EE\n',
    "request-inside": '.\\" runs in the suite\n.EX\n.B true\n.EE\n',
    "unknown-escape": '.\\" runs in the suite\n.EX\necho \\fBbold\\fP\n.EE\n',
    "no-ee": '.\\" runs in the suite\n.EX\ntrue\n',
}


@pytest.mark.parametrize("fault", MARKER_FAULTS)
def test_markdown_marker_fault_is_refused(fault):
    with pytest.raises(MarkerError):
        markdown_blocks(MARKER_FAULTS[fault])


@pytest.mark.parametrize("fault", ROFF_FAULTS)
def test_roff_marker_fault_is_refused(fault):
    with pytest.raises(MarkerError):
        roff_blocks(ROFF_FAULTS[fault])


def test_blocks_read_as_the_reader_sees_them():
    page = '.\\" runs in the suite\n.EX\nseq 4 | xargs \\-P 4 sh \\-c \\(aqa\\(aq\n.EE\n'
    assert roff_blocks(page) == ["seq 4 | xargs -P 4 sh -c 'a'\n"]
    text = "x\n<!-- runs in the suite -->\n```sh\nwork 1\n```\n```sh\nnot marked\n```\n"
    assert markdown_blocks(text) == ["work 1\n"]
    assert stand_ins_called("( prepare a && flockgate 3 60 && work a ) &\nbuild-part\n") == [
        "prepare", "work"]


# --- Scripts of examples/ ------------------------------------------------

def script(path):
    return os.path.join(EXAMPLES, path)


def read(path):
    with open(script(path), encoding="utf-8") as f:
        return f.read()


def run_meet(bench, members, participants, fail_step):
    """Three CI jobs of one pipeline run against a member with users on:
    the jobs' user may use the run's barrier alone, so the barrier must be
    named after CI_RUN_ID."""
    run_id = str(int(time.time() * 1000))
    cluster = members()
    password = "ci-" + secrets.token_hex(8)
    enable_users(cluster, "ci", password, f"/flockgate/ci-{run_id}/")
    env = bench.env({"CI_RUN_ID": run_id, "ETCDCTL_ENDPOINTS": cluster.endpoints,
                     "ETCDCTL_USER": "ci", "ETCDCTL_PASSWORD": password,
                     "MEET_TIMEOUT": "120", **({"FAIL_STEP": fail_step} if fail_step else {})})
    procs = [participants.adopt(bench.start_script(script("ci/meet.sh"), job, "3", env=env))
             for job in ("server", "client", "board-image")]
    results = [finish(p) for p in procs]
    if fail_step != "prepare":
        for _, out, err in results:
            assert SUCCEED in out, out + err
    for _, out, err in results:
        assert password not in out + err
    return results


def enable_users(cluster, user, password, prefix):
    """Root, a role with read-write on `prefix` and `user` in it, then auth
    on (as harness.etcd.enable_auth, for a prefix of the case's choosing)."""
    root = "root-" + secrets.token_hex(8)
    for command in (["user", "add", f"root:{root}"], ["user", "grant-role", "root", "root"],
                    ["role", "add", "jobs"],
                    ["role", "grant-permission", "jobs", "readwrite", prefix, "--prefix=true"],
                    ["user", "add", f"{user}:{password}"], ["user", "grant-role", user, "jobs"],
                    ["auth", "enable"]):
        cluster.ctl(*command)
    cluster.ctl_flags += ["--user", f"root:{root}"]


def board_env(bench, cluster, fail_step):
    return bench.env({"ETCDCTL_ENDPOINTS": cluster.endpoints, "LAB_TIMEOUT": "120",
                      **({"FAIL_STEP": fail_step} if fail_step else {})})


def run_board_test(bench, members, participants, fail_step):
    """Three boards, each a process here, through one member."""
    env = board_env(bench, members(), fail_step)
    run = f"t{os.getpid()}"
    procs = [participants.adopt(bench.start_script(script("board-lab/board-test.sh"),
                                                   board, "3", run, env=env))
             for board in ("b1", "b2", "b3")]
    return [finish(p) for p in procs]


# The lab's ssh, for the suite: runs the command here, as a board whose
# shell knows the lab's commands (the stand-ins) would.
FAKE_SSH = """#!/bin/sh
shift
{ cat "$PRELUDE"; cat; } | sh -c "$*"
"""


def run_lab(bench, members, participants, fail_step):
    ssh = os.path.join(bench.bin, "lab-ssh")
    with open(ssh, "w", encoding="ascii") as f:
        f.write(FAKE_SSH)
    os.chmod(ssh, 0o755)
    env = board_env(bench, members(), fail_step)
    env["LAB_SSH"] = ssh
    result = finish(participants.adopt(bench.start_script(
        script("board-lab/lab.sh"), "b1", "b2", "b3", env=env)))
    outcome = "FAILED (see {}.log)" if fail_step else "passed"
    assert result[1].splitlines() == [f"{b}: {outcome.format(b)}" for b in ("b1", "b2", "b3")], \
        result
    for board in ("b1", "b2", "b3"):
        with open(os.path.join(bench.cwd, f"{board}.log"), encoding="utf-8") as f:
            log = f.read()
        if fail_step != "prepare":
            assert SUCCEED in log, log
        # The ssh stand-in passes on what lab.sh gives it, so that each
        # board's output carries the failure of its stand-in.
        result = (result[0], result[1], result[2] + log)
    return [result]


def run_make_certs(bench, members, participants, fail_step):
    result = finish(participants.adopt(bench.start_script(
        script("tls/make-certs.sh"), "192.0.2.11", "192.0.2.12")))
    assert result[0] == 0, result
    names = sorted(os.listdir(bench.cwd))
    assert names == sorted(["ca.pem", "ca-key.pem", "client.pem", "client-key.pem"]
                           + [f"member-192.0.2.1{i}{k}.pem" for i in (1, 2)
                              for k in ("", "-key")]), names
    for name in names:
        mode = os.stat(os.path.join(bench.cwd, name)).st_mode & 0o777
        assert mode == (0o600 if name.endswith("-key.pem") else 0o644), (name, oct(mode))
    verify = subprocess.run(["openssl", "verify", "-CAfile", "ca.pem", "client.pem",
                             "member-192.0.2.11.pem", "member-192.0.2.12.pem"],
                            cwd=bench.cwd, capture_output=True, text=True)
    assert verify.returncode == 0, verify.stdout + verify.stderr
    names = subprocess.run(["openssl", "x509", "-in", "member-192.0.2.12.pem", "-noout", "-ext",
                            "subjectAltName"], cwd=bench.cwd, capture_output=True, text=True)
    assert "IP Address:192.0.2.12, IP Address:127.0.0.1" in names.stdout, names.stdout
    # Run again, it refuses to overwrite the authority.
    again = finish(participants.adopt(bench.start_script(script("tls/make-certs.sh"))))
    assert again[0] != 0 and "exists" in again[2], again
    return [result]


# How each script of examples/ runs here, and whether it needs etcd.
SCRIPTS = {
    "ci/meet.sh": (run_meet, True),
    "board-lab/board-test.sh": (run_board_test, True),
    "board-lab/lab.sh": (run_lab, True),
    "tls/make-certs.sh": (run_make_certs, False),
}


def test_every_script_of_examples_is_run_here():
    assert example_scripts() == sorted(SCRIPTS)


def script_cases():
    cases = []
    for path in sorted(SCRIPTS):
        text = read(path)
        if path == "board-lab/lab.sh":
            text += read("board-lab/board-test.sh")  # what it runs on each board
        for fail_step in runs(stand_ins_called(text)):
            suffix = f"-FAIL_STEP={fail_step}" if fail_step else ""
            cases.append(pytest.param(path, fail_step, stand_ins_called(text),
                                      id=f"{path}{suffix}"))
    return cases


@pytest.mark.parametrize("path,fail_step,called", script_cases())
def test_example_script(bench, members, participants, path, fail_step, called):
    runner, needs_etcd = SCRIPTS[path]
    if needs_etcd:
        need_etcd()
    results = runner(bench, members, participants, fail_step)
    assert_outcome(results, fail_step, bench, called)
    assert_no_names("a script left the names of an episode")


def test_ci_workflow_runs_meet_in_every_job():
    """Each job of the workflow runs meet.sh with its own name and the
    number of jobs; the etcd settings are ETCDCTL_* variables that
    flockgate-etcd reads, from the runner's secrets, and CI_RUN_ID is set."""
    yaml = pytest.importorskip("yaml", reason="needs PyYAML (Debian: python3-yaml)")
    with open(script("ci/workflow.yml"), encoding="utf-8") as f:
        workflow = yaml.safe_load(f)
    jobs = workflow["jobs"]
    for name, job in jobs.items():
        runs_ = [step["run"] for step in job["steps"] if isinstance(step, dict) and "run" in step]
        assert f"sh examples/ci/meet.sh {name} {len(jobs)}" in runs_, (name, runs_)
    env = workflow["env"]
    read_by_flockgate_etcd = {"ETCDCTL_ENDPOINTS", "ETCDCTL_CACERT", "ETCDCTL_CERT",
                              "ETCDCTL_KEY", "ETCDCTL_USER", "ETCDCTL_PASSWORD"}
    given = {k for k in env if k.startswith("ETCDCTL_")}
    assert given <= read_by_flockgate_etcd, given - read_by_flockgate_etcd
    assert {"ETCDCTL_ENDPOINTS", "ETCDCTL_USER", "ETCDCTL_PASSWORD"} <= given
    for name in given:
        assert "secrets." in env[name], name
    assert "CI_RUN_ID" in env
    # meet.sh's own variables are the ones the workflow sets.
    assert set(re.findall(r"\$\{(CI_RUN_ID|ETCDCTL_\w+|MEET_TIMEOUT)", read("ci/meet.sh"))) \
        <= set(env)


# --- The TLS recipe ------------------------------------------------------

TLS_README = os.path.join(EXAMPLES, "tls", "README.md")


class TlsRecipe(Cluster):
    """Three members on 127.0.0.1 started with the member command line of
    examples/tls/README.md, in the folder of make-certs.sh's files, by the
    harness's member start and stop."""

    def __init__(self, size, certs, line):
        super().__init__(size, scheme="https")
        self.certs = certs
        self.line = line
        for m in self.members:
            m.peer_url = m.peer_url.replace("http://", "https://")
        self.initial = ",".join(f"{m.name}={m.peer_url}" for m in self.members)
        self.ctl_flags += ["--cacert", os.path.join(certs, "ca.pem"),
                           "--cert", os.path.join(certs, "client.pem"),
                           "--key", os.path.join(certs, "client-key.pem")]

    def start_member(self, m, state="new"):
        assert state == "new", "the recipe's command line starts a new cluster"
        env = dict(os.environ, NAME=m.name, IP="127.0.0.1", CLIENT_URL=m.client_url,
                   PEER_URL=m.peer_url, CLUSTER=self.initial)
        with open(m.log, "ab") as log:
            m.proc = subprocess.Popen(["sh", "-euc", "exec " + self.line], cwd=self.certs,
                                      env=env, stdin=subprocess.DEVNULL, stdout=log,
                                      stderr=subprocess.STDOUT, start_new_session=True)


def test_tls_recipe(bench, members, participants):
    """make-certs.sh, three members, the role and the user, then an episode
    of three participants, all with the README's command lines; a wrong
    password is refused."""
    need_etcd()
    with open(TLS_README, encoding="utf-8") as f:
        readme = f.read()
    member, admin, participant = (named_markdown_block(readme, n)
                                  for n in ("member", "admin", "participant"))
    certs = finish(participants.adopt(bench.start_script(script("tls/make-certs.sh"))))
    assert certs[0] == 0, certs
    cluster = members(3, kind=TlsRecipe, certs=bench.cwd, line=member)
    endpoints = cluster.endpoints
    root, password = ("root-" + secrets.token_hex(8), "fg-" + secrets.token_hex(8))
    tls = {"ETCDCTL_CACERT": "ca.pem", "ETCDCTL_CERT": "client.pem",
           "ETCDCTL_KEY": "client-key.pem"}
    made = finish(participants.adopt(bench.start_block(admin, bench.env(dict(
        tls, ETCDCTL_ENDPOINTS=endpoints, ROOT_PASSWORD=root, FLOCKGATE_PASSWORD=password)))))
    assert made[0] == 0, made
    cluster.ctl_flags += ["--user", f"root:{root}"]
    assert "flockgate" in cluster.ctl("user", "list").stdout

    procs = []
    for i in range(3):
        procs.append(participants.adopt(bench.start_block(participant, bench.env(
            {"ENDPOINTS": endpoints, "ETCDCTL_PASSWORD": password}))))
        if i < 2:
            etcd.wait_arrivals(cluster, "nightly", i + 1)
    results = [finish(p) for p in procs]
    got = [(status, out.splitlines()) for status, out, _ in results]
    assert got == [(0, [progress(i, 3), SUCCEED]) for i in (1, 2, 3)], results
    for _, out, err in results:
        assert password not in out + err

    wrong = finish(participants.adopt(bench.start_block(participant, bench.env(
        {"ENDPOINTS": endpoints, "ETCDCTL_PASSWORD": "not-" + password}))), 60)
    assert wrong[0] == 1 and etcd.REQUEST_FAILED in wrong[1], wrong


# --- The systemd units ----------------------------------------------------

UNIT = os.path.join(EXAMPLES, "systemd", "flockgate-job@.service")


def unit_lines():
    with open(UNIT, encoding="utf-8") as f:
        return dict(line.split("=", 1) for line in f.read().splitlines()
                    if "=" in line and not line.startswith("#"))


def test_systemd_unit_verifies(bench):
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        pytest.skip("systemd-analyze is not installed (Debian: apt-get install systemd)")
    # systemd-analyze wants the commands to exist: point them at a stub.
    stub = os.path.join(bench.top, "stub")
    with open(stub, "w", encoding="ascii") as f:
        f.write("#!/bin/sh\n")
    os.chmod(stub, 0o755)
    with open(UNIT, encoding="utf-8") as f:
        text = f.read().replace("/usr/bin/flockgate", stub).replace("/usr/local/bin/job", stub)
    copy = os.path.join(bench.top, "flockgate-job@.service")
    with open(copy, "w", encoding="utf-8") as f:
        f.write(text)
    result = subprocess.run([analyze, "verify", "--man=no",
                             os.path.join(bench.top, "flockgate-job@1.service")],
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0 and "Failed to" in result.stderr and "bus" in result.stderr.lower():
        pytest.skip(f"systemd-analyze cannot verify here: {result.stderr.strip()}")
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_systemd_instances_meet(bench, participants):
    """The instances that the README starts are the count of the unit's
    barrier, and its command line, run once for each, passes."""
    line = unit_lines()["ExecStartPre"].split()
    assert line[0] == "/usr/bin/flockgate"
    count = int(line[1])
    with open(os.path.join(EXAMPLES, "systemd", "README.md"), encoding="utf-8") as f:
        readme = f.read()
    starts = re.findall(r"systemctl start --no-block ((?:flockgate-job@\d+ ?)+)", readme)
    assert starts, "the README starts no instance"
    for start in starts:
        assert len(start.split()) == count, start
    procs = [participants.adopt(bench.start_block(" ".join(["flockgate"] + line[1:]) + "\n"))
             for _ in range(count)]
    results = [finish(p, 60) for p in procs]
    # Arrivals together may read the same count: the last always reads all.
    arrivals = []
    for status, out, err in results:
        lines = out.splitlines()
        assert status == 0 and len(lines) == 2 and lines[1] == SUCCEED, (out, err)
        arrivals.append(int(lines[0].split()[0]))
        assert lines[0] == progress(arrivals[-1], count)
    assert count in arrivals, arrivals
    assert_no_names()


def test_a_stopped_flockgate_leaves_its_arrival(bench, participants):
    """What the systemd README says of a stop during the wait: flockgate
    dies of SIGTERM, its arrival stays counted, and the next arrival of a
    count of two passes alone."""
    waiter = participants.start(2, 60)
    wait_for_arrivals(1)
    waiter.send_signal(signal.SIGTERM)
    assert waiter.wait(timeout=seconds(10)) == -signal.SIGTERM
    alone = run(2, 10)
    assert (alone.status, alone.lines) == (0, [progress(2, 2), SUCCEED])
    assert_no_names()


def test_a_stopped_flockgate_etcd_withdraws(bench, members, participants):
    """And flockgate-etcd withdraws its arrival, prints that it was
    interrupted and fails."""
    cluster = members()
    waiter = participants.adopt(etcd.start(2, 60, endpoints=cluster.endpoints, name="stop"))
    etcd.wait_arrivals(cluster, "stop", 1)
    waiter.send_signal(signal.SIGTERM)
    result = etcd.finish(waiter)
    assert (result.status, result.lines) == (1, [progress(1, 2), etcd.INTERRUPTED, etcd.FAILED])
    etcd.wait_until(lambda: cluster.keys("/flockgate/stop/") == [], 10, "no key left")
