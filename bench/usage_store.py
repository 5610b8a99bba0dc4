#!/usr/bin/python3
"""The whole pipeline with a per-IP rate limit and a per-caller quota (by X-Api-Key), on
the in-memory store and on a local Redis, in interleaved rounds (not part of CI; run as
root).

Per store and connection count: req/s, p50/p99 from wrk, the gateway's CPU µs per
request, Redis's CPU µs per request and Redis round trips per request (EVALSHA calls
counted by the server). The limits are high enough that nothing is refused: every
request pays for its decisions.

Environment: VELQUOR_BIN (default build/src/velquor), ROUNDS=3, DURATION=10,
CONNS="64 256", WORKERS=1 (gateway workers, pinned to CPU 0; wrk, nginx upstream and
redis-server share CPU 1).
"""

import os
import re
import statistics
import subprocess
import tempfile
from pathlib import Path

from faults import BIN, CONFIG_DIR, free_port, stop_processes, wait_port

ROUNDS = int(os.environ.get("ROUNDS", "3"))
DURATION = int(os.environ.get("DURATION", "10"))
CONNS = [int(c) for c in os.environ.get("CONNS", "64 256").split()]
WORKERS = os.environ.get("WORKERS", "1")
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def config(up_port):
    return f"""ApiVersion: v1Beta
Rules:
  UsageControlRules:
    per-ip: {{LimitType: RateLimit, RequestCount: 1000000000, WindowTime: 1m}}
    quota: {{LimitType: RateLimit, RequestCount: 1000000000000}}
  ClientIDRules:
    by-key: {{Modes: [HeaderXApiKey]}}
ServerConfigs:
  up: {{URL: "http://127.0.0.1:{up_port}"}}
ServerRoutes:
  all: {{TargetServer: up, PathPattern: /, UsageControlRules: [per-ip, quota], ClientIDRule: by-key}}
"""


def wrk(port, conns):
    out = subprocess.run(["taskset", "-c", "1", "wrk", "-t2", f"-c{conns}", f"-d{DURATION}s", "--latency",
                          "-H", "X-Api-Key: bench-caller", f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, timeout=DURATION + 60).stdout
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)

    def ms(label):
        value = re.search(rf"\s{label}%\s+(\S+)", out).group(1)
        if value.endswith("us"):
            return float(value[:-2]) / 1000
        if value.endswith("ms"):
            return float(value[:-2])
        return float(value[:-1]) * 1000
    return requests, ms("50"), ms("99"), int(non2xx.group(1)) if non2xx else 0


def evalsha_calls(redis_port):
    out = subprocess.run(["redis-cli", "-p", str(redis_port), "INFO", "commandstats"], capture_output=True,
                         text=True).stdout
    m = re.search(r"cmdstat_evalsha:calls=(\d+)", out)
    return int(m.group(1)) if m else 0


def main():
    tmp = Path(tempfile.mkdtemp(prefix="velquor-usage-bench-"))
    procs = []
    try:
        up_port = free_port()
        (tmp / "up.conf").write_text(f"""worker_processes 1; daemon off; pid {tmp}/n.pid; error_log {tmp}/e.log warn;
events {{ worker_connections 20480; }}
http {{ access_log off; keepalive_requests 10000000;
  server {{ listen 127.0.0.1:{up_port}; location / {{ return 200 "ok"; }} }} }}
""")
        procs.append(subprocess.Popen(["taskset", "-c", "1", "nginx", "-p", str(tmp), "-c", str(tmp / "up.conf")],
                                      stderr=subprocess.DEVNULL))
        redis_port = free_port()
        redis = subprocess.Popen(["taskset", "-c", "1", "redis-server", "--port", str(redis_port), "--bind",
                                  "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", str(tmp)],
                                 stdout=subprocess.DEVNULL)
        procs.append(redis)
        wait_port(up_port)
        wait_port(redis_port)
        name = f"usage-bench-{os.getpid()}.yaml"
        (CONFIG_DIR / name).write_text(config(up_port))
        gateways = {}
        for store in ("memory", f"redis://127.0.0.1:{redis_port}"):
            port = free_port()
            p = subprocess.Popen(["taskset", "-c", "0", BIN, "gateway", "--gConfigPath", name, "--gHost", "127.0.0.1",
                                  "--gPort", str(port), "--sPort", str(free_port()), "--gAccessLogSinks", "none",
                                  "--gLogLevel", "warn", "--gWorkers", WORKERS, "--gUsageStore", store],
                                 stderr=open(tmp / f"gw-{port}.log", "wb"))
            procs.append(p)
            wait_port(port)
            gateways["memory" if store == "memory" else "redis"] = (p, port)
        rows = {}
        for _ in range(ROUNDS):
            for conns in CONNS:
                for label, (p, port) in gateways.items():
                    cpu0, rcpu0, calls0 = cpu_seconds(p.pid), cpu_seconds(redis.pid), evalsha_calls(redis_port)
                    requests, p50, p99, non2xx = wrk(port, conns)
                    cpu1, rcpu1, calls1 = cpu_seconds(p.pid), cpu_seconds(redis.pid), evalsha_calls(redis_port)
                    rows.setdefault((label, conns), []).append({
                        "rps": requests / DURATION, "p50": p50, "p99": p99, "non2xx": non2xx,
                        "cpu_us": (cpu1 - cpu0) * 1e6 / requests,
                        "redis_us": (rcpu1 - rcpu0) * 1e6 / requests if label == "redis" else 0,
                        "round_trips": (calls1 - calls0) / requests})
        print("| store | conns | req/s | p50 ms | p99 ms | gateway CPU µs/req | Redis CPU µs/req | "
              "Redis round trips/req | non-2xx |")
        print("|---|---|---|---|---|---|---|---|---|")
        for (label, conns), runs in rows.items():
            med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
            print(f"| {label} | {conns} | {med['rps']:,.0f} | {med['p50']:.2f} | {med['p99']:.2f} | {med['cpu_us']:.1f} | "
                  f"{med['redis_us']:.1f} | {med['round_trips']:.3f} | {sum(r['non2xx'] for r in runs)} |")
    finally:
        stop_processes(reversed(procs))
        for f in CONFIG_DIR.glob(f"usage-bench-{os.getpid()}.yaml"):
            f.unlink()


if __name__ == "__main__":
    main()
