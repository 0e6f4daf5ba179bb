"""Writes the presets of the targets into CMakePresets.json from
cmake/targets.txt: for each target a configure, build, test and workflow
preset named after its Debian architecture (flockgate, static musl) and one
named etcd-<arch> (the static flockgate-etcd and its quick suite, the
`etcd`-labelled cases), after the host build's; and after the release's, a
release-<arch>: that target's packages of both commands and their
SHA256SUMS, into dist/<arch>/. The other presets stay as they are.

usage: python3 tools/presets.py            rewrites CMakePresets.json
       python3 tools/presets.py --check    exits 1 when it is not up to date
"""

import json
import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PRESETS = os.path.join(ROOT, "CMakePresets.json")
TARGETS = os.path.join(ROOT, "cmake", "targets.txt")
BASE = "musl"  # the hidden configure preset that every target inherits
ETCD_BASE = "etcd-static"  # and the one of every static flockgate-etcd
RELEASE = "release"  # the release of every target, which each one's inherits


def read_targets():
    """(arch, emulator, about) of every line of cmake/targets.txt."""
    targets = []
    with open(TARGETS, encoding="utf-8") as f:
        for line in f:
            if not line[:1].isalnum():
                continue
            fields = line.split()
            targets.append((fields[0], fields[5], " ".join(fields[12:])))
    return targets


def generated(arch, emulator, about):
    tested = "runs natively" if emulator == "-" else f"tested under {emulator}"
    return {
        "configurePresets": {"name": arch, "inherits": BASE,
                             "displayName": f"{arch}: {about}; static musl, {tested}",
                             "cacheVariables": {"FLOCKGATE_ARCH": arch}},
        "buildPresets": {"name": arch, "configurePreset": arch},
        "testPresets": {"name": arch, "inherits": "host", "configurePreset": arch},
        "workflowPresets": {"name": arch, "steps": [
            {"type": kind, "name": arch} for kind in ("configure", "build", "test")]},
    }


def generated_etcd(arch, emulator, about):
    name = f"etcd-{arch}"
    tested = "runs natively" if emulator == "-" else f"tested under {emulator}"
    return {
        "configurePresets": {"name": name, "inherits": ETCD_BASE,
                             "displayName": f"flockgate-etcd for {arch}: {about}; "
                                            f"static glibc and gRPC, {tested}",
                             "cacheVariables": {"FLOCKGATE_ARCH": arch}},
        # Its generated gRPC code is the long part of the full run's builds:
        # several compilers at once, even on two cores.
        "buildPresets": {"name": name, "configurePreset": name, "jobs": 4},
        "testPresets": {"name": name, "inherits": "host", "configurePreset": name,
                        "filter": {"include": {"label": "^etcd$"}}},
        "workflowPresets": {"name": name, "steps": [
            {"type": kind, "name": name} for kind in ("configure", "build", "test")]},
    }


def generated_release(arch, emulator, about):
    del emulator, about  # nothing is run: the packages are only built
    name = f"{RELEASE}-{arch}"
    return {
        # A tree of its own: build-release/targets/built-from says what the
        # whole of dist/ was built from, which one target's release is not.
        "configurePresets": {"name": name, "inherits": RELEASE,
                             "displayName": f"The release of {arch} alone into dist/{arch}/: "
                                            "a .deb and a tarball of each command, SHA256SUMS",
                             "binaryDir": "${sourceDir}/build-${presetName}",
                             "cacheVariables": {"FLOCKGATE_RELEASE_ARCH": arch}},
        "buildPresets": {"name": name, "configurePreset": name, "targets": ["release"]},
        "workflowPresets": {"name": name, "steps": [
            {"type": kind, "name": name} for kind in ("configure", "build")]},
    }


def place(doc, entries, after):
    """Puts entries (a preset of some kinds each) in doc after the preset
    named after of each kind."""
    for kind in ("configurePresets", "buildPresets", "testPresets", "workflowPresets"):
        new = [entry[kind] for entry in entries if kind in entry]
        if new:
            at = [p["name"] for p in doc[kind]].index(after) + 1
            doc[kind][at:at] = new


def rewrite(doc, targets):
    old = {p["name"] for p in doc["configurePresets"]
           if p.get("inherits") in (BASE, ETCD_BASE, RELEASE)}
    for kind in ("configurePresets", "buildPresets", "testPresets", "workflowPresets"):
        doc[kind] = [p for p in doc[kind] if p["name"] not in old]
    entries = [generated(*target) for target in targets]
    entries += [generated_etcd(*target) for target in targets]
    place(doc, entries, "host")
    place(doc, [generated_release(*target) for target in targets], RELEASE)
    return json.dumps(doc, indent=2) + "\n"


def main(args):
    with open(PRESETS, encoding="utf-8") as f:
        text = f.read()
    new = rewrite(json.loads(text), read_targets())
    if args == ["--check"]:
        if new != text:
            print("CMakePresets.json does not match cmake/targets.txt: "
                  "run python3 tools/presets.py")
            return 1
        return 0
    if args:
        print(__doc__)
        return 2
    with open(PRESETS, "w", encoding="utf-8") as f:
        f.write(new)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
