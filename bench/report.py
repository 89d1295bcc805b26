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
SERVERS = ["hithere", "hithere-epoll", "nginx", "nginx-log", "h2o", "probe"]
HITHERES = ["hithere", "hithere-epoll"]
# The peers the targets compare with: the better of these two, and on the greeting
# path also nginx writing an access-log line per request.
PEERS = ["nginx", "h2o"]
SERVER_TEXT = {
    "hithere": "hithere (io_uring)",
    "hithere-epoll": "hithere-epoll (io_uring refused)",
    "nginx": "nginx",
    "nginx-log": "nginx-log (access log to a file)",
    "h2o": "h2o",
    "probe": "probe (bench/probe.c)",
}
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


def verdict(ok, caveat=None):
    if ok is None:
        return "not measured"
    text = "**met**" if ok else "**missed**"
    return text + (f" ({caveat})" if caveat else "")


def median_of(rows, load, server):
    rs = [r["wrk"] for r in rows if r["label"] == load and r["server"] == server]
    if not rs:
        return None
    p99 = [x["p99_us"] for x in rs if x["p99_us"] > 0]
    return {
        "rps": statistics.median(x["rps"] for x in rs),
        "min": min(x["rps"] for x in rs),
        "max": max(x["rps"] for x in rs),
        "p99": statistics.median(p99) if p99 else None,
        "n": len(rs),
    }


def best_of(med, servers, key="rps", lower=False):
    have = [(s, med[s][key]) for s in servers if s in med and med[s][key] is not None]
    if not have:
        return None, None
    pick = min(have, key=lambda x: x[1]) if lower else max(have, key=lambda x: x[1])
    return pick


UPLOAD_TARGET_MIB = 64


def upload_case_text(d):
    framing = "Content-Length" if d["mode"] == "length" else f"chunked ({d['chunk_bytes'] // 1024} KiB chunks)"
    n = d["clients"]
    return f"{'one upload' if n == 1 else f'{n} uploads at once'} of {d['body_bytes'] >> 20} MiB, {framing}"


# Targets of the user-space work: ratios to the probe (bench/probe.c) and to the peers.
KA_LOADS = ["ka64", "ka256", "ka1024"]
PROBE_KA, PROBE_PIPE = 0.95, 0.7
USER_PROBE_MAX = 2.5
INSTR_RATIO_MAX = 0.5
SCALE_TARGETS = [(4, 3.7), (8, 7.0)]
IDLE_AT, IDLE_MAX_B = 10000, 384
EPOLL_MIN = 1.15
TAIL_ROUNDS = 20
MAX_LAT_RATIO = 2.0
FAIR_RATIO = 1.1
# wrk's cores this busy or more: the load generator may be what limits the figure.
WRK_SATURATED = 0.95


def cpu_per_request(rows, clk):
    """(user µs, system µs) per request of one run, from its CPU ticks, or None."""
    if not rows or clk <= 0:
        return None
    us = [(r["utime_ticks"] / clk * 1e6 / r["wrk"]["requests"], r["stime_ticks"] / clk * 1e6 / r["wrk"]["requests"])
          for r in rows if "utime_ticks" in r and r["wrk"]["requests"] > 0]
    if not us:
        return None
    return statistics.median(u for u, _ in us), statistics.median(k for _, k in us)


def p99_rounds(p99rows, ep):
    """server -> {round: p99 µs} of the tail rounds of one endpoint."""
    out = {}
    for r in p99rows:
        if r.get("endpoint") == ep:
            out.setdefault(r["server"], {})[r["round"]] = r["wrk"]["p99_us"]
    return out


def tail_verdicts(by_server):
    """Per round: (hithere's p99, the better peer's p99, that peer) where all three ran."""
    out = []
    for rnd in sorted(by_server.get("hithere", {})):
        peers = [(by_server[p][rnd], p) for p in PEERS if rnd in by_server.get(p, {}) and by_server[p][rnd] > 0]
        if peers:
            best = min(peers)
            out.append((by_server["hithere"][rnd], best[0], best[1]))
    return out


def scaling_figures(scaling, busy):
    """workers -> (median req/s, median wrk busy share, median server busy share)."""
    by_n = {}
    for r in scaling:
        by_n.setdefault(r["workers"], []).append(r["wrk"]["rps"])
    out = {}
    for n, rps in by_n.items():
        wb = [b["wrk_busy"] for b in busy if b["workers"] == n]
        sb = [b["server_busy"] for b in busy if b["workers"] == n]
        out[n] = (statistics.median(rps), statistics.median(wb) if wb else None,
                  statistics.median(sb) if sb else None)
    return out

# Targets of the modes (bench/run section 2b).
FILE_P99_MAX = 1.2
FILE_RPS_MIN = {"ka256": 0.97, "pipe256": 0.95}
UPLOADS_P99_MAX = 1.5
OUTPUT_TEXT = {"null": "/dev/null", "disk": "a file on disk", "tmpfs": "a file on tmpfs"}


def mode_medians(modes, pick):
    """Median req/s and p99 of the modes' runs that pick() keeps, with their count."""
    rs = [r["wrk"] for r in modes if pick(r)]
    if not rs:
        return None
    p99 = [x["p99_us"] for x in rs if x["p99_us"] > 0]
    return {"rps": statistics.median(x["rps"] for x in rs), "p99": statistics.median(p99) if p99 else None,
            "n": len(rs), "rounds_p99": [x["p99_us"] for x in rs]}


