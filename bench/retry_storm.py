#!/usr/bin/python3
"""What retries cost an upstream in a brown-out, with and without the retry budget.

One server with three endpoints on loopback: one refuses connections (dead), one answers
after --slow-ms (slow), one answers at once (healthy). The route retries up to 3 times
(connect-failure, reset, 502-504, and a per-try timeout shorter than the slow endpoint's
delay). wrk drives --connections clients for --seconds; the gateway's own counters give
the attempts at each endpoint. "Without the budget" is the same server with
RetryBudget {Percent: 100, MinConcurrent: 1000000}: every retry the route asks for is made.

    /usr/bin/python3 bench/retry_storm.py [--connections 64] [--seconds 10] [--slow-ms 200]

Needs root (the configuration goes to /etc/velquor-beta/gateway/), wrk, and
build/src/velquor (or VELQUOR_BIN).
"""

import argparse
import asyncio
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
BIN = Path(os.environ.get("VELQUOR_BIN") or REPO / "build" / "src" / "velquor")
CONFIG_DIR = Path("/etc/velquor-beta/gateway")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def responders(fast_port, slow_port, slow_ms):
    """Two keep-alive HTTP/1.1 responders on one asyncio loop: one answers at once, one after slow_ms."""
    async def serve(reader, writer, delay):
        try:
            while True:
                await reader.readuntil(b"\r\n\r\n")
                if delay:
                    await asyncio.sleep(delay)
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    async def main():
        fast = await asyncio.start_server(lambda r, w: serve(r, w, 0), "127.0.0.1", fast_port, backlog=4096)
        slow = await asyncio.start_server(lambda r, w: serve(r, w, slow_ms / 1000), "127.0.0.1", slow_port,
                                          backlog=4096)
        async with fast, slow:
            await asyncio.gather(fast.serve_forever(), slow.serve_forever())

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
    time.sleep(0.3)


def attempts_by_endpoint(support_port):
    text = urllib.request.urlopen(f"http://127.0.0.1:{support_port}/metrics", timeout=10).read().decode()
    out = {}
    for line in text.splitlines():
        m = re.match(r'gw_upstream_endpoint_requests_total\{(.*)\} (\S+)', line)
        if m:
            endpoint = re.search(r'endpoint="([^"]+)"', m.group(1)).group(1)
            out[endpoint] = out.get(endpoint, 0) + float(m.group(2))
        m = re.match(r'gw_upstream_(retries_total|retry_budget_exhausted_total)\{(.*)\} (\S+)', line)
        if m:
            reason = re.search(r'reason="([^"]+)"', m.group(2))
            out[f"{m.group(1)}:{reason.group(1) if reason else ''}"] = float(m.group(3))
    return out


def run(args, endpoints, budget):
    server = {"URL": "http://storm.internal", "LoadBalancing": "RoundRobin",
              "Endpoints": [{"Address": a} for a in endpoints.values()]}
    if not budget:
        server["RetryBudget"] = {"Percent": 100, "MinConcurrent": 1000000}
    doc = {"ApiVersion": "v1Beta", "ServerConfigs": {"storm": server},
           "ServerRoutes": {"r": {"TargetServer": "storm", "PathPattern": "/r", "Timeout": "2s",
                                  "Retries": {"Attempts": 3, "PerTryTimeout": f"{args.slow_ms // 2}ms"}}}}
    name = f"retry-storm-{os.getpid()}.yaml"
    (CONFIG_DIR / name).write_text(json.dumps(doc))
    port, support = free_port(), free_port()
    gw = subprocess.Popen([str(BIN), "gateway", "--gConfigPath", name, "--gHost", "127.0.0.1", "--gPort", str(port),
                           "--sHost", "127.0.0.1", "--sPort", str(support), "--gAccessLogSinks", "none",
                           "--gLogLevel", "error", "--sPrometheusEnabled", "--sPrometheusMetrics", "all"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.5)
        before = attempts_by_endpoint(support)
        out = subprocess.run(["wrk", "-t2", f"-c{args.connections}", f"-d{args.seconds}s", "--latency",
                              f"http://127.0.0.1:{port}/r/x"], capture_output=True, text=True, check=True).stdout
        after = attempts_by_endpoint(support)
    finally:
        gw.terminate()
        gw.wait(15)
        (CONFIG_DIR / name).unlink()
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    p99 = re.search(r"99%\s+(\S+)", out).group(1)
    delta = {k: after.get(k, 0) - before.get(k, 0) for k in after}
    per_endpoint = {name: delta.get(address, 0) for name, address in endpoints.items()}
    return {"requests": requests, "failed": int(non2xx.group(1)) if non2xx else 0, "p99": p99,
            "attempts": sum(per_endpoint.values()), "per_endpoint": per_endpoint,
            "retries": sum(v for k, v in delta.items() if k.startswith("retries_total:")),
            "budget_exhausted": sum(v for k, v in delta.items() if k.startswith("retry_budget_exhausted_total"))}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--slow-ms", type=int, default=200)
    args = parser.parse_args()
    CONFIG_DIR.mkdir(parents=True, exist_ok=True)
    fast, slow = free_port(), free_port()
    responders(fast, slow, args.slow_ms)
    endpoints = {"dead": f"127.0.0.1:{free_port()}", "slow": f"127.0.0.1:{slow}", "healthy": f"127.0.0.1:{fast}"}
    print(f"| budget | client req/s | failed | p99 | upstream attempts/s | attempts per request | "
          f"dead / slow / healthy attempts/s | retries/s | budget exhausted/s |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for budget in (True, False):
        r = run(args, endpoints, budget)
        s = args.seconds
        per = " / ".join(f"{r['per_endpoint'][n] / s:.0f}" for n in ("dead", "slow", "healthy"))
        print(f"| {'on (20 %, min 3)' if budget else 'off'} | {r['requests'] / s:.0f} | {r['failed']} | {r['p99']} "
              f"| {r['attempts'] / s:.0f} | {r['attempts'] / max(r['requests'], 1):.2f} | {per} "
              f"| {r['retries'] / s:.0f} | {r['budget_exhausted'] / s:.0f} |", flush=True)


if __name__ == "__main__":
    sys.exit(main())
