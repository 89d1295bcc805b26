"""`hithere-dumps --har` read by Chromium's own DevTools: requests are sent to
the service, its dumps go through `hithere-dumps --har`, and the DevTools front
end of headless Chromium (its bundled HAR importer, the one behind the Network
panel's "Import HAR file") reads the document back into network requests. Each
request's method, URL, header lines and body are those that were sent (the
header lines as the dump holds them)."""

import base64
import json
import os
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import BIN, PORT
from test_browser import chromium
from test_dumps_browser import DevTools

DUMPS = os.path.join(os.path.dirname(BIN), "hithere-dumps")

BINARY = bytes(range(256)) * 2
# (method, target, header lines, body, chunked)
REQUESTS = [
    ("GET", "/World?k=hi&x=a%20b", [("Host", "example.com"), ("User-Agent", "har-test"), ("X-Probe", "one")],
     b"", False),
    ("POST", "/api?echostr=json", [("Host", "h:65500"), ("Content-Type", "application/json")],
     '{"k": "caf\u00e9", "n": [1, 2]}'.encode(), False),
    ("POST", "/api?echostr=form", [("Host", "h"), ("Content-Type", "application/x-www-form-urlencoded")],
     b"a=1&b=two+words", False),
    ("PUT", "/api?echostr=bin", [("Host", "h"), ("Content-Type", "application/octet-stream")], BINARY, False),
    ("POST", "/api?echostr=chunked", [("Host", "h"), ("Content-Type", "text/plain")], b"x" * 5000 + b"y" * 5000,
     True),
]

# Reads a HAR document with the DevTools front end's own importer; for each
# request: method, URL, header lines and the body as DevTools holds it.
READ_HAR = """(async (text) => {
  const HAR = await import('./models/har/har.js');
  const log = new HAR.HARFormat.HARRoot(JSON.parse(text)).log;
  const out = [];
  for (const r of HAR.Importer.Importer.requestsFromHARLog(log))
    out.push({method: r.requestMethod, url: r.url(), headers: r.requestHeaders().map(h => [h.name, h.value]),
              body: await r.requestFormData()});
  return out;
})(%s)"""


def wire(method, target, fields, body, chunked):
    head = f"{method} {target} HTTP/1.1\r\n" + "".join(f"{n}: {v}\r\n" for n, v in fields)
    if chunked:
        head += "Transfer-Encoding: chunked\r\n\r\n"
        half = len(body) // 2
        return head.encode() + b"".join(b"%x\r\n" % len(c) + c + b"\r\n" for c in (body[:half], body[half:])) \
            + b"0\r\n\r\n"
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


class HarInDevTools(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(chromium(), "Chromium is missing: scripts/install-deps installs it")
        wd = harness.workdir("dumps-har")
        self.addCleanup(wd.cleanup)
        self.wd = wd.name
        self.log = os.path.join(self.wd, "requests.log")
        self.out = open(self.log, "wb")
        self.addCleanup(self.out.close)
        self.svc = subprocess.Popen([BIN], stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.DEVNULL)
        self.addCleanup(self.svc.wait, 10)
        self.addCleanup(self.svc.kill)
        deadline = time.monotonic() + harness.START_TIMEOUT
        while not harness.accepts("127.0.0.1", PORT):
            self.assertLess(time.monotonic(), deadline, f"nothing listens on 127.0.0.1:{PORT}")
            time.sleep(0.05)

    def send(self, data):
        with socket.create_connection(("127.0.0.1", PORT), timeout=harness.IO_TIMEOUT) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            for _ in range(10000):
                if not s.recv(65536):
                    return
        self.fail("the answer did not end")

    def test_devtools_reads_back_what_was_sent(self):
        for r in REQUESTS:
            self.send(wire(*r))
        # Each dump is written before its answer leaves: all are in the file now.
        har = harness.run([DUMPS, "--har", self.log]).stdout.decode()
        dumped = [json.loads(line) for line in harness.run([DUMPS, "--json", self.log]).stdout.splitlines()]
        self.assertEqual(len(dumped), len(REQUESTS))

        browser = DevTools(tempfile.mkdtemp(dir=self.wd))
        self.addCleanup(browser.close)
        browser.open("devtools://devtools/bundled/devtools_app.html")
        # The front end's modules load with the page: retried until they answer.
        deadline = time.monotonic() + 30
        while True:
            reply = browser.call("Runtime.evaluate", expression=READ_HAR % json.dumps(har), returnByValue=True,
                                 awaitPromise=True)
            if "exceptionDetails" not in reply or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertNotIn("exceptionDetails", reply, reply.get("exceptionDetails"))
        read = reply["result"]["value"]
        print(f"\nDevTools read {len(read)} requests from the HAR document")
        self.assertEqual(len(read), len(REQUESTS))
        for (method, target, fields, body, chunked), got, dump in zip(REQUESTS, read, dumped):
            with self.subTest(target=target):
                host = dict(fields)["Host"]
                self.assertEqual(got["method"], method)
                self.assertEqual(got["url"], f"http://{host}{target}")
                # The header lines of the dump, in its order; each one sent among them.
                self.assertEqual(got["headers"], dump["headers"])
                for field in fields:
                    self.assertIn(list(field), got["headers"])
                if not body:
                    self.assertIsNone(got["body"])
                elif dump["body_encoding"] == "base64":
                    # DevTools keeps postData's text as it is: here the base64 of the bytes.
                    self.assertEqual(base64.b64decode(got["body"]), body)
                else:
                    self.assertEqual(got["body"].encode(), body)


if __name__ == "__main__":
    harness.isolate()
    unittest.main(verbosity=2)