def modes_targets(modes, mode_uploads, env, row, ep):
    """The verdict rows of the file and uploads modes ("no such mode" when the run had none)."""
    files = [r for r in modes if r.get("mode") == "file"]
    base = {load: mode_medians(files, lambda r, l=load: r["output"] == "null" and r["label"] == l)
            for load in FILE_RPS_MIN}
    outs = [o for o in ("disk", "tmpfs") if any(r["output"] == o for r in files)]
    target = f"standard output a regular file: p99 ≤ {FILE_P99_MAX:g} × the p99 with /dev/null"
    if base["ka256"] and base["ka256"]["p99"] and outs:
        for o in outs:
            m = mode_medians(files, lambda r: r["output"] == o and r["label"] == "ka256")
            ratio = m["p99"] / base["ka256"]["p99"]
            row(f"{target} ({o})", ep, LOAD_TEXT["ka256"],
                f"{ratio:.2f} × ({fmt_us(m['p99'])} vs {fmt_us(base['ka256']['p99'])}; rounds "
                + " / ".join(fmt_us(x) for x in m["rounds_p99"]) + " vs "
                + " / ".join(fmt_us(x) for x in base["ka256"]["rounds_p99"]) + ")",
                ratio <= FILE_P99_MAX, None if m["n"] >= 3 else f"only {m['n']} rounds")
    else:
        row(target, ep, LOAD_TEXT["ka256"], "no such mode in this run", None)
    for load, need in FILE_RPS_MIN.items():
        target = f"standard output a regular file: req/s ≥ {need:g} × with /dev/null"
        if base[load] and outs:
            for o in outs:
                m = mode_medians(files, lambda r, l=load: r["output"] == o and r["label"] == l)
                ratio = m["rps"] / base[load]["rps"]
                row(f"{target} ({o})", ep, LOAD_TEXT[load],
                    f"{ratio:.2f} × ({fmt_rps(m['rps'])} vs {fmt_rps(base[load]['rps'])})", ratio >= need,
                    None if m["n"] >= 3 else f"only {m['n']} rounds")
        else:
            row(target, ep, LOAD_TEXT[load], "no such mode in this run", None)
    ups = [r for r in modes if r.get("mode") == "uploads"]
    clients = env.get("upload_clients", "4")
    target = f"small GETs beside {clients} uploads of 64 MiB: p99 ≤ {UPLOADS_P99_MAX:g} × alone"
    figs = {}
    for server in ("hithere", "nginx"):
        alone = mode_medians(ups, lambda r, s=server: r["server"] == s and r["beside"] == 0)
        beside = mode_medians(ups, lambda r, s=server: r["server"] == s and r["beside"] == 1)
        rates = [u["uploader"]["mib_per_s"] for u in mode_uploads if u["server"] == server]
        if alone and beside and alone["p99"] and beside["p99"]:
            figs[server] = (beside["p99"] / alone["p99"], alone, beside,
                            statistics.median(rates) if rates else None)
    if "hithere" in figs:
        ratio, alone, beside, rate = figs["hithere"]
        measured = (f"{ratio:.2f} × ({fmt_us(beside['p99'])} vs {fmt_us(alone['p99'])} alone"
                    + (f"; uploads {rate:,.0f} MiB/s" if rate is not None else "") + ")")
        if "nginx" in figs:
            n_ratio, n_alone, n_beside, n_rate = figs["nginx"]
            measured += (f"; nginx {n_ratio:.2f} × ({fmt_us(n_beside['p99'])} vs {fmt_us(n_alone['p99'])}"
                         + (f"; uploads {n_rate:,.0f} MiB/s" if n_rate is not None else "") + ")")
        row(target, ep, LOAD_TEXT["ka256"], measured, ratio <= UPLOADS_P99_MAX,
            None if alone["n"] >= 3 else f"only {alone['n']} rounds")
    else:
        row(target, ep, LOAD_TEXT["ka256"], "no such mode in this run", None)


