"""The Debian packages: built with CPack from this build tree (amd64) and from the
arm64 cross build, both checked by lintian (files, control fields, hardening); the
amd64 one also by systemd-analyze, and its binary, taken from the package's files,
serves under the unit's restrictions; the arm64 one's binaries, taken from its
files, run under qemu's user-mode emulation."""

import glob
import gzip
import json
import os
import re
import resource
import subprocess
import shutil
import sys
import unittest

import arm64
import harness
from harness import BIN, BUILD_DIR, PORT, SOURCE_DIR, run

UNIT = "lib/systemd/system/hithere.service"
MAN = "usr/share/man/man8/hithere.8.gz"
EXPECTED_FILES = {
    "usr/bin/hithere",
    "usr/bin/hithere-dumps",
    "usr/share/man/man1/hithere-dumps.1.gz",
    "usr/share/bash-completion/completions/hithere-dumps",
    UNIT,
    MAN,
    "usr/share/doc/hithere/copyright",
    "usr/share/doc/hithere/changelog.gz",
    "usr/share/doc/hithere/examples/nginx/hithere.conf",
    "usr/share/doc/hithere/examples/nginx/hithere-pool.conf",
    "usr/share/lintian/overrides/hithere",
    "etc/logrotate.d/hithere",
}
# The unit's settings that the package promises, as (key, value).
HARDENING = [
    ("DynamicUser", "yes"),
    ("NoNewPrivileges", "yes"),
    ("ProtectSystem", "strict"),
    ("ProtectHome", "yes"),
    ("PrivateTmp", "yes"),
    ("PrivateDevices", "yes"),
    ("RestrictAddressFamilies", "AF_INET AF_INET6"),
    ("CapabilityBoundingSet", ""),
    ("Restart", "on-failure"),
    ("MemoryDenyWriteExecute", "yes"),
    ("SystemCallArchitectures", "native"),
    ("RestrictNamespaces", "yes"),
    # The dumps go to a file of their own, the log entries to the journal.
    ("StandardOutput", "append:/var/log/hithere/requests.log"),
    ("StandardError", "journal"),
    ("LogsDirectory", "hithere"),
]
# The most `systemd-analyze security` may rate the unit's exposure (0 to 10).
MAX_EXPOSURE = 2.5
# The uid and gid of a DynamicUser come from 61184-65519; the binary is run as one.
DYNAMIC_UID = 61184


def sanitized_build(tree=BUILD_DIR):
    """Whether the packaged tree is built with a sanitizer."""
    with open(os.path.join(tree, "CMakeCache.txt")) as f:
        return any(line.startswith("CMAKE_CXX_FLAGS:") and "-fsanitize" in line for line in f)


def unit_settings(text):
    """The [Service] settings of a unit file as a dict (the last value of a key wins)."""
    out, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line
            continue
        if section == "[Service]":
            key, _, value = line.partition("=")
            out[key.strip()] = value.strip()
    return out



def written_text():
    """The words the page's script and the man pages hold, as the sources write them (lower case)."""
    text = ""
    for pattern in ("src/dumps/*.cpp", "packaging/*.[18]"):
        for path in glob.glob(os.path.join(SOURCE_DIR, pattern)):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
    return {w.lower() for w in re.findall(r"[A-Za-z]+", text)}


def misspelt_text(report):
    """lintian's spelling tags on hithere-dumps and the man pages whose word is written text."""
    words = written_text()
    found = re.findall(r"(?m)^I: hithere: spelling-error-in-\S+ (\S+) .*\[usr/(?:bin/hithere-dumps|share/man/.*)\]$",
                       report)
    return [w for w in found if w.lower() in words]


