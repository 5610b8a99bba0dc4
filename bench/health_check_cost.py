#!/usr/bin/python3
"""What active health checks cost the gateway: one server with N endpoints (127.0.x.y on
one port, all answered by one asyncio responder), probed every INTERVAL; the gateway's CPU
time (utime+stime) over the measured seconds as a share of one core, next to the same
gateway with the same endpoints and no health check.

    /usr/bin/python3 bench/health_check_cost.py [--endpoints 1000] [--interval 1s] [--seconds 30]
                                                [--responder asyncio|nginx]

The endpoints are answered by a Python asyncio responder, or by nginx (one worker), which
answers like a real service: quickly, so that one wake-up of the gateway's check loop takes
the answers of many probes.

Needs root (the configuration goes to /etc/velquor-beta/gateway/) and build/src/velquor
(or VELQUOR_BIN).
"""

import argparse
import asyncio
import json
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
BIN = Path(os.environ.get("VELQUOR_BIN") or REPO / "build" / "src" / "velquor")
CONFIG_DIR = Path("/etc/velquor-beta/gateway")
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def responder(port, probes):
    """Answers every request on 0.0.0.0:port with 200 "ok", keeping connections open."""
    async def serve(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                if not head:
                    break
                probes[0] += 1
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def main():
        server = await asyncio.start_server(serve, "0.0.0.0", port, backlog=4096)
        async with server:
            await server.serve_forever()

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()


def nginx_responder(port, workdir):
    """nginx answering 200 "ok" on 0.0.0.0:port; returns the process."""
    conf = workdir / "nginx.conf"
    conf.write_text(f"""
worker_processes 1;
daemon off;
pid {workdir}/nginx.pid;
error_log /dev/null crit;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  server {{
    listen 0.0.0.0:{port} backlog=4096;
    location / {{ return 200 "ok"; }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(workdir)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    return proc


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def measure(endpoints, port, interval, seconds, checked, probes):
    server = {"URL": "http://pool.internal",
              "Endpoints": [{"Address": f"127.0.{1 + i // 250}.{1 + i % 250}:{port}"} for i in range(endpoints)]}
    if checked:
        server["HealthCheck"] = {"Path": "/healthz", "Interval": interval, "Timeout": "900ms"}
    doc = {"ApiVersion": "v1Beta", "ServerConfigs": {"pool": server},
           "ServerRoutes": {"p": {"TargetServer": "pool", "PathPattern": "/p"}}}
    name = f"health-cost-{os.getpid()}.yaml"
    (CONFIG_DIR / name).write_text(json.dumps(doc))
    gw_port, support_port = free_port(), free_port()
    proc = subprocess.Popen([str(BIN), "gateway", "--gConfigPath", name, "--gHost", "127.0.0.1", "--gPort",
                             str(gw_port), "--sHost", "127.0.0.1", "--sPort", str(support_port),
                             "--gAccessLogSinks", "none", "--gLogLevel", "error"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(3)  # start-up and the first round of probes (new connections) are left out
        before_probes, before_cpu = probes[0], cpu_seconds(proc.pid)
        time.sleep(seconds)
        used = cpu_seconds(proc.pid) - before_cpu
        return used / seconds, (probes[0] - before_probes) / seconds
    finally:
        proc.terminate()
        proc.wait(15)
        (CONFIG_DIR / name).unlink()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--endpoints", type=int, default=1000)
    parser.add_argument("--interval", default="1s")
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--responder", choices=["asyncio", "nginx"], default="asyncio")
    args = parser.parse_args()
    CONFIG_DIR.mkdir(parents=True, exist_ok=True)
    port = free_port()
    probes = [0]
    nginx = None
    if args.responder == "nginx":
        import tempfile
        workdir = Path(tempfile.mkdtemp())
        nginx = nginx_responder(port, workdir)
    else:
        responder(port, probes)
    try:
        idle, _ = measure(args.endpoints, port, args.interval, args.seconds, False, probes)
        checked, rate = measure(args.endpoints, port, args.interval, args.seconds, True, probes)
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
    rate_text = f"{rate:.0f}" if args.responder == "asyncio" else "n/a"
    print(f"| responder | endpoints | interval | probes/s | CPU without checks | CPU with checks | cost of the checks |")
    print(f"|---|---:|---:|---:|---:|---:|---:|")
    print(f"| {args.responder} | {args.endpoints} | {args.interval} | {rate_text} | {idle * 100:.2f} % "
          f"| {checked * 100:.2f} % | {(checked - idle) * 100:.2f} % of one core |")


if __name__ == "__main__":
    sys.exit(main())
