"""The shell examples of the documentation, found and run as a reader would
run them: the blocks marked for the suite in Markdown and in the manual
pages, and the scripts under examples/, each with stand-ins for the
reader's own commands.

A Markdown block is marked by the line `<!-- runs in the suite -->`
directly before its ```sh fence; a manual page's by the roff comment
`.\\" runs in the suite` directly before its `.EX`. A marker anywhere else
is an error, so that a marker that no longer marks anything is noticed.
"""

import os
import re
import shutil
import subprocess
import tempfile

import harness

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
EXAMPLES = os.path.join(ROOT, "examples")

MARKDOWN_MARKER = "<!-- runs in the suite -->"
ROFF_MARKER = '.\\" runs in the suite'

# The reader's own commands in the examples. Each logs its call to
# $STAND_IN_LOG and succeeds, unless FAIL_STEP names it.
STAND_INS = ("prepare", "work", "build", "deploy")
PRELUDE = "".join(
    f'{name}() {{ _stand_in {name} "$@"; }}\n' for name in STAND_INS) + """\
_stand_in() {
    echo "$*" >>"$STAND_IN_LOG"
    if [ "${FAIL_STEP:-}" = "$1" ]; then
        echo "$*: fails, as FAIL_STEP=$1 asks" >&2
        return 1
    fi
}
"""

# A stand-in called as a command: at the start of a line or after an
# operator, a keyword or an opening parenthesis.
CALL = re.compile(r"(?:^|[;&|(]|\b(?:do|then|else)\b)[ \t]*(" + "|".join(STAND_INS)
                  + r")(?=[ \t;&|)]|$)", re.MULTILINE)
ETCD_WORDS = re.compile(r"(?<![\w-])(flockgate-etcd|etcdctl)(?![\w-])")


def stand_ins_called(text):
    """The stand-ins that a script calls, in the order of STAND_INS."""
    called = set(CALL.findall(text))
    return [name for name in STAND_INS if name in called]


def uses_etcd(text):
    return ETCD_WORDS.search(text) is not None


class MarkerError(Exception):
    pass


def markdown_blocks(text, marker=MARKDOWN_MARKER):
    """The ```sh blocks that `marker` marks, in order."""
    lines = text.splitlines()
    blocks = []
    for i, line in enumerate(lines):
        if line.strip() != marker:
            continue
        if i + 1 >= len(lines) or lines[i + 1].rstrip() != "```sh":
            raise MarkerError(f"line {i + 1}: {marker} is not directly before a ```sh fence")
        try:
            end = next(j for j in range(i + 2, len(lines)) if lines[j].rstrip() == "```")
        except StopIteration:
            raise MarkerError(f"line {i + 2}: the block it marks is never closed") from None
        blocks.append("\n".join(lines[i + 2:end]) + "\n")
    return blocks


def named_markdown_block(text, name):
    """The one ```sh block marked `<!-- the suite runs this: NAME -->`."""
    blocks = markdown_blocks(text, f"<!-- the suite runs this: {name} -->")
    if len(blocks) != 1:
        raise MarkerError(f"{len(blocks)} blocks are marked as {name}, not one")
    return blocks[0]


# What the manual pages' examples may hold besides plain text.
ROFF_ESCAPES = {r"\-": "-", r"\(aq": "'", r"\(dq": '"', r"\(ga": "`", r"\(ti": "~",
                r"\(ha": "^", r"\e": "\\", r"\&": ""}
ROFF_ESCAPE = re.compile(r"\\(\(..|.)")


def unroff(line, where):
    """A line of an example as the reader sees it; any escape other than
    those of ROFF_ESCAPES is an error, not guessed at."""
    def one(match):
        escape = match.group(0)
        if escape not in ROFF_ESCAPES:
            raise MarkerError(f"{where}: escape {escape} in an example that runs")
        return ROFF_ESCAPES[escape]

    return ROFF_ESCAPE.sub(one, line)


