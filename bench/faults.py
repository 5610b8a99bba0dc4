#!/usr/bin/python3
"""Load and fault scenarios against a real gateway (not part of CI; run as root):

  slowloris   N connections dribble a request head; each must be closed at the read-header
              timeout while a normal client keeps its latency
  swaps       wrk load while the configuration is swapped every 100 ms: no failed request
  sigterm     wrk load, then SIGTERM: every answered request has its access-log line, exit 0
  idle        N idle keep-alive connections: resident memory they add
  soak        wrk load for SOAK_MINUTES (default 10), resident memory sampled each minute

Usage: bench/faults.py [scenario ...]   (default: all)
Environment: VELQUOR_BIN (default build/src/velquor), SLOWLORIS_CONNS=500, IDLE_CONNS=10000,
SOAK_MINUTES=10, WRK_CONNS=64. Prints one block of figures per scenario.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
BIN = os.environ.get("VELQUOR_BIN") or str(REPO / "build" / "src" / "velquor")
CONFIG_DIR = Path("/etc/velquor-beta/gateway")
WRK_CONNS = int(os.environ.get("WRK_CONNS", "64"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def stop_processes(procs):
    """SIGTERM each in turn, SIGKILL after 15 s."""
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024


class Rig:
    """An nginx upstream answering "ok" and one gateway in front of it, access log to a file."""

    def __init__(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="velquor-faults-"))
        self.up_port = free_port()
        conf = self.tmp / "up.conf"
        conf.write_text(f"""worker_processes 1; daemon off; pid {self.tmp}/n.pid; error_log {self.tmp}/e.log warn;
events {{ worker_connections 20480; }}
http {{ access_log off; keepalive_requests 10000000;
  server {{ listen 127.0.0.1:{self.up_port}; location / {{ return 200 "ok"; }} }} }}
