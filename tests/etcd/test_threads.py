"""What a waiting participant holds of the machine: a few threads, the same
number on two cores as on sixty-four."""

import os

import pytest

from harness import elf_is_static
from harness.etcd import BIN, SUCCEED, finish, progress, wait_arrivals

# The participant's own three (its main thread, the one that takes signals,
# the one that renews its lease) and gRPC's seven, with room for one more
# of a newer gRPC; gRPC's own sizing gives 23 on a machine of 15 cores.
MOST_THREADS = 12


def test_a_waiting_participant_has_a_few_threads(spawn, cluster):
    static = elf_is_static(BIN)
    if static is None:
        pytest.skip("under the emulator, its own threads count too")
    if not static:
        pytest.skip("the host's dynamic build leaves gRPC to size its pools by the processors")
    member = cluster()
    waiter = spawn(2, 60, endpoints=member.endpoints, name="t")
    wait_arrivals(member, "t", 1)
    threads = len(os.listdir(f"/proc/{waiter.pid}/task"))
    assert threads <= MOST_THREADS, f"{threads} threads on {os.cpu_count()} processors"
    last = spawn(2, 60, endpoints=member.endpoints, name="t")
    for proc, count in ((waiter, 1), (last, 2)):
        r = finish(proc)
        assert (r.status, r.lines) == (0, [progress(count, 2), SUCCEED]), r.stderr
