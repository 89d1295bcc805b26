"""deploy/kubernetes/hithere.yaml: parsed as YAML (no cluster here), checked
against the API's types as Debian 12's python3-kubernetes has them (every field
known, of its type, the required ones present; those types are Kubernetes 1.22's,
so the preStop sleep of 1.30 is checked by hand), field by field against what
the image and the service need, and its probes made against the real binary as a
kubelet makes them."""

import glob
import os
import re
import shutil
import socket
import struct
import sys
import time
import unittest

try:
    import yaml
    import kubernetes.client.models as api_types
except ImportError:  # not in this interpreter: Debian's python3 has python3-yaml and python3-kubernetes
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    import yaml

    api_types = None  # scripts/install-deps test installs python3-kubernetes

import harness
from harness import BIN, PORT, SOURCE_DIR, run

MANIFESTS = sorted(glob.glob(os.path.join(SOURCE_DIR, "deploy", "kubernetes", "*.yaml")))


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


# Fields newer than the API types of python3-kubernetes, at their places, with the
# check of their shape: the kubelet's own sleep before the stop (Kubernetes 1.30).
NEWER_FIELDS = {
    ("V1Handler", "sleep"): lambda v: isinstance(v, dict) and list(v) == ["seconds"]
    and type(v["seconds"]) is int,
}


def check_type(value, typ, path, problems):
    """Notes in problems where value does not fit the API type typ (as the
    client's models name types: "str", "list[V1Container]", "dict(str, str)")."""
    scalars = {"str": (str,), "int": (int,), "bool": (bool,), "float": (int, float), "datetime": (str,)}
    if typ.startswith("list["):
        if not isinstance(value, list):
            problems.append(f"{path}: not a list")
            return
        for i, item in enumerate(value):
            check_type(item, typ[5:-1], f"{path}[{i}]", problems)
    elif typ.startswith("dict("):
        if not isinstance(value, dict):
            problems.append(f"{path}: not a map")
            return
        inner = typ[5:-1].split(", ", 1)[1]
        for k, v in value.items():
            check_type(v, inner, f"{path}.{k}", problems)
    elif typ == "object":  # an int-or-string, or free form
        if not isinstance(value, (str, int, dict, list)):
            problems.append(f"{path}: {value!r}")
    elif typ in scalars:
        if not isinstance(value, scalars[typ]) or (typ != "bool" and isinstance(value, bool)):
            problems.append(f"{path}: {value!r} is not of type {typ}")
    else:
        cls = getattr(api_types, typ)
        if not isinstance(value, dict):
            problems.append(f"{path}: not an object of type {typ}")
            return
        attr_of = {key: attr for attr, key in cls.attribute_map.items()}
        known = {}
        for key, v in value.items():
            newer = NEWER_FIELDS.get((typ, key))
            if newer is not None:
                if not newer(v):
                    problems.append(f"{path}.{key}: {v!r}")
            elif key not in attr_of:
                problems.append(f"{path}.{key}: no such field in {typ}")
            else:
                known[attr_of[key]] = v
                check_type(v, cls.openapi_types[attr_of[key]], f"{path}.{key}", problems)
        try:
            cls(**known)  # the models refuse a required field that is missing
        except (ValueError, TypeError) as e:
            problems.append(f"{path}: {e}")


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

    def test_objects_are_of_the_api_types(self):
        if api_types is None:
            self.skipTest("python3-kubernetes is not installed (scripts/install-deps test installs it)")
        versions = {"apps/v1": "V1", "v1": "V1", "policy/v1": "V1"}
        for d in self.docs:
            with self.subTest(kind=d["kind"]):
                problems = []
                check_type(d, versions[d["apiVersion"]] + d["kind"], d["kind"], problems)
                self.assertEqual(problems, [])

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

    def test_grace_covers_the_pre_stop_sleep_and_the_clean_stop(self):
        with open(os.path.join(SOURCE_DIR, "src/server/io/server.hpp")) as f:
            grace_ms = int(re.search(r"kStopGrace\{([\d']+)\}", f.read()).group(1).replace("'", ""))
        with open(os.path.join(SOURCE_DIR, "src/server/io/server.cpp")) as f:
            margin_ms = int(re.search(r"kStopMargin = std::chrono::milliseconds\((\d+)\)", f.read()).group(1))
        pod = desired_state(self.pod())
        # The pod keeps serving while the Service stops sending to it; the image
        # has no shell, so only the kubelet's own sleep action can hold it.
        pre_stop = self.container()["lifecycle"]["preStop"]
        self.assertEqual(list(pre_stop), ["sleep"])
        sleep = pre_stop["sleep"]["seconds"]
        self.assertIsInstance(sleep, int)
        self.assertGreaterEqual(sleep, 1)
        needed = sleep + (grace_ms + margin_ms) / 1000
        period = pod["terminationGracePeriodSeconds"]
        self.assertIsInstance(period, int)
        self.assertGreater(period, needed)
        self.assertLessEqual(period, needed + 10)
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        self.assertRegex(readme, rf"`terminationGracePeriodSeconds: {period}`")
        self.assertRegex(readme, r"Kubernetes 1\.30")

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

    def test_probes_connect_and_leave_no_dump_or_entry(self):
        c = self.container()
        probes = [c["readinessProbe"], c["livenessProbe"]]
        named = {cp["name"]: cp["containerPort"] for cp in c["ports"]}
        for probe in probes:
            self.assertEqual(sorted(set(probe) & {"httpGet", "tcpSocket", "exec", "grpc"}), ["tcpSocket"])
            self.assertEqual(named.get(probe["tcpSocket"]["port"], probe["tcpSocket"]["port"]), PORT)
        with harness.workdir("kubernetes") as wd:
            procs = harness.Procs(wd)
            self.addCleanup(procs.stop_all)
            svc = procs.start("hithere", [BIN])
            harness.wait_listening(svc, "127.0.0.1", PORT)
            # What a kubelet's TCP probe does: connect, close without a byte.
            # A close that resets the connection (SO_LINGER 0) is tried too.
            for linger in (False, True) * 5:
                with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
                    if linger:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            time.sleep(0.5)
            # A request after them: its dump is then all there is.
            status, _, body = harness.get("127.0.0.1", PORT, "/api?echostr=after")
            self.assertEqual((status, body), (200, b"after"))
            out = harness.wait_for(svc.stdout, lambda o: o.endswith(b"\n\n"))
            self.assertTrue(out.startswith(b"GET /api?echostr=after HTTP/1.1\r\n"), out)
            self.assertTrue(out.endswith(b"\r\n\r\n\n\n"), out)
            self.assertEqual(out.count(b" HTTP/1.1\r\n"), 1, out)
            self.assertEqual(svc.stderr(), b"", "a probe left a log entry")
            harness.no_sanitizer_report(self, svc)

if __name__ == "__main__":
    harness.isolate()
    unittest.main(verbosity=2)
