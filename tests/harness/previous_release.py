"""flockgate-etcd 1.1.0, the release before this protocol, as a participant
of the tests: either that release's own binary (FLOCKGATE_ETCD_PREVIOUS_BIN,
built from its commit), or its writes played through etcdctl, key for key,
in the order it makes them (Played). 1.1.0 writes no waiting/ID: its arrival puts
arrived/ID (the count), joined/ID and gate; its release deletes the arrived/
keys and writes released and gate; every participant revokes its lease as
it exits, releaser included, so that the releaser's released and gate go
with it."""

import base64
import os
import secrets

import harness
from harness.etcd import b64, clean_env, gateway

BIN = os.environ.get("FLOCKGATE_ETCD_PREVIOUS_BIN", "")
NOT_BUILT = ("FLOCKGATE_ETCD_PREVIOUS_BIN names no binary of 1.1.0 (build commit 448595b in a "
             "worktree of its own and point the variable at its flockgate-etcd)")


def start(*args, endpoints, name, ttl=None):
    """Starts 1.1.0's own binary, as harness.etcd.start() starts this one."""
    options = ["--endpoints", endpoints, "--name", name]
    if ttl is not None:
        options += ["--lease-ttl", str(ttl)]
    return harness.start(*options, *args, binary=BIN, env=clean_env(), emulator=())


class Played:
    """1.1.0's transactions for one participant of barrier `name`, the
    same requests its binary sends, through etcd's JSON gateway on the
    members `endpoints` (plain http://, without users), with a lease of
    `ttl` seconds under an ID of its own choosing."""

    def __init__(self, name, n, endpoints, ttl=30):
        self.endpoints = endpoints.split(",")
        self.prefix = f"/flockgate/{name}/"
        self.n = n
        self.lease = secrets.randbits(63) or 1
        self.id = f"{self.lease:016x}"
        self.revision = 0
        self.call("/v3/lease/grant", {"TTL": ttl, "ID": self.lease})

    def call(self, path, body):
        return gateway(self.endpoints, path, body)

    def key(self, name):
        return b64(self.prefix + name)

    def arrivals(self, **options):
        return {"key": self.key("arrived/"), "range_end": self.key("arrived0"), **options}

    def arrive(self):
        """1.1.0's arrival; returns the live arrivals right after it, or
        None where the waiting ones give another count."""
        lease = self.lease
        writes = [{"request_put": {"key": self.key("arrived/" + self.id),
                                   "value": b64(str(self.n)), "lease": lease}},
                  {"request_put": {"key": self.key("joined/" + self.id), "lease": lease}},
                  {"request_put": {"key": self.key("gate"), "value": b64(self.id),
                                   "lease": lease}},
                  {"request_range": self.arrivals(count_only=True)}]
        nobody = {"compare": [{"target": "CREATE", **self.arrivals(), "create_revision": 0}],
                  "success": writes,
                  "failure": [{"request_range": self.arrivals(limit=1)}]}
        same_count = {"compare": [{"target": "VALUE", **self.arrivals(),
                                   "value": b64(str(self.n))}],
                      "success": writes, "failure": [{"request_txn": nobody}]}
        done = self.call("/v3/kv/txn", {
            "compare": [{"target": "CREATE", "key": self.key("joined/" + self.id),
                         "create_revision": 0}],
            "success": [{"request_txn": same_count}],
            "failure": [{"request_range": {"key": self.key("joined/" + self.id)}},
                        {"request_range": {"key": self.key("arrived/" + self.id)}},
                        {"request_range": self.arrivals(count_only=True)}]})
        inner = done["responses"][0]["response_txn"]
        if not inner.get("succeeded"):
            inner = inner["responses"][0]["response_txn"]
        if not inner.get("succeeded"):
            return None
        self.revision = int(done["header"]["revision"])
        return int(inner["responses"][3]["response_range"].get("count", 0))

    def release_while_complete(self):
        """1.1.0's release: while at least n wait, the first n by key go, in
        one transaction guarded by the gate. True when its own arrival was
        among them."""
        released = False
        for _ in range(100):
            seen = self.call("/v3/kv/txn", {"success": [
                {"request_range": {"key": self.key("gate")}},
                {"request_range": self.arrivals(keys_only=True, limit=self.n)}]})
            gate, waiting = (r["response_range"] for r in seen["responses"])
            count = int(waiting.get("count", 0))
            if count < self.n:
                return released
            kvs = waiting["kvs"]
            end = (self.key("arrived0") if count == self.n else
                   base64.b64encode(base64.b64decode(kvs[self.n - 1]["key"]) + b"\0").decode())
            gate_revision = int(gate["kvs"][0]["mod_revision"]) if gate.get("kvs") else 0
            done = self.call("/v3/kv/txn", {
                "compare": [{"target": "MOD", "key": self.key("gate"),
                             "mod_revision": gate_revision}],
                "success": [{"request_delete_range": {"key": self.key("arrived/"),
                                                      "range_end": end}},
                            {"request_put": {"key": self.key("released"),
                                             "value": b64(self.id), "lease": self.lease}},
                            {"request_put": {"key": self.key("gate"), "value": b64(self.id),
                                             "lease": self.lease}}]})
            mine = any(base64.b64decode(kv["key"]).decode().endswith(self.id) for kv in kvs)
            released = released or (done.get("succeeded", False) and mine)
        raise AssertionError("the release went on for 100 rounds")

    def revoke(self):
        """Every participant of 1.1.0 revokes its lease as it exits."""
        self.call("/v3/lease/revoke", {"ID": self.lease})

    def run(self):
        """A whole participant that arrives last: arrival, release, exit.
        True when it passed."""
        count = self.arrive()
        passed = count is not None and count >= self.n and self.release_while_complete()
        self.revoke()
        return passed

    def sees_its_release(self):
        """What 1.1.0's waiter reads once its arrival is gone: arrived/ID
        deleted at a revision at which released was written too (while the
        history is there)."""
        now = self.call("/v3/kv/range", {"key": self.key("released")})
        if not now.get("kvs"):
            return False
        at = int(now["kvs"][0]["mod_revision"])

        def arrived_at(revision):
            got = self.call("/v3/kv/range", {"key": self.key("arrived/" + self.id),
                                             "revision": revision, "serializable": True})
            return bool(got.get("kvs"))

        return at > self.revision and arrived_at(at - 1) and not arrived_at(at)
