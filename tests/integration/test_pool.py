"""Three hithere instances, each on its own test host (network namespace) and address,
all on port 65500, behind one nginx with deploy/nginx/hithere-pool.conf: every request
answered and dumped exactly once across the three, and when one instance is killed
mid-run nginx moves its share to the others with no request lost."""

import http.client
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

import harness
from harness import BIN, PORT, SOURCE_DIR

sys.path.insert(0, os.path.join(harness.HERE, "..", "e2e"))
from service import expected_dump  # noqa: E402

SITE = os.path.join(SOURCE_DIR, "deploy", "nginx", "hithere-pool.conf")
INSTANCES = 3
KILLED = 2  # hithere-2 goes down half way
CLIENTS = 8
TOTAL = 1500
RUN_DEADLINE = 120.0
FIELDS = [("Host", "pool.test"), ("X-Forwarded-For", "127.0.0.1"), ("X-Forwarded-Proto", "http"),
          ("X-Real-Ip", "127.0.0.1")]
REQUEST_LINE = re.compile(rb"GET /api\?echostr=(r\d+) HTTP/1\.1\r\n")


def dump_of(rid):
    return expected_dump(f"GET /api?echostr={rid} HTTP/1.1", FIELDS)


def dumped_ids(testcase, proc):
    """The request ids in `proc`'s standard output, after checking that it is whole dumps only."""
    out = proc.stdout()
    ids = [m.decode() for m in REQUEST_LINE.findall(out)]
    testcase.assertEqual(out, b"".join(dump_of(i) for i in ids), f"{proc.name}: torn or stray output")
    return ids


class PoolTest(unittest.TestCase):
    def setUp(self):
        wd = harness.workdir("pool")
        self.addCleanup(wd.cleanup)
        self.procs = harness.Procs(wd.name)
        self.addCleanup(self.procs.stop_all)
        self.netns = harness.Netns()
        self.addCleanup(self.netns.cleanup)

        # Test hosts hithere-1..3 at 10.200.N.2, known by name through a private /etc/hosts.
        hosts = os.path.join(wd.name, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
            for n in range(1, INSTANCES + 1):
                f.write(f"10.200.{n}.2 hithere-{n}\n")
        harness.run(["mount", "--bind", hosts, "/etc/hosts"])
        self.addCleanup(subprocess.run, ["umount", "/etc/hosts"], capture_output=True, timeout=30)

        self.instances = {}
        for n in range(1, INSTANCES + 1):
            name = self.netns.add(f"hithere-{n}", f"10.200.{n}.1", f"10.200.{n}.2")
            svc = self.procs.start(name, [BIN], netns=name)
            harness.wait_listening(svc, f"10.200.{n}.2", PORT)
            self.instances[n] = svc
        self.nginx = harness.start_nginx(self.procs, SITE, port=8080)

    def test_round_robin_and_failover_lose_nothing(self):
        lock = threading.Lock()
        next_id = [0]
        answered = {}  # id -> (sent, received, status, body)
        failures = []
        deadline = time.monotonic() + RUN_DEADLINE

        def client():
            conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=30)
            try:
                while time.monotonic() < deadline:
                    with lock:
                        if next_id[0] >= TOTAL:
                            return
                        rid = f"r{next_id[0]}"
                        next_id[0] += 1
                    sent = time.monotonic()
                    try:
                        conn.putrequest("GET", f"/api?echostr={rid}", skip_host=True, skip_accept_encoding=True)
                        conn.putheader("Host", "pool.test")
                        conn.endheaders()
                        resp = conn.getresponse()
                        body = resp.read()
                    except (OSError, http.client.HTTPException) as e:
                        with lock:
                            failures.append(f"{rid}: {e!r}")
                        conn.close()
                        continue
                    with lock:
                        answered[rid] = (sent, time.monotonic(), resp.status, body)
            finally:
                conn.close()

        threads = [threading.Thread(target=client, daemon=True) for _ in range(CLIENTS)]
        for t in threads:
            t.start()

        # Half way through, kill one instance outright while the clients keep going.
        harness.wait_for(lambda: len(answered), lambda n: n >= TOTAL // 2, timeout=RUN_DEADLINE)
        before_kill = dict(answered)
        victim = self.instances[KILLED]
        kill_start = time.monotonic()
        victim.popen.send_signal(signal.SIGKILL)
        victim.popen.wait(timeout=harness.STOP_TIMEOUT)
        kill_done = time.monotonic()

        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        self.assertFalse([t for t in threads if t.is_alive()], f"clients still running after {RUN_DEADLINE}s")
        self.assertEqual(victim.popen.returncode, -signal.SIGKILL)

        # Every request answered, each with its own echo.
        self.assertEqual(failures, [])
        wrong = {rid: a[2:] for rid, a in answered.items() if a[2:] != (200, rid.encode())}
        self.assertEqual(wrong, {})
        lost = TOTAL - len(answered)

        per_instance = {n: dumped_ids(self, svc) for n, svc in self.instances.items()}
        counts = {}
        for n, ids in per_instance.items():
            for rid in ids:
                counts.setdefault(rid, []).append(n)
        survivors = [n for n in self.instances if n != KILLED]
        # A request in flight on the killed instance when it died may have been dumped there
        # and then, retried by nginx, on another instance too; nothing else may be dumped twice.
        twice = {rid: where for rid, where in counts.items() if len(where) > 1}
        for rid, where in twice.items():
            sent, received = answered[rid][:2]
            self.assertEqual(len(where), 2, f"{rid} dumped on {where}")
            self.assertIn(KILLED, where, f"{rid} dumped twice by the instances that stayed up")
            self.assertTrue(sent <= kill_done and received >= kill_start,
                            f"{rid} dumped on {where} but was not in flight when hithere-{KILLED} died")
        self.assertLessEqual(len(twice), CLIENTS)
        self.assertEqual(set(counts), set(answered), "requests answered but never dumped, or the reverse")

        # Round robin before the kill: each instance took a fair share of the first half.
        first_half = {n: sum(1 for rid in ids if rid in before_kill) for n, ids in per_instance.items()}
        for n, c in first_half.items():
            self.assertGreaterEqual(c, len(before_kill) // INSTANCES // 2, f"hithere-{n}: {first_half}")
        # After the kill nothing reached the dead instance: nginx saw it fail (a reset
        # connection or a refused one) and took it out of the rotation.
        late = [rid for rid in per_instance[KILLED] if answered[rid][0] > kill_done]
        self.assertEqual(late, [])
        errors = harness.nginx_error_log(self.procs).decode(errors="replace")
        upstream = rf"upstream: \"http://10\.200\.{KILLED}\.2:{PORT}/"
        self.assertRegex(errors, r"\[error\] .*(Connection refused|Connection reset by peer|"
                         r"prematurely closed).*" + upstream)
        self.assertRegex(errors, r"\[warn\] .*upstream server temporarily disabled.*" + upstream)
        for n in survivors:
            self.assertNotRegex(errors, rf"upstream: \"http://10\.200\.{n}\.2:")

        figures = {f"hithere-{n}": len(ids) for n, ids in per_instance.items()}
        print(f"\nFIGURES: requests sent {TOTAL}, answered {len(answered)}, lost {lost}; dumps per "
              f"instance {figures} (hithere-{KILLED} killed after {len(before_kill)} answers); "
              f"dumped twice (in flight at the kill) {len(twice)}", file=sys.stderr)
        self.assertEqual(lost, 0)
        for n in survivors:
            harness.no_sanitizer_report(self, self.instances[n])


if __name__ == "__main__":
    harness.isolate()
    unittest.main(verbosity=2)
