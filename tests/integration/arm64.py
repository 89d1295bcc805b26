"""The linux/arm64 build beside the native one: its tree (the arm64 preset's, a
cross build that `make test`, `make image` and `make package` make), and running
its programs under qemu's user-mode emulation, started explicitly: the machine
need not have binfmt_misc registered. The arm64 loader and libraries are those of
the :arm64 packages installed through multiarch (scripts/install-deps arm64)."""

import os
import shutil

from harness import SOURCE_DIR

BUILD_DIR = os.environ.get("HITHERE_ARM64_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "arm64"))
BIN = os.path.join(BUILD_DIR, "hithere")
DUMPS_BIN = os.path.join(BUILD_DIR, "hithere-dumps")
UNIT_TESTS = os.path.join(BUILD_DIR, "tests", "unit_tests")
LOADER = "/lib/ld-linux-aarch64.so.1"
# The ELF e_machine of each platform's binaries.
MACHINES = {"amd64": 62, "arm64": 183}


def qemu():
    """The emulator's path; an AssertionError that says how to get it when it is missing."""
    path = shutil.which("qemu-aarch64-static")
    if path is None:
        raise AssertionError("qemu-aarch64-static is missing (scripts/install-deps arm64 installs it)")
    return path


def require_tree(*paths):
    """Fails with what to run when the arm64 tree lacks one of `paths`."""
    for path in paths or (BIN,):
        if not os.path.exists(path):
            raise AssertionError(f"{path} is not built: cmake --preset arm64 && cmake --build --preset arm64 "
                                 "(make test, make image and make package do it)")


def elf_machine(path_or_bytes):
    """The e_machine field of an ELF file (a path, or its first bytes)."""
    if isinstance(path_or_bytes, (bytes, bytearray)):
        head = bytes(path_or_bytes[:20])
    else:
        with open(path_or_bytes, "rb") as f:
            head = f.read(20)
    assert head[:4] == b"\x7fELF", "not an ELF file"
    return int.from_bytes(head[18:20], "little")
