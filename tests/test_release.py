"""The release workflows, each run in a copy of this tree (its dist/ and
build-release* trees are the copy's): the release of one architecture writes
that architecture's packages of both commands and a SHA256SUMS that verifies
into dist/<arch>/ and touches nothing else of dist/."""

import hashlib
import os
import shutil
import subprocess

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
# The builds of a release take this many processors at most.
JOBS = str(min(8, os.cpu_count() or 1))
# A release of one small target: one musl build and one of flockgate-etcd.
ARCH = "amd64"


def run(args, cwd=ROOT, **kwargs):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=600, **kwargs)


def targets(*columns):
    """Rows of cmake/targets.txt, the columns asked for (tools/targets.sh)."""
    out = run(["sh", "tools/targets.sh", *columns], check=True).stdout
    return [line.split() for line in out.splitlines()]


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("project(flockgate VERSION "):
                return line.split()[2]
    raise AssertionError("CMakeLists.txt names no version")


@pytest.fixture
def tree(tmp_path):
    """A copy of this tree's files, tracked or new, without any build
    tree or dist/; its packages take their time from this tree's commit."""
    listed = run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"])
    if listed.returncode != 0:
        pytest.skip("the release cases copy the files of a git checkout")
    copy = tmp_path / "flockgate"
    for name in filter(None, listed.stdout.split("\0")):
        source = os.path.join(ROOT, name)
        if os.path.isfile(source):  # a file deleted but not yet committed is not
            os.makedirs(copy / os.path.dirname(name), exist_ok=True)
            shutil.copy2(source, copy / name)
    epoch = run(["git", "log", "-1", "--format=%ct"], check=True).stdout.strip()
    return copy, dict(os.environ, SOURCE_DATE_EPOCH=epoch, CMAKE_BUILD_PARALLEL_LEVEL=JOBS)


def snapshot(folder):
    """Every file below folder: its path, bytes and modification time."""
    files = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = (f.read(), os.stat(path).st_mtime_ns)
    return files


def earlier_release(dist):
    """Files in dist/ as an earlier release could have left them."""
    for name in ("SHA256SUMS", f"flockgate_{version()}_{ARCH}.deb", "i386/SHA256SUMS",
                 f"{ARCH}/SHA256SUMS", f"{ARCH}/flockgate_0.9.0_{ARCH}.deb"):
        os.makedirs(dist / os.path.dirname(name), exist_ok=True)
        (dist / name).write_text(f"an earlier {name}\n")


def test_one_architecture_writes_its_packages_and_sums(tree):
    copy, env = tree
    dist = copy / "dist"
    earlier_release(dist)
    others = {name: kept for name, kept in snapshot(dist).items()
              if not name.startswith(f"{ARCH}/")}

    done = run(["cmake", "--workflow", "--preset", f"release-{ARCH}"], cwd=copy, env=env)
    assert done.returncode == 0, done.stdout + done.stderr

    v = version()
    packages = {f"flockgate_{v}_{ARCH}.deb", f"flockgate-{v}-linux-{ARCH}.tar.gz",
                f"flockgate-etcd_{v}_{ARCH}.deb", f"flockgate-etcd-{v}-linux-{ARCH}.tar.gz"}
    assert set(os.listdir(dist / ARCH)) == packages | {"SHA256SUMS"}
    listed = (dist / ARCH / "SHA256SUMS").read_text().splitlines()
    assert sorted(line.split("  ", 1)[1] for line in listed) == sorted(packages)
    check = run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=dist / ARCH)
    assert check.returncode == 0, check.stdout + check.stderr
    for deb in (p for p in packages if p.endswith(".deb")):
        fields = run(["dpkg-deb", "-f", str(dist / ARCH / deb), "Architecture"], check=True)
        assert fields.stdout.strip() == ARCH
    for line in listed:  # what sha256sum read is what this file says
        digest, name = line.split("  ", 1)
        assert hashlib.sha256((dist / ARCH / name).read_bytes()).hexdigest() == digest
    assert {name: kept for name, kept in snapshot(dist).items()
            if not name.startswith(f"{ARCH}/")} == others
