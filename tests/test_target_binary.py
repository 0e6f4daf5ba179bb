"""The shipped binary is what its target asks for: static where the build
is, the right machine and word size, the libc it was built for, no C++
runtime, and a 64-bit clock on 32-bit targets."""

import os
import subprocess

import pytest

from harness import BIN, EMULATOR, PT_INTERP, libc

pytestmark = pytest.mark.usefixtures("shm")

EXPECT_STATIC = os.environ.get("FLOCKGATE_EXPECT_STATIC") == "1"
# What a musl target's binary must be (cmake/targets.txt): ELF class, byte
# order, machine and, on ARM, the float ABI; empty for the host builds.
TARGET = os.environ.get("FLOCKGATE_TARGET_ELF", "").split()

FLOAT_ABI = {"soft": 0x200, "hard": 0x400}  # EF_ARM_ABI_FLOAT_SOFT, _HARD


@pytest.mark.skipif(not EXPECT_STATIC, reason="this build links dynamically")
def test_is_static(elf):
    assert PT_INTERP not in elf["segments"]


@pytest.mark.parametrize("marker", [b"__gxx_personality", b"GLIBCXX", b"_ZNSt", b"__cxa_throw"],
                         ids=lambda marker: marker.decode())
def test_needs_no_cxx_runtime(elf, marker):
    assert marker not in elf["bytes"]


@pytest.mark.skipif(not TARGET, reason="only for the musl target builds")
def test_is_the_targets_musl_executable(elf):
    word, order, machine, *float_abi = TARGET  # no float ABI but on ARM
    assert (elf["word"], elf["order"], elf["machine"]) == \
        (int(word), {"little": "<", "big": ">"}[order], int(machine))
    for abi in float_abi:
        assert elf["flags"] & sum(FLOAT_ABI.values()) == FLOAT_ABI[abi]
    assert libc() == "musl"
    assert b"GLIBC_" not in elf["bytes"]


@pytest.mark.skipif(not (TARGET and TARGET[0] == "32" and EMULATOR and "qemu" in EMULATOR[0]),
                    reason="needs a 32-bit target under qemu")
def test_reads_the_clock_through_the_64_bit_call():
    # qemu's -strace shows the system calls as the target makes them.
    traced = subprocess.run(EMULATOR + ["-strace", BIN, "2", "0"], capture_output=True,
                            text=True, check=False)
    calls = [line.split()[1].split("(")[0] for line in traced.stderr.splitlines()
             if len(line.split()) > 1 and "(" in line.split()[1]]
    assert "clock_gettime64" in calls
    assert "clock_gettime" not in calls
