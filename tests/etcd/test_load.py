"""Rounds back to back, as a script runs them (episodes of many
participants are in test_scale.py, rounds under a CPU hog too)."""

from harness.etcd import run_rounds


def test_rounds_one_member(cluster):
    member = cluster()
    run_rounds(member, 16, 40)


def test_rounds_three_members(cluster):
    cluster3 = cluster(3)
    run_rounds(cluster3, 16, 40)
