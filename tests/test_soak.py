"""Soak: back-to-back episodes of random size with jittered arrivals, some
waiters killed while they wait.

For every episode it checks that nobody leaves before the last participant
has started, that every participant not killed passes within its timeout with
the right lines, and that no name outlives the episode.

FLOCKGATE_SOAK_SEED picks another seed (default 2026); FLOCKGATE_SOAK_EPISODES
sets the number of episodes.
"""

import os
import random
import select
import signal
import subprocess
import tempfile
import time

from harness import (SUCCEED, assert_no_names, exit_times, progress, seconds, start,
                     wait_for_arrivals)

SEED = int(os.environ.get("FLOCKGATE_SOAK_SEED", "2026"))
EPISODES = int(os.environ.get("FLOCKGATE_SOAK_EPISODES", "300"))
KILL_EVERY = 4
TIMEOUT = 60


class Participant:
    def __init__(self, n, output):
        self.output = output
        self.started = time.monotonic()
        self.proc = start(n, TIMEOUT, stdout=output, stderr=subprocess.STDOUT)
        self.pidfd = os.pidfd_open(self.proc.pid)

    def has_exited(self):
        poller = select.poll()
        poller.register(self.pidfd, select.POLLIN)
        return bool(poller.poll(0))

    def reap(self):
        self.proc.wait(timeout=seconds(TIMEOUT * 2))
        os.close(self.pidfd)
        self.output.seek(0)
        return self.proc.returncode, self.output.read().decode().splitlines()


class Soak:
    """The episodes of one soak, one after the other."""

    def __init__(self, participants):
        self.participants = participants
        self.episode = ""

    def run_episode(self, rng, n, kill_one):
        with tempfile.TemporaryDirectory() as tmp:
            outputs = [open(os.path.join(tmp, str(i)), "w+b") for i in range(n)]
            try:
                return self.check_episode(rng, n, kill_one, outputs)
            finally:
                for f in outputs:
                    f.close()

    def check_episode(self, rng, n, kill_one, outputs):
        early = []
        for i in range(n - 1):
            time.sleep(rng.uniform(0, 0.003))
            self.assert_none_left(early)
            early.append(self.participant(n, outputs[i]))

        victim = None
        if kill_one:
            wait_for_arrivals(n - 1, timeout=TIMEOUT)
            victim = rng.choice(early)
            victim.proc.send_signal(signal.SIGKILL)
            assert victim.reap()[0] == -signal.SIGKILL
            early.remove(victim)

        time.sleep(rng.uniform(0, 0.003))
        self.assert_none_left(early)
        last = self.participant(n, outputs[n - 1])
        everyone = early + [last]
        ended = exit_times([p.proc for p in everyone], seconds(TIMEOUT * 2))

        late = [p.proc.pid for p in everyone if p.proc not in ended]
        assert late == [], f"{self.episode}: still running {TIMEOUT * 2} s after the last one " \
                           "started"
        for p in everyone:
            status, lines = p.reap()
            assert status == 0, f"{self.episode}: {lines}"
            assert len(lines) == 2, f"{self.episode}: {lines}"
            arrived = int(lines[0].split()[0])
            assert lines == [progress(arrived, n), SUCCEED], self.episode
            assert 1 <= arrived <= n, f"{self.episode}: {lines}"
            assert ended[p.proc] >= last.started, self.episode
            assert ended[p.proc] - p.started < TIMEOUT, self.episode
        assert_no_names(f"{self.episode}: a name outlived it")
        return 1 if victim else 0

    def participant(self, n, output):
        p = Participant(n, output)
        self.participants.adopt(p.proc)
        return p

    def assert_none_left(self, waiting):
        """Nobody may leave while the episode is still gathering."""
        gone = [p.proc.pid for p in waiting if p.has_exited()]
        assert gone == [], f"{self.episode}: left before the last one arrived"


def test_soak(participants, capsys):
    rng = random.Random(SEED)
    with capsys.disabled():
        print(f"\nsoak: {EPISODES} episodes, seed {SEED}")
    soak = Soak(participants)
    killed_total = participants_total = 0
    began = time.monotonic()
    for episode in range(EPISODES):
        n = rng.randint(2, 64)
        kill_one = episode % KILL_EVERY == KILL_EVERY - 1
        # The first failing episode ends the soak: later ones would only
        # wait out the timeouts of its leftovers.
        soak.episode = f"episode {episode} (n={n}, kill={kill_one}, seed {SEED})"
        killed_total += soak.run_episode(rng, n, kill_one)
        participants_total += n
    elapsed = time.monotonic() - began
    with capsys.disabled():
        print(f"soak: {participants_total} participants, {killed_total} killed, "
              f"{elapsed:.1f} s")
