"""deploy/kubernetes/hithere.yaml: parsed as YAML (no cluster, and no schema-aware
manifest checker in Debian 12), checked field by field against what the image
and the service need, and its probes sent to the real binary as a kubelet would."""

import glob
import http.client
import os
import re
import shutil
import sys
import unittest

try:
    import yaml
except ImportError:  # not in this interpreter: Debian's python3 has python3-yaml
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

import harness
from harness import BIN, PORT, SOURCE_DIR, run

MANIFESTS = sorted(glob.glob(os.path.join(SOURCE_DIR, "deploy", "kubernetes", "*.yaml")))
ABORT = re.compile(rb"http: panic serving 127\.0\.0\.1:\d+: runtime error: index out of range")


def image_facts():
    """Version, user id and port that scripts/make-image puts in the image."""
    with open(os.path.join(SOURCE_DIR, "packaging", "metadata")) as f:
        version = re.search(r'^HITHERE_VERSION="(.*)"$', f.read(), re.M).group(1)
    with open(os.path.join(SOURCE_DIR, "scripts", "make-image")) as f:
        script = f.read()
    uid = int(re.search(r"^uid=(\d+)$", script, re.M).group(1))
    port = int(re.search(r"--port (\d+)/tcp", script).group(1))
    return version, uid, port