def targets_section(env, meds, table, p99rows, conn_rows, scaling, busy, idles, larges, uploads, per, cost,
                    summary, modes, mode_uploads):
    """The targets of this round of work, each with the figure of this run."""
    t = []
    a = t.append
    rounds = int(env.get("rounds", "0") or 0)
    duration = int(env.get("duration", "0") or 0)
    clk = int(env.get("clk_tck", "100") or 100)
    short = None
    if rounds < 3 or duration < 6:
        short = f"short run: {rounds} round(s) of {duration} s"
    a("## Targets")
    a("")
    a("Each target with this run's figure (medians over the rounds unless a target asks for every round; the "
      "sections below have the spreads and the commands). \"probe\" is bench/probe.c, the bench's own minimal "
      "io_uring answerer (one ring per thread, multishot accept, one multishot receive per connection into a "
      "provided-buffer ring, per received chunk: count the head ends and send that many copies of hithere's "
      "own answer for that path in one send): the ceiling of a lean loop. \"The better peer\" is the better "
      "of nginx (`access_log off`) and h2o at that load. \"hithere\" is the binary as started plainly (its "
      "io_uring loops), \"hithere-epoll\" the same binary with io_uring refused.")
    a("")
    a("| target | endpoint | load | measured | verdict |")
    a("|---|---|---|---:|---|")
    ep_title = {"api": "`/api?echostr=hello`", "world": "`/World?k=hi`"}

    def row(target, ep, load, measured, ok, caveat=None, timed=False):
        a(f"| {target} | {ep} | {load} | {measured} | {verdict(ok, caveat or (short if timed else None))} |")
        summary.append(f"TARGET {target} [{ep} {load}]: {measured} -> "
                       f"{'not measured' if ok is None else ('met' if ok else 'missed')}")

    # Throughput against the probe.
    for ep in ("api", "world"):
        for load in LOADS:
            med = meds.get(ep, {}).get(load, {})
            need = PROBE_PIPE if load.startswith("pipe") else PROBE_KA
            target = f"req/s ≥ {need:g} × the probe"
            if "hithere" in med and "probe" in med:
                r = med["hithere"]["rps"] / med["probe"]["rps"]
                measured = (f"{r:.2f} × ({fmt_rps(med['hithere']['rps'])} vs "
                            f"{fmt_rps(med['probe']['rps'])})")
                wrk_busy = [x["wrk_busy"] for x in table if x.get("endpoint") == ep
                            and x["label"] == load and x["server"] == "hithere" and "wrk_busy" in x]
                if wrk_busy:
                    measured += f", wrk's cores {statistics.median(wrk_busy) * 100:.0f} % busy"
                best, best_rps = best_of(med, PEERS)
                if best:
                    measured += f"; {med['hithere']['rps'] / best_rps:.2f} × {best}"
                row(target, ep_title[ep], LOAD_TEXT[load], measured, r >= need, timed=True)
            else:
                row(target, ep_title[ep], LOAD_TEXT[load], "—", None)

    # User CPU per request against the probe's; instructions against nginx's.
    rows64 = [r for r in table if r.get("endpoint") == "api" and r["label"] == "ka64"]
    mine = cpu_per_request([r for r in rows64 if r["server"] == "hithere"], clk)
    probe = cpu_per_request([r for r in rows64 if r["server"] == "probe"], clk)
    target = f"user CPU per request ≤ {USER_PROBE_MAX:g} × the probe's"
    if mine and probe and probe[0] > 0:
        r = mine[0] / probe[0]
        row(target, ep_title["api"], LOAD_TEXT["ka64"],
            f"{r:.2f} × ({mine[0]:.2f} µs vs {probe[0]:.2f} µs)", r <= USER_PROBE_MAX, timed=True)
    else:
        row(target, ep_title["api"], LOAD_TEXT["ka64"], "—", None)
    target = f"instructions per request ≤ {INSTR_RATIO_MAX:g} × nginx's"
    if "hithere" in per and "nginx" in per:
        h, n = per["hithere"][0], per["nginx"][0]
        caveat = f"only {per['hithere'][1]:,} requests counted" if per["hithere"][1] < 20000 else None
        row(target, ep_title["api"], "one connection, sequential",
            f"{h / n:.2f} × ({h:,.0f} vs {n:,.0f}; {cost[0]['tool']})", h / n <= INSTR_RATIO_MAX, caveat)
    else:
        row(target, ep_title["api"], "one connection, sequential", "—", None)

    # The tail, every round, and the worst latency.
    loaded = (f"with background load ({env['load']} on cores {env.get('load_cores', '?')})"
              if env.get("load") else "quiet machine (no background load started)")
    for ep in ("api", "world"):
        target = f"p99 below the better peer's in {TAIL_ROUNDS} of {TAIL_ROUNDS} rounds, {loaded}"
        per_round = tail_verdicts(p99_rounds(p99rows, ep))
        if per_round:
            below = sum(1 for h, b, _ in per_round if 0 < h < b)
            measured = (f"{below} of {len(per_round)} rounds below; hithere "
                        + " / ".join(fmt_us(h) for h, _, _ in per_round) + "; better peer "
                        + " / ".join(f"{fmt_us(b)} ({p})" for _, b, p in per_round))
            # Fewer rounds than the target: a round above already misses it, all below says nothing yet.
            enough = len(per_round) >= TAIL_ROUNDS
            ok = below == len(per_round) if enough else (False if below < len(per_round) else None)
            caveat = None if enough else f"only {len(per_round)} rounds"
            row(target, ep_title[ep], LOAD_TEXT["ka256"], measured, ok, caveat)
        else:
            row(target, ep_title[ep], LOAD_TEXT["ka256"], "—", None)
        target = f"max latency ≤ {MAX_LAT_RATIO:g} × the better peer's, {loaded}"
        maxes = {}
        for r in p99rows:
            if r.get("endpoint") == ep:
                maxes[r["server"]] = max(maxes.get(r["server"], 0), r["wrk"]["max_us"])
        peers = [(maxes[p], p) for p in PEERS if p in maxes]
        if "hithere" in maxes and peers:
            best = min(peers)
            r = maxes["hithere"] / best[0] if best[0] > 0 else float("inf")
            row(target, ep_title[ep], LOAD_TEXT["ka256"],
                f"{r:.2f} × ({fmt_us(maxes['hithere'])} vs {best[1]}'s {fmt_us(best[0])}; worst of the rounds)",
                r <= MAX_LAT_RATIO)
        else:
            row(target, ep_title[ep], LOAD_TEXT["ka256"], "—", None)
        # How long the servers' threads were runnable but waited for a CPU: a round whose tail
        # comes from other work on the servers' cores shows it here.
        parts = []
        for server in ["hithere"] + PEERS:
            qs = [r["runq_ns"] / r["run_ns"] for r in p99rows
                  if r.get("endpoint") == ep and r["server"] == server and r.get("run_ns", 0) > 0]
            if qs:
                parts.append(f"{server} {statistics.median(qs) * 100:.0f} % (max {max(qs) * 100:.0f} %)")
        if parts:
            a(f"| (the servers' threads runnable but waiting for a CPU, as a share of their run time, median "
              f"of the rounds) | {ep_title[ep]} | {LOAD_TEXT['ka256']} | {'; '.join(parts)} | — |")
        # Each connection's own p99, and the requests each was served (fairness).
        conns = [r for r in conn_rows if r.get("endpoint") == ep and "per_conn" in r]
        for server in ["hithere"] + PEERS:
            mine_c = [r["per_conn"] for r in conns if r["server"] == server]
            if not mine_c:
                continue
            c = mine_c[-1]
            fair = c["conn_requests_max"] / c["conn_requests_min"] if c["conn_requests_min"] > 0 else float("inf")
            row(f"per connection: requests within {FAIR_RATIO:g} × of each other ({server})", ep_title[ep],
                LOAD_TEXT["ka256"] + (", one wrk thread each" if env.get("conn_tool") == "wrk"
                                      else ", bench/conn_load.c"),
                f"{fair:.2f} × ({c['conn_requests_min']:,}–{c['conn_requests_max']:,}); connections' p99 "
                f"{fmt_us(c['conn_p99_min_us'])} / median {fmt_us(c['conn_p99_median_us'])} / "
                f"{fmt_us(c['conn_p99_max_us'])}", fair <= FAIR_RATIO)

    # Scaling, pipelined, with the load generator's share beside it.
    figs = scaling_figures(scaling, busy)
    for n, need in SCALE_TARGETS:
        target = f"{n} workers ≥ {need:g} × one, wrk not the limit"
        if 1 in figs and n in figs:
            ratio = figs[n][0] / figs[1][0]
            wb, sb = figs[n][1], figs[n][2]
            measured = f"{ratio:.2f} ×"
            if wb is not None:
                measured += f" (wrk's cores {wb * 100:.0f} % busy, the server's {sb * 100:.0f} %)"
            saturated = wb is not None and wb >= WRK_SATURATED
            caveat = (f"wrk's cores saturated at {n} workers: the load generator may be the limit, "
                      "the server's ceiling is not shown") if saturated else None
            row(target, ep_title["api"], f"pipelined ×16, 256 conns, 1 and {n} workers", measured,
                ratio >= need and not saturated and wb is not None, caveat, timed=True)
        else:
            row(target, ep_title["api"], f"pipelined ×16, 256 conns, 1 and {n} workers",
                f"not measured ({env.get('ncpu', '?')} CPUs: {n} workers and wrk do not fit)", None)

    # Idle memory.
    small, big = idles.get("hithere-small"), idles.get("hithere")
    at = small if small else big
    if at:
        measured = f"{at['bytes_per_conn']:,.0f} B at {at['opened']:,}"
        if small and big:
            measured += f"; {big['bytes_per_conn']:,.0f} B at {big['opened']:,}"
        all_again = all(d["second_ok"] == d["opened"] and d["first_ok"] == d["opened"]
                        for d in (small, big) if d)
        if not all_again:
            measured += " (not all answered again)"
        caveat = None if at["opened"] >= IDLE_AT else f"only {at['opened']:,} connections"
        row(f"≤ {IDLE_MAX_B} B per idle connection at {IDLE_AT:,} connections", ep_title["api"],
            f"{at['opened']:,} idle", measured,
            at["bytes_per_conn"] <= IDLE_MAX_B and all_again and at["opened"] >= IDLE_AT, caveat)
    else:
        row(f"≤ {IDLE_MAX_B} B per idle connection at {IDLE_AT:,} connections", ep_title["api"], "", "—", None)

    mine = {m: d for (srv, m), d in larges.items() if srv == "hithere"}
    if mine:
        worst = max(mine.items(), key=lambda kv: kv[1]["ratio_to_body"])
        mib = worst[1]["body_bytes"] >> 20
        caveat = None if mib >= 64 else f"{mib} MiB body"
        row("64 MiB POST peaks at ≤ 1.1 × the body above the idle baseline", "`POST /api?echostr=x`",
            "one upload", "; ".join(f"{d['ratio_to_body']:.2f} × ({'Content-Length' if m == 'length' else 'chunked'})"
                                    for m, d in mine.items()),
            worst[1]["ratio_to_body"] <= 1.1, caveat)
    else:
        row("64 MiB POST peaks at ≤ 1.1 × the body", "`POST /api?echostr=x`", "one upload", "—", None)
    mine = {k: d for k, d in uploads.items() if k[0] == "hithere"}
    if mine:
        worst = max(mine.values(), key=lambda d: d["peak_above_baseline_bytes"])
        gib = min(d["body_bytes"] for d in mine.values()) >> 30
        caveat = None if gib >= 1 else f"{min(d['body_bytes'] for d in mine.values()) >> 20} MiB bodies"
        row(f"1 GiB and 4 × 1 GiB POSTs peak at ≤ {UPLOAD_TARGET_MIB} MiB above the idle baseline",
            "`POST /api?echostr=x`", "1 and 4 uploads at once",
            "; ".join(f"{d['peak_above_baseline_bytes'] / 2**20:,.1f} MiB ({d['clients']} × "
                      f"{'length' if d['mode'] == 'length' else 'chunked'})" for d in mine.values()),
            worst["peak_above_baseline_bytes"] <= UPLOAD_TARGET_MIB << 20, caveat)
    else:
        row(f"1 GiB and 4 × 1 GiB POSTs peak at ≤ {UPLOAD_TARGET_MIB} MiB above the idle baseline",
            "`POST /api?echostr=x`", "1 and 4 uploads at once", "—", None)

    # The epoll fallback against the peers.
    for ep in ("api", "world"):
        for load in KA_LOADS:
            med = meds.get(ep, {}).get(load, {})
            best, best_rps = best_of(med, PEERS)
            target = f"epoll fallback ≥ {EPOLL_MIN:g} × the better peer"
            if "hithere-epoll" in med and best:
                r = med["hithere-epoll"]["rps"] / best_rps
                row(target, ep_title[ep], LOAD_TEXT[load], f"{r:.2f} × {best}", r >= EPOLL_MIN, timed=True)
            else:
                row(target, ep_title[ep], LOAD_TEXT[load], "—", None)
    modes_targets(modes, mode_uploads, env, row, ep_title["api"])
    a("")
    a(f"The scaling rows count as met only when wrk's cores were below {WRK_SATURATED * 100:.0f} % busy at "
      "that worker count (wrk had cores to spare, so the figure is the server's). The user-CPU row is "
      "hithere's user time from /proc/PID/stat over the requests wrk counted in the 64-connection `/api` "
      "runs; it is met when either that figure or the instruction ratio meets its bound.")
    a("")
    if short:
        a(f"This run is shorter than `make bench`'s defaults ({short}; bodies, connection and request counts "
          "as noted): its verdicts are indicative only.")
        a("")
    return t


