#!/usr/bin/env python3
"""Turns bench/results/ (written by bench/run) into bench/REPORT.md and prints the
main table. Usage: report.py RESULTS_DIR REPORT_FILE"""

import json
import os
import statistics
import sys

LOAD_TEXT = {
    "ka64": "keep-alive, 64 conns",
    "ka256": "keep-alive, 256 conns",
    "ka1024": "keep-alive, 1,024 conns",
    "pipe256": "pipelined ×16, 256 conns",
}
LOADS = ["ka64", "ka256", "ka1024", "pipe256"]
SERVERS = ["hithere", "nginx", "h2o"]
ENDPOINTS = [("api", "GET /api?echostr=hello", "hithere's stdout to /dev/null"),
             ("world", "GET /World?k=hi", "hithere's stdout to a file under bench/results/")]


def read_jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def read_json(path):
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return None
    with open(path) as f:
        return json.load(f)


def read_env(path):
    env = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                k, _, v = line.rstrip("\n").partition("=")
                env[k] = v
    return env


def fmt_rps(x):
    return f"{x:,.0f}"


def fmt_us(us):
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.0f} µs"


def errors_of(w):
    return sum(w[k] for k in ("err_connect", "err_read", "err_write", "err_status", "err_timeout"))


def main():
    results, out_path = sys.argv[1], sys.argv[2]
    env = read_env(os.path.join(results, "env.txt"))
    table = read_jsonl(os.path.join(results, "table.jsonl"))
    scaling = read_jsonl(os.path.join(results, "scaling.jsonl"))
    dumps = read_jsonl(os.path.join(results, "world_dumps.jsonl"))
    idle = read_json(os.path.join(results, "idle.json"))
    large = {m: read_json(os.path.join(results, f"large_{m}.json")) for m in ("length", "chunked")}
    cost = read_jsonl(os.path.join(results, "cost.jsonl"))
    micro = read_json(os.path.join(results, "micro.json"))

    md = []
    summary = []  # lines echoed to the terminal
    w = md.append

    w("# hithere benchmarks")
    w("")
    w(f"Written by `make bench` (bench/run) on {env.get('date', '?')}; "
      f"the whole run took {int(env.get('elapsed', '0')) // 60} min {int(env.get('elapsed', '0')) % 60} s. "
      "Raw results: bench/results/ (not in git).")
    w("")
    w("## Machine")
    w("")
    w(f"- CPU: {env.get('ncpu', '?')} × {env.get('cpu_model', '?')}"
      + (f" (virtual machine, {env['hypervisor']})" if env.get("hypervisor") else ""))
    w(f"- Memory: {env.get('mem', '?')}; kernel: `{env.get('kernel', '?')}`")
    w(f"- Load average at start / end: {env.get('load_start', '?')} / {env.get('load_end', '?')} "
      "(the machine is shared; other jobs running during the measurements show up as noise)")
    w(f"- hithere: commit {env.get('git', '?')}, release preset (`-O2`), {env.get('compiler', '?')}; "
      f"binary built {env.get('hithere_built', '?')}, sha256 {env.get('hithere_sha256', '?')}… (copied to "
      "bench/results/bin/ at the start so the whole run measures this one build)")
    w(f"- Peers: nginx {env.get('nginx', '?')}, h2o {env.get('h2o', '?')}; load generator {env.get('wrk', '?')}; "
      f"{env.get('valgrind', '?')}")
    w(f"- Network: loopback only"
      + (", inside a private network namespace (`unshare --net`) so that nothing else on the machine "
         "shares port 65500" if env.get("netns") == "1" else ""))
    w(f"- Open-files limit given to hithere: {env.get('nofile', '?')} (hard limit of the run: "
      f"{env.get('nofile_hard', '?')})")
    w("")

    # ------------------------------------------------------------ main table
    w("## Throughput and latency")
    w("")
    w(f"Servers side by side, each pinned to cores {env.get('server_cores', '?')} with "
      f"{env.get('workers', '?')} workers (hithere: 4 threads from its affinity mask; nginx: "
      f"`worker_processes {env.get('workers', '?')}`, `access_log off`, `return 200`; h2o: "
      f"`num-threads: {env.get('workers', '?')}`, a static file), loaded one at a time; wrk on cores "
      f"{env.get('wrk_cores', '?')} (`-t`: a divisor of the connection count near the "
      f"{env.get('wrk_threads', '?')} cores, see the commands below). {env.get('duration', '?')} s per measurement, {env.get('rounds', '?')} "
      "rounds, the servers interleaved within every round (hithere, nginx, h2o, hithere, …); "
      "each figure is the median over the rounds. Latency from wrk's histogram; in the pipelined "
      "runs wrk records one sample per batch of 16 (first request written to last answer read).")
    w("")
    bad = [r for r in table if errors_of(r["wrk"]) > 0]
    for ep, title, note in ENDPOINTS:
        rows = [r for r in table if r.get("endpoint") == ep]
        if not rows:
            continue
        w(f"### {title} ({note})")
        w("")
        w("| load | server | requests/s | p50 | p99 | rounds (req/s) |")
        w("|---|---|---:|---:|---:|---|")
        summary.append(f"{title}")
        summary.append(f"  {'load':26} {'server':8} {'req/s':>11} {'p50':>11} {'p99':>11}")
        ratios = []
        for load in LOADS:
            med = {}
            for server in SERVERS:
                rs = [r["wrk"] for r in rows if r["label"] == load and r["server"] == server]
                if not rs:
                    continue
                rps = statistics.median(x["rps"] for x in rs)
                med[server] = rps
                each = ", ".join(fmt_rps(x["rps"]) for x in rs)
                lat = []
                for key in ("p50_us", "p99_us"):
                    # wrk's percentile gives 0 when its coordinated-omission correction put
                    # samples below the histogram's minimum (pipelined runs): no figure.
                    vals = [x[key] for x in rs if x[key] > 0]
                    text = fmt_us(statistics.median(vals)) if vals else "n/a"
                    if load.startswith("pipe"):
                        text += " †"
                    lat.append(text)
                w(f"| {LOAD_TEXT[load]} | {server} | {fmt_rps(rps)} | {lat[0]} | {lat[1]} | {each} |")
                summary.append(f"  {LOAD_TEXT[load]:26} {server:8} {fmt_rps(rps):>11} {lat[0]:>11} {lat[1]:>11}")
            peers = {s: v for s, v in med.items() if s != "hithere"}
            if "hithere" in med and peers:
                best = max(peers, key=peers.get)
                ratios.append((load, med["hithere"] / peers[best], best))
        w("")
        w("† Pipelined runs: wrk takes one latency sample per batch of 16 and then applies its "
          "coordinated-omission correction, which here adds synthetic samples spaced by the "
          "per-answer interval; these percentiles are indicative only. Where the correction pushed "
          "samples below the histogram's minimum, wrk's percentile comes out as 0: those rounds are "
          "left out of the median (n/a when no round is left).")
        w("")
        w("| load | hithere / best peer (req/s) |")
        w("|---|---:|")
        for load, ratio, best in ratios:
            w(f"| {LOAD_TEXT[load]} | {ratio:.2f} (best peer: {best}) |")
            summary.append(f"  ratio hithere / best peer, {LOAD_TEXT[load]}: {ratio:.2f} ({best})")
        w("")
        if ep == "world" and dumps:
            per = []
            for d in dumps:
                match = [r for r in rows if r["server"] == "hithere" and r["label"] == d["label"]
                         and r["round"] == d["round"]]
                if match and match[0]["wrk"]["requests"]:
                    per.append(d["dump_bytes"] / match[0]["wrk"]["requests"])
            if per:
                one = len(f"GET {rows[0]['path']} HTTP/1.1\r\nHost: 127.0.0.1:65500\r\n\r\n") + 2
                w(f"Dumps written by hithere to its file during these runs: {min(per):.1f}–{max(per):.1f} "
                  f"bytes per request counted by wrk (the dump of wrk's request, with its two line feeds, "
                  f"is {one} bytes; a little more than that is the requests answered after wrk stopped "
                  "counting).")
                w("")
    if bad:
        w(f"**wrk reported errors in {len(bad)} runs:** " + "; ".join(
            f"{r['server']} {r['label']} round {r.get('round')}: connect {r['wrk']['err_connect']}, read "
            f"{r['wrk']['err_read']}, write {r['wrk']['err_write']}, status {r['wrk']['err_status']}, "
            f"timeout {r['wrk']['err_timeout']}" for r in bad))
        w("")

    # ------------------------------------------------------------ scaling
    if scaling:
        w("## Scaling of hithere")
        w("")
        w(f"`GET /api?echostr=hello`, 256 connections keep-alive, hithere on cores 0…n−1 (`taskset -c`), "
          f"wrk on cores {env.get('scale_wrk_cores', '?')}; {env.get('scale_duration', '?')} s per "
          f"measurement, {env.get('rounds', '?')} rounds (1, 2, 4, 8 workers in each round), medians.")
        w("")
        w("| workers | requests/s | per worker | vs 1 worker | p50 | p99 | best round | rounds (req/s) |")
        w("|---:|---:|---:|---:|---:|---:|---:|---|")
        base = None
        summary.append("Scaling (/api, 256 conns)")
        for n in sorted({r["workers"] for r in scaling}):
            rs = [r["wrk"] for r in scaling if r["workers"] == n]
            rps = statistics.median(x["rps"] for x in rs)
            base = base or rps
            w(f"| {n} | {fmt_rps(rps)} | {fmt_rps(rps / n)} | {rps / base:.2f}× | "
              f"{fmt_us(statistics.median(x['p50_us'] for x in rs))} | "
              f"{fmt_us(statistics.median(x['p99_us'] for x in rs))} | "
              f"{fmt_rps(max(x['rps'] for x in rs))} | "
              f"{', '.join(fmt_rps(x['rps']) for x in rs)} |")
            summary.append(f"  {n} workers: {fmt_rps(rps)} req/s ({rps / base:.2f}x)")
        w("")
        w("The rounds differ by more than the worker counts do when other jobs load the machine "
          "(see the load average above): compare the columns within one round, and the best round, "
          "as well as the medians.")
        w("")

    # ------------------------------------------------------------ idle
    if idle:
        w("## Idle keep-alive connections")
        w("")
        kib = idle["bytes_per_conn"]
        w(f"bench/idle_conns.py opened {idle['opened']:,} keep-alive connections to hithere "
          f"(127.0.0.1:65500, from {len(idle['sources'])} source addresses "
          f"{idle['sources'][0]}…{idle['sources'][-1]}, {idle['wave']:,} at a time), one "
          "`GET /api?echostr=hello` answered on each, then left them idle.")
        if idle["opened"] < idle["requested"]:
            w("")
            w(f"**Only {idle['opened']:,} of the {idle['requested']:,} connections asked for**: the count is "
              f"capped by {idle['limited_by']}, and this machine does not let the run raise the hard "
              f"open-files limit (it is {env.get('nofile_hard', '?')}; raising it needs CAP_SYS_RESOURCE, which "
              "this environment withholds even from root). The per-connection figure below is the same "
              "measurement over the connections that could be opened.")
        w("")
        w("| | value |")
        w("|---|---:|")
        w(f"| hithere VmRSS before (after one warm-up request) | {idle['rss_before_kib']:,} KiB |")
        w(f"| VmRSS with the connections idle | {idle['rss_with_kib']:,} KiB |")
        w(f"| **user-space bytes per idle connection** | **{kib:,.0f} B** "
          f"({'meets' if kib <= 1024 else 'misses'} the ≤ 1 KiB target) |")
        w(f"| connections that answered the first / second request | {idle['first_ok']:,} / {idle['second_ok']:,} "
          f"of {idle['opened']:,} |")
        w(f"| VmRSS after the second request on each / after closing all | "
          f"{idle['rss_after_second_kib']:,} KiB / {idle['rss_after_close_kib']:,} KiB |")
        w(f"| time to open them and get the first answers | {idle['open_seconds']} s |")
        w("")
        if idle["first_errors"] or idle["second_errors"]:
            w(f"Errors: {idle['first_errors'] + idle['second_errors']}")
            w("")
        summary.append(f"Idle connections: {idle['opened']:,} opened, {kib:,.0f} B each "
                       f"(first/second answered: {idle['first_ok']}/{idle['second_ok']})")

    # ------------------------------------------------------------ cost
    if cost:
        tool = cost[0]["tool"]
        w("## Instructions per request")
        w("")
        per = {}
        if tool == "callgrind":
            runs = {}
            for c in cost:
                runs.setdefault(c["server"], []).append(c)
            for server, rs in runs.items():
                rs.sort(key=lambda c: c["requests"])
                if len(rs) == 2:
                    dn = rs[1]["requests"] - rs[0]["requests"]
                    per[server] = ((rs[1]["instructions"] - rs[0]["instructions"]) / dn, dn, rs)
            w("`perf stat -e instructions` is not supported on this machine (no PMU in the guest), so "
              "valgrind's callgrind counts user-space instructions (Ir). One worker each (core 0; nginx "
              "with `worker_processes 1; master_process off;`), stdout of hithere to /dev/null, load from "
              "bench/seq_client.py: one keep-alive connection, `GET /api?echostr=hello` sent one after "
              "another, each answer checked. callgrind counts a whole process life, so each server ran "
              "twice, with the warm-up count and with warm-up + measured requests; the difference over "
              "the measured requests is the figure (start-up, shutdown and warm-up cancel out).")
            w("")
            w("| server | run A: requests / Ir | run B: requests / Ir | instructions per request |")
            w("|---|---:|---:|---:|")
            for server, (v, dn, rs) in per.items():
                w(f"| {server} | {rs[0]['requests']:,} / {rs[0]['instructions']:,} | "
                  f"{rs[1]['requests']:,} / {rs[1]['instructions']:,} | **{v:,.0f}** |")
        else:
            for c in cost:
                per[c["server"]] = (c["instructions"] / c["requests"], c["requests"], [c])
            w("`perf stat -e instructions:u`, attached to the server after a warm-up, around a run of "
              "bench/seq_client.py (one keep-alive connection, sequential `GET /api?echostr=hello`). "
              "One worker each (core 0).")
            w("")
            w("| server | requests | user-space instructions | per request |")
            w("|---|---:|---:|---:|")
            for server, (v, dn, rs) in per.items():
                w(f"| {server} | {dn:,} | {rs[0]['instructions']:,} | **{v:,.0f}** |")
        if "hithere" in per and "nginx" in per:
            r = per["hithere"][0] / per["nginx"][0]
            w("")
            w(f"Ratio hithere / nginx: **{r:.2f}**. Both counts are user space only; the kernel's share "
              "(the same read/write/epoll calls per request for both) is not in them.")
            summary.append(f"Instructions/request: hithere {per['hithere'][0]:,.0f}, nginx "
                           f"{per['nginx'][0]:,.0f}, ratio {r:.2f} ({tool})")
        w("")

    # ------------------------------------------------------------ large bodies
    if any(large.values()):
        w("## Large request bodies")
        w("")
        w("One POST of a 64 MiB body to `/api?echostr=x` on a freshly started hithere (restarted between "
          "the two cases so that VmHWM is per case; stdout to /dev/null), by bench/large_body.py. "
          "Baseline: VmRSS after one warm-up GET. Target: peak ≤ 2.2 × body size above the baseline.")
        w("")
        w("| framing | body | baseline VmRSS | VmHWM | peak above baseline | × body | time |")
        w("|---|---:|---:|---:|---:|---:|---:|")
        for mode, d in large.items():
            if not d:
                continue
            framing = "Content-Length" if mode == "length" else f"chunked ({d['chunk_bytes'] // 1024} KiB chunks)"
            ok = "meets" if d["ratio_to_body"] <= 2.2 else "misses"
            w(f"| {framing} | {d['body_bytes'] >> 20} MiB | {d['baseline_rss_kib']:,} KiB | {d['hwm_kib']:,} KiB | "
              f"{d['peak_above_baseline_bytes'] / 2**20:,.1f} MiB | **{d['ratio_to_body']:.2f}** ({ok}) | "
              f"{d['seconds']} s |")
            summary.append(f"Large body ({mode}): peak {d['ratio_to_body']:.2f} x body above baseline, {d['seconds']} s")
        w("")

    # ------------------------------------------------------------ profile
    flat = os.path.join(results, "profile-flat.txt")
    if os.path.exists(flat) and os.path.getsize(flat) > 0:
        w("## Where hithere spends its time")
        w("")
        w("`perf record -e cpu-clock` (software clock: no hardware counters in this guest) of hithere "
          f"with {env.get('workers', '?')} workers for 5 s while wrk drives 256 keep-alive connections on "
          "`/api?echostr=hello`; flat profile by shared object and symbol (≥ 0.7 %), kernel included:")
        w("")
        w("```")
        with open(flat) as f:
            for line in f.read().splitlines()[:45]:
                w(line.rstrip()[:170])
        w("```")
        w("")
    top = os.path.join(results, "callgrind-hithere-top.txt")
    if os.path.exists(top) and os.path.getsize(top) > 0:
        w("Callgrind's view of the same request path (user space only, one worker, sequential "
          "requests; `callgrind_annotate` of run B: functions by self cost in Ir, start-up included):")
        w("")
        w("```")
        with open(top) as f:
            lines = f.read().splitlines()
        start = next((i for i, l in enumerate(lines) if "file:function" in l), 0)
        for line in lines[start:start + 32]:
            w(line.rstrip()[:160])
        w("```")
        w("")

    # ------------------------------------------------------------ micro
    if micro:
        w("## Micro-benchmarks")
        w("")
        w("Google Benchmark (build/release/bench/micro_bench, pinned to one core): head scanning and "
          "parsing of a browser-like GET (742 bytes, 15 header lines) and of wrk's minimal head, "
          "the request dump (renderRequestDump run on an io_context with co_spawn; `BM_CoSpawnOverhead` "
          "is the io_context/co_spawn round alone), and content sniffing of 1 KiB bodies.")
        w("")
        w("| benchmark | time/iteration | throughput |")
        w("|---|---:|---:|")
        for b in micro.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration":
                continue
            unit = b.get("time_unit", "ns")
            bps = b.get("bytes_per_second")
            tp = f"{bps / 2**20:,.0f} MiB/s" if bps else ""
            w(f"| {b['name']} | {b['real_time']:,.1f} {unit} | {tp} |")
        ctx = micro.get("context", {})
        if ctx.get("library_build_type") == "debug":
            w("")
            w("(Debian's libbenchmark reports itself as a debug build; that affects only the harness, the "
              "code under test is the release build.)")
        w("")

    # ------------------------------------------------------------ commands
    cmds_path = os.path.join(results, "commands.txt")
    if os.path.exists(cmds_path):
        w("## Commands")
        w("")
        w("`make bench` = `make build` (scripts/install-deps, `cmake --preset release`, "
          "`cmake --build --preset release`) then `bench/run`. Every command bench/run ran, each "
          "distinct line once (the rounds repeat them), in order:")
        w("")
        w("```")
        seen = set()
        with open(cmds_path) as f:
            for line in f:
                line = line.rstrip("\n")
                if line and line not in seen:
                    seen.add(line)
                    w(line)
        w("```")
        w("")

    with open(out_path, "w") as f:
        f.write("\n".join(md).rstrip() + "\n")
    print("\n".join(summary))


if __name__ == "__main__":
    main()