def roff_blocks(text):
    """The .EX blocks of a manual page that the marker marks, in order."""
    lines = text.splitlines()
    blocks = []
    for i, line in enumerate(lines):
        if line.rstrip() != ROFF_MARKER:
            continue
        if i + 1 >= len(lines) or lines[i + 1].rstrip() != ".EX":
            raise MarkerError(f"line {i + 1}: the marker is not directly before .EX")
        body = []
        for j in range(i + 2, len(lines)):
            if lines[j].rstrip() == ".EE":
                break
            if lines[j].startswith((".", "'")):
                raise MarkerError(f"line {j + 1}: a request inside an example that runs")
            body.append(unroff(lines[j], f"line {j + 1}"))
        else:
            raise MarkerError(f"line {i + 2}: the .EX it marks has no .EE")
        blocks.append("\n".join(body) + "\n")
    return blocks


def documents():
    """The files whose marked blocks run, relative to the top: the top
    README, docs/*.md and the manual pages."""
    found = ["README.md"]
    found += sorted(os.path.relpath(p, ROOT)
                    for p in _glob(os.path.join(ROOT, "docs"), ".md"))
    found += sorted(os.path.relpath(p, ROOT)
                    for p in _glob(os.path.join(ROOT, "man"), ".1.in"))
    return found


def _glob(folder, suffix):
    if not os.path.isdir(folder):
        return []
    return [os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(suffix)]


def blocks_of(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = f.read()
    return roff_blocks(text) if path.endswith(".1.in") else markdown_blocks(text)


def example_scripts():
    """Every *.sh below examples/, relative to it."""
    found = []
    for folder, _, files in os.walk(EXAMPLES):
        found += [os.path.relpath(os.path.join(folder, f), EXAMPLES)
                  for f in files if f.endswith(".sh")]
    return sorted(found)


class Bench:
    """Where a case's examples run: a working folder, a folder on PATH with
    `flockgate` and `flockgate-etcd` (the built binaries, through the
    emulator where the build has one), the prelude, and the stand-ins' log.
    Removed by end()."""

    def __init__(self, etcd_bin=""):
        self.top = tempfile.mkdtemp(prefix="flockgate-examples-")
        self.cwd = os.path.join(self.top, "work")
        self.bin = os.path.join(self.top, "bin")
        os.mkdir(self.cwd)
        os.mkdir(self.bin)
        self.prelude = os.path.join(self.top, "prelude.sh")
        self.log = os.path.join(self.top, "stand-ins.log")
        with open(self.prelude, "w", encoding="ascii") as f:
            f.write(PRELUDE)
        open(self.log, "w").close()
        self._command("flockgate", harness.EMULATOR, harness.BIN)
        if etcd_bin:
            self._command("flockgate-etcd", [], etcd_bin)

    def _command(self, name, emulator, binary):
        words = " ".join(f"'{w}'" for w in list(emulator) + [binary])
        path = os.path.join(self.bin, name)
        with open(path, "w", encoding="ascii") as f:
            f.write(f'#!/bin/sh\nexec {words} "$@"\n')
        os.chmod(path, 0o755)

    def env(self, extra=None):
        """The environment of a block: the runner's without its etcdctl and
        gRPC variables, with the bench's PATH, plus `extra`."""
        dropped = ("GRPC_VERBOSITY", "GRPC_TRACE", "FAIL_STEP")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("ETCDCTL_") and k not in dropped}
        env["PATH"] = self.bin + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        env["STAND_IN_LOG"] = self.log
        env["PRELUDE"] = self.prelude
        env.update(extra or {})
        return env

    def start_block(self, text, env=None, cwd=None):
        """Runs a block under `sh -eu` after the prelude, in a process group
        of its own."""
        script = os.path.join(self.top, f"block-{len(os.listdir(self.top))}.sh")
        with open(script, "w", encoding="utf-8") as f:
            f.write(PRELUDE + text)
        return self._start(["sh", "-eu", script], env, cwd)

    def start_script(self, path, *args, env=None, cwd=None):
        """Runs a script of examples/ as `sh -eu`, the prelude's stand-ins
        defined first: the script is sourced, with $0 its path and its
        arguments in $@."""
        return self._start(["sh", "-eu", "-c", '. "$PRELUDE"; . "$0"', path] + list(args),
                           env, cwd)

    def _start(self, argv, env, cwd):
        return subprocess.Popen(argv, cwd=cwd or self.cwd, env=env or self.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)

    def calls(self):
        """The stand-ins' calls so far, one list of words each."""
        with open(self.log, encoding="utf-8") as f:
            return [line.split() for line in f]

    def end(self):
        shutil.rmtree(self.top, ignore_errors=True)
