"""Rounds back to back, as a script runs them (episodes of many
participants are in test_scale.py, rounds under a CPU hog too)."""

from conftest import run_rounds


def test_rounds_one_member(member):
    run_rounds(member, 16, 40)


def test_rounds_three_members(cluster3):
    run_rounds(cluster3, 16, 40)
