"""The OCI image: built by scripts/make-image from this build tree, its archive
inspected (entrypoint, user, port, labels, nothing but the binary and what it
needs), and its root file system, unpacked with umoci, run in a private network
and mount namespace as the image's user."""

import json
import os
import re
import shutil
import sys
import tarfile
import unittest

import harness
from harness import BIN, BUILD_DIR, PORT, SOURCE_DIR, run


def metadata():
    out = {}
    with open(os.path.join(SOURCE_DIR, "packaging", "metadata")) as f:
        for line in f:
            m = re.match(r'^(HITHERE_[A-Z]+)="(.*)"$', line.strip())
            if m:
                out[m.group(1)] = m.group(2)
    return out


META = metadata()
VERSION = META["HITHERE_VERSION"]
REF = f"hithere:{VERSION}"
# Names that would mean a shell or a package manager came along.
FORBIDDEN = {"sh", "bash", "dash", "ash", "busybox", "apt", "apt-get", "dpkg", "rpm", "apk", "yum", "dnf"}


def needed_libraries():
    """The paths of the shared libraries and the loader that the loader maps for BIN."""
    out = run(["ldd", BIN]).stdout.decode()
    paths = set()
    for line in out.splitlines():
        m = re.search(r"=> (/\S+)", line) or re.match(r"\s*(/\S+)", line)
        if m:
            paths.add(m.group(1).lstrip("/"))
    return paths


class ImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._wd = harness.workdir("image")
        cls.addClassCleanup(cls._wd.cleanup)
        cls.dir = cls._wd.name
        run([os.path.join(SOURCE_DIR, "scripts", "make-image"), BUILD_DIR, cls.dir], timeout=240)
        cls.archive = os.path.join(cls.dir, f"hithere-{VERSION}.oci.tar")
        cls.layout = os.path.join(cls.dir, "layout")
        with tarfile.open(cls.archive) as t:
            t.extractall(cls.layout)

    def blob(self, digest):
        algo, _, hexdigest = digest.partition(":")
        with open(os.path.join(self.layout, "blobs", algo, hexdigest), "rb") as f:
            return f.read()

    def manifest(self):
        with open(os.path.join(self.layout, "index.json")) as f:
            index = json.load(f)
        [entry] = index["manifests"]
        self.assertEqual(entry["annotations"]["org.opencontainers.image.ref.name"], REF)
        return json.loads(self.blob(entry["digest"]))

    def test_config(self):
        config = json.loads(self.blob(self.manifest()["config"]["digest"]))
        self.assertEqual((config["os"], config["architecture"]), ("linux", "amd64"))
        c = config["config"]
        self.assertEqual(c["Entrypoint"], ["/usr/bin/hithere"])
        self.assertFalse(c.get("Cmd"))
        self.assertEqual(c["ExposedPorts"], {"65500/tcp": {}})
        user, _, group = c["User"].partition(":")
        self.assertNotIn(user, ("", "0", "root"))
        self.assertNotIn(group, ("", "0", "root"))
        labels = c["Labels"]
        self.assertEqual(labels["org.opencontainers.image.version"], VERSION)
        self.assertEqual(labels["org.opencontainers.image.source"], META["HITHERE_SOURCE"])
        self.assertEqual(labels["org.opencontainers.image.licenses"], META["HITHERE_LICENSE"])

    def test_contents_are_the_binary_and_what_it_needs(self):
        files, names = set(), set()
        for layer in self.manifest()["layers"]:
            self.assertIn("tar", layer["mediaType"])
            path = os.path.join(self.layout, "blobs", *layer["digest"].split(":"))
            with tarfile.open(path) as t:
                for m in t.getmembers():
                    name = os.path.normpath(m.name).lstrip("./")
                    names.add(os.path.basename(name))
                    if not m.isdir():
                        files.add(name)
                        self.assertTrue(m.isfile(), f"{name} is not a plain file")
                        self.assertEqual((m.uid, m.gid), (0, 0), name)
        self.assertEqual(names & FORBIDDEN, set())
        self.assertEqual(files, {"usr/bin/hithere", "etc/passwd", "etc/group"} | needed_libraries())

    def test_unpacked_root_runs_and_serves(self):
        bundle = os.path.join(self.dir, "bundle")
        run(["umoci", "unpack", "--image", f"{self.layout}:{REF}", bundle], timeout=120)
        with open(os.path.join(bundle, "config.json")) as f:
            bundle_config = json.load(f)
        self.assertEqual(bundle_config["process"]["args"], ["/usr/bin/hithere"])
        uid, gid = bundle_config["process"]["user"]["uid"], bundle_config["process"]["user"]["gid"]
        self.assertNotEqual(uid, 0)
        rootfs = os.path.join(bundle, "rootfs")
        self.assertFalse(os.path.exists(os.path.join(rootfs, "bin", "sh")))
        with open(os.path.join(rootfs, "etc", "passwd")) as f:
            self.assertRegex(f.read(), rf"(?m)^hithere:x:{uid}:{gid}:")

        # As a runtime would: the root file system read-only (as the Kubernetes manifest
        # asks), /proc inside, then the entrypoint as the image's user, in this test's
        # own network and mount namespaces.
        os.makedirs(os.path.join(rootfs, "proc"), exist_ok=True)
        run(["mount", "--bind", rootfs, rootfs])
        self.addCleanup(run, ["umount", "--recursive", "--lazy", rootfs], check=False)
        run(["mount", "-o", "remount,bind,ro", rootfs])
        run(["mount", "-t", "proc", "proc", os.path.join(rootfs, "proc")])
        self.assertFalse(os.access(os.path.join(rootfs, "etc"), os.W_OK), "root is not read-only")
        procs = harness.Procs(self.dir)
        self.addCleanup(procs.stop_all)
        svc = procs.start("image", ["unshare", f"--root={rootfs}", "--wd=/", f"--setgid={gid}",
                                    f"--setuid={uid}", "--", *bundle_config["process"]["args"]],
                          env={"PATH": "/usr/bin"})
        harness.wait_listening(svc, "127.0.0.1", PORT)
        status, _, body = harness.get("127.0.0.1", PORT, "/api?echostr=from-the-image")
        self.assertEqual((status, body), (200, b"from-the-image"))
        status, _, body = harness.get("127.0.0.1", PORT, "/image?k=yes")
        self.assertEqual((status, body), (200, b"Hi there, I love image!<br>k => [yes]yes"))
        out = harness.wait_for(svc.stdout, lambda o: o.count(b"\n\n") >= 2)
        self.assertIn(b"GET /api?echostr=from-the-image HTTP/1.1\r\nHost: 127.0.0.1:65500\r\n", out)
        self.assertIn(b"GET /image?k=yes HTTP/1.1\r\n", out)
        with open(f"/proc/{svc.popen.pid}/status") as f:
            self.assertRegex(f.read(), rf"Uid:\s+{uid}\s+{uid}\s")
        self.assertEqual(os.readlink(f"/proc/{svc.popen.pid}/root"), rootfs)
        harness.no_sanitizer_report(self, svc)
        print(f"image archive: {os.path.getsize(self.archive)} bytes ({BIN})", file=sys.stderr)


if __name__ == "__main__":
    if shutil.which("buildah") is None or shutil.which("umoci") is None:
        sys.exit("buildah and umoci are needed (scripts/install-deps installs them)")
    harness.isolate()
    unittest.main(verbosity=2)
