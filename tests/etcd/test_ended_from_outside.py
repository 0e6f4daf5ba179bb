"""A test process ended from outside, with no teardown (SIGKILL, as
`timeout`, a cancelled CI job or a second Ctrl-C leave it): the etcd
members and the participants it started through the harness end with it,
also members in network namespaces, and those started from a thread of
its own that ended before it. Each case runs a small Python process that
starts them through the harness, notes their PIDs, kills that process and
gives its children 10 s to be gone."""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from harness import netns, popen
from harness.etcd import BIN

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# The test process of a case: starts what `how` says through the harness,
# prints the PIDs, the temporary folders and the namespaces as one line of
# JSON once a participant waits at the barrier, then waits to be killed.
STARTER = r"""
import json, sys, threading, time
from harness import etcd, netns
from harness.etcd_cluster import Cluster

how = sys.argv[1]
report = {"namespaces": []}
prefix = ()
net = None
if how == "in-network-namespaces":
    net = netns.Network()
    report["namespaces"] = net.namespaces
    cluster = Cluster(hosts=[net.host(f"m{i}") for i in range(3)], ctl_host=net.host("ctl"))
    prefix = net.host("p").argv([])
else:
    cluster = Cluster(3 if how == "a-cluster-of-three" else 1)
report["tmp"] = cluster.tmp
started = {}


def give_up():
    for proc in started.values():
        proc.kill()
    cluster.stop()
    if net is not None:
        net.close()


def participant():
    started["participant"] = etcd.start(2, 300, endpoints=cluster.endpoints, name="t",
                                        prefix=prefix)


try:
    cluster.start()
except BaseException:
    give_up()
    raise
if how == "started-from-a-thread-that-ended":
    def restart_and_join():
        cluster.restart(cluster.members[0])
        participant()

    thread = threading.Thread(target=restart_and_join)
    thread.start()
    thread.join()
    cluster.wait_healthy()
else:
    participant()
try:
    etcd.wait_arrivals(cluster, "t", 1)
except BaseException:
    give_up()
    raise
if how == "started-from-a-thread-that-ended":
    time.sleep(1)  # what dies with the thread is gone by now
pids = {m.name: m.proc.pid for m in cluster.members}
pids["participant"] = started["participant"].pid
report["pids"] = pids
print(json.dumps(report), flush=True)
time.sleep(300)
"""

HOW = ["one-member", "a-cluster-of-three", "in-network-namespaces",
       "started-from-a-thread-that-ended"]


def read_report(proc, log, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        if select.select([proc.stdout], [], [], 0.5)[0]:
            line = proc.stdout.readline()
            if line:
                return json.loads(line)
    with open(log, errors="replace") as f:
        raise AssertionError(f"the test process gave no PIDs (exit {proc.poll()}):\n{f.read()}")


def running(pidfd):
    return not select.select([pidfd], [], [], 0)[0]


@pytest.mark.parametrize("how", HOW)
def test_children_end_with_a_killed_test_process(how):
    if how == "in-network-namespaces" and netns.unavailable():
        pytest.skip(netns.unavailable())
    env = dict(os.environ, PYTHONPATH=TESTS,
               PYTHONDONTWRITEBYTECODE="1", FLOCKGATE_ETCD_BIN=BIN)
    report = {}
    pidfds = {}
    with tempfile.TemporaryDirectory(prefix="flockgate-killed-") as folder:
        log = os.path.join(folder, "stderr")
        with open(log, "wb") as stderr:
            proc = popen([sys.executable, "-c", STARTER, how], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=stderr, env=env)
        try:
            report = read_report(proc, log)
            for name, pid in report["pids"].items():
                pidfds[name] = os.pidfd_open(pid)
            assert [n for n, fd in pidfds.items() if not running(fd)] == [], \
                "ended before the test process did"
            proc.kill()
            proc.wait(timeout=10)
            deadline = time.monotonic() + 10
            while any(running(fd) for fd in pidfds.values()) and time.monotonic() < deadline:
                time.sleep(0.05)
            left = {n: report["pids"][n] for n, fd in pidfds.items() if running(fd)}
            assert left == {}, "still running after the test process was killed"
        finally:
            # What the killed process could not clean up, by PID and name:
            # it was all this case's own.
            for fd in pidfds.values():
                if running(fd):
                    signal.pidfd_send_signal(fd, signal.SIGKILL)
                os.close(fd)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            if report.get("tmp"):
                shutil.rmtree(report["tmp"], ignore_errors=True)
            for namespace in report.get("namespaces", []):
                for pid in netns.ip("netns", "pids", namespace, check=False).stdout.split():
                    os.kill(int(pid), signal.SIGKILL)
                netns.ip("netns", "del", namespace, check=False)


# A case of a run that is asked to end (SIGTERM, SIGHUP): its fixtures'
# finalizers run, as after Ctrl-C, and remove its network namespaces.
ASKED = r"""
import pytest, sys, time
from harness import netns


@pytest.fixture
def network():
    with netns.Network() as net:
        yield net


def test_waits(network):
    print(network.tag, file=sys.__stdout__, flush=True)
    time.sleep(300)
"""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_run_asked_to_end_removes_its_namespaces(tmp_path, sig):
    if netns.unavailable():
        pytest.skip(netns.unavailable())
    case = tmp_path / "test_asked.py"
    case.write_text(ASKED)
    env = dict(os.environ, PYTHONPATH=TESTS, PYTHONDONTWRITEBYTECODE="1")
    # The suites' own conftest, where the signals are taken, as a plugin.
    proc = popen([sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider",
                  "-p", "conftest", f"--rootdir={tmp_path}", str(case)],
                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                 stderr=subprocess.DEVNULL, env=env, text=True)
    tag = None
    try:
        tag = proc.stdout.readline().split()[0]
        assert netns.existing(tag) != []
        proc.send_signal(sig)
        proc.wait(timeout=30)
        assert netns.existing(tag) == [], "a namespace of the run is left"
    finally:
        proc.kill()
        proc.wait()
        for name in netns.existing(tag) if tag else []:
            netns.ip("netns", "del", name, check=False)
