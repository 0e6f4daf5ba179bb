"""The three-participant road under valgrind's memcheck."""

import os
import shutil

import pytest

from harness import SUCCEED, assert_no_names, progress

MEMCHECK_BIN = os.environ.get("FLOCKGATE_MEMCHECK_BIN", "")
VALGRIND = shutil.which("valgrind")
PLACES = ["first", "second", "third"]


@pytest.mark.skipif(not (VALGRIND and MEMCHECK_BIN),
                    reason="needs valgrind and a copy linked against a shared libc "
                           "(host builds only)")
def test_three_participants_run_clean(participants, tmp_path):
    def memcheck(place):
        return [VALGRIND, "--quiet", "--tool=memcheck", "--error-exitcode=99",
                "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                "--track-origins=yes", f"--log-file={tmp_path}/{PLACES[place - 1]}.log"]

    results = participants.episode(3, 60, binary=MEMCHECK_BIN, prefix=memcheck,
                                   arrival_timeout=60, finish_timeout=120)
    for arrived, result in enumerate(results, start=1):
        report = (tmp_path / f"{PLACES[arrived - 1]}.log").read_text()
        assert report == ""
        assert (result.status, result.lines) == (0, [progress(arrived, 3), SUCCEED])
    assert_no_names()