class DebChecks:
    """What every architecture's package must hold: the tree TREE packaged for ARCH."""
    ARCH = TREE = None

    @classmethod
    def setUpClass(cls):
        cls._scratch = harness.workdir(f"package-{cls.ARCH}")
        cls.addClassCleanup(cls._scratch.cleanup)
        cls.dir = cls._scratch.name
        # The package of this build tree, made as `make package` makes it.
        run(["cpack", "--config", os.path.join(cls.TREE, "CPackConfig.cmake"),
             "-B", cls.dir], timeout=240)
        debs = glob.glob(os.path.join(cls.dir, "hithere_*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"expected one hithere_<version>_{cls.ARCH}.deb, got {debs}")
        cls.deb = debs[0]
        cls.root = os.path.join(cls.dir, "root")
        run(["dpkg-deb", "-x", cls.deb, cls.root])

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.decode().strip()

    def test_files_and_control_fields(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.decode()
        files = {line.split()[-1].removeprefix("./") for line in listing.splitlines()
                 if not line.startswith("d")}
        self.assertEqual(files, EXPECTED_FILES)
        self.assertRegex(os.path.basename(self.deb), rf"^hithere_\d+\.\d+\.\d+_{self.ARCH}\.deb$")
        self.assertEqual(self.field("Package"), "hithere")
        self.assertEqual(self.field("Architecture"), self.ARCH)
        # Dependencies computed from the binary's own libraries.
        depends = self.field("Depends")
        for lib in ("libc6", "libstdc++6", "libgcc-s1", "libfmt9"):
            self.assertRegex(depends, rf"(^|, ){re.escape(lib)} \(>= ", depends)
        for name in ("hithere", "hithere-dumps"):
            path = os.path.join(self.root, "usr/bin", name)
            self.assertEqual(os.stat(path).st_mode & 0o7777, 0o755)
            self.assertEqual(arm64.elf_machine(path), arm64.MACHINES[self.ARCH], name)

    def test_lintian_finds_no_error(self):
        p = run(["lintian", "--fail-on", "error,warning", "--display-info", self.deb],
                timeout=240, check=False)
        report = (p.stdout + p.stderr).decode(errors="replace")
        print(f"lintian ({self.ARCH}):\n" + report, file=sys.stderr)
        self.assertEqual(p.returncode, 0, "lintian found errors or warnings:\n" + report)
        self.assertNotRegex(report, r"(?m)^[EW]: ")
        # hithere-dumps carries its web page's text and script, and the man pages are
        # text: lintian reads them as words. A word it flags that the sources do
        # not hold comes from chance bytes of the binary (its line tables), not text.
        self.assertEqual(misspelt_text(report), [])
        # Built with Debian's hardening flags. A sanitizer build leaves the libc
        # calls unfortified (the sanitizers check them instead).
        self.assertNotIn("hardening-no-bindnow", report)
        self.assertNotIn("hardening-no-relro", report)
        if not sanitized_build(self.TREE):
            self.assertNotIn("hardening-no-fortify-functions", report)

    def test_binary_has_stack_protector_and_immediate_binding(self):
        packaged = os.path.join(self.root, "usr/bin/hithere")
        dynamic = run(["readelf", "--dynamic", "--wide", packaged]).stdout.decode()
        self.assertRegex(dynamic, r"FLAGS_1\)\s+Flags: .*\bNOW\b")
        self.assertIn("GNU_RELRO", run(["readelf", "--program-headers", "--wide", packaged]).stdout.decode())
        self.assertIn("__stack_chk_fail", run(["readelf", "--dyn-syms", "--wide", packaged]).stdout.decode())


class Arm64PackageTest(DebChecks, unittest.TestCase):
    ARCH, TREE = "arm64", arm64.BUILD_DIR

    @classmethod
    def setUpClass(cls):
        arm64.require_tree(os.path.join(arm64.BUILD_DIR, "CPackConfig.cmake"), arm64.BIN, arm64.DUMPS_BIN)
        super().setUpClass()

    def test_packaged_binaries_run_under_emulation(self):
        qemu = arm64.qemu()
        self.assertEqual(run(["readelf", "--program-headers", os.path.join(self.root, "usr/bin/hithere")])
                         .stdout.decode().count(f"[Requesting program interpreter: {arm64.LOADER}]"), 1)
        self.assertIn("liburing2 (>= ", self.field("Depends"))
        tool = os.path.join(self.root, "usr/bin/hithere-dumps")
        self.assertEqual(run([qemu, tool, "--version"]).stdout.decode().strip(),
                         "hithere-dumps " + self.field("Version"))
        dump = b"GET /World?k=hi HTTP/1.1\r\nHost: 127.0.0.1:65500\r\n\r\n\n\n"
        p = subprocess.run([qemu, tool, "--json"], input=dump, capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout)["target"], "/World?k=hi")
        with harness.workdir("package-arm64-run") as wd:
            procs = harness.Procs(wd)
            self.addCleanup(procs.stop_all)
            svc = procs.start("hithere-arm64", [qemu, os.path.join(self.root, "usr/bin/hithere")])
            harness.wait_listening(svc, "127.0.0.1", PORT, timeout=2 * harness.START_TIMEOUT)
            status, _, body = harness.get("127.0.0.1", PORT, "/api?echostr=from-the-arm64-package")
            self.assertEqual((status, body), (200, b"from-the-arm64-package"))
            out = harness.wait_for(svc.stdout, lambda o: o.count(b"\n\n") >= 1)
            self.assertIn(b"GET /api?echostr=from-the-arm64-package HTTP/1.1\r\n", out)
            self.assertEqual(svc.stop(), 0)


class PackageTest(DebChecks, unittest.TestCase):
    ARCH, TREE = "amd64", BUILD_DIR

    def test_logrotate_file_rotates_the_units_dump_file(self):
        with open(os.path.join(self.root, "etc/logrotate.d/hithere")) as f:
            text = f.read()
        with open(os.path.join(self.root, UNIT)) as f:
            dump_file = unit_settings(f.read())["StandardOutput"].removeprefix("append:")
        self.assertRegex(text, rf"(?m)^{re.escape(dump_file)} {{$")
        # The service keeps the file open for appending: rotation must not move it away.
        self.assertRegex(text, r"(?m)^\s+copytruncate$")
        self.assertIn("/etc/logrotate.d/hithere", run(["dpkg-deb", "-I", self.deb, "conffiles"]).stdout.decode())
        p = run(["logrotate", "--debug", os.path.join(self.root, "etc/logrotate.d/hithere")],
                check=False) if shutil.which("logrotate") else None
        if p is not None:
            self.assertEqual(p.returncode, 0, (p.stdout + p.stderr).decode(errors="replace"))

    def test_unit_exposure_and_stop_timeout(self):
        unit = os.path.join(self.root, UNIT)
        p = run(["systemd-analyze", "security", "--offline=true", "--no-pager", unit], check=False)
        output = (p.stdout + p.stderr).decode(errors="replace")
        print("systemd-analyze security:\n" + output, file=sys.stderr)
        m = re.search(r"Overall exposure level for hithere\.service: (\d+\.\d+)", output)
        self.assertIsNotNone(m, output)
        self.assertLessEqual(float(m.group(1)), MAX_EXPOSURE, output)
        # systemd waits for the service's clean stop (its grace) before it kills.
        with open(os.path.join(SOURCE_DIR, "src/server/io/server.hpp")) as f:
            grace_ms = int(re.search(r"kStopGrace\{([\d']+)\}", f.read()).group(1).replace("'", ""))
        with open(unit) as f:
            settings = unit_settings(f.read())
        timeout = int(settings["TimeoutStopSec"].removesuffix("s"))
        self.assertGreater(timeout, grace_ms / 1000)
        self.assertLessEqual(timeout, grace_ms / 1000 + 10)

    def test_unit_is_hardened_and_accepted_by_systemd_analyze(self):
        with open(os.path.join(self.root, UNIT)) as f:
            settings = unit_settings(f.read())
        for key, value in HARDENING:
            self.assertEqual(settings.get(key), value, f"{key} in {UNIT}")
        self.assertEqual(settings["ExecStart"], "/usr/bin/hithere")
        self.assertGreaterEqual(int(settings["LimitNOFILE"]), 50000)
        self.assertGreater(int(settings["RestartSec"].removesuffix("s")), 0)
        # systemd-analyze checks the ExecStart binary and the man page exist: lay the
        # package's /usr over the machine's in a private mount namespace and verify.
        script = ("mount -t overlay overlay -o lowerdir=\"$1/usr:/usr\" /usr && "
                  "exec systemd-analyze verify \"$1/" + UNIT + "\"")
        p = run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", self.root],
                check=False)
        output = (p.stdout + p.stderr).decode(errors="replace")
        print("systemd-analyze verify: exit status", p.returncode, "output:", repr(output),
              file=sys.stderr)
        self.assertEqual(p.returncode, 0, output)
        self.assertEqual(output.strip(), "")

    def test_man_page_renders_without_warnings(self):
        with gzip.open(os.path.join(self.root, MAN)) as f:
            source = f.read().decode()
        self.assertNotIn("@HITHERE_VERSION@", source)
        for section in ("NAME", "DESCRIPTION", "OUTPUT", "EXIT STATUS", "BEHIND A PROXY"):
            self.assertIn(f".SH {section}", source)
        p = run(["man", "--warnings", "-l", os.path.join(self.root, MAN)],
                env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8"}, check=False)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr.decode(), "", "man page warnings")
        self.assertIn("journalctl -u hithere", p.stdout.decode())

    def test_dumps_tool_and_its_man_page(self):
        man = os.path.join(self.root, "usr/share/man/man1/hithere-dumps.1.gz")
        p = run(["man", "--warnings", "-l", man],
                env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8"}, check=False)
        self.assertEqual((p.returncode, p.stderr.decode()), (0, ""), "man page warnings")
        for section in ("JSON SCHEMA", "EXIT STATUS", "EXAMPLES"):
            self.assertIn(section, p.stdout.decode())
        tool = os.path.join(self.root, "usr/bin/hithere-dumps")
        self.assertEqual(run([tool, "--version"]).stdout.decode().strip(),
                         "hithere-dumps " + self.field("Version"))
        dump = b"GET /World?k=hi HTTP/1.1\r\nHost: 127.0.0.1:65500\r\n\r\n\n\n"
        p = subprocess.run([tool, "--json"], input=dump, capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout)["target"], "/World?k=hi")

    def test_packaged_binary_serves_under_the_units_restrictions(self):
        if harness.host_has_systemd():
            note = "systemd runs here, but the test does not install the package on this machine"
        else:
            note = "no systemd runs on this machine"
        print(f"NOTE: {note}: hithere.service is not started with systemctl; instead the "
              "packaged binary runs under the unit's settings (a non-root user, no capabilities, "
              "no new privileges, its LimitNOFILE) in a private network namespace.", file=sys.stderr)
        with open(os.path.join(self.root, UNIT)) as f:
            nofile = int(unit_settings(f.read())["LimitNOFILE"])
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < nofile:
            print(f"NOTE: this machine's hard open-files limit is {hard} and cannot be raised here "
                  f"(no CAP_SYS_RESOURCE), so the binary runs with {hard} instead of the unit's "
                  f"LimitNOFILE={nofile}.", file=sys.stderr)
            nofile = hard
        packaged = os.path.join(self.root, "usr/bin/hithere")
        with harness.workdir("package-run") as wd:
            os.chmod(wd, 0o755)
            procs = harness.Procs(wd)
            self.addCleanup(procs.stop_all)
            # The unit's limit first (raising it needs root), then the unit's user and rights.
            confined = ["prlimit", f"--nofile={nofile}", "--",
                        "setpriv", f"--reuid={DYNAMIC_UID}", f"--regid={DYNAMIC_UID}", "--clear-groups",
                        "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all", packaged]
            svc = procs.start("hithere", confined)
            harness.wait_listening(svc, "127.0.0.1", PORT)
            status, _, body = harness.get("127.0.0.1", PORT, "/api?echostr=from-the-package")
            self.assertEqual((status, body), (200, b"from-the-package"))
            status, _, body = harness.get("127.0.0.1", PORT, "/World?k=hi")
            self.assertEqual((status, body), (200, b"Hi there, I love World!<br>k => [hi]hi"))
            out = harness.wait_for(svc.stdout, lambda o: o.count(b"\n\n") >= 2)
            self.assertIn(b"GET /api?echostr=from-the-package HTTP/1.1\r\nHost: 127.0.0.1:65500\r\n", out)
            self.assertIn(b"GET /World?k=hi HTTP/1.1\r\n", out)

            # An aborted request: the trace in its log entry names the handler with
            # the file and line that threw, from the line tables the packaged binary keeps.
            harness.assert_aborted_request_traced(self, svc)

            with open(f"/proc/{svc.popen.pid}/status") as f:
                status_text = f.read()
            self.assertRegex(status_text, rf"Uid:\s+{DYNAMIC_UID}\s")
            self.assertRegex(status_text, r"CapBnd:\s+0+\n")
            self.assertRegex(status_text, r"NoNewPrivs:\s+1\n")
            with open(f"/proc/{svc.popen.pid}/limits") as f:
                self.assertRegex(f.read(), rf"Max open files\s+{nofile}\s+{nofile}\s")

            # A second instance cannot listen: exit status 1, which the unit restarts.
            second = procs.start("second", confined)
            self.assertEqual(second.popen.wait(timeout=harness.START_TIMEOUT), 1)
            self.assertRegex(second.stderr(),
                             rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp :65500: bind: address already in use\n")
            harness.no_sanitizer_report(self, svc)


if __name__ == "__main__":
    harness.isolate()
    unittest.main(verbosity=2)
