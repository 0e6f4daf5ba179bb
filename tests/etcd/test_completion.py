"""flockgate-etcd's bash completion, sourced into a bash of its own: it
offers every option the binary's --help lists and no other, files after
the TLS options (also as --option=value), and nothing where the value is
the user's to type."""

import os
import re
import shlex
import shutil
import subprocess

import pytest

from harness.etcd import BIN, clean_env

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "bash-completion",
                      "flockgate-etcd")

pytestmark = pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")


def complete(line, cwd):
    """COMPREPLY for the command line `line`, the cursor at its end, split
    into words as bash splits it (COMP_WORDBREAKS makes '=' a word of its
    own)."""
    words = re.findall(r"=|[^\s=]+", line) + ([""] if line[-1].isspace() else [])
    program = f"""
        source {shlex.quote(SCRIPT)}
        COMP_WORDS=({" ".join(shlex.quote(w) for w in words)})
        COMP_CWORD={len(words) - 1}
        COMP_LINE={shlex.quote(line)} COMP_POINT={len(line)}
        function=$(complete -p flockgate-etcd | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p')
        "$function" flockgate-etcd
        printf '%s\\n' "${{COMPREPLY[@]}}"
    """
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], cwd=cwd,
                       capture_output=True, text=True, timeout=30, check=True)
    return sorted(filter(None, r.stdout.splitlines()))


def options_of_help():
    r = subprocess.run([BIN, "--help"], capture_output=True, text=True, env=clean_env(),
                       timeout=30, check=True)
    return sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", r.stdout)))


def test_every_option_of_help_is_offered(tmp_path):
    assert complete("flockgate-etcd --", tmp_path) == options_of_help()


CASES = {
    "prefix": ("flockgate-etcd --l", ["--label", "--lease-ttl", "--list"]),
    "after-numbers": ("flockgate-etcd 2 30 --ver", ["--version"]),
    "cacert-file": ("flockgate-etcd --cacert c", ["ca.pem", "certs"]),
    "key-file-after-equals": ("flockgate-etcd --key=c", ["ca.pem", "certs"]),
    "cert-file-after-bare-equals": ("flockgate-etcd --cert=", ["ca.pem", "certs", "other"]),
    "name-value": ("flockgate-etcd --name ", []),
    "label-value": ("flockgate-etcd --label c", []),
    "positional": ("flockgate-etcd 2 ", []),
}


@pytest.mark.parametrize("case", CASES)
def test_completion(tmp_path, case):
    line, expected = CASES[case]
    (tmp_path / "ca.pem").write_text("")
    (tmp_path / "certs").mkdir()
    (tmp_path / "other").write_text("")
    assert complete(line, tmp_path) == expected
