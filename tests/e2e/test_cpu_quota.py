"""Workers from the CPU quota: the service started in a child cgroup of its own
whose quota is 2 CPUs runs 2 workers (plus the accepting thread), however many
CPUs the machine has. The cgroup is one of cgroup v2 (cpu.max) or, where the cpu
controller is mounted as cgroup v1, of that hierarchy (cpu.cfs_quota_us); the
test is skipped, with the reason, where neither can be written.
"""

import os
import time
import unittest

from service import Service

QUOTA_CPUS = 2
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


def make_child_cgroup():
    """A new cgroup with a 2-CPU quota: (directory, file to move a process in), or (None, reason)."""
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
                    f.write(f"{QUOTA_CPUS * PERIOD_US} {PERIOD_US}\n")
            else:
                with open(os.path.join(child, "cpu.cfs_period_us"), "w") as f:
                    f.write(f"{PERIOD_US}\n")
                with open(os.path.join(child, "cpu.cfs_quota_us"), "w") as f:
                    f.write(f"{QUOTA_CPUS * PERIOD_US}\n")
        except OSError as e:
            os.rmdir(child)
            reasons.append(f"cannot set the quota of {child}: {e.strerror}")
            continue
        return child, os.path.join(child, "cgroup.procs")
    return None, "; ".join(reasons) or "no cgroup file system with the cpu controller"


def service_threads(pid):
    """The service's own threads (io_uring's kernel workers left out)."""
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return [n for n in names if not n.startswith("iou-")]


class WorkersFromCpuQuota(unittest.TestCase):
    def test_two_cpu_quota_gives_two_workers(self):
        if os.cpu_count() < 4:
            self.skipTest("fewer than 4 CPUs: a 2-CPU quota would not show")
        child, procs = make_child_cgroup()
        if child is None:
            self.skipTest(procs)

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

        self.addCleanup(remove)
        # The shell moves itself into the cgroup, then becomes the service.
        svc = Service(wrapper=["sh", "-c", f'echo $$ > {procs} && exec "$0"'])
        self.addCleanup(svc.cleanup)
        svc.start()
        with open(procs) as f:
            self.assertIn(str(svc.proc.pid), f.read().split())
        threads = service_threads(svc.proc.pid)
        workers = len(threads) - 1
        print(f"\nworkers under a {QUOTA_CPUS}-CPU quota on {os.cpu_count()} CPUs: {workers}")
        self.assertEqual(workers, QUOTA_CPUS, threads)
        self.assertEqual(svc.stop(), 0)


if __name__ == "__main__":
    unittest.main()
