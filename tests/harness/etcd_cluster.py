"""Real etcd members for the tests: free loopback ports, data in a temporary
directory, every member stopped at the end (also when a case fails), and
killed by the kernel when the test process goes without stopping them
(harness.popen)."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from harness import popen

ETCD = shutil.which("etcd")
ETCDCTL = shutil.which("etcdctl")


def make_pki(directory, server_ips):
    """A certificate authority of the tests' own in `directory`, a server
    certificate for the IP addresses `server_ips`, a client certificate, and
    a second authority that signed nothing the members trust. Returns the
    paths by name: ca, server_cert, server_key, client_cert, client_key,
    other_ca."""
    os.makedirs(directory, exist_ok=True)
    path = {}

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=directory, check=True,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)

    def authority(name, subject):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "2",
                "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return os.path.join(directory, f"{name}.crt")

    def signed(name, subject, extensions):
        with open(os.path.join(directory, f"{name}.ext"), "w") as ext:
            ext.write("".join(line + "\n" for line in extensions))
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", subject)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-out", f"{name}.crt",
                "-extfile", f"{name}.ext")
        return os.path.join(directory, f"{name}.crt"), os.path.join(directory, f"{name}.key")

    path["ca"] = authority("ca", "/CN=flockgate tests CA")
    path["other_ca"] = authority("other-ca", "/CN=flockgate tests, another CA")
    usage = "keyUsage=critical,digitalSignature,keyEncipherment"
    path["server_cert"], path["server_key"] = signed(
        "server", "/CN=etcd", [usage, "extendedKeyUsage=serverAuth,clientAuth",
                               "subjectAltName=" + ",".join(f"IP:{ip}" for ip in server_ips)])
    path["client_cert"], path["client_key"] = signed(
        "client", "/CN=flockgate participant", [usage, "extendedKeyUsage=clientAuth"])
    return path


def free_ports(count):
    """count loopback ports free now, all different: each is held until the
    last is found, since a port just let go may be the kernel's next answer
    (two members of one cluster were once given the same)."""
    held = []
    try:
        for _ in range(count):
            s = socket.socket()
            held.append(s)
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


class Member:
    def __init__(self, name, data_dir, client_port, peer_port, scheme="http", host=None):
        self.name = name
        self.data_dir = data_dir
        # A host (see netns.py) runs the member in a namespace of its own.
        self.host = host
        address = host.address if host else "127.0.0.1"
        self.client_url = f"{scheme}://{address}:{client_port}"
        self.peer_url = f"http://{address}:{peer_port}"
        self.proc = None
        self.log = os.path.join(os.path.dirname(data_dir), f"{name}.log")

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None


class Cluster:
    """A cluster of `size` members on 127.0.0.1; extra etcd flags in `flags`
    and extra etcdctl flags (user) in `ctl_flags`.

    With tls=True the members serve clients on https:// only, with a
    certificate of the tests' own authority (self.pki, made by make_pki in
    the cluster's temporary directory), and accept only clients that show a
    certificate the same authority signed; etcdctl is given the client's
    certificate. Peers keep talking plain http among themselves.

    With `hosts` (netns.Host, one per member) each member runs in its
    host's namespace on the host's address, and etcdctl runs in `ctl_host`'s
    namespace."""

    def __init__(self, size=1, flags=(), ctl_flags=(), scheme="http", tls=False, hosts=None,
                 ctl_host=None):
        self.tmp = tempfile.mkdtemp(prefix="flockgate-etcd-")
        self.flags = list(flags)
        self.ctl_flags = list(ctl_flags)
        self.ctl_host = ctl_host
        self.pki = None
        if hosts is not None:
            size = len(hosts)
        if tls:
            scheme = "https"
            try:
                self.pki = make_pki(os.path.join(self.tmp, "pki"),
                                    [h.address for h in hosts] if hosts else ["127.0.0.1"])
            except BaseException:
                shutil.rmtree(self.tmp, ignore_errors=True)
                raise
            self.flags += ["--cert-file", self.pki["server_cert"],
                           "--key-file", self.pki["server_key"],
                           "--client-cert-auth", "--trusted-ca-file", self.pki["ca"]]
            self.ctl_flags += ["--cacert", self.pki["ca"], "--cert", self.pki["client_cert"],
                               "--key", self.pki["client_key"]]
        self.scheme = scheme
        if hosts is None:
            self._members_on_free_ports(size)
        else:
            # Each member has its host's ports to itself.
            self.members = [Member(f"m{i}", os.path.join(self.tmp, f"m{i}"), 2379, 2380, scheme,
                                   host) for i, host in enumerate(hosts)]
        self.initial = ",".join(f"{m.name}={m.peer_url}" for m in self.members)

    def _members_on_free_ports(self, size):
        ports = free_ports(2 * size)
        self.members = [Member(f"m{i}", os.path.join(self.tmp, f"m{i}"), ports[2 * i],
                               ports[2 * i + 1], self.scheme) for i in range(size)]
        self.initial = ",".join(f"{m.name}={m.peer_url}" for m in self.members)

    def _lost_a_port(self):
        """A port found free was taken by another process (another case, or
        another run on the machine) before this member could bind it."""
        for m in self.members:
            if m.host is None and not m.running and os.path.exists(m.log):
                with open(m.log, errors="replace") as f:
                    if "address already in use" in f.read():
                        return True
        return False

    # Lifecycle -------------------------------------------------------------

    def start(self, tries=3):
        for attempt in range(tries):
            for m in self.members:
                self.start_member(m, "new")
            try:
                self.wait_healthy()
            except AssertionError:
                if attempt == tries - 1 or not self._lost_a_port():
                    raise
            else:
                if not self._lost_a_port():
                    return self
            # Again, on other ports.
            for m in self.members:
                self.kill(m)
                shutil.rmtree(m.data_dir, ignore_errors=True)
            self._members_on_free_ports(len(self.members))
        raise AssertionError("etcd lost its ports to other processes, again and again")

    def start_member(self, m, state="existing"):
        argv = [ETCD, "--name", m.name, "--data-dir", m.data_dir,
                "--listen-client-urls", m.client_url, "--advertise-client-urls", m.client_url,
                "--listen-peer-urls", m.peer_url, "--initial-advertise-peer-urls", m.peer_url,
                "--initial-cluster", self.initial, "--initial-cluster-state", state,
                "--initial-cluster-token", os.path.basename(self.tmp),
                "--heartbeat-interval", "100", "--election-timeout", "1000"] + self.flags
        if m.host is not None:
            argv = m.host.argv(argv)
        # A session of its own, so that a Ctrl-C meant for the tests leaves it
        # to stop(); and it ends with the test process, however that ends.
        with open(m.log, "ab") as log:
            m.proc = popen(argv, stdin=subprocess.DEVNULL, stdout=log,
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
        argv = [ETCDCTL, "--endpoints", endpoints or ",".join(m.client_url for m in self.live()),
                "--command-timeout=5s"] + self.ctl_flags + list(args)
        if self.ctl_host is not None:
            argv = self.ctl_host.argv(argv)
        result = subprocess.run(
            argv,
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
