"""Fixtures of the flockgate-etcd suite: etcd members, participants run as
separate processes of the real binary, the way scripts run them, network
namespaces, the cgroup freezer, and strace. The helpers are in harness.etcd; nothing imports
this file."""

import os
import shutil
import subprocess
import tempfile

import pytest

from harness import etcd, freezer, netns
from harness.etcd_cluster import ETCD, ETCDCTL, Cluster
from harness.slow_link import SlowLink


@pytest.fixture(scope="session", autouse=True)
def needs_etcd():
    if not (ETCD and ETCDCTL):
        pytest.skip("etcd is not installed (Debian: apt-get install etcd-server etcd-client)")
    if not etcd.BIN:
        pytest.skip("FLOCKGATE_ETCD_BIN is not set: run the suite through ctest")


@pytest.fixture
def etcd_participants():
    """The participants of a case; any left running at its end are killed,
    so a failing case leaves none behind."""
    group = etcd.Participants(etcd.start)
    yield group
    group.end()


@pytest.fixture
def spawn(etcd_participants):
    """Starts participants like harness.etcd.start(), ended with the case."""
    return etcd_participants.start


@pytest.fixture
def barrier(etcd_participants):
    """barrier(cluster, name="t", **options): a harness.etcd.Barrier of the
    cluster, whose participants end with the case."""
    def bind(cluster, name="t", **options):
        return etcd.Barrier(cluster, name, etcd_participants.start, **options)

    return bind


class Clusters:
    """Started clusters, each stopped when its owner ends."""

    def __init__(self):
        self.started = {}

    def get(self, size, tls, auth, flags, key=None):
        if key is not None and key in self.started:
            return self.started[key]
        # Kept before it starts, so that a start that fails is stopped too.
        cluster = Cluster(size, flags=flags, tls=tls)
        self.started[key if key is not None else len(self.started)] = cluster
        cluster.start()
        if auth:
            etcd.enable_auth(cluster)
        return cluster

    def stop(self):
        for cluster in self.started.values():
            cluster.stop()


@pytest.fixture(scope="module")
def module_clusters():
    """The clusters that the cases of one module share (cluster(shared=True))."""
    clusters = Clusters()
    yield clusters
    clusters.stop()


@pytest.fixture
def cluster(module_clusters):
    """cluster(size=1, tls=False, auth=False, flags=(), shared=False) starts
    real etcd members on 127.0.0.1 and returns the Cluster; they are stopped
    at the end of the case, also when it fails. One member is what the quick
    cases need, three make a cluster that survives a member's loss; flags
    are more of etcd's own, for every member.

    tls=True: the members serve clients on https:// only, with a certificate
    of the tests' own authority (cluster.pki), and want a client certificate
    of it. auth=True: etcd's authentication is on, with root and the user
    alice (harness.etcd.PASSWORD), whose role barrier-a may read and write /flockgate/a/
    alone; the cluster's own etcdctl calls run as root.

    shared=True: the cases of the module that ask for the same kind share one
    cluster, started by the first of them and stopped at the module's end,
    for cases that leave nothing behind in it (a table of bad options)."""
    clusters = Clusters()

    def make(size=1, tls=False, auth=False, flags=(), shared=False):
        if shared:
            return module_clusters.get(size, tls, auth, flags,
                                       key=(size, tls, auth, tuple(flags)))
        return clusters.get(size, tls, auth, flags)

    yield make
    clusters.stop()


def thawed_emulator():
    """Why the build under test cannot be frozen and thawed here, if so:
    qemu-i386 itself ends the guest with SIGSEGV soon after a thaw (5 of 6
    cases here), where the same i386 binary run natively passed 6 of 6."""
    with open(etcd.BIN, "rb") as f:
        wrapper = f.read(4096)
    if b"qemu-i386" in wrapper:
        return "qemu-i386 crashes a guest thawed from the cgroup freezer; natively it passes"
    return None


@pytest.fixture
def freeze(etcd_participants):
    """freeze(kind) makes a cgroup freezer of `kind` ("v1" or "v2",
    harness.freezer.Freezer), or skips the case with the reason where none
    can be made; each is thawed and removed at the end, before the case's
    participants are ended (a task frozen by version 1 cannot be killed)."""
    made = []

    def make(kind):
        reason = freezer.unavailable(kind) or thawed_emulator()
        if reason:
            pytest.skip(reason)
        made.append(freezer.Freezer(kind))
        return made[-1]

    yield make
    for group in made:
        group.close()


@pytest.fixture
def slow_link():
    """slow_link(member, delay) relays to the member, holding what passes
    `delay` seconds each way, or only the answers after a request that holds
    answers_after (harness.slow_link.SlowLink); closed at the end."""
    links = []

    def make(member, delay, answers_after=None):
        links.append(SlowLink(int(member.client_url.rsplit(":", 1)[1]), delay, answers_after))
        return links[-1]

    yield make
    for link in links:
        link.close()


@pytest.fixture
def strace():
    """strace, where it is installed and may trace here."""
    found = shutil.which("strace")
    if not found:
        pytest.skip("strace is not installed (Debian: apt-get install strace)")
    probe = subprocess.run([found, "-qq", "-o", "/dev/null", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"strace cannot trace here: {probe.stderr.decode(errors='replace').strip()}")
    return found


@pytest.fixture
def trace():
    """A path for a trace, in a folder removed at the end."""
    with tempfile.TemporaryDirectory(prefix="flockgate-etcd-trace-") as directory:
        yield os.path.join(directory, "trace")


@pytest.fixture
def net():
    """A network of namespaces (harness.netns.Network), deleted at the end."""
    reason = netns.unavailable()
    if reason:
        pytest.skip(reason)
    with netns.Network() as network:
        yield network
    assert netns.existing(network.tag) == [], "a namespace of the case is left"


@pytest.fixture
def apart(net):
    """Three members on hosts of their own, and a host for the tests' own
    etcdctl calls that no cut touches."""
    members = [net.host(f"m{i}") for i in range(3)]
    with Cluster(hosts=members, ctl_host=net.host("ctl")) as cluster:
        yield cluster


@pytest.fixture
def join(net, spawn):
    """join(name_of_host, count, timeout, endpoints=..., ...) starts a
    participant on a new host of its own; returns (process, host). Any still
    running at the end is killed."""
    def start(host_name, *args, endpoints, name="t", ttl=None):
        host = net.host(host_name)
        return spawn(*args, endpoints=endpoints, name=name, ttl=ttl, prefix=host.argv([])), host

    return start
