"""The cgroup freezer, as container runtimes pause and resume a container:
every task of a process is stopped with no signal to it, and resumed with
no SIGCONT. Version 1's freezer hierarchy (freezer.state) or version 2's
cgroup.freeze, in a cgroup of the tests' own under the one this process is
in, which closing thaws and removes; it runs also when a case fails.

    group = Freezer("v1")      # or "v2"; unavailable(kind) says why not
    group.add(proc.pid)        # the whole process, every thread of it
    group.freeze()             # returns once every task is frozen
    group.thaw()
    group.close()
"""

import os
import secrets
import time

KINDS = ("v1", "v2")
# A freeze or a thaw takes milliseconds; moving a task, less.
SETTLE = 10.0


def _mount(kind):
    """Where the hierarchy of `kind` is mounted, or None."""
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            if len(fields) < 4:
                continue
            if kind == "v2" and fields[2] == "cgroup2":
                return fields[1]
            if kind == "v1" and fields[2] == "cgroup" and "freezer" in fields[3].split(","):
                return fields[1]
    return None


def _own_path(kind):
    """This process's cgroup in the hierarchy of `kind`."""
    with open("/proc/self/cgroup") as groups:
        for line in groups:
            number, controllers, path = line.rstrip("\n").split(":", 2)
            if kind == "v2" and number == "0" and controllers == "":
                return path
            if kind == "v1" and "freezer" in controllers.split(","):
                return path
    return "/"


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _read(path):
    with open(path) as f:
        return f.read()


def _wait(predicate, what):
    until = time.monotonic() + SETTLE
    while not predicate():
        if time.monotonic() > until:
            raise AssertionError(f"the freezer: {what} did not happen in {SETTLE} s")
        time.sleep(0.01)


def unavailable(kind):
    """Why a freezer of `kind` cannot be made here, or None."""
    if os.geteuid() != 0:
        return "the cgroup freezer needs root"
    mount = _mount(kind)
    if mount is None:
        return ("no cgroup v1 freezer hierarchy is mounted" if kind == "v1"
                else "no cgroup v2 hierarchy is mounted")
    try:
        Freezer(kind).close()
    except OSError as error:
        return f"no freezer cgroup can be made under {mount}: {error}"
    return None


class Freezer:
    def __init__(self, kind):
        self.kind = kind
        self.parent = os.path.join(_mount(kind), _own_path(kind).lstrip("/"))
        self.path = os.path.join(self.parent, "flockgate-freeze-" + secrets.token_hex(4))
        os.mkdir(self.path)
        if kind == "v2" and not os.path.exists(self._file("cgroup.freeze")):
            os.rmdir(self.path)
            raise OSError("this kernel's cgroup v2 has no cgroup.freeze")

    def _file(self, name):
        return os.path.join(self.path, name)

    def pids(self):
        return [int(p) for p in _read(self._file("cgroup.procs")).split()]

    def add(self, pid):
        """Moves the process, all its threads, into the group."""
        _write(self._file("cgroup.procs"), str(pid))
        tasks = "tasks" if self.kind == "v1" else "cgroup.threads"
        inside = set(_read(self._file(tasks)).split())
        threads = set(os.listdir(f"/proc/{pid}/task"))
        assert threads <= inside, f"threads left outside the freezer: {threads - inside}"

    def frozen(self):
        if self.kind == "v1":
            return _read(self._file("freezer.state")).strip() == "FROZEN"
        return "frozen 1" in _read(self._file("cgroup.events")).splitlines()

    def freeze(self):
        if self.kind == "v1":
            _write(self._file("freezer.state"), "FROZEN")
        else:
            _write(self._file("cgroup.freeze"), "1")
        _wait(self.frozen, "the freeze")

    def thaw(self):
        if self.kind == "v1":
            _write(self._file("freezer.state"), "THAWED")
        else:
            _write(self._file("cgroup.freeze"), "0")
        _wait(lambda: not self.frozen(), "the thaw")

    def close(self):
        """Thaws the group, hands what is still in it back to the cgroup
        this process is in, and removes it."""
        if not os.path.isdir(self.path):
            return
        self.thaw()
        for pid in self.pids():
            try:
                _write(os.path.join(self.parent, "cgroup.procs"), str(pid))
            except ProcessLookupError:
                pass  # gone meanwhile

        def removed():
            try:
                os.rmdir(self.path)
            except OSError:
                return False
            return True

        _wait(removed, "removing the group")
