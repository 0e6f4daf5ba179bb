"""Machines apart on one machine: network namespaces of the tests' own, one
per host, each with one veth link to a bridge that lives in a namespace of
its own, and addresses of a private /24 that exist only inside them. The
root namespace's networking is never touched.

    with Network() as net:
        a = net.host("m0")            # a namespace with address 10.x.y.1
        a.argv(["etcd", ...])         # a command line that runs in it
        net.cut(a, [b, c])            # nftables in a's namespace drops a<->b, a<->c
        net.heal(a)

Closing the network ends every process still running in its namespaces
(by PID: they are all the tests' own) and deletes the namespaces, which
takes the links, the bridge and the nftables rules with them; it runs also
when a case fails."""

import os
import secrets
import shutil
import signal
import subprocess
import time

IP = shutil.which("ip")
NFT = shutil.which("nft")
# The nftables table of a cut, in the namespace of the host it cuts off.
CUT_TABLE = "flockgate_cut"


def unavailable():
    """Why namespaces cannot be made here, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not IP:
        return "network namespaces need ip (Debian: iproute2)"
    if not NFT:
        return "partitions need nft (Debian: nftables)"
    return None


def ip(*args, check=True):
    result = subprocess.run([IP] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=30)
    if check and result.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {result.stderr.strip()}")
    return result


class Host:
    def __init__(self, network, name, namespace, address):
        self.network = network
        self.name = name
        self.namespace = namespace
        self.address = address

    def argv(self, command):
        """`command` run inside this host's namespace; `ip netns exec`
        execs it, so the PID of the process is the command's own."""
        return [IP, "netns", "exec", self.namespace] + list(command)

    def run(self, command, **kwargs):
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        kwargs.setdefault("timeout", 30)
        if "input" not in kwargs:
            kwargs.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run(self.argv(command), **kwargs)

    def nft(self, script):
        result = self.run([NFT, "-f", "-"], input=script)
        if result.returncode != 0:
            raise RuntimeError(f"nft in {self.namespace}: {result.stderr.strip()}\n{script}")

    def __repr__(self):
        return f"{self.name}({self.address})"


class Network:
    def __init__(self):
        self.tag = secrets.token_hex(3)
        # 10.A.B.0/24: only these namespaces have it, so another network
        # (another run, another developer) may pick the same without harm.
        self.subnet = f"10.{secrets.randbelow(200) + 50}.{secrets.randbelow(250) + 1}"
        self.namespaces = []
        self.hosts = []
        try:
            self.bridge = self._namespace("br")
            ip("-n", self.bridge, "link", "add", "br0", "type", "bridge")
            ip("-n", self.bridge, "link", "set", "br0", "up")
        except BaseException:
            self.close()
            raise

    def _namespace(self, role):
        name = f"fg-{self.tag}-{role}"
        ip("netns", "add", name)
        self.namespaces.append(name)
        ip("-n", name, "link", "set", "lo", "up")
        return name

    def host(self, name):
        """A new host on the bridge, with the next address of the subnet."""
        namespace = self._namespace(name)
        address = f"{self.subnet}.{len(self.hosts) + 1}"
        port = f"v{len(self.hosts)}"
        # Both ends are made where they live: nothing passes through the
        # root namespace.
        ip("-n", self.bridge, "link", "add", port, "type", "veth", "peer", "name", "eth0",
           "netns", namespace)
        ip("-n", self.bridge, "link", "set", port, "master", "br0", "up")
        ip("-n", namespace, "addr", "add", f"{address}/24", "dev", "eth0")
        ip("-n", namespace, "link", "set", "eth0", "up")
        self.hosts.append(Host(self, name, namespace, address))
        return self.hosts[-1]

    # Partitions ------------------------------------------------------------

    def cut(self, host, others):
        """Drops every packet between `host` and each of `others`, both
        ways, in `host`'s namespace: to both sides the link just goes quiet,
        as when a cable is pulled. Replaces an earlier cut of `host`."""
        self.heal(host)
        addresses = ", ".join(o.address for o in others)
        host.nft(f"""table inet {CUT_TABLE} {{
    chain incoming {{
        type filter hook input priority filter; policy accept;
        ip saddr {{ {addresses} }} drop
    }}
    chain outgoing {{
        type filter hook output priority filter; policy accept;
        ip daddr {{ {addresses} }} drop
    }}
}}
""")

    def heal(self, host):
        host.run([NFT, "delete", "table", "inet", CUT_TABLE])

    def rules(self, host):
        return host.run([NFT, "list", "ruleset"]).stdout

    # The end ---------------------------------------------------------------

    def pids(self):
        found = []
        for name in self.namespaces:
            result = ip("netns", "pids", name, check=False)
            found += [int(p) for p in result.stdout.split()]
        return found

    def close(self):
        # Whatever still runs in a namespace was started by these tests
        # (the names are theirs alone): end it by PID before the namespace
        # goes, or the namespace would live on unnamed.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = self.pids()
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 10
            while pids and time.monotonic() < deadline:
                time.sleep(0.05)
                pids = self.pids()
            if not pids:
                break
        errors = []
        for name in reversed(self.namespaces):
            result = ip("netns", "del", name, check=False)
            if result.returncode != 0:
                errors.append(f"{name}: {result.stderr.strip()}")
        self.namespaces = []
        if errors:
            raise RuntimeError("namespaces not deleted: " + "; ".join(errors))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def existing(tag):
    """Namespaces of network `tag` that still exist (for the tests' check)."""
    listing = ip("netns", "list").stdout
    return [line.split()[0] for line in listing.splitlines() if line.startswith(f"fg-{tag}-")]
