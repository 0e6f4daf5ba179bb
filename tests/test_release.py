"""The release workflows, each run in a copy of this tree (its dist/ and
build-release* trees are the copy's): the release of one architecture writes
that architecture's packages of both commands and a SHA256SUMS that verifies
into dist/<arch>/ and touches nothing else of dist/; a release whose
toolchains lack parts, hidden in a mount namespace, names every missing part
at once, builds nothing and leaves dist/ as it was."""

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


def namespace():
    """The command that runs a command in a mount namespace of its own, as
    root or in a user namespace; skips the case where none can be had."""
    if os.geteuid() == 0:
        command = ["unshare", "--mount", "--propagation", "private"]
    else:
        command = ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"]
    if run(command + ["mount", "--bind", "/", "/mnt"]).returncode != 0:
        pytest.skip("no mount namespace here to hide parts of the toolchains in")
    return command


def hidden_parts(sysroots):
    """(path, kind, who, what): a part of the toolchains to hide, and what
    the release must then name, one part of several targets each: the first
    cross compiler, another target's musl specs, a third's gRPC sysroot, and
    dpkg-query, which every target needs."""
    rows = targets("arch", "compiler", "specs", "package", "grpc")
    cross = [row for row in rows if row[1] != "-"]
    assert len(cross) >= 3, "the case wants three foreign targets in cmake/targets.txt"
    compiler, specs, sysroot = cross[0], cross[1], [row for row in cross[2:]
                                                    if row[4] == "sysroot"][0]
    parts = [(shutil.which(f"{compiler[1]}-{tool}"), "file", compiler[0], f"{compiler[1]}-{tool}")
             for tool in ("gcc", "g++")]
    specs_file = f"/usr/lib/{specs[2]}/musl-gcc.specs"
    parts.append((os.path.dirname(specs_file), "folder", specs[0], specs_file))
    where = os.path.join(sysroots, sysroot[0])
    parts.append((where, "folder", sysroot[0], f"the gRPC stack of flockgate-etcd in {where}"))
    parts.append((shutil.which("dpkg-query"), "file", "every target", "dpkg-query"))
    for path, _, who, what in parts:
        assert path and os.path.exists(path), f"{what} of {who} is not installed to hide"
    return parts


def named(output):
    """The parts a release names as missing: (who, what) of each of its
    lines, which stand out from the message around them by four spaces."""
    parts = set()
    for line in output.splitlines():
        if line.startswith("    ") and ": " in line and line.endswith(")"):
            who, what = line.strip().split(": ", 1)
            parts.add((who, what.rsplit(" (", 1)[0]))
    return parts


@pytest.mark.parametrize("scope", ["every", "one"])
def test_missing_toolchains_named_at_once(tree, tmp_path, scope):
    copy, env = tree
    sysroots = os.environ.get("FLOCKGATE_SYSROOTS", "/opt/flockgate/sysroot")
    parts = hidden_parts(sysroots)
    # The whole release names every part; that of the target whose specs are
    # hidden names its own and those all targets share, not the others'.
    if scope == "every":
        preset, expected = "release", {(who, what) for _, _, who, what in parts}
    else:
        arch = parts[2][2]
        preset = f"release-{arch}"
        expected = {(who, what) for _, _, who, what in parts if who in (arch, "every target")}
    dist = copy / "dist"
    earlier_release(dist)
    before = snapshot(dist)

    (tmp_path / "empty-file").write_text("")
    (tmp_path / "empty-folder").mkdir()
    hide = " && ".join(
        f"mount --bind {tmp_path / ('empty-' + kind)} '{path}'" for path, kind, _, _ in parts)
    done = run(namespace() + ["sh", "-c", f'{hide} && exec "$@"', "hide",
                              "cmake", "--workflow", "--preset", preset], cwd=copy, env=env)
    assert done.returncode != 0, done.stdout
    assert named(done.stderr) == expected, done.stderr
    assert snapshot(dist) == before
    work = copy / f"build-{preset}" if scope == "one" else copy / "build-release"
    assert not (work / "targets").exists() or os.listdir(work / "targets") == []