def busy_text(busy, workers, key):
    vals = [r[key] for r in busy if r["workers"] == workers]
    return f"{statistics.median(vals) * 100:.0f} %" if vals else "—"


def main():
    results, out_path = sys.argv[1], sys.argv[2]
    env = read_env(os.path.join(results, "env.txt"))
    table = read_jsonl(os.path.join(results, "table.jsonl"))
    scaling = read_jsonl(os.path.join(results, "scaling.jsonl"))
    busy = read_jsonl(os.path.join(results, "scaling-busy.jsonl"))
    log_bytes = read_jsonl(os.path.join(results, "log_bytes.jsonl"))
    meds = {}  # endpoint -> load -> server -> median figures
    p99rows = read_jsonl(os.path.join(results, "p99.jsonl"))
    conn_rows = read_jsonl(os.path.join(results, "conns.jsonl"))
    idles = {s: read_json(os.path.join(results, f"idle-{s}.json"))
             for s in ("hithere-small", "hithere", "hithere-epoll", "nginx")}
    idles = {s: d for s, d in idles.items() if d}
    idle = idles.get("hithere") or idles.get("hithere-small")
    larges = {(srv, m): read_json(os.path.join(results, f"large_{m}-{srv}.json"))
              for srv in HITHERES for m in ("length", "chunked")}
    larges = {k: d for k, d in larges.items() if d}
    uploads = {(srv, n, m): read_json(os.path.join(results, f"upload_{n}x_{m}-{srv}.json"))
               for srv in HITHERES for n in (1, 4) for m in ("length", "chunked")}
    uploads = {k: d for k, d in uploads.items() if d}
    cost = read_jsonl(os.path.join(results, "cost.jsonl"))
    micro = read_json(os.path.join(results, "micro.json"))
    dumps_read = read_jsonl(os.path.join(results, "dumps-read.jsonl"))
    dumps_live = read_jsonl(os.path.join(results, "dumps-live.jsonl"))
    modes = read_jsonl(os.path.join(results, "modes.jsonl"))
    mode_uploads = read_jsonl(os.path.join(results, "modes-uploads.jsonl"))

    md = []
    summary = []  # lines echoed to the terminal
    w = md.append

    w("# hithere benchmarks")
    w("")
    w(f"Written by `make bench` (bench/run) on {env.get('date', '?')}; "
      f"the whole run took {int(env.get('elapsed', '0')) // 60} min {int(env.get('elapsed', '0')) % 60} s. "
      "Raw results: bench/results/ (not in git).")
    w("")
    if env.get("load"):
        w(f"**With background load**: `xz -9` compressing /dev/urandom on each of cores {env.get('load_cores', '?')} "
          "(neither the servers' nor wrk's) for the whole run (`BENCH_LOAD=xz`).")
        w("")
    if env.get("only") == "tail":
        w("**Tail rounds only** (`BENCH_ONLY=tail`): the other sections were not run, their targets show "
          "\"not measured\".")
        w("")
    targets_at = len(md)
    per = {}  # instructions per request by server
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
      f"{env.get('workers', '?')} workers, loaded one at a time; wrk on cores "
      f"{env.get('wrk_cores', '?')} (`-t`: a divisor of the connection count near the "
      f"{env.get('wrk_threads', '?')} cores, see the commands below). The servers:")
    w("")
    w("- **hithere**: 4 threads from its affinity mask, on its io_uring loops;")
    w("- **hithere-epoll**: the same binary started through bench/no_uring.c, a seccomp filter under which "
      "`io_uring_setup` fails with EPERM (as under a container runtime's default profile), so it runs on its "
      "epoll loops by itself (bench/run checks each start: rings among its descriptors or none);")
    w(f"- **nginx**: `worker_processes {env.get('workers', '?')}`, `access_log off`, `return 200`;")
    w("- **nginx-log**: the same with `access_log access.log` (the default combined format, unbuffered: one "
      "`write(2)` per request to a file under bench/results/nginx-log/), the peer for hithere's dump per "
      "request;")
    w(f"- **h2o**: `num-threads: {env.get('workers', '?')}`, a static file;")
    w(f"- **probe**: bench/probe.c (`cc -O2`), the bench's own minimal answerer: {env.get('workers', '?')} "
      "threads from its affinity mask, each with its own io_uring ring and SO_REUSEPORT listener, a multishot "
      "accept, one multishot receive per connection into a provided-buffer ring; per received chunk it counts "
      "the head ends (\"\\r\\n\\r\\n\", a partial match carried to the next chunk) and sends that many "
      "copies of one fixed answer in one send. Its answer is the bytes hithere sent for the same path, "
      "captured at the start of the run (results/answer-api.bin, results/answer-world.bin): the same "
      "length on the wire, without parsing, routing or a dump.")
    w("")
    w(f"{env.get('duration', '?')} s per measurement, {env.get('rounds', '?')} rounds. Interleaving: in every "
      "round each load runs on all six servers in turn. The two hithere variants share port 65500, so they "
      "take turns: the variant that ran last goes first at the next load and the other is started afresh "
      f"(a {env.get('warmup', '1')} s warm-up at 256 connections after each start), and each round opens "
      "with the other variant than the round before: per load the order is hithere, hithere-epoll, nginx, "
      "nginx-log, h2o, probe in one round and hithere-epoll, hithere, nginx, nginx-log, h2o, probe in the next. Each "
      "figure is the median over the rounds, with the spread (lowest–highest round). Latency from wrk's "
      "histogram; in the pipelined runs wrk records one sample per batch of 16 (first request written to "
      "last answer read).")
    w("")
    bad = [r for r in table if errors_of(r["wrk"]) > 0]
    wrong_backend = sorted({(r["server"], r.get("backend")) for r in table
                            if r["server"] in HITHERES and r.get("backend")
                            and r["backend"] != ("uring" if r["server"] == "hithere" else "epoll")})
    if wrong_backend:
        w("**Warning:** " + "; ".join(f"{s} ran on {b}" for s, b in wrong_backend)
          + " in some runs (io_uring refused on this machine).")
        w("")
    for ep, title, note in ENDPOINTS:
        rows = [r for r in table if r.get("endpoint") == ep]
        if not rows:
            continue
        w(f"### {title} ({note})")
        w("")
        w("| load | server | requests/s (median) | spread (min–max) | p50 | p99 | rounds (req/s) |")
        w("|---|---|---:|---:|---:|---:|---|")
        summary.append(f"{title}")
        summary.append(f"  {'load':26} {'server':14} {'req/s':>11} {'p50':>11} {'p99':>11}")
        for load in LOADS:
            med = {}
            for server in SERVERS:
                m = median_of(rows, load, server)
                if m is None:
                    continue
                med[server] = m
                rs = [r["wrk"] for r in rows if r["label"] == load and r["server"] == server]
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
                name = f"**{server}**" if server in HITHERES else server
                w(f"| {LOAD_TEXT[load]} | {name} | {fmt_rps(m['rps'])} | {fmt_rps(m['min'])}–{fmt_rps(m['max'])} "
                  f"| {lat[0]} | {lat[1]} | {each} |")
                summary.append(f"  {LOAD_TEXT[load]:26} {server:14} {fmt_rps(m['rps']):>11} {lat[0]:>11} {lat[1]:>11}")
            meds.setdefault(ep, {})[load] = med
        w("")
        w("† Pipelined runs: wrk takes one latency sample per batch of 16 and then applies its "
          "coordinated-omission correction, which here adds synthetic samples spaced by the "
          "per-answer interval; these percentiles are indicative only. Where the correction pushed "
          "samples below the histogram's minimum, wrk's percentile comes out as 0: those rounds are "
          "left out of the median (n/a when no round is left).")
        w("")
        head = "| load | server | / the probe (req/s) | / best of nginx, h2o (req/s) |"
        rule = "|---|---|---:|---:|"
        if ep == "world":
            head += " / nginx-log (req/s) |"
            rule += "---:|"
        w(head)
        w(rule)
        for load in LOADS:
            med = meds.get(ep, {}).get(load, {})
            best, best_rps = best_of(med, PEERS)
            for server in HITHERES:
                if server not in med or best is None:
                    continue
                ratio = med[server]["rps"] / best_rps
                rp = f"{med[server]['rps'] / med['probe']['rps']:.2f}" if "probe" in med else "—"
                line = f"| {LOAD_TEXT[load]} | {server} | {rp} | {ratio:.2f} (best: {best}) |"
                text = f"  {server} / probe, {LOAD_TEXT[load]}: {rp}; / {best}: {ratio:.2f}"
                if ep == "world" and "nginx-log" in med:
                    rl = med[server]["rps"] / med["nginx-log"]["rps"]
                    line += f" {rl:.2f} |"
                    text += f"; / nginx-log: {rl:.2f}"
                w(line)
                summary.append(text)
        w("")
        med = meds.get(ep, {}).get("ka256", {})
        if med:
            w("p99 latency at 256 keep-alive connections (medians over the rounds):")
            w("")
            w("| server | p99 | vs the lower p99 of nginx and h2o |")
            w("|---|---:|---:|")
            peer, peer_p99 = best_of(med, PEERS, "p99", lower=True)
            for server in SERVERS:
                if server not in med or med[server]["p99"] is None:
                    continue
                rel = f"{med[server]['p99'] / peer_p99:.2f} × {peer}'s" if peer_p99 else ""
                w(f"| {server} | {fmt_us(med[server]['p99'])} | {rel} |")
            w("")
        by_server = p99_rounds(p99rows, ep)
        if by_server:
            nr = max(len(v) for v in by_server.values())
            w(f"The tail in {nr} more rounds of 256 keep-alive connections, "
              f"{env.get('p99_duration', '?')} s each, hithere, nginx and h2o in turn (the order turned by "
              "one each round), p99 per round:")
            w("")
            rnds = sorted({r for v in by_server.values() for r in v})
            w("| server | " + " | ".join(f"round {r}" for r in rnds) + " | median |")
            w("|---|" + "---:|" * (len(rnds) + 1))
            for server in ["hithere"] + PEERS:
                v = by_server.get(server, {})
                if not v:
                    continue
                w(f"| {server} | " + " | ".join(fmt_us(v[r]) if r in v else "—" for r in rnds)
                  + f" | {fmt_us(statistics.median(v.values()))} |")
                summary.append(f"  p99 rounds {server}: " + " / ".join(fmt_us(v[r]) for r in rnds if r in v))
            verdicts = tail_verdicts(by_server)
            w("| hithere below the better peer | " + " | ".join(
                ("yes" if 0 < h < b else "no") + f" ({p})" for h, b, p in verdicts) + " | |")
            w("")
        cpu_rows = [r for r in rows if "utime_ticks" in r]
        if cpu_rows:
            clk = int(env.get("clk_tck", "100") or 100)
            w(f"CPU time per request counted by wrk: each server's processes' user and system time "
              f"(/proc/PID/stat, in ticks of 1/{clk} s; nginx's master and workers summed) read before and "
              "after each measurement, over the requests wrk counted; medians over the rounds, in µs, user + "
              "system:")
            w("")
            cols = [s for s in SERVERS if any(r["server"] == s for r in cpu_rows)]
            w("| load | " + " | ".join(cols) + " |")
            w("|---|" + "---:|" * len(cols))
            for load in LOADS:
                cells = []
                for server in cols:
                    c = cpu_per_request([r for r in cpu_rows if r["server"] == server and r["label"] == load], clk)
                    cells.append(f"{c[0]:.2f} + {c[1]:.2f}" if c else "")
                w(f"| {LOAD_TEXT[load]} | " + " | ".join(cells) + " |")
            w("")
        logs = [d for d in log_bytes if d.get("endpoint") == ep]
        if logs:
            w("Bytes written to a file per request counted by wrk (median over the rounds; a little "
              "more than one line or dump per request is the requests answered after wrk stopped counting):")
            w("")
            w("| load | " + " | ".join(s for s in SERVERS if any(d["server"] == s for d in logs)) + " |")
            cols = [s for s in SERVERS if any(d["server"] == s for d in logs)]
            w("|---|" + "---:|" * len(cols))
            for load in LOADS:
                cells = []
                for server in cols:
                    per = []
                    for d in logs:
                        if d["server"] != server or d["label"] != load:
                            continue
                        match = [r for r in rows if r["server"] == server and r["label"] == load
                                 and r["round"] == d["round"]]
                        if match and match[0]["wrk"]["requests"]:
                            per.append(d["log_bytes"] / match[0]["wrk"]["requests"])
                    cells.append(f"{statistics.median(per):.1f}" if per else "")
                w(f"| {LOAD_TEXT[load]} | " + " | ".join(cells) + " |")
            w("")
            if ep == "world":
                one = len(f"GET {rows[0]['path']} HTTP/1.1\r\nHost: 127.0.0.1:65500\r\n\r\n") + 2
                w(f"(hithere's dump of wrk's request, with its two line feeds, is {one} bytes; nginx-log's "
                  "line is the combined format.)")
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
        counts = sorted({r["workers"] for r in scaling})
        clk = int(env.get("clk_tck", "100") or 100)
        w(f"`GET /api?echostr=hello`, 256 connections pipelined ×16 (bench/pipeline.lua), hithere on cores "
          f"0…n−1 (`taskset -c`), wrk on cores {env.get('scale_wrk_cores', '?')}; "
          f"{env.get('scale_duration', '?')} s per measurement, {env.get('rounds', '?')} rounds "
          f"({', '.join(str(n) for n in counts)} workers in each round), medians. CPU per request: "
          "hithere's user and system time (/proc/PID/stat) over the requests wrk counted.")
        w("")
        w("| workers | requests/s | per worker | vs 1 worker | best round | rounds (req/s) "
          "| user + system CPU per request | server cores busy | wrk cores busy |")
        w("|---:|---:|---:|---:|---:|---|---:|---:|---:|")
        base = None
        summary.append("Scaling (/api, 256 conns, pipelined x16)")
        for n in counts:
            rows_n = [r for r in scaling if r["workers"] == n]
            rs = [r["wrk"] for r in rows_n]
            rps = statistics.median(x["rps"] for x in rs)
            base = base or rps
            c = cpu_per_request(rows_n, clk)
            w(f"| {n} | {fmt_rps(rps)} | {fmt_rps(rps / n)} | {rps / base:.2f}× | "
              f"{fmt_rps(max(x['rps'] for x in rs))} | "
              f"{', '.join(fmt_rps(x['rps']) for x in rs)} | "
              f"{f'{c[0]:.3f} + {c[1]:.3f} µs' if c else '—'} | "
              f"{busy_text(busy, n, 'server_busy')} | {busy_text(busy, n, 'wrk_busy')} |")
            summary.append(f"  {n} workers: {fmt_rps(rps)} req/s ({rps / base:.2f}x), wrk cores "
                           f"{busy_text(busy, n, 'wrk_busy')} busy")
        w("")
        w("The rounds differ by more than the worker counts do when other jobs load the machine "
          "(see the load average above): compare the columns within one round, and the best round, "
          "as well as the medians. The last two columns are the medians over the rounds of the share "
          "of time the server's cores and wrk's cores were busy (user, system and interrupt time from "
          "/proc/stat) while wrk measured: where the server's cores have time left and wrk's have "
          f"none, the load generator limits the figure, not the server (the targets take wrk's cores at "
          f"{WRK_SATURATED * 100:.0f} % or more as saturated). Latency is left out: wrk takes one sample per "
          "batch of 16.")
        w("")

    # ------------------------------------------------------------ idle
    if idle:
        w("## Idle keep-alive connections")
        w("")
        w(f"bench/idle_conns.py opened up to {idle['requested']:,} keep-alive connections to each server "
          f"(from {len(idle['sources'])} source addresses {idle['sources'][0]}…{idle['sources'][-1]}, "
          f"{idle['wave']:,} at a time), one `GET /api?echostr=hello` answered on each, left them idle for "
          "3 s, read VmRSS (nginx: its master and workers summed), then asked once more on every connection. "
          "Each server freshly started, with the workers and cores of the table above.")
        if "hithere-small" in idles:
            d = idles["hithere-small"]
            w("")
            w(f"hithere also ran with {d['requested']:,} connections asked for (the first row): were a fixed "
              "part of its memory counted per connection, the figure per connection would fall as the count "
              "grows.")
        if idle["opened"] < idle["requested"]:
            w("")
            w(f"**Only {idle['opened']:,} of the {idle['requested']:,} connections asked for**: the count is "
              f"capped by {idle['limited_by']}, and this machine does not let the run raise the hard "
              f"open-files limit (it is {env.get('nofile_hard', '?')}; raising it needs CAP_SYS_RESOURCE, which "
              "this environment withholds even from root). The per-connection figure below is the same "
              "measurement over the connections that could be opened.")
        w("")
        w("| server | connections | VmRSS before | VmRSS idle | **bytes per idle connection** | answered first / second | VmRSS after second / after close | open time |")
        w("|---|---:|---:|---:|---:|---:|---:|---:|")
        for key, d in idles.items():
            server = "hithere" if key == "hithere-small" else key
            kib = d["bytes_per_conn"]
            w(f"| {server} | {d['opened']:,} | {d['rss_before_kib']:,} KiB | {d['rss_with_kib']:,} KiB | "
              f"**{kib:,.0f} B** | {d['first_ok']:,} / {d['second_ok']:,} | "
              f"{d['rss_after_second_kib']:,} / {d['rss_after_close_kib']:,} KiB | {d['open_seconds']} s |")
            if d["first_errors"] or d["second_errors"]:
                w(f"| | errors: {'; '.join(d['first_errors'] + d['second_errors'])} | | | | | | |")
            summary.append(f"Idle connections, {server}: {d['opened']:,} opened, {kib:,.0f} B each "
                           f"(first/second answered: {d['first_ok']}/{d['second_ok']})")
        w("")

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
              "the measured requests is the figure (start-up, shutdown and warm-up cancel out). Under "
              "valgrind hithere runs on its epoll loops by itself (valgrind does not follow an io_uring "
              "ring's shared queues), so this is the epoll backend's count.")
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
    if larges:
        mib = next(iter(larges.values()))["body_bytes"] >> 20
        w("## Large request bodies")
        w("")
        w(f"One POST of a {mib} MiB body to `/api?echostr=x` on a freshly started hithere (restarted between "
          "the cases so that VmHWM is per case; stdout to /dev/null), by bench/large_body.py, on each loop. "
          "Baseline: VmRSS after one warm-up GET. Target: peak ≤ 1.1 × the body above the baseline.")
        w("")
        w("| server | framing | body | baseline VmRSS | VmHWM | peak above baseline | × body | time |")
        w("|---|---|---:|---:|---:|---:|---:|---:|")
        for (server, mode), d in larges.items():
            framing = "Content-Length" if mode == "length" else f"chunked ({d['chunk_bytes'] // 1024} KiB chunks)"
            ok = "meets" if d["ratio_to_body"] <= 1.1 else "misses"
            w(f"| {server} | {framing} | {d['body_bytes'] >> 20} MiB | {d['baseline_rss_kib']:,} KiB | "
              f"{d['hwm_kib']:,} KiB | {d['peak_above_baseline_bytes'] / 2**20:,.1f} MiB | "
              f"**{d['ratio_to_body']:.2f}** ({ok}) | {d['seconds']} s |")
            summary.append(f"Large body ({server}, {mode}): peak {d['ratio_to_body']:.2f} x body above baseline, "
                           f"{d['seconds']} s")
        w("")

    # ------------------------------------------------------------ reading the dump stream
    if dumps_read:
        w("## Reading the dumps: hithere-dumps")
        w("")
        w("bench/dumps_read.py: hithere-dumps pinned to one core, its input a file in the page cache, its "
          "output /dev/null; best of five runs (three for the large bodies). `small` is 2,000,000 dumps "
          "of curl's GET, 122 bytes each, their targets differing; `large` and `chunked` are four 256 MiB "
          "bodies each (Content-Length, and chunks of 32 KiB).")
        w("")
        w("| stream | mode | bytes | time | bytes/s | dumps/s | max RSS | target | verdict |")
        w("|---|---|---:|---:|---:|---:|---:|---:|---|")
        mode_text = {"raw": "`--raw`", "lines": "default", "json": "`--json`"}
        for d in dumps_read:
            mode = mode_text.get(d["mode"], d["mode"])
            rss = f"{d['max_rss_kib'] / 1024:,.1f} MiB"
            if d["stream"] == "1gib":
                target = d.get("target_max_rss_kib", 64 * 1024)
                ok = d["max_rss_kib"] < target
                w(f"| 1 GiB body | {mode} | {d.get('bytes', 1 << 30):,} | {d['seconds']:.2f} s | — | — | "
                  f"{rss} | RSS < {target // 1024} MiB | {verdict(ok)} |")
                summary.append(f"hithere-dumps, 1 GiB body through --json: max RSS {rss}")
                continue
            bps = d.get("bytes_per_s")
            dps = d.get("dumps_per_s")
            target = d.get("target_bytes_per_s")
            ok = None if bps is None or target is None else bps >= target
            w(f"| {d['stream']} | {mode} | {d.get('bytes', 0):,} | {d['seconds']:.3f} s | "
              f"{'' if bps is None else f'**{bps / 1e6:,.0f} MB/s**'} | "
              f"{'—' if dps is None else f'{dps / 1e6:.2f} M'} | {rss} | "
              f"{'—' if target is None else f'≥ {target / 1e6:,.0f} MB/s'} | {verdict(ok)} |")
            if bps is not None:
                summary.append(f"hithere-dumps, {d['stream']} {d['mode']}: {bps / 1e6:,.0f} MB/s"
                               + ("" if dps is None else f", {dps / 1e6:.2f} M dumps/s"))
        w("")

    # ------------------------------------------------------------ the live web view
    if dumps_live:
        d = dumps_live[-1]
        page = "headless Chromium" if d.get("page") == "chromium" else "a /stream client standing in for the page"
        w("## The live web view: hithere-dumps --serve")
        w("")
        w(f"bench/dumps_live.py: `hithere | hithere-dumps --serve`, the page open in {page}; the service loaded "
          f"by wrk at {d['load_rps']:,.0f} requests/s; {d['markers']:,} marker requests at "
          f"{d['markers'] / d['marker_seconds']:,.0f}/s read from the page's stream (`/stream?q=path:/api`), "
          "each delay counted from the marker's answer.")
        w("")
        w("| target | measured | verdict |")
        w("|---|---:|---|")
        w(f"| a new request on the page within 100 ms (median, p99) | {d['median_ms']:.1f} ms, {d['p99_ms']:.1f} ms"
          f" (max {d['max_ms']:.1f} ms, {d['missing']} missing) | {verdict(d.get('delay_met'))} |")
        w(f"| no request from an idle open page in {d['idle_seconds']} s | {d['idle_requests']} | "
          f"{verdict(d.get('idle_met'))} |")
        w(f"| the viewer under 5 % of a core at 20,000 requests/s | {d['viewer_cpu_percent']:.1f} % at "
          f"{d['load_rps']:,.0f}/s | {verdict(d.get('cpu_met'))} |")
        w("")
        for target, measured, ok in [
                ("live view: a new request on the page within 100 ms (median, p99)",
                 f"{d['median_ms']:.1f} ms, {d['p99_ms']:.1f} ms", d.get("delay_met")),
                (f"live view: no request from an idle open page in {d['idle_seconds']} s",
                 str(d["idle_requests"]), d.get("idle_met")),
                ("live view: the viewer under 5 % of a core at 20,000 requests/s",
                 f"{d['viewer_cpu_percent']:.1f} % at {d['load_rps']:,.0f}/s", d.get("cpu_met"))]:
            summary.append(f"TARGET {target}: {measured} -> "
                           f"{'not measured' if ok is None else ('met' if ok else 'missed')}")

    # ------------------------------------------------------------ uploads past the capture
    if uploads:
        w("## Uploads past the in-memory capture")
        w("")
        w("A captured body stays in memory up to 4 MiB; past that it moves to an anonymous temporary file in "
          "the server's temporary folder and its dump is written from there. POSTs of 1 GiB bodies to "
          "`/api?echostr=x`, from one client and from four at once, on a freshly started hithere for each case "
          "(stdout to /dev/null), by bench/large_body.py. Baseline: VmRSS after one warm-up GET. Target: peak "
          f"VmHWM ≤ {UPLOAD_TARGET_MIB} MiB above the baseline. The file's pages are in the page cache, not in "
          "the process's RSS: on tmpfs they would be memory all the same (the folder's file system is in the "
          "last column).")
        w("")
        w("| server | uploads | baseline VmRSS | VmHWM | peak above baseline | VmRSS after | time | temporary folder |")
        w("|---|---|---:|---:|---:|---:|---:|---|")
        for (server, _, _), d in uploads.items():
            peak = d["peak_above_baseline_bytes"] / 2**20
            ok = "meets" if peak <= UPLOAD_TARGET_MIB else "misses"
            w(f"| {server} | {upload_case_text(d)} | {d['baseline_rss_kib']:,} KiB | {d['hwm_kib']:,} KiB | "
              f"**{peak:,.1f} MiB** ({ok}) | {d['rss_after_kib']:,} KiB | {d['seconds']} s | "
              f"{d.get('spill_dir', '?')} ({d.get('spill_fs') or '?'}) |")
            summary.append(f"Uploads ({server}, {upload_case_text(d)}): peak {peak:,.1f} MiB above baseline, "
                           f"{d['seconds']} s")
        w("")

    # ------------------------------------------------------------ profile
    profiles = [(os.path.join(results, f"profile-flat{suffix}.txt"), text) for suffix, text in (
        ("-ka64", "64 keep-alive connections"), ("", "256 keep-alive connections"),
        ("-pipe256", "256 connections pipelined ×16"))]
    profiles = [(p, text) for p, text in profiles if os.path.exists(p) and os.path.getsize(p) > 0]
    if profiles:
        w("## Where hithere spends its time")
        w("")
        for flat, text in profiles:
            w("`perf record -e cpu-clock` (software clock: no hardware counters in this guest) of hithere "
              f"with {env.get('workers', '?')} workers for 5 s while wrk drives {text} on "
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

    if modes:
        w("## Modes: standard output a regular file, and small GETs beside uploads")
        w("")
        w(f"`GET /api?echostr=hello`, {env.get('mode_rounds', '?')} rounds of {env.get('p99_duration', '?')} s "
          "(bench/run section 2b). File: hithere started afresh with its standard output /dev/null, a file "
          f"under bench/results/ ({env.get('mode_disk_fs', '?')}) and a file on /dev/shm (tmpfs), the order "
          "turned by one each round. Uploads: the GETs at 256 connections alone and beside bench/uploader.py "
          f"({env.get('upload_clients', '?')} connections each looping 64 MiB POSTs with Content-Length, on "
          f"cores {env.get('upload_cores', '?')}; wrk on {env.get('mode_wrk_cores', '?')} in both), on "
          "hithere and nginx.")
        w("")
        w("| mode | server | load | requests/s (median) | p99 (median) | p99 per round |")
        w("|---|---|---|---:|---:|---|")
        for r_mode, key, vals in (("file", "output", ("null", "disk", "tmpfs")), ("uploads", "beside", (0, 1))):
            for server in ("hithere", "nginx"):
                for load in ("ka256", "pipe256", "uploads"):
                    for v in vals:
                        m = mode_medians(modes, lambda r: r.get("mode") == r_mode and r["server"] == server
                                         and r["label"] == load and r.get(key) == v)
                        if not m:
                            continue
                        what = (f"stdout {OUTPUT_TEXT[v]}" if r_mode == "file"
                                else ("beside the uploads" if v else "alone"))
                        w(f"| {what} | {server} | {LOAD_TEXT.get(load, LOAD_TEXT['ka256'])} | {fmt_rps(m['rps'])} | "
                          f"{fmt_us(m['p99']) if m['p99'] else '—'} | "
                          + " / ".join(fmt_us(x) for x in m["rounds_p99"]) + " |")
        if mode_uploads:
            w("")
            w("Uploads beside the GETs (per round: MiB/s over the uploader's run, uploads completed): "
              + "; ".join(f"{u['server']} round {u['round']}: {u['uploader']['mib_per_s']:,.0f} MiB/s, "
                          f"{u['uploader']['uploads']}" for u in mode_uploads) + ".")
        w("")

    md[targets_at:targets_at] = targets_section(env, meds, table, p99rows, conn_rows, scaling, busy, idles, larges, uploads,
                                                per, cost, summary, modes, mode_uploads)

    # Paths below the repository are shown from its root, so the report names no
    # folder of the machine it ran on.
    root = os.path.dirname(os.path.dirname(os.path.abspath(out_path))) + "/"
    text = "\n".join(md).rstrip().replace(root, "")
    with open(out_path, "w") as f:
        f.write(text + "\n")
    print("\n".join(summary))


if __name__ == "__main__":
    main()
