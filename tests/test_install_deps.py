"""tools/install-deps.sh on a machine made to look new: in a mount namespace
of the case's own, an empty tmpfs lies over the folder of every probed file,
PATH holds every command of the machine's but the probed ones, and apt-get,
dpkg and dpkg-deb are stubs that note their arguments. The stub's install
makes a package's probes find something again, except for the packages a
case holds back; the sysroots go to a folder of the case's own
(FLOCKGATE_SYSROOTS). Nothing of the machine's own changes."""

import glob
import os
import shlex
import shutil
import subprocess

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SCRIPT = os.path.join(ROOT, "tools", "install-deps.sh")
TARGETS = os.path.join(ROOT, "tools", "targets.sh")
UNSHARE = shutil.which("unshare")
STUBBED = ("apt-get", "dpkg", "dpkg-deb")


def namespace():
    """The unshare command line of a private mount namespace, or None."""
    if not UNSHARE:
        return None
    argv = [UNSHARE, "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        argv[1:1] = ["--user", "--map-root-user"]
    probe = subprocess.run(argv + ["sh", "-c", "mount -t tmpfs none /mnt"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return argv if probe.returncode == 0 else None


NAMESPACE = namespace()
pytestmark = pytest.mark.skipif(NAMESPACE is None,
                                reason="needs unshare and a mount namespace of its own")


def lines_of(*argv):
    out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         check=True, timeout=30).stdout
    return [line.split() for line in out.splitlines() if line.strip()]


def target_probes():
    """What the musl targets of cmake/targets.txt need, read here from the
    table itself: the cross compiler, musl-gcc.specs of the target's musl,
    the emulator; (probe, package) pairs."""
    probes = []
    for compiler, specs, package, emulator in lines_of("sh", TARGETS, "compiler", "specs",
                                                       "package", "emulator"):
        if compiler != "-":
            probes.append((f"{compiler}-g++", f"g++-{compiler}"))
        probes.append((f"/usr/lib/{specs}/musl-gcc.specs", package))
        if emulator != "-":
            probes.append((emulator, "qemu-user"))
    return probes


def all_probes():
    return [tuple(line) for line in lines_of("sh", SCRIPT, "--probes")]


def foreign_packages():
    """The musl-dev:<arch> packages of the foreign targets."""
    return [p for _, p in target_probes() if p.startswith("musl-dev:")]


def sysroot_arches():
    return [arch for arch, grpc in lines_of("sh", TARGETS, "arch", "grpc") if grpc == "sysroot"]


def once(items):
    return list(dict.fromkeys(items))


class Machine:
    """A new machine for one run of the script: the probes `hidden` find
    nothing until the stub installs their package; the packages `held`
    install without bringing anything."""

    def __init__(self, tmp, hidden, held=()):
        self.tmp = str(tmp)
        self.bin = os.path.join(self.tmp, "bin")
        self.log = os.path.join(self.tmp, "calls")
        self.sysroots = os.path.join(self.tmp, "sysroots")
        os.makedirs(self.bin, exist_ok=True)
        os.makedirs(self.sysroots, exist_ok=True)
        commands = {p for p, _ in hidden if not p.startswith("/")}
        self.folders = []
        brings = []  # what installing a package brings: "PACKAGE /path" or "PACKAGE command"
        for probe, package in hidden:
            if probe.startswith("/"):
                found = glob.glob(probe)
                if not found:
                    pytest.skip(f"{probe} finds nothing on this machine: nothing to hide")
                self.folders += [os.path.dirname(f) for f in found]
                brings.append(f"{package} {found[0]}")
            else:
                brings.append(f"{package} {probe}")
        self.folders = once(self.folders)
        self.write("brings", "".join(line + "\n" for line in brings))
        self.write("held", "".join(package + "\n" for package in held))
        self.write("foreign", "")
        self.link_commands(commands)
        self.stubs()

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def link_commands(self, hidden):
        """Every command of PATH, the first of each name, but the hidden and
        the stubbed ones."""
        for folder in os.environ.get("PATH", "/usr/bin:/bin").split(":"):
            if not os.path.isdir(folder):
                continue
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                link = os.path.join(self.bin, name)
                if (name in hidden or name in STUBBED or os.path.lexists(link)
                        or not os.access(path, os.X_OK) or os.path.isdir(path)):
                    continue
                os.symlink(path, link)

    def stubs(self):
        q = {name: shlex.quote(os.path.join(self.tmp, name))
             for name in ("calls", "brings", "held", "foreign", "bin")}
        note = f'echo "$(basename "$0") $*" >>{q["calls"]}\n'
        self.write("bin/apt-get", f"""#!/bin/sh
{note}case $1 in
install)
    for package; do
        case $package in install | -*) continue ;; esac
        ! grep -qxF "$package" {q["held"]} || continue
        awk -v p="$package" '$1 == p {{ print $2 }}' {q["brings"]} | while read -r what; do
            case $what in
            /*) : >"$what" ;;
            *) printf '#!/bin/sh\\n' >{q["bin"]}/"$what" && chmod +x {q["bin"]}/"$what" ;;
            esac
        done
    done
    ;;
download)
    for package; do
        case $package in download | -*) continue ;; esac
        : >"${{package%%:*}}_1.0_${{package#*:}}.deb"
    done
    ;;
esac
""", 0o755)
        self.write("bin/dpkg", f"""#!/bin/sh
{note}case $1 in
--print-foreign-architectures) cat {q["foreign"]} ;;
--add-architecture) echo "$2" >>{q["foreign"]} ;;
esac
""", 0o755)
        self.write("bin/dpkg-deb", f"""#!/bin/sh
{note}case $1 in
-f) deb=$(basename "$2"); printf 'Package: %s\\nVersion: 1.0\\n' "${{deb%%_*}}" ;;
esac
""", 0o755)

    def run(self):
        """Runs the script in the namespace; returns its result, and its
        calls of the stubs, a list of argument lists each."""
        if os.path.exists(self.log):
            os.unlink(self.log)
        setup = "set -e\n" + "".join(
            f"mount -t tmpfs -o mode=755 flockgate-hidden {shlex.quote(f)}\n"
            for f in self.folders)
        env = {"PATH": self.bin, "FLOCKGATE_SYSROOTS": self.sysroots, "LC_ALL": "C"}
        setup += "exec env -i " + " ".join(shlex.quote(f"{k}={v}") for k, v in env.items()) + \
            f" sh {shlex.quote(SCRIPT)}\n"
        result = subprocess.run(NAMESPACE + ["sh", "-c", setup], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=120)
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = [line.split() for line in f]
        return result, calls


def installing(result):
    """The packages of the `installing:` line, in its order."""
    lines = [line for line in result.stdout.splitlines() if line.startswith("installing:")]
    assert len(lines) <= 1, result.stdout
    return lines[0].split()[1:] if lines else []


def installed(calls):
    """The packages that apt-get install was asked for."""
    return [a for c in calls if c[:2] == ["apt-get", "install"] for a in c[2:]
            if not a.startswith("-")]


def assert_new_machine_set_up(machine, hidden, result, calls):
    """Every hidden probe's package asked for, each once, every foreign
    architecture added before, every sysroot downloaded and complete."""
    assert result.returncode == 0, result.stderr
    wanted = once(p for _, p in hidden)
    assert installing(result) == wanted
    assert installed(calls) == wanted
    assert set(foreign_packages()) <= set(wanted)
    added = [c[2] for c in calls if c[:2] == ["dpkg", "--add-architecture"]]
    foreign = once([p.split(":")[1] for p in wanted if ":" in p] + sysroot_arches())
    assert sorted(added) == sorted(foreign)
    first_install = next(i for i, c in enumerate(calls) if c[:2] == ["apt-get", "install"])
    assert ["apt-get", "update", "-qq"] in calls[:first_install]
    downloads = [[a for a in c[2:] if not a.startswith("-")] for c in calls
                 if c[:2] == ["apt-get", "download"]]
    for arch in sysroot_arches():
        mine = [d for d in downloads if d and all(a.endswith(f":{arch}") for a in d)]
        assert len(mine) == 1, (arch, downloads)
        with open(os.path.join(machine.sysroots, arch, "packages")) as f:
            assert f.read().split() == [a.split(":")[0] for a in mine[0]]
    assert "still missing" not in result.stderr


def test_new_machine_without_the_targets_toolchains(tmp_path):
    """The machine has everything but what the musl targets need: every
    cross compiler, musl-dev and emulator is asked for, and a target's
    missing compiler does not take the place of its musl-dev."""
    hidden = target_probes()
    machine = Machine(tmp_path, hidden)
    result, calls = machine.run()
    assert_new_machine_set_up(machine, hidden, result, calls)


def test_new_machine_without_anything(tmp_path):
    """Every probe finds nothing: every package is asked for once."""
    hidden = all_probes()
    assert set(target_probes()) <= set(hidden)
    machine = Machine(tmp_path, hidden)
    result, calls = machine.run()
    assert_new_machine_set_up(machine, hidden, result, calls)


def test_machine_with_everything_asks_for_nothing(tmp_path):
    """Once the sysroots are there too (the first run makes them), a run
    asks apt-get and dpkg for nothing and says nothing."""
    machine = Machine(tmp_path, [])
    first, _ = machine.run()
    assert first.returncode == 0, first.stderr
    result, calls = machine.run()
    assert (result.returncode, result.stdout, result.stderr, calls) == (0, "", "", [])


HELD_BACK = {
    "a-foreign-musl": lambda: foreign_packages()[:1],
    "a-cross-compiler": lambda: [p for _, p in target_probes() if p.startswith("g++-")][-1:],
    "the-emulators": lambda: ["qemu-user"],
    "grpc-headers-and-etcdctl": lambda: ["libgrpc++-dev", "etcd-client"],
    "everything": lambda: once(p for _, p in all_probes()),
}


@pytest.mark.parametrize("held", HELD_BACK.values(), ids=HELD_BACK.keys())
def test_probe_still_failing_after_the_install_fails_the_run(tmp_path, held):
    """A package that installs without bringing what was looked for: the
    script fails, naming each such probe and its package, and no other."""
    hidden = all_probes()
    held = held()
    assert held
    result, _ = Machine(tmp_path, hidden, held).run()
    assert result.returncode == 1, result.stdout + result.stderr
    named = [line for line in result.stderr.splitlines() if "still missing" in line]
    assert named == [f"install-deps: still missing after the install: {probe} (of {package})"
                     for probe, package in hidden if package in held]
