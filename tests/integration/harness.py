"""Shared pieces of the integration tests: a private sandbox, test hosts, processes.

Every test file calls `isolate()` first. It runs the file again inside new
network, mount and PID namespaces (util-linux `unshare`), so that:

- port 65500, port 80 and every address a test uses exist only there, and the
  host's own port 65500 (and other developers' tests) are never touched;
- the test hosts made with `ip netns add` live on a private /run, and
  /etc/hosts can be replaced for the test alone;
- when the test ends, however it ends, the kernel kills every process it
  started (the PID namespace dies with its first process) and the namespaces
  go with them.

Every wait is bounded; `Procs.stop_all` ends what a test started, even on failure.
"""

import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import skip_log  # noqa: E402

SOURCE_DIR = os.environ.get("HITHERE_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
BUILD_DIR = os.environ.get("HITHERE_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "asan"))
BIN = os.environ.get("HITHERE_BIN", os.path.join(BUILD_DIR, "hithere"))
# Screenshots and other files a person may want to look at after the run.
ARTEFACTS = os.path.join(BUILD_DIR, "test-artefacts")


def thread_sanitized():
    """Whether the binaries under test are built with ThreadSanitizer, whose shadow
    memory multiplies every process's resident size."""
    try:
        with open(os.path.join(os.path.dirname(BIN), "CMakeCache.txt")) as f:
            return any(line.startswith("CMAKE_CXX_FLAGS:") and "-fsanitize=thread" in line for line in f)
    except OSError:
        return False

PORT = 65500
START_TIMEOUT = 20.0
STOP_TIMEOUT = 5.0
IO_TIMEOUT = 20.0

_MARK = "HITHERE_ISOLATED"
# The exit status of a test file that cannot run here (ctest's SKIP_RETURN_CODE).
SKIPPED = 77


def host_has_systemd():
    """Whether systemd runs on the machine (as seen before isolating)."""
    if _MARK in os.environ:
        return os.environ.get("HITHERE_HOST_SYSTEMD") == "1"
    return os.path.isdir("/run/systemd/system")


def isolate():
    """Re-runs this script in a private sandbox; returns only inside it."""
    if os.environ.get(_MARK) == "1":
        # Inside: loopback up, a private /run for `ip netns`.
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "hithere-run", "/run"], check=True)
        os.makedirs("/run/netns", exist_ok=True)
        return
    if shutil.which("unshare") is None or os.geteuid() != 0:
        reason = "needs root and util-linux unshare (network, mount and PID namespaces)"
        skip_log.note(os.path.basename(sys.argv[0]), reason)
        print(f"skipped: {reason}", file=sys.stderr)
        sys.exit(SKIPPED)
    env = dict(os.environ)
    env[_MARK] = "1"
    env["HITHERE_HOST_SYSTEMD"] = "1" if os.path.isdir("/run/systemd/system") else "0"
    argv = ["unshare", "--net", "--mount", "--propagation", "private", "--pid", "--fork",
            "--mount-proc", "--kill-child", "--", sys.executable, *sys.argv]
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe("unshare", argv, env)


def run(argv, timeout=60, check=True, **kw):
    """Runs a command to its end within `timeout`; returns the completed process."""
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, **kw)
    if check and p.returncode != 0:
        raise AssertionError(
            f"{argv} exited with {p.returncode}:\n{p.stdout.decode(errors='replace')}"
            f"{p.stderr.decode(errors='replace')}"
        )
    return p


class Netns:
    """Test hosts: network namespaces joined to the sandbox by veth pairs."""

    def __init__(self):
        self.names = []

    def add(self, name, host_addr, peer_addr, prefix=24):
        """A namespace `name` at `peer_addr`, reached from the sandbox at `host_addr`."""
        run(["ip", "netns", "add", name])
        self.names.append(name)
        outer, inner = f"{name}-o", f"{name}-i"
        run(["ip", "link", "add", outer, "type", "veth", "peer", "name", inner])
        run(["ip", "link", "set", inner, "netns", name])
        run(["ip", "addr", "add", f"{host_addr}/{prefix}", "dev", outer])
        run(["ip", "link", "set", outer, "up"])
        run(["ip", "netns", "exec", name, "ip", "addr", "add", f"{peer_addr}/{prefix}", "dev", inner])
        run(["ip", "netns", "exec", name, "ip", "link", "set", inner, "up"])
        run(["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"])
        return name

    def cleanup(self):
        for name in reversed(self.names):
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)
        self.names = []