def quantity(q):
    """A Kubernetes CPU or memory quantity as a number (cores or bytes)."""
    units = {"m": 1e-3, "Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "k": 1e3, "M": 1e6, "G": 1e9}
    m = re.fullmatch(r"(\d+(?:\.\d+)?)([A-Za-z]*)", str(q))
    if not m or (m.group(2) and m.group(2) not in units):
        raise AssertionError(f"not a quantity: {q!r}")
    return float(m.group(1)) * units.get(m.group(2), 1)


def desired_state(obj):
    """An API object's desired state: the field the Kubernetes API names so."""
    return obj["spec"]


class KubernetesManifestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.docs = []
        for path in MANIFESTS:
            with open(path) as f:
                cls.docs += [d for d in yaml.safe_load_all(f) if d is not None]
        cls.by_kind = {d["kind"]: d for d in cls.docs}

    def test_files_lint_clean(self):
        self.assertTrue(MANIFESTS, "no manifests in deploy/kubernetes")
        if shutil.which("yamllint"):
            p = run(["yamllint", "--strict", *MANIFESTS], check=False)
            self.assertEqual(p.returncode, 0, p.stdout.decode())
        self.assertEqual(sorted(self.by_kind), ["Deployment", "PodDisruptionBudget", "Service"])
        self.assertEqual(len(self.docs), 3)
        versions = {"Deployment": "apps/v1", "Service": "v1", "PodDisruptionBudget": "policy/v1"}
        for d in self.docs:
            self.assertEqual(d["apiVersion"], versions[d["kind"]])

    def desired(self, kind):
        """The desired state of the manifest's object of this kind."""
        return desired_state(self.by_kind[kind])

    def pod(self):
        return self.desired("Deployment")["template"]

    def container(self):
        [c] = desired_state(self.pod())["containers"]
        return c

    def test_deployment_runs_the_image_as_its_user_read_only(self):
        version, uid, port = image_facts()
        deployment = self.desired("Deployment")
        self.assertGreaterEqual(deployment["replicas"], 2)
        labels = deployment["template"]["metadata"]["labels"]
        self.assertTrue(deployment["selector"]["matchLabels"].items() <= labels.items())
        pod = desired_state(self.pod())
        self.assertIs(pod["securityContext"]["runAsNonRoot"], True)
        self.assertEqual(pod["securityContext"]["runAsUser"], uid)
        c = self.container()
        self.assertEqual(c["image"], f"hithere:{version}")
        self.assertNotIn("command", c, "the image's entrypoint is the binary")
        self.assertNotIn("args", c, "the binary takes no arguments")
        [p] = c["ports"]
        self.assertEqual((p["containerPort"], p.get("protocol", "TCP")), (port, "TCP"))
        sc = c["securityContext"]
        self.assertIs(sc["readOnlyRootFilesystem"], True)
        self.assertIs(sc["allowPrivilegeEscalation"], False)
        self.assertEqual(sc["capabilities"]["drop"], ["ALL"])
        # Large request bodies go to /tmp: it must be writable beside the
        # read-only root.
        [tmp] = [m for m in c.get("volumeMounts", []) if m["mountPath"] == "/tmp"]
        self.assertFalse(tmp.get("readOnly", False))
        [vol] = [v for v in pod.get("volumes", []) if v["name"] == tmp["name"]]
        self.assertIn("emptyDir", vol)
        res = c["resources"]
        for kind in ("cpu", "memory"):
            self.assertLessEqual(quantity(res["requests"][kind]), quantity(res["limits"][kind]), kind)

    def test_replicas_spread_and_disruptions_bounded(self):
        labels = self.pod()["metadata"]["labels"]
        pod = desired_state(self.pod())
        by_key = {c["topologyKey"]: c for c in pod["topologySpreadConstraints"]}
        node = by_key["kubernetes.io/hostname"]
        self.assertEqual((node["maxSkew"], node["whenUnsatisfiable"]), (1, "DoNotSchedule"))
        for c in by_key.values():
            self.assertTrue(c["labelSelector"]["matchLabels"].items() <= labels.items())
        pdb = self.desired("PodDisruptionBudget")
        self.assertTrue(pdb["selector"]["matchLabels"].items() <= labels.items())
        replicas = self.desired("Deployment")["replicas"]
        if "maxUnavailable" in pdb:
            self.assertGreaterEqual(pdb["maxUnavailable"], 1)
            self.assertLess(pdb["maxUnavailable"], replicas)
        else:
            self.assertLess(pdb["minAvailable"], replicas)

    def test_grace_covers_the_clean_stop(self):
        with open(os.path.join(SOURCE_DIR, "src/server/io/server.hpp")) as f:
            grace_ms = int(re.search(r"kStopGrace\{([\d']+)\}", f.read()).group(1).replace("'", ""))
        period = desired_state(self.pod())["terminationGracePeriodSeconds"]
        self.assertGreater(period, grace_ms / 1000)
        self.assertLessEqual(period, grace_ms / 1000 + 10)

    def test_tmp_is_bounded_and_the_readme_says_how_much_fits(self):
        [vol] = [v for v in desired_state(self.pod())["volumes"] if v["name"] == "tmp"]
        limit = vol["emptyDir"]["sizeLimit"]
        self.assertGreater(quantity(limit), 4 * 2**20, "bodies past 4 MiB go to /tmp")
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        self.assertRegex(readme, rf"`sizeLimit: {re.escape(limit)}`")

    def test_service_selects_the_pods(self):
        svc = self.desired("Service")
        labels = self.pod()["metadata"]["labels"]
        self.assertTrue(svc["selector"].items() <= labels.items())
        [p] = svc["ports"]
        named = {cp["name"]: cp["containerPort"] for cp in self.container()["ports"]}
        self.assertIn(p["targetPort"], [*named, *named.values()])

    def test_probes_are_answered_by_the_service(self):
        c = self.container()
        probes = [c["readinessProbe"]["httpGet"], c["livenessProbe"]["httpGet"]]
        named = {cp["name"]: cp["containerPort"] for cp in c["ports"]}
        with harness.workdir("kubernetes") as wd:
            procs = harness.Procs(wd)
            self.addCleanup(procs.stop_all)
            svc = procs.start("hithere", [BIN])
            harness.wait_listening(svc, "127.0.0.1", PORT)
            for probe in probes:
                port = named.get(probe["port"], probe["port"])
                self.assertEqual(port, PORT)
                # What a kubelet sends; it counts 200-399 as success.
                status, _, body = harness.get("127.0.0.1", port, probe["path"],
                                              headers={"User-Agent": "kube-probe/1.29", "Accept": "*/*"})
                self.assertTrue(200 <= status < 400, status)
                self.assertEqual(body, b"ok")
            out = harness.wait_for(svc.stdout, lambda o: o.count(b"\n\n") >= len(probes))
            self.assertEqual(out.count(b"GET /api?echostr=ok HTTP/1.1\r\n"), len(probes))
            self.assertNotRegex(svc.stderr(), ABORT, "a probe was aborted")
            # The reason the probes carry echostr: "/" would be aborted, every period.
            with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
                harness.get("127.0.0.1", PORT, "/", headers={"User-Agent": "kube-probe/1.29"})
            self.assertRegex(harness.wait_for(svc.stderr, ABORT.search), ABORT)
            harness.no_sanitizer_report(self, svc)


if __name__ == "__main__":
    harness.isolate()
    unittest.main(verbosity=2)
