"""tools/test-all.sh ended from outside, as `timeout`, a cancelled CI job or
Ctrl-C end it: a signal to its whole process group while a step runs. The
checks it started in the background, in sessions of their own, end with it.

The run is the real script in a copy of the tools beside stubs: installing
does nothing, the two background checks and cmake note their PIDs and
sleep, so the run sits in its first step until the signal comes."""

import os
import shutil
import signal
import subprocess
import time

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
COPIED = ["tools/test-all.sh", "tools/logged.sh", "tools/targets.sh", "cmake/targets.txt"]
SLEEPER = """#!/bin/sh
echo $$ >"{pids}/{name}"
exec sleep 300
"""


def alive(pid):
    """Running, not merely a zombie waiting for its parent."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def make_tree(tmp):
    tree, pids, bin_dir = tmp / "tree", tmp / "pids", tmp / "bin"
    for folder in (tree / "tools", tree / "cmake", pids, bin_dir):
        folder.mkdir(parents=True)
    for path in COPIED:
        shutil.copy(os.path.join(ROOT, path), tree / path)
    (tree / "tools" / "install-deps.sh").write_text("exit 0\n")
    (tree / "tools" / "lint.sh").write_text(SLEEPER.format(pids=pids, name="lint"))
    (tree / "tools" / "check-reproducible.sh").write_text(
        SLEEPER.format(pids=pids, name="second-release"))
    cmake = bin_dir / "cmake"
    cmake.write_text(SLEEPER.format(pids=pids, name="cmake"))
    cmake.chmod(0o755)
    return tree, pids, bin_dir


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=lambda s: s.name)
def test_run_ended_from_outside_ends_its_background_checks(tmp_path, sig):
    tree, pids, bin_dir = make_tree(tmp_path)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", TMPDIR=str(tmp_path))
    run = subprocess.Popen(["sh", "tools/test-all.sh"], cwd=tree, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, start_new_session=True)
    started = {}
    try:
        deadline = time.monotonic() + 30
        while len(started) < 3 and time.monotonic() < deadline and run.poll() is None:
            for name in ("lint", "second-release", "cmake"):
                path = pids / name
                if name not in started and path.exists() and path.read_text().strip():
                    started[name] = int(path.read_text())
            time.sleep(0.05)
        assert len(started) == 3, (started, run.poll())
        os.killpg(run.pid, sig)
        output = run.communicate(timeout=30)[0].decode(errors="replace")
        deadline = time.monotonic() + 10
        while any(alive(p) for p in started.values()) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = {name: pid for name, pid in started.items() if alive(pid)}
        assert left == {}, output
        assert run.returncode == 128 + sig, output
        # Its temporary folder for the second release went too.
        assert list(tmp_path.glob("tmp.*")) == [], output
    finally:
        for pid in started.values():
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