""")
        self.upstream = subprocess.Popen(["nginx", "-p", str(self.tmp), "-c", str(conf)], stderr=subprocess.DEVNULL)
        wait_port(self.up_port)
        self.token = "faults-token"
        self.name = f"faults-{os.getpid()}.yaml"
        (CONFIG_DIR / self.name).write_text(self.config_yaml("/"))
        self.port, self.support = free_port(), free_port()
        self.access_log = self.tmp / "access.log"
        self.proc = subprocess.Popen(
            [BIN, "gateway", "--gConfigPath", self.name, "--gHost", "127.0.0.1", "--gPort", str(self.port),
             "--sHost", "127.0.0.1", "--sPort", str(self.support), "--sToken", self.token, "--gLogLevel", "warn",
             "--gWorkers", "2"],
            stdout=open(self.access_log, "wb"), stderr=open(self.tmp / "gateway.log", "wb"))
        wait_port(self.port)

    def config_json(self, pattern):
        return {"ApiVersion": "v1Beta", "ServerConfigs": {"up": {"URL": f"http://127.0.0.1:{self.up_port}"}},
                "ServerRoutes": {"all": {"TargetServer": "up", "PathPattern": pattern}}}

    def config_yaml(self, pattern):
        return (f"ApiVersion: v1Beta\nServerConfigs:\n  up:\n    URL: http://127.0.0.1:{self.up_port}\n"
                f"ServerRoutes:\n  all:\n    TargetServer: up\n    PathPattern: {pattern}\n")

    def swap(self, pattern="/"):
        req = urllib.request.Request(f"http://127.0.0.1:{self.support}/api/v1/gateway/config/swap",
                                     data=json.dumps(self.config_json(pattern)).encode(), method="POST",
                                     headers={"Authorization": f"Bearer {self.token}"})
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status

    def close(self):
        stop_processes([self.proc, self.upstream])
        (CONFIG_DIR / self.name).unlink(missing_ok=True)


def wrk(port, seconds, conns=WRK_CONNS):
    out = subprocess.run(["wrk", "-t2", f"-c{conns}", f"-d{seconds}s", "--latency", f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    p99 = re.search(r"\s99%\s+(\S+)", out).group(1)
    errors = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"requests": requests, "p99": p99, "socket_errors": errors, "non_2xx": int(non2xx.group(1)) if non2xx else 0}


def slowloris(rig):
    n = int(os.environ.get("SLOWLORIS_CONNS", "500"))
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", rig.port))
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        conns.append(s)
    start = time.monotonic()
    result = {}
    load = threading.Thread(target=lambda: result.update(wrk(rig.port, 8, conns=8)))
    load.start()
    closed_at = [None] * n
    while time.monotonic() - start < 20 and None in closed_at:
        for i, s in enumerate(conns):
            if closed_at[i] is not None:
                continue
            try:
                s.sendall(b"X-Slow: 1\r\n")
                s.settimeout(0.001)
                if s.recv(1024) == b"":
                    closed_at[i] = time.monotonic() - start
            except socket.timeout:
                pass
            except OSError:
                closed_at[i] = time.monotonic() - start
        time.sleep(0.5)
    load.join()
    for s in conns:
        s.close()
    done = [t for t in closed_at if t is not None]
    return {"connections": n, "closed": len(done), "closed_after_s": f"{min(done):.1f}-{max(done):.1f}" if done else "-",
            "normal_client": result}


def swaps(rig):
    stop = threading.Event()
    count = {"swaps": 0, "failed_swaps": 0}

    def swapper():
        i = 0
        while not stop.is_set():
            try:
                rig.swap()
                count["swaps"] += 1
            except OSError:
                count["failed_swaps"] += 1
            i += 1
            time.sleep(0.1)

    t = threading.Thread(target=swapper)
    t.start()
    result = wrk(rig.port, 30)
    stop.set()
    t.join()
    return {**count, **result, "alive": rig.proc.poll() is None}


def sigterm(rig):
    lines_before = sum(1 for _ in open(rig.access_log, "rb"))
    proc = subprocess.Popen(["wrk", "-t2", f"-c{WRK_CONNS}", "-d8s", f"http://127.0.0.1:{rig.port}/"],
                            stdout=subprocess.PIPE, text=True)
    time.sleep(3)
    start = time.monotonic()
    rig.proc.send_signal(signal.SIGTERM)
    status = rig.proc.wait(timeout=30)
    exit_s = time.monotonic() - start
    out = proc.communicate(timeout=30)[0]
    answered = int(re.search(r"(\d+) requests in", out).group(1))
    lines = sum(1 for _ in open(rig.access_log, "rb")) - lines_before
    return {"exit_status": status, "exit_after_s": round(exit_s, 2), "wrk_answered": answered, "access_log_lines": lines}


def idle(rig):
    n = int(os.environ.get("IDLE_CONNS", "10000"))
    out = subprocess.run([sys.executable, str(HERE / "idle_conns.py"), str(rig.port), str(n), str(rig.proc.pid)],
                         capture_output=True, text=True, timeout=600).stdout.split()
    held, before, after = (int(x) for x in out)
    return {"held": held, "rss_before_mib": round(before / 1024, 1), "rss_after_mib": round(after / 1024, 1),
            "kib_per_connection": round((after - before) / max(held, 1), 2)}


def soak(rig):
    minutes = int(os.environ.get("SOAK_MINUTES", "10"))
    samples = [round(rss_mib(rig.proc.pid), 1)]
    totals = {"requests": 0, "socket_errors": 0, "non_2xx": 0}
    for _ in range(minutes):
        r = wrk(rig.port, 60, conns=WRK_CONNS)
        for k in totals:
            totals[k] += r[k]
        samples.append(round(rss_mib(rig.proc.pid), 1))
    return {**totals, "rss_mib_each_minute": samples}


SCENARIOS = {"slowloris": slowloris, "swaps": swaps, "idle": idle, "soak": soak, "sigterm": sigterm}


def main():
    if os.geteuid() != 0:
        sys.exit("faults.py: run as root (it writes the gateway's configuration folder)")
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    chosen = sys.argv[1:] or list(SCENARIOS)
    for name in chosen:
        rig = Rig()  # a fresh gateway per scenario; sigterm ends its own
        try:
            figures = SCENARIOS[name](rig)
            print(json.dumps({"scenario": name, **figures}), flush=True)
        finally:
            rig.close()


if __name__ == "__main__":
    main()
