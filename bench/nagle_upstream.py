#!/usr/bin/python3
"""Latency through velquor to an upstream that writes its head and its body in two sends
without TCP_NODELAY (Python's http.server with keep-alive, like many small apps).

Such an upstream holds the body until its head is acknowledged; a proxy that delays its
acknowledgements on a reused connection stalls every request by the delayed-ACK timer
(about 40 ms). Sends sequential requests over one keep-alive client connection, GET and
POST with a 1 KiB body, directly and through velquor, and prints the median and p90
latency of each.

  /usr/bin/python3 bench/nagle_upstream.py [--requests 50] [--bin build/src/velquor]
"""

import argparse
import http.client
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
CONFIG_DIR = Path("/etc/velquor-beta/gateway")


class TwoSendHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.answer()

    def answer(self):
        body = b"x" * 100
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()  # first send: the head
        self.wfile.write(body)  # second send: the body

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(port, method, requests):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    body = b"y" * 1024 if method == "POST" else None
    times = []
    for _ in range(requests + 2):
        start = time.perf_counter()
        conn.request(method, "/x", body=body)
        resp = conn.getresponse()
        resp.read()
        times.append((time.perf_counter() - start) * 1000)
    conn.close()
    times = sorted(times[2:])  # the first two open and warm the connections
    return statistics.median(times), times[int(len(times) * 0.9) - 1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=50)
    ap.add_argument("--bin", default=os.environ.get("VELQUOR_BIN", str(REPO / "build/src/velquor")))
    args = ap.parse_args()

    upstream = ThreadingHTTPServer(("127.0.0.1", 0), TwoSendHandler)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    up_port = upstream.server_address[1]

    CONFIG_DIR.mkdir(parents=True, exist_ok=True)
    name = f"nagle-{os.getpid()}.yaml"
    (CONFIG_DIR / name).write_text(
        "ApiVersion: v1Beta\nServerConfigs:\n  up:\n    URL: http://127.0.0.1:%d\n"
        "ServerRoutes:\n  root:\n    TargetServer: up\n    PathPattern: /\n" % up_port)
    gw_port, support_port = free_port(), free_port()
    gw = subprocess.Popen([args.bin, "gateway", "--gConfigPath", name, "--gHost", "127.0.0.1",
                           "--gPort", str(gw_port), "--sPort", str(support_port), "--gWorkers", "1",
                           "--gAccessLogSinks", "none", "--gLogLevel", "error"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", gw_port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        print(f"{'path':<8} {'method':<6} {'median ms':>10} {'p90 ms':>8}")
        for label, port in (("direct", up_port), ("velquor", gw_port)):
            for method in ("GET", "POST"):
                med, p90 = measure(port, method, args.requests)
                print(f"{label:<8} {method:<6} {med:>10.2f} {p90:>8.2f}")
    finally:
        gw.terminate()
        gw.wait(10)
        (CONFIG_DIR / name).unlink(missing_ok=True)
        upstream.shutdown()


if __name__ == "__main__":
    sys.exit(main())