class Proc:
    """A started process whose standard output and error go to files."""

    def __init__(self, name, argv, workdir, netns=None, env=None, **popen):
        self.name = name
        self.stdout_path = os.path.join(workdir, f"{name}.stdout")
        self.stderr_path = os.path.join(workdir, f"{name}.stderr")
        if netns:
            argv = ["ip", "netns", "exec", netns, *argv]
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                          env=env, **popen)

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def running(self):
        return self.popen.poll() is None

    def stop(self, sig=signal.SIGTERM):
        if self.popen.poll() is None:
            self.popen.send_signal(sig)
            try:
                self.popen.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(timeout=STOP_TIMEOUT)
        return self.popen.returncode


class Procs:
    """The processes of one test, all stopped by `stop_all`."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.all = []

    def start(self, name, argv, **kw):
        p = Proc(name, argv, self.workdir, **kw)
        self.all.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.all):
            p.stop()


def accepts(host, port, netns=None, timeout=0.5):
    """Whether something accepts TCP on host:port (from the sandbox or from `netns`)."""
    if netns is None:
        try:
            with socket.create_connection((host, port), timeout=timeout):
                return True
        except OSError:
            return False
    probe = f"import socket; socket.create_connection(({host!r}, {port}), timeout={timeout})"
    return subprocess.run(["ip", "netns", "exec", netns, sys.executable, "-c", probe],
                          capture_output=True, timeout=30).returncode == 0


def wait_listening(proc, host, port, netns=None, timeout=START_TIMEOUT):
    """Waits until `proc` accepts on host:port; fails early if it exits."""
    deadline = time.monotonic() + timeout
    while not accepts(host, port, netns):
        if not proc.running():
            raise AssertionError(
                f"{proc.name} exited with {proc.popen.returncode} before listening:\n"
                + proc.stderr().decode(errors="replace"))
        if time.monotonic() > deadline:
            raise AssertionError(f"{proc.name} did not listen on {host}:{port} within {timeout}s")
        time.sleep(0.05)


def wait_for(read, predicate, timeout=IO_TIMEOUT):
    """Polls `read` until `predicate` holds on its result or the time is up; returns the last read."""
    deadline = time.monotonic() + timeout
    while True:
        data = read()
        if predicate(data) or time.monotonic() > deadline:
            return data
        time.sleep(0.05)


def assert_aborted_request_traced(testcase, proc):
    """A request the echo handler aborts gets no answer from `proc` (listening on PORT), and its
    log entry's trace names the handler with the file and line that threw, read from the binary's
    own line tables."""
    with open(os.path.join(SOURCE_DIR, "src/handlers/echo.cpp")) as f:
        throw_line = next(n for n, text in enumerate(f, 1) if "throw http::HandlerAbort(" in text)
    with socket.create_connection(("127.0.0.1", PORT), timeout=IO_TIMEOUT) as s:
        s.sendall(b"GET /api HTTP/1.1\r\nHost: 127.0.0.1:65500\r\n\r\n")
        try:
            answer = s.recv(4096)
        except ConnectionResetError:
            answer = b""
    testcase.assertEqual(answer, b"", "an aborted request gets no answer")
    err = wait_for(proc.stderr, lambda e: b"http: panic serving" in e and e.endswith(b"\n"))
    testcase.assertRegex(err, rb"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving 127\.0\.0\.1:\d+: "
                              rb"runtime error: index out of range\n")
    testcase.assertRegex(err, rb"(?m)^ ?\d+# apiV1Main\(.* at /\S+/src/handlers/echo\.cpp:"
                         + str(throw_line).encode() + rb"$")


def get(host, port, target, headers=None, method="GET", body=None, timeout=IO_TIMEOUT):
    """One request on a new connection: (status, headers dict, body)."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def workdir(prefix):
    """A scratch folder removed when the test ends."""
    return tempfile.TemporaryDirectory(prefix=f"hithere-{prefix}-")


SANITIZER_MARKERS = (b"AddressSanitizer", b"SUMMARY: UndefinedBehaviorSanitizer")


def no_sanitizer_report(testcase, proc):
    err = proc.stderr()
    for marker in SANITIZER_MARKERS:
        testcase.assertNotIn(marker, err, f"{proc.name}: sanitizer report:\n" + err.decode(errors="replace"))


NGINX = "/usr/sbin/nginx"
NGINX_MAIN = """\
daemon off;
master_process on;
worker_processes 2;
user www-data;
pid {wd}/nginx.pid;
error_log {wd}/nginx-error.log info;
events {{ worker_connections 1024; }}
http {{
    access_log {wd}/nginx-access.log;
    client_body_temp_path {wd}/nginx-tmp/body;
    proxy_temp_path {wd}/nginx-tmp/proxy;
    fastcgi_temp_path {wd}/nginx-tmp/fastcgi;
    uwsgi_temp_path {wd}/nginx-tmp/uwsgi;
    scgi_temp_path {wd}/nginx-tmp/scgi;
    include {site};
}}
"""


