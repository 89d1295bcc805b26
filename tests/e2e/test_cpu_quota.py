"""Workers from the CPU quota: the service started in a child cgroup of its own
runs one worker (plus the accepting thread) per CPU of its affinity, or the
cgroup's quota rounded up where that is fewer. The cases compare against the
CPUs this test may use (`taskset` narrows them), not the machine's: a quota below
them must lower the count, a quota above them must not raise it. The cgroup is
one of cgroup v2 (cpu.max) or, where the cpu controller is mounted as cgroup v1,
of that hierarchy (cpu.cfs_quota_us); the test is skipped, with the reason,
where neither can be written.
"""

import math
import os
import time
import unittest

from service import Service

PERIOD_US = 100_000


def own_cgroup(v2):
    with open("/proc/self/cgroup") as f:
        for line in f:
            hid, controllers, path = line.rstrip("\n").split(":", 2)
            if v2 and hid == "0" and controllers == "":
                return path
            if not v2 and "cpu" in controllers.split(","):
                return path
    return None


def cpu_hierarchies():
    """(v2, mount point, mount root) of the v2 mount and of v1 mounts with the cpu controller."""
    out = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            fields, tail = left.split(), right.split()
            if len(fields) < 5 or len(tail) < 3:
                continue
            if tail[0] == "cgroup2":
                out.append((True, fields[4], fields[3]))
            elif tail[0] == "cgroup" and "cpu" in tail[2].split(","):
                out.append((False, fields[4], fields[3]))
    return out


def make_child_cgroup(quota_us):
    """A new cgroup with a CPU quota of quota_us per PERIOD_US: (directory, file to
    move a process in), or (None, reason)."""
    reasons = []
    for v2, mount, root in cpu_hierarchies():
        path = own_cgroup(v2)
        if path is None or not path.startswith(root):
            continue
        parent = os.path.join(mount, path[len(root) :].lstrip("/"))
        if v2:
            try:
                with open(os.path.join(parent, "cgroup.controllers")) as f:
                    if "cpu" not in f.read().split():
                        reasons.append(f"{parent}: no cpu controller in cgroup v2")
                        continue
            except OSError as e:
                reasons.append(str(e))
                continue
        child = os.path.join(parent, f"hithere-e2e-{os.getpid()}")
        try:
            os.mkdir(child)
        except OSError as e:
            reasons.append(f"cannot make {child}: {e.strerror}")
            continue
        try:
            if v2:
                with open(os.path.join(child, "cpu.max"), "w") as f:
                    f.write(f"{quota_us} {PERIOD_US}\n")
            else:
                with open(os.path.join(child, "cpu.cfs_period_us"), "w") as f:
                    f.write(f"{PERIOD_US}\n")
                with open(os.path.join(child, "cpu.cfs_quota_us"), "w") as f:
                    f.write(f"{quota_us}\n")
        except OSError as e:
            os.rmdir(child)
            reasons.append(f"cannot set the quota of {child}: {e.strerror}")
            continue
        return child, os.path.join(child, "cgroup.procs")
    return None, "; ".join(reasons) or "no cgroup file system with the cpu controller"


def service_threads(pid):
    """The service's own threads (io_uring's kernel workers and the threads that write
    bodies to their temporary files left out)."""
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return [n for n in names if not n.startswith("iou-") and n != "hithere-files"]


def quota_cases(cpus):
    """(name, quota in CPUs) that tell a quota honoured from one ignored on `cpus` CPUs."""
    cases = []
    if cpus >= 3:
        cases += [("2 CPUs", 2.0), ("1.5 CPUs, rounded up", 1.5)]
    if cpus >= 2:
        cases += [("1 CPU", 1.0), ("half a CPU, rounded up", 0.5)]
    # Above the affinity: the affinity bounds the workers, not the machine's CPUs.
    cases.append(("one CPU more than the affinity", float(cpus + 1)))
    return cases


class WorkersFromCpuQuota(unittest.TestCase):
    def test_workers_are_the_fewer_of_affinity_and_quota(self):
        cpus = len(os.sched_getaffinity(0))
        if cpus < 2:
            self.skipTest("1 CPU in this test's affinity: no quota below it would show")
        # Whether a cgroup with a quota can be made here at all: skipped once if not.
        probe, why = make_child_cgroup(PERIOD_US)
        if probe is None:
            self.skipTest(why)
        os.rmdir(probe)
        for name, quota in quota_cases(cpus):
            with self.subTest(quota=name):
                self.run_under_quota(cpus, quota)

    def run_under_quota(self, cpus, quota):
        child, procs = make_child_cgroup(round(quota * PERIOD_US))
        self.assertIsNotNone(child, procs)

        def remove():
            deadline = time.monotonic() + 5
            while True:
                try:
                    os.rmdir(child)
                    return
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)

        # The shell moves itself into the cgroup, then becomes the service.
        svc = Service(wrapper=["sh", "-c", f'echo $$ > {procs} && exec "$0"'])
        try:
            svc.start()
            with open(procs) as f:
                self.assertIn(str(svc.proc.pid), f.read().split())
            threads = service_threads(svc.proc.pid)
            workers = len(threads) - 1
            want = min(cpus, math.ceil(quota))
            print(f"\nworkers under a {quota:g}-CPU quota on {cpus} CPUs of its affinity "
                  f"({os.cpu_count()} on the machine): {workers}, {want} wanted")
            self.assertEqual(workers, want, threads)
            self.assertEqual(svc.stop(), 0)
        finally:
            svc.cleanup()
            remove()


if __name__ == "__main__":
    unittest.main()
