"""The image: built by scripts/make-image from this build tree, twice, to the same
digests; its OCI archive inspected (entrypoint, user, port, labels, creation date,
nothing but the binary, what it needs, its licence notices and /tmp), its docker
archive read by skopeo as `docker load` would take it (both tags), and its root
file system, unpacked with umoci, run in a private network and mount namespace
as the image's user."""

import datetime
import json
import os
import re
import shutil
import subprocess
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


def last_commit_date():
    out = subprocess.run(["git", "-C", SOURCE_DIR, "log", "-1", "--format=%ct"], capture_output=True, check=True)
    return datetime.datetime.fromtimestamp(int(out.stdout), datetime.timezone.utc)


def created(text):
    """An image's creation time as the archives write it (RFC 3339)."""
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def digests(make_image_output):
    """The two digests make-image prints."""
    text = make_image_output.decode()
    return (re.search(r"OCI image digest: (sha256:[0-9a-f]{64})", text).group(1),
            re.search(r"docker-archive image digest: (sha256:[0-9a-f]{64})", text).group(1))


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
        made = run([os.path.join(SOURCE_DIR, "scripts", "make-image"), BUILD_DIR, cls.dir], timeout=240)
        cls.digests = digests(made.stdout)
        print(f"image digests (OCI, docker-archive): {cls.digests}", file=sys.stderr)
        cls.archive = os.path.join(cls.dir, f"hithere-{VERSION}.oci.tar")
        cls.docker_archive = os.path.join(cls.dir, f"hithere-{VERSION}.docker.tar")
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
        self.assertNotIn("org.opencontainers.image.source", labels)
        self.assertEqual(labels["org.opencontainers.image.licenses"], META["HITHERE_LICENSE"])
        head = run(["git", "-C", SOURCE_DIR, "rev-parse", "HEAD"]).stdout.decode().strip()
        self.assertEqual(labels["org.opencontainers.image.revision"], head)
        self.assertEqual(created(config["created"]), last_commit_date())

    def test_second_build_gives_the_same_digests(self):
        with harness.workdir("image-again") as again:
            made = run([os.path.join(SOURCE_DIR, "scripts", "make-image"), BUILD_DIR, again], timeout=240)
            self.assertEqual(digests(made.stdout), self.digests)

    def test_docker_archive_loads_with_both_tags(self):
        p = run(["skopeo", "inspect", f"docker-archive:{self.docker_archive}"], timeout=60)
        info = json.loads(p.stdout)
        self.assertEqual(info["Digest"], self.digests[1])
        self.assertEqual(info["Labels"]["org.opencontainers.image.version"], VERSION)
        self.assertEqual(created(info["Created"]), last_commit_date())
        # What `docker load` reads: manifest.json with the image's tags.
        with tarfile.open(self.docker_archive) as t:
            [entry] = json.load(t.extractfile("manifest.json"))
        tags = {tag.removeprefix("docker.io/library/") for tag in entry["RepoTags"]}
        self.assertEqual(tags, {f"hithere:{VERSION}", "hithere:latest"})

    def test_contents_are_the_binary_and_what_it_needs(self):
        files, names, dirs = set(), set(), {}
        for layer in self.manifest()["layers"]:
            self.assertIn("tar", layer["mediaType"])
            path = os.path.join(self.layout, "blobs", *layer["digest"].split(":"))
            with tarfile.open(path) as t:
                for m in t.getmembers():
                    name = os.path.normpath(m.name).lstrip("./")
                    names.add(os.path.basename(name))
                    if m.isdir():
                        dirs[name] = m.mode
                    else:
                        files.add(name)
                        self.assertTrue(m.isfile(), f"{name} is not a plain file")
                        self.assertEqual((m.uid, m.gid), (0, 0), name)
        self.assertEqual(names & FORBIDDEN, set())
        notices = {f for f in files if re.fullmatch(r"usr/share/doc/[^/]+/copyright", f)}
        self.assertEqual(files - notices, {"usr/bin/hithere", "etc/passwd", "etc/group"} | needed_libraries())
        # hithere's own notice and one of every package a bundled library comes from.
        self.assertIn("usr/share/doc/hithere/copyright", notices)
        for lib in needed_libraries():
            found = run(["dpkg-query", "-S", "/" + lib, "/usr/" + lib], check=False).stdout.decode()
            owner = found.split(":")[0]
            self.assertTrue(owner, lib)
            self.assertIn(f"usr/share/doc/{owner}/copyright", notices, lib)
        self.assertIn("tmp", dirs)
        self.assertEqual(dirs["tmp"] & 0o7777, 0o1777)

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
    if any(shutil.which(tool) is None for tool in ("buildah", "umoci", "skopeo")):
        sys.exit("buildah, umoci and skopeo are needed (scripts/install-deps image installs them)")
    harness.isolate()
    unittest.main(verbosity=2)
