"""A soak: hundreds of episodes back to back on three members, of random
sizes, with waiters killed by SIGKILL and members restarted now and then.

The random choices come from one seed (FLOCKGATE_SOAK_SEED overrides it, and
a failure names it), so a failing run can be replayed. Several lanes run at
once, each its own barrier, so that a member's restart falls inside episodes.
"""

import os
import random
import signal
import threading
import time

from harness.etcd import FAILED, SUCCEED, TIME_OUT, progress, start, wait_arrivals, wait_until

SEED = int(os.environ.get("FLOCKGATE_SOAK_SEED", "20261218"))
LANES = 4
EPISODES_PER_LANE = 100
TIMEOUT = 20        # the deadline of an episode that completes
SHORT_TIMEOUT = 2   # that of one whose last participant never comes
TTL = 5             # the lease of every participant: a killed one's keys go soon
SLACK = 5           # how far past its deadline a participant may live


def lines_of(proc, timeout):
    out, err = proc.communicate(timeout=timeout)
    return out.decode(errors="replace").splitlines(), err.decode(errors="replace")


class Lane:
    """Episodes back to back on barrier `name`, each checked as it ends."""

    def __init__(self, cluster, index, rng):
        self.cluster = cluster
        self.name = f"soak{index}"
        self.rng = rng
        self.started = []      # every process, so that the end kills leftovers
        self.episodes = 0
        self.killed = 0
        self.timed_out = 0
        self.error = None

    def spawn(self, n, timeout):
        proc = start(n, timeout, endpoints=self.cluster.endpoints, name=self.name, ttl=TTL)
        proc.began = time.monotonic()
        proc.deadline = timeout
        self.started.append(proc)
        return proc

    def episode(self, number):
        rng = self.rng
        n = rng.choice([2, 2, 3, 4, 5, 8, 12, 16])
        where = f"{self.name} episode {number} (n = {n}, seed {SEED})"
        if rng.random() < 0.05:
            self.lone_waiters(n, where)
            return
        early = [self.spawn(n, TIMEOUT) for _ in range(n - 1)]
        wait_arrivals(self.cluster, self.name, n - 1, timeout=TIMEOUT)
        # Nothing passes early: all n - 1 still wait for the last.
        assert all(p.poll() is None for p in early), f"{where}: one passed early"
        victim = None
        if n > 2 and rng.random() < 0.3:
            victim = rng.choice(early)
            victim.kill()
            self.killed += 1
        last = self.spawn(n, TIMEOUT)
        counts = []
        for p in early + [last]:
            lines, err = lines_of(p, TIMEOUT + SLACK)
            took = time.monotonic() - p.began
            assert took < p.deadline + SLACK, f"{where}: a participant lived {took:.1f} s"
            if p is victim:
                assert p.returncode == -signal.SIGKILL, f"{where}: {lines} {err}"
                continue
            assert p.returncode == 0 and len(lines) == 2, f"{where}: {lines} {err}"
            count = int(lines[0].split()[0])
            assert lines == [progress(count, n), SUCCEED], f"{where}: {lines}"
            counts.append(count)
        # The survivors hold distinct counts; the victim's (unread) is the one
        # missing from 1..n.
        assert len(set(counts)) == len(counts) and set(counts) <= set(range(1, n + 1)), where

    def lone_waiters(self, n, where):
        """n - 1 arrive and the last never does: each fails by its deadline."""
        early = [self.spawn(n, SHORT_TIMEOUT) for _ in range(n - 1)]
        for p in early:
            lines, err = lines_of(p, SHORT_TIMEOUT + SLACK + TIMEOUT)
            took = time.monotonic() - p.began
            assert took < p.deadline + SLACK, f"{where}: a participant lived {took:.1f} s"
            count = int(lines[0].split()[0]) if lines else 0
            assert (p.returncode, lines) == (1, [progress(count, n), TIME_OUT, FAILED]), \
                f"{where}: {lines} {err}"
        self.timed_out += 1

    def run(self, episodes, restart=None):
        try:
            for number in range(episodes):
                self.episode(number)
                self.episodes += 1
                if restart:
                    restart(self.rng)
        except BaseException as error:  # reported by the main thread
            self.error = error

    def end(self):
        for p in self.started:
            if p.poll() is None:
                p.kill()
                p.wait()


def test_soak(cluster):
    cluster3 = cluster(3)
    rng = random.Random(SEED)
    lanes = [Lane(cluster3, i, random.Random(rng.random())) for i in range(LANES)]
    restarts = []

    def restart(lane_rng):
        """Now and then one member is killed and started again (one at a
        time, so the other two keep the quorum)."""
        if lane_rng.random() < 0.08:
            member = lane_rng.choice(cluster3.members)
            cluster3.restart(member)
            wait_until(lambda: cluster3.ctl("endpoint", "health", endpoints=member.client_url,
                                            check=False).returncode == 0,
                       30, f"{member.name} healthy again")
            restarts.append(member.name)

    threads = [threading.Thread(target=lane.run,
                                args=(EPISODES_PER_LANE, restart if i == 0 else None))
               for i, lane in enumerate(lanes)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=600)
    finally:
        for lane in lanes:
            lane.end()
    for lane in lanes:
        if lane.error:
            raise lane.error
    print(f"seed {SEED}: {sum(lane.episodes for lane in lanes)} episodes, "
          f"{sum(lane.killed for lane in lanes)} waiters killed, "
          f"{sum(lane.timed_out for lane in lanes)} episodes timed out, "
          f"members restarted: {' '.join(restarts)}")
    assert [lane.episodes for lane in lanes] == [EPISODES_PER_LANE] * LANES
    assert restarts and sum(lane.killed for lane in lanes) > 0
    assert sum(lane.timed_out for lane in lanes) > 0
    # A killed participant's keys go with its lease; nothing else stays.
    for lane in lanes:
        wait_until(lambda: cluster3.keys(f"/flockgate/{lane.name}/") == [], TTL + 15,
                   f"no key left under /flockgate/{lane.name}/")
    # A lease whose keys all went to later writers holds nothing and runs out.
    wait_until(lambda: cluster3.leases() == [], TTL + 15, "no lease left")
