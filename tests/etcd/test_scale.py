"""Episodes of many participants on three members, and rounds while every
core is kept busy."""

import os
import resource

import pytest

from harness.etcd import SUCCEED, assert_nothing_left, finish, progress, run_rounds

# What one participant takes while it waits: a gRPC client of about twenty
# threads (each a task of the kernel's; ten for the static build) and a few
# MiB of its own memory.
TASKS_PER_PARTICIPANT = 24
MIB_PER_PARTICIPANT = 8


# Below this many processors, a thousand participants starting at once
# leave the three members too little CPU (see idle_priority).
PROCESSORS_FOR_A_THOUSAND = 4

# A thousand starting at once keep the members busy for seconds; the default
# TTL of 5 s leaves them too little room for that on a CI machine: it passed
# 9 runs of 9 here on 4 and 10 processors, then failed on a CI machine of
# its own, every participant of the thousand. The thousand run with leases
# of 60 s, a generous window like every other timing of the suite.
THOUSAND_TTL = 60


def crowded(n):
    """Whether n participants started at once leave the members of this
    machine too little CPU to start in a reasonable time: a thousand on two
    processors, where the three members get 3 of 1,003 shares while the
    participants start."""
    return n >= 1000 and len(os.sched_getaffinity(0)) < PROCESSORS_FOR_A_THOUSAND


def idle_priority():
    """Runs a participant at idle priority: the members then get the CPU
    they need, as they would on machines of their own."""
    os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))


def lease_ttl(n):
    """The default TTL (None), but for a thousand (see THOUSAND_TTL)."""
    return THOUSAND_TTL if n >= 1000 else None


def tasks_now():
    with open("/proc/loadavg") as f:
        return int(f.read().split()[3].split("/")[1])


def room_for(n):
    """None when n participants fit this machine's limits, else the reason."""
    with open("/proc/sys/kernel/pid_max") as f:
        pid_max = int(f.read())
    with open("/proc/sys/kernel/threads-max") as f:
        threads_max = int(f.read())
    with open("/proc/meminfo") as f:
        available_kib = next(int(line.split()[1]) for line in f
                             if line.startswith("MemAvailable:"))
    tasks = n * TASKS_PER_PARTICIPANT + 1024
    soft, _ = resource.getrlimit(resource.RLIMIT_NPROC)
    if soft != resource.RLIM_INFINITY and soft < tasks + tasks_now():
        return f"ulimit -u is {soft}; {n} participants need about {tasks} tasks more"
    free_ids = min(pid_max, threads_max) - tasks_now()
    if free_ids < tasks:
        return f"{free_ids} process ids are free; {n} participants need about {tasks}"
    needed_kib = (n * MIB_PER_PARTICIPANT + 1024) * 1024
    if available_kib < needed_kib:
        return f"{available_kib // 1024} MiB available; {n} participants need {needed_kib // 1024}"
    return None


@pytest.mark.parametrize("n", [2, 16, 128, 200, 1000], ids=lambda n: f"n={n}")
def test_episode_passes_exactly_once(spawn, cluster, n):
    """All n start at once; each count from 1 to n is printed once (more
    participants than etcd allows operations in one transaction, 128 by
    default, from 200 on), every one passes, and the barrier leaves no key."""
    cluster3 = cluster(3)
    reason = room_for(n)
    if reason:
        pytest.skip(reason)
    name = f"scale{n}"
    procs = [spawn(n, 300, endpoints=cluster3.endpoints, name=name, ttl=lease_ttl(n),
                   preexec_fn=idle_priority if crowded(n) else None)
             for _ in range(n)]
    results = [finish(p, timeout=400) for p in procs]
    failed = [r for r in results if r.status != 0]
    assert not failed, (f"{len(failed)} of {n} failed; first: "
                        + "; ".join(f"{r.status} {r.lines} {r.stderr.strip()}" for r in failed[:3]))
    counts = sorted(int(r.lines[0].split()[0]) for r in results)
    assert counts == list(range(1, n + 1))
    for r in results:
        count = int(r.lines[0].split()[0])
        assert r.lines == [progress(count, n), SUCCEED]
    assert_nothing_left(cluster3, name, ttl=lease_ttl(n))


@pytest.mark.parametrize("workers,rounds", [(2, 40), (16, 20)], ids=["2x40", "16x20"])
def test_rounds_under_cpu_hog(busy_loops, cluster, workers, rounds):
    """Rounds back to back while every core runs a busy loop: every round
    passes after all its arrivals, every line is right, nothing is left."""
    cluster3 = cluster(3)
    assert all(p.poll() is None for p in busy_loops)
    run_rounds(cluster3, workers, rounds, timeout=60, name="hogged")
    assert all(p.poll() is None for p in busy_loops)
