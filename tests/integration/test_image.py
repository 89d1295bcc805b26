"""The image: built by scripts/make-image from this build tree (linux/amd64) and the
arm64 cross build (linux/arm64), twice, to the same digests (the index's and every
image's); its OCI archive inspected (one index of both platforms; for each:
entrypoint, user, port, labels, creation date, nothing but the binary of that
platform, what it needs, its licence notices and /tmp), its docker archive read by
skopeo as `docker load` would take it (both images, their tags), and each
platform's root file system, unpacked with umoci, run in a private network and
mount namespace as the image's user (arm64 under qemu's user-mode emulation, the
emulator bound into the root for the test alone)."""

import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import unittest

import arm64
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
PLATFORMS = ("amd64", "arm64")
# The docker archive's tags of each platform's image.
DOCKER_TAGS = {"amd64": {REF, "hithere:latest", f"{REF}-amd64"}, "arm64": {f"{REF}-arm64"}}
# Names that would mean a shell or a package manager came along.
FORBIDDEN = {"sh", "bash", "dash", "ash", "busybox", "apt", "apt-get", "dpkg", "rpm", "apk", "yum", "dnf"}


def last_commit_date():
    out = subprocess.run(["git", "-C", SOURCE_DIR, "log", "-1", "--format=%ct"], capture_output=True, check=True)
    return datetime.datetime.fromtimestamp(int(out.stdout), datetime.timezone.utc)


def created(text):
    """An image's creation time as the archives write it (RFC 3339)."""
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def digests(make_image_output):
    """The digests make-image prints: the index's, then each platform's in the OCI
    archive and in the docker archive."""
    text = make_image_output.decode()
    out = {"index": re.search(r"(?m)^OCI index digest: (sha256:[0-9a-f]{64})$", text).group(1)}
    for arch in PLATFORMS:
        for kind in ("OCI", "docker-archive"):
            m = re.search(rf"(?m)^{kind} image digest \(linux/{arch}\): (sha256:[0-9a-f]{{64}})$", text)
            out[kind, arch] = m.group(1)
    return out


def revision():
    return subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "HEAD"], capture_output=True,
                          check=True).stdout.decode().strip()


def needed_libraries(arch="amd64"):
    """The paths of the shared libraries and the loader that the loader maps for the
    platform's binary (for arm64, as the arm64 loader lists them under emulation)."""
    if arch == "arm64":
        out = run([arm64.qemu(), arm64.LOADER, "--list", arm64.BIN]).stdout.decode()
    else:
        out = run(["ldd", BIN]).stdout.decode()
    paths = set()
    for line in out.splitlines():
        m = re.search(r"=> (/\S+)", line) or re.match(r"\s*(/\S+)", line)
        if m:
            paths.add(m.group(1).lstrip("/"))
    return paths


def make_image(out_dir):
    return run([os.path.join(SOURCE_DIR, "scripts", "make-image"), "--arm64", arm64.BUILD_DIR,
                BUILD_DIR, out_dir], timeout=240)


class ImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._wd = harness.workdir("image")
        cls.addClassCleanup(cls._wd.cleanup)
        cls.dir = cls._wd.name
        arm64.require_tree()
        made = make_image(cls.dir)
        cls.digests = digests(made.stdout)
        print("make-image:\n" + made.stdout.decode(), file=sys.stderr)
        cls.archive = os.path.join(cls.dir, f"hithere-{VERSION}.oci.tar")
        cls.docker_archive = os.path.join(cls.dir, f"hithere-{VERSION}.docker.tar")
        cls.layout = os.path.join(cls.dir, "layout")
        with tarfile.open(cls.archive) as t:
            t.extractall(cls.layout)

    def blob(self, digest):
        algo, _, hexdigest = digest.partition(":")
        with open(os.path.join(self.layout, "blobs", algo, hexdigest), "rb") as f:
            return f.read()

    def index(self):
        """The image index that the archive names REF."""
        with open(os.path.join(self.layout, "index.json")) as f:
            layout_index = json.load(f)
        [entry] = layout_index["manifests"]
        self.assertEqual(entry["annotations"]["org.opencontainers.image.ref.name"], REF)
        self.assertEqual(entry["mediaType"], "application/vnd.oci.image.index.v1+json")
        return entry["digest"], json.loads(self.blob(entry["digest"]))

    def manifest(self, arch="amd64"):
        """The manifest of one platform, as the index lists it."""
        _, index = self.index()
        [entry] = [m for m in index["manifests"] if m["platform"]["architecture"] == arch]
        return json.loads(self.blob(entry["digest"]))

    def test_index_holds_both_platforms(self):
        digest, index = self.index()
        self.assertEqual(digest, self.digests["index"])
        self.assertEqual(index["mediaType"], "application/vnd.oci.image.index.v1+json")
        platforms = sorted((m["platform"]["os"], m["platform"]["architecture"]) for m in index["manifests"])
        self.assertEqual(platforms, [("linux", "amd64"), ("linux", "arm64")])
        for m in index["manifests"]:
            self.assertEqual(m["mediaType"], "application/vnd.oci.image.manifest.v1+json")
            self.assertEqual(m["digest"], self.digests["OCI", m["platform"]["architecture"]])
        # What a registry client reads: skopeo's raw view of the archive is this index.
        raw = run(["skopeo", "inspect", "--raw", f"oci-archive:{self.archive}:{REF}"]).stdout
        self.assertEqual(json.loads(raw), index)
        print("skopeo inspect --raw:\n" + raw.decode(), file=sys.stderr)

    def test_config(self):
        for arch in PLATFORMS:
            with self.subTest(arch=arch):
                self.check_config(arch)

    def check_config(self, arch):
        config = json.loads(self.blob(self.manifest(arch)["config"]["digest"]))
        self.assertEqual((config["os"], config["architecture"]), ("linux", arch))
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
        self.assertEqual(labels["org.opencontainers.image.revision"], revision())
        self.assertEqual(created(config["created"]), last_commit_date())

    def test_second_build_gives_the_same_digests(self):
        with harness.workdir("image-again") as again:
            self.assertEqual(digests(make_image(again).stdout), self.digests)

    def test_docker_archive_loads_both_images_with_their_tags(self):
        # What `docker load` reads: manifest.json, one entry of each image with its tags.
        with tarfile.open(self.docker_archive) as t:
            entries = json.load(t.extractfile("manifest.json"))
            configs = [json.load(t.extractfile(e["Config"])) for e in entries]
            names = t.getnames()
        self.assertEqual(len(entries), len(PLATFORMS))
        for entry, config in zip(entries, configs):
            arch = config["architecture"]
            tags = {tag.removeprefix("docker.io/library/") for tag in entry["RepoTags"]}
            self.assertEqual(tags, DOCKER_TAGS[arch], arch)
            for layer in entry["Layers"]:
                self.assertIn(layer, names)
        self.assertEqual(sorted(c["architecture"] for c in configs), list(PLATFORMS))
        for arch in PLATFORMS:
            with self.subTest(arch=arch):
                p = run(["skopeo", "inspect", f"docker-archive:{self.docker_archive}:{REF}-{arch}"], timeout=60)
                info = json.loads(p.stdout)
                self.assertEqual((info["Os"], info["Architecture"]), ("linux", arch))
                self.assertEqual(info["Digest"], self.digests["docker-archive", arch])
                self.assertEqual(info["Labels"]["org.opencontainers.image.version"], VERSION)
                self.assertEqual(created(info["Created"]), last_commit_date())
        # The first tag of a shared name goes to the amd64 image.
        p = run(["skopeo", "inspect", f"docker-archive:{self.docker_archive}:hithere:latest"], timeout=60)
        self.assertEqual(json.loads(p.stdout)["Architecture"], "amd64")

    def test_contents_are_the_binary_and_what_it_needs(self):
        for arch in PLATFORMS:
            with self.subTest(arch=arch):
                self.check_contents(arch)

    def check_contents(self, arch):
        files, names, dirs = set(), set(), {}
        for layer in self.manifest(arch)["layers"]:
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
                        if name == "usr/bin/hithere":
                            self.assertEqual(arm64.elf_machine(t.extractfile(m).read(20)),
                                             arm64.MACHINES[arch])
        self.assertEqual(names & FORBIDDEN, set())
        notices = {f for f in files if re.fullmatch(r"usr/share/doc/[^/]+/copyright", f)}
        needed = needed_libraries(arch)
        self.assertEqual(files - notices, {"usr/bin/hithere", "etc/passwd", "etc/group"} | needed)
        # hithere's own notice and one of every package a bundled library comes from.
        self.assertIn("usr/share/doc/hithere/copyright", notices)
        for lib in needed:
            found = run(["dpkg-query", "-S", "/" + lib, "/usr/" + lib], check=False).stdout.decode()
            owner = found.split(":")[0]
            self.assertTrue(owner, lib)
            self.assertIn(f"usr/share/doc/{owner}/copyright", notices, lib)
        self.assertIn("tmp", dirs)
        self.assertEqual(dirs["tmp"] & 0o7777, 0o1777)

    def test_unpacked_root_runs_and_serves(self):
        for arch in PLATFORMS:
            with self.subTest(arch=arch):
                self.check_unpacked_root(arch)
        print(f"image archive: {os.path.getsize(self.archive)} bytes ({BIN}, {arm64.BIN})", file=sys.stderr)

    def check_unpacked_root(self, arch):
        # One platform's image alone, as a runtime of that platform pulls it from the index.
        layout = os.path.join(self.dir, f"layout-{arch}")
        run(["skopeo", "copy", "--quiet", "--override-os", "linux", "--override-arch", arch,
             f"oci-archive:{self.archive}:{REF}", f"oci:{layout}:{REF}"], timeout=120)
        bundle = os.path.join(self.dir, f"bundle-{arch}")
        run(["umoci", "unpack", "--image", f"{layout}:{REF}", bundle], timeout=120)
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
        args = bundle_config["process"]["args"]
        emulator = "/.qemu-aarch64-static"
        if arch == "arm64":
            open(rootfs + emulator, "w").close()
        run(["mount", "--bind", rootfs, rootfs])
        self.addCleanup(run, ["umount", "--recursive", "--lazy", rootfs], check=False)
        run(["mount", "-o", "remount,bind,ro", rootfs])
        run(["mount", "-t", "proc", "proc", os.path.join(rootfs, "proc")])
        if arch == "arm64":
            # The emulator (a static binary), bound over an empty file of this copy of the
            # root: the arm64 loader and libraries are the image's own.
            run(["mount", "--bind", arm64.qemu(), rootfs + emulator])
            args = [emulator, *args]
        self.assertFalse(os.access(os.path.join(rootfs, "etc"), os.W_OK), "root is not read-only")
        procs = harness.Procs(self.dir)
        svc = procs.start(f"image-{arch}", ["unshare", f"--root={rootfs}", "--wd=/", f"--setgid={gid}",
                                            f"--setuid={uid}", "--", *args],
                          env={"PATH": "/usr/bin"})
        self.addCleanup(procs.stop_all)
        harness.wait_listening(svc, "127.0.0.1", PORT, timeout=2 * harness.START_TIMEOUT)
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
        # The next platform's service takes the port: this one stops here.
        self.assertEqual(svc.stop(), 0)


if __name__ == "__main__":
    if any(shutil.which(tool) is None for tool in ("buildah", "umoci", "skopeo", "qemu-aarch64-static")):
        sys.exit("buildah, umoci, skopeo and qemu-aarch64-static are needed "
                 "(scripts/install-deps image arm64 installs them)")
    harness.isolate()
    unittest.main(verbosity=2)