def start_nginx(procs, site, port=80):
    """Debian's nginx with the site file `site` included in a minimal main configuration."""
    wd = procs.workdir
    os.chmod(wd, 0o755)
    tmp = os.path.join(wd, "nginx-tmp")
    os.makedirs(tmp, exist_ok=True)
    shutil.chown(tmp, "www-data")
    conf = os.path.join(wd, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_MAIN.format(wd=wd, site=site))
    run([NGINX, "-t", "-q", "-p", wd, "-c", conf, "-e", os.path.join(wd, "nginx-error.log")])
    p = procs.start("nginx", [NGINX, "-p", wd, "-c", conf, "-e", os.path.join(wd, "nginx-error.log")])
    wait_listening(p, "127.0.0.1", port)
    return p


def nginx_error_log(procs):
    with open(os.path.join(procs.workdir, "nginx-error.log"), "rb") as f:
        return f.read()


class Recorder:
    """A TCP relay on 127.0.0.1:`port` to hithere that keeps every byte each client sent.

    Clients whose exact request head is not theirs to choose (a browser, fetch) talk
    through it, so that a test can tell what the dump of each request must be."""

    def __init__(self, port, upstream=("127.0.0.1", PORT)):
        self.upstream = upstream
        self.listener = socket.create_server(("127.0.0.1", port))
        self.listener.settimeout(0.2)
        self.lock = threading.Lock()
        self.sent = []  # bytes each client connection sent, in accept order
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                index = len(self.sent)
                self.sent.append(b"")
            threading.Thread(target=self._relay, args=(client, index), daemon=True).start()

    def _relay(self, client, index):
        try:
            server = socket.create_connection(self.upstream, timeout=IO_TIMEOUT)
        except OSError:
            client.close()
            return

        def pipe(src, dst, record):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    if record:
                        with self.lock:
                            self.sent[index] += data
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        up = threading.Thread(target=pipe, args=(client, server, True), daemon=True)
        up.start()
        pipe(server, client, False)
        up.join(IO_TIMEOUT)
        client.close()
        server.close()

    def requests(self):
        """Every request the clients sent: (request line, [(name, value)], body, chunked)."""
        with self.lock:
            streams = list(self.sent)
        out = []
        for data in streams:
            out += parse_requests(data)
        return out

    def close(self):
        self.stopping = True
        self.listener.close()
        self.thread.join(5)


def parse_requests(data):
    """Splits the bytes a client sent on one connection into its requests."""
    out = []
    while data:
        head, sep, data = data.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError(f"incomplete request head: {head!r}")
        lines = head.decode("latin-1").split("\r\n")
        fields = [(n.strip(), v.strip()) for n, _, v in (line.partition(":") for line in lines[1:])]
        names = {n.lower(): v for n, v in fields}
        body, chunked = b"", names.get("transfer-encoding", "").lower() == "chunked"
        if chunked:
            while True:
                size_line, _, data = data.partition(b"\r\n")
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    _, _, data = data.partition(b"\r\n")  # no trailers from these clients
                    break
                body, data = body + data[:size], data[size + 2:]
        elif "content-length" in names:
            n = int(names["content-length"])
            body, data = data[:n], data[n:]
        out.append((lines[0], fields, body, chunked))
    return out


def dump_of(request_line, fields, body=b"", chunked=False):
    """The dump hithere writes for a request (see tests/e2e/service.py `expected_dump`),
    with the extra "Connection: close" line that a request asking to close gets."""
    sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
    from service import expected_dump

    out = expected_dump(request_line, fields, body, chunked)
    closing = any(n.lower() == "connection" and "close" in [t.strip().lower() for t in v.split(",")]
                  for n, v in fields)
    if closing:
        head_end = out.index(b"\r\n", out.index(b"\r\nHost: ") + 2) + 2 if any(
            n.lower() == "host" for n, _ in fields) else out.index(b"\r\n") + 2
        if chunked:
            head_end = out.index(b"\r\n", head_end) + 2  # after the Transfer-Encoding line
        out = out[:head_end] + b"Connection: close\r\n" + out[head_end:]
    return out


def is_served(request_line):
    """Whether hithere answers (and dumps) a request, or aborts it for a missing parameter."""
    from urllib.parse import parse_qs, urlsplit

    target = request_line.split(" ")[1]
    parts = urlsplit(target)
    query = parse_qs(parts.query, keep_blank_values=True)
    return "echostr" in query if parts.path == "/api" else "k" in query
