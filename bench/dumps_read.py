#!/usr/bin/env python3
"""Reading speed and memory of hithere-dumps on one core.

Writes dump streams as the service writes them into a scratch folder, then times
hithere-dumps (pinned to one core, output to /dev/null) in --raw, the default
mode and --json:

  small   N small GET dumps (about 120 bytes each): dumps per second
  large   4 dumps of 256 MiB bodies, Content-Length: bytes per second
  chunked 4 dumps of 256 MiB bodies, re-chunked in 32 KiB blocks: bytes per second
  1gib    one 1 GiB body through --json: its peak memory (max RSS)

Targets: >= 1,000,000 dumps/s (small, --raw and default), >= 1 GB/s (large,
--raw and default), >= 300 MB/s (--json), 1 GiB body through --json < 64 MiB.
Prints one line per measurement and, with --json-out FILE, writes them as JSON
Lines; exits 1 when a target is missed.

  bench/dumps_read.py --bin build/release/hithere-dumps [--small 2000000] [--core 2]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

SMALL = (b"GET /World?k=hi HTTP/1.1\r\nHost: 127.0.0.1:65500\r\nAccept: */*\r\n"
         b"User-Agent: curl/7.88.1\r\n\r\n\n\n")
MIB = 1 << 20


def write_small(path, count):
    with open(path, "wb") as f:
        block = SMALL * 10000
        for _ in range(count // 10000):
            f.write(block)
    return count // 10000 * 10000


def write_large(path, bodies, mib, chunked):
    piece = (b"0123456789abcdef" * 4096)  # 64 KiB
    with open(path, "wb") as f:
        for i in range(bodies):
            if chunked:
                f.write(b"POST /up?k=%d HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" % i)
                block = b"8000\r\n" + piece[:32768] + b"\r\n"
                block *= 64
                for _ in range(mib * MIB // (32768 * 64)):
                    f.write(block)
                f.write(b"0\r\n\r\n\n\n")
            else:
                f.write(b"POST /up?k=%d HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % (i, mib * MIB))
                for _ in range(mib * MIB // len(piece)):
                    f.write(piece)
                f.write(b"\n\n")
    return os.path.getsize(path)


def measure(binary, core, args, path):
    """Wall seconds and max RSS (KiB) of one run, best of three."""
    best = None
    for _ in range(3):
        with open(path, "rb") as src, open(os.devnull, "wb") as sink:
            t0 = time.monotonic()
            p = subprocess.Popen(["taskset", "-c", str(core), binary, *args], stdin=src, stdout=sink,
                                 stderr=subprocess.PIPE)
            _, status, usage = os.wait4(p.pid, 0)
            took = time.monotonic() - t0
            err = p.stderr.read()
            p.stderr.close()
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{binary} {args} failed: {err.decode(errors='replace')}")
        if best is None or took < best[0]:
            best = (took, usage.ru_maxrss)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--small", type=int, default=2_000_000)
    ap.add_argument("--core", type=int, default=2)
    ap.add_argument("--json-out")
    o = ap.parse_args()
    results, missed = [], []
    with tempfile.TemporaryDirectory(prefix="dumps-bench-", dir=os.environ.get("TMPDIR", "/var/tmp")) as d:
        small = os.path.join(d, "small")
        count = write_small(small, o.small)
        for mode, args, target in (("raw", ["--raw"], 1e6), ("lines", [], 1e6), ("json", ["--json"], None)):
            took, rss = measure(o.bin, o.core, args, small)
            rate = count / took
            results.append({"stream": "small", "mode": mode, "dumps": count, "seconds": took,
                            "dumps_per_s": rate, "max_rss_kib": rss})
            print(f"small   {mode:5}  {count} dumps in {took:.3f} s: {rate / 1e6:.2f} M dumps/s  (max RSS {rss // 1024} MiB)")
            if target and rate < target:
                missed.append(f"small {mode}: {rate:.0f} dumps/s < {target:.0f}")
        os.remove(small)
        for name, chunked in (("large", False), ("chunked", True)):
            path = os.path.join(d, name)
            size = write_large(path, 4, 256, chunked)
            for mode, args, target in (("raw", ["--raw"], 1e9), ("lines", [], 1e9), ("json", ["--json"], 3e8)):
                took, rss = measure(o.bin, o.core, args, path)
                rate = size / took
                results.append({"stream": name, "mode": mode, "bytes": size, "seconds": took,
                                "bytes_per_s": rate, "max_rss_kib": rss})
                print(f"{name:7} {mode:5}  {size / MIB:.0f} MiB in {took:.3f} s: {rate / 1e9:.2f} GB/s  (max RSS {rss // 1024} MiB)")
                if rate < target:
                    missed.append(f"{name} {mode}: {rate / 1e6:.0f} MB/s < {target / 1e6:.0f}")
            os.remove(path)
        big = os.path.join(d, "1gib")
        write_large(big, 1, 1024, False)
        took, rss = measure(o.bin, o.core, ["--json"], big)
        results.append({"stream": "1gib", "mode": "json", "seconds": took, "max_rss_kib": rss})
        print(f"1gib    json   1024 MiB body in {took:.3f} s, max RSS {rss / 1024:.1f} MiB")
        if rss >= 64 * 1024:
            missed.append(f"1 GiB body through --json: max RSS {rss // 1024} MiB >= 64 MiB")
    if o.json_out:
        with open(o.json_out, "w") as f:
            for r in results:
                f.write(json.dumps(r) + "\n")
    for m in missed:
        print("MISSED: " + m, file=sys.stderr)
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
