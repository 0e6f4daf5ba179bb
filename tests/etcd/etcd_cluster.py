"""Real etcd members for the tests: free loopback ports, data in a temporary
directory, every member stopped at the end (also when a case fails)."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

ETCD = shutil.which("etcd")
ETCDCTL = shutil.which("etcdctl")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Member:
    def __init__(self, name, data_dir, client_port, peer_port, scheme="http"):
        self.name = name
        self.data_dir = data_dir
        self.client_url = f"{scheme}://127.0.0.1:{client_port}"
        self.peer_url = f"http://127.0.0.1:{peer_port}"
        self.proc = None
        self.log = os.path.join(os.path.dirname(data_dir), f"{name}.log")

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None


class Cluster:
    """A cluster of `size` members on 127.0.0.1; extra etcd flags in `flags`
    and extra etcdctl flags (TLS, user) in `ctl_flags`."""

    def __init__(self, size=1, flags=(), ctl_flags=(), scheme="http"):
        self.tmp = tempfile.mkdtemp(prefix="flockgate-etcd-")
        self.flags = list(flags)
        self.ctl_flags = list(ctl_flags)
        self.members = [Member(f"m{i}", os.path.join(self.tmp, f"m{i}"), free_port(),
                               free_port(), scheme) for i in range(size)]
        self.initial = ",".join(f"{m.name}={m.peer_url}" for m in self.members)

    # Lifecycle -------------------------------------------------------------

    def start(self):
        for m in self.members:
            self.start_member(m, "new")
        self.wait_healthy()
        return self

    def start_member(self, m, state="existing"):
        argv = [ETCD, "--name", m.name, "--data-dir", m.data_dir,
                "--listen-client-urls", m.client_url, "--advertise-client-urls", m.client_url,
                "--listen-peer-urls", m.peer_url, "--initial-advertise-peer-urls", m.peer_url,
                "--initial-cluster", self.initial, "--initial-cluster-state", state,
                "--initial-cluster-token", os.path.basename(self.tmp),
                "--heartbeat-interval", "100", "--election-timeout", "1000"] + self.flags
        with open(m.log, "ab") as log:
            m.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                      stderr=subprocess.STDOUT, start_new_session=True)

    def kill(self, m, sig=signal.SIGKILL):
        if m.running:
            m.proc.send_signal(sig)
            m.proc.wait(timeout=30)

    def restart(self, m):
        self.kill(m)
        self.start_member(m)

    def stop(self):
        for m in self.members:
            if m.running:
                m.proc.send_signal(signal.SIGTERM)
        for m in self.members:
            if m.proc is not None:
                try:
                    m.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    m.proc.kill()
                    m.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # Looking at it ---------------------------------------------------------

    @property
    def endpoints(self):
        return ",".join(m.client_url for m in self.members)

    def live(self):
        return [m for m in self.members if m.running]

    def ctl(self, *args, endpoints=None, check=True, timeout=20):
        env = dict(os.environ, ETCDCTL_API="3")
        for name in list(env):
            if name.startswith("ETCDCTL_") and name != "ETCDCTL_API":
                del env[name]
        result = subprocess.run(
            [ETCDCTL, "--endpoints", endpoints or ",".join(m.client_url for m in self.live()),
             "--command-timeout=5s"] + self.ctl_flags + list(args),
            stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"etcdctl {' '.join(args)}: {result.stderr}")
        return result

    def wait_healthy(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.live():
            if self.ctl("endpoint", "health", check=False, timeout=10).returncode == 0:
                return
            time.sleep(0.1)
        logs = "".join(open(m.log, errors="replace").read()[-2000:] for m in self.members)
        raise AssertionError(f"etcd did not become healthy:\n{logs}")

    def leader(self):
        """The member that leads now, asked of the live members."""
        r = self.ctl("endpoint", "status", "-w", "json")
        status = json.loads(r.stdout)
        ids = {s["Endpoint"]: s["Status"]["header"]["member_id"] for s in status}
        leader = status[0]["Status"]["leader"]
        for m in self.members:
            if ids.get(m.client_url) == leader:
                return m
        raise AssertionError(f"no leader among {status}")

    def keys(self, prefix="/flockgate/"):
        r = self.ctl("get", "--prefix", "--keys-only", prefix)
        return [k for k in r.stdout.splitlines() if k]

    def count(self, prefix):
        return len(self.keys(prefix))

    def leases(self):
        r = self.ctl("lease", "list")
        return [line for line in r.stdout.splitlines()[1:] if line.strip()]
