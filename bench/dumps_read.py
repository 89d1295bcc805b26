#!/usr/bin/env python3
"""Reading speed and memory of hithere-dumps on one core.

Writes dump streams as the service writes them into a scratch folder, then times
hithere-dumps (pinned to one core, output to /dev/null, the file in the page cache:
it is read once before the timed runs) in --raw, the default mode and --json, best
of five runs each:

  small   N small GET dumps (122 bytes each, the targets differing): bytes and dumps
          per second
  large   4 dumps of 256 MiB bodies, Content-Length: bytes per second
  chunked 4 dumps of 256 MiB bodies, re-chunked in 32 KiB blocks: bytes per second
  1gib    one 1 GiB body through --json and --har: its peak memory (max RSS)

Targets: small >= 1 GB/s (--raw), >= 500 MB/s (default), >= 300 MB/s (--json);
large and chunked >= 2 GB/s (--raw and default), >= 300 MB/s (--json); 1 GiB body
through --json and --har < 64 MiB. Prints one line per measurement and, with --json-out FILE,
writes them as JSON Lines; exits 1 when a target is missed.

  bench/dumps_read.py --bin build/release/hithere-dumps [--small 2000000] [--core 2]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

# A dump of curl's GET, with a query that differs from one dump to the next.
SMALL = (b"GET /World?k=%06d HTTP/1.1\r\nHost: 127.0.0.1:65500\r\nAccept: */*\r\n"
         b"Accept-Encoding: gzip, br\r\nUser-Agent: curl/7.88.1\r\n\r\n\n\n")
MIB = 1 << 20


def write_small(path, count):
    count = count // 10000 * 10000
    with open(path, "wb") as f:
        for start in range(0, count, 10000):
            f.write(b"".join(SMALL % (i % 1000000) for i in range(start, start + 10000)))
    return count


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


def measure(binary, core, args, path, runs=5):
    """Wall seconds and max RSS (KiB) of one run, best of runs. The RSS is GNU time's
    figure for its child: a child of this process would count this process's pages,
    which it holds until it starts the program, in its own peak."""
    with open(path, "rb") as f:  # into the page cache
        while f.read(MIB << 4):
            pass
    best = None
    for _ in range(runs):
        with open(path, "rb") as src, open(os.devnull, "wb") as sink:
            t0 = time.monotonic()
            p = subprocess.run(["/usr/bin/time", "-f", "maxrss %M", "taskset", "-c", str(core), binary, *args],
                               stdin=src, stdout=sink, stderr=subprocess.PIPE)
            took = time.monotonic() - t0
        err = p.stderr.decode(errors="replace")
        if p.returncode != 0:
            sys.exit(f"{binary} {args} failed: {err}")
        rss = int(err.strip().splitlines()[-1].split()[-1])
        if best is None or took < best[0]:
            best = (took, rss)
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
        size = os.path.getsize(small)
        for mode, args, target in (("raw", ["--raw"], 1e9), ("lines", [], 5e8), ("json", ["--json"], 3e8)):
            took, rss = measure(o.bin, o.core, args, small)
            rate, brate = count / took, size / took
            results.append({"stream": "small", "mode": mode, "dumps": count, "bytes": size, "seconds": took,
                            "dumps_per_s": rate, "bytes_per_s": brate, "target_bytes_per_s": target,
                            "max_rss_kib": rss})
            print(f"small   {mode:5}  {count} dumps ({size / MIB:.0f} MiB) in {took:.3f} s: "
                  f"{brate / 1e6:.0f} MB/s, {rate / 1e6:.2f} M dumps/s  (max RSS {rss // 1024} MiB)")
            if brate < target:
                missed.append(f"small {mode}: {brate / 1e6:.0f} MB/s < {target / 1e6:.0f}")
        os.remove(small)
        for name, chunked in (("large", False), ("chunked", True)):
            path = os.path.join(d, name)
            size = write_large(path, 4, 256, chunked)
            for mode, args, target in (("raw", ["--raw"], 2e9), ("lines", [], 2e9), ("json", ["--json"], 3e8)):
                took, rss = measure(o.bin, o.core, args, path, runs=3)
                rate = size / took
                results.append({"stream": name, "mode": mode, "bytes": size, "seconds": took,
                                "bytes_per_s": rate, "target_bytes_per_s": target, "max_rss_kib": rss})
                print(f"{name:7} {mode:5}  {size / MIB:.0f} MiB in {took:.3f} s: {rate / 1e9:.2f} GB/s  (max RSS {rss // 1024} MiB)")
                if rate < target:
                    missed.append(f"{name} {mode}: {rate / 1e6:.0f} MB/s < {target / 1e6:.0f}")
            os.remove(path)
        big = os.path.join(d, "1gib")
        write_large(big, 1, 1024, False)
        for mode in ("json", "har"):
            took, rss = measure(o.bin, o.core, ["--" + mode], big, runs=1)
            results.append({"stream": "1gib", "mode": mode, "bytes": os.path.getsize(big), "seconds": took,
                            "max_rss_kib": rss, "target_max_rss_kib": 64 * 1024})
            print(f"1gib    {mode:5}  1024 MiB body in {took:.3f} s, max RSS {rss / 1024:.1f} MiB")
            if rss >= 64 * 1024:
                missed.append(f"1 GiB body through --{mode}: max RSS {rss // 1024} MiB >= 64 MiB")
    if o.json_out:
        with open(o.json_out, "w") as f:
            for r in results:
                f.write(json.dumps(r) + "\n")
    for m in missed:
        print("MISSED: " + m, file=sys.stderr)
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
