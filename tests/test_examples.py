"""The examples, run: every marked shell block of the top README, docs/*.md
and the manual pages, and every script of examples/, with `flockgate` and
`flockgate-etcd` on PATH, in a folder of their own, and stand-ins for the
reader's commands (harness.examples). Each passes as it is, and fails when
a stand-in it calls fails (FAIL_STEP): a script that a worker's failure
leaves passing is what build scripts copy. The systemd unit of examples/
is verified, and what its README says of a stop during the wait is run."""

import os
import re
import shutil
import signal
import subprocess
import sys

import pytest

from harness import SUCCEED, assert_no_names, progress, run, seconds, wait_for_arrivals
from harness import etcd
from harness.examples import (EXAMPLES, Bench, MarkerError, blocks_of, documents,
                              markdown_blocks, roff_blocks, stand_ins_called, uses_etcd)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "etcd"))
from etcd_cluster import ETCD, ETCDCTL, Cluster  # noqa: E402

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
    """members(size=1, cluster=Cluster, **kwargs) starts a cluster for the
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
    assert sorted((s, out.splitlines()) for s, out, _ in results) == [
        (0, [progress(i, count), SUCCEED]) for i in range(1, count + 1)]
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
