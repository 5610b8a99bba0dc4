"""Real redis-server processes for the tests: one standalone server, or a cluster of
masters made with redis-cli, each on its own loopback port and temporary directory and
stopped by PID."""

import random
import shutil
import signal
import socket
import subprocess
import time

import pytest

from harness import wait_for_port

REDIS_SERVER = shutil.which("redis-server")
REDIS_CLI = shutil.which("redis-cli")

needs_redis = pytest.mark.skipif(not REDIS_SERVER or not REDIS_CLI,
                                 reason="redis-server and redis-cli are installed by scripts/bootstrap.sh")


class RedisServer:
    def __init__(self, port, directory, cluster=False, tls=None):
        """`tls`: (certificate, key) files; the server then speaks TLS only."""
        self.port = port
        self.directory = directory
        self.cluster = cluster
        self.tls = tls
        self.proc = None

    def start(self):
        self.directory.mkdir(parents=True, exist_ok=True)
        args = [REDIS_SERVER, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                "--dir", str(self.directory), "--logfile", str(self.directory / "redis.log")]
        if self.tls:
            cert, key = self.tls
            args[1:3] = ["--port", "0", "--tls-port", str(self.port), "--tls-cert-file", str(cert),
                         "--tls-key-file", str(key), "--tls-ca-cert-file", str(cert), "--tls-auth-clients", "no"]
        if self.cluster:
            args += ["--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                     "--cluster-node-timeout", "2000"]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.proc, what="redis-server")
        return self

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def cli(self, *args):
        out = subprocess.run([REDIS_CLI, "-p", str(self.port), *args], capture_output=True, text=True, timeout=30)
        return out.stdout.strip()

    def keys(self):
        out = self.cli("--scan", "--pattern", "velquor:*")
        return [k for k in out.splitlines() if k]

    def url(self):
        return f"redis://127.0.0.1:{self.port}"


def _cluster_ports(n):
    """Ports whose cluster bus port (+10000) is free as well."""
    chosen = []
    while len(chosen) < n:
        port = random.randrange(21000, 29000)
        if port in chosen:
            continue
        try:
            for p in (port, port + 10000):
                with socket.socket() as s:
                    s.bind(("127.0.0.1", p))
        except OSError:
            continue
        chosen.append(port)
    return chosen


def start_cluster(tmp_path, masters=3):
    nodes = []
    try:
        for p in _cluster_ports(masters):
            nodes.append(RedisServer(p, tmp_path / f"node-{p}", cluster=True).start())
    except BaseException:
        for n in nodes:
            n.stop()
        raise
    try:
        out = subprocess.run([REDIS_CLI, "--cluster", "create", *[f"127.0.0.1:{n.port}" for n in nodes],
                              "--cluster-replicas", "0", "--cluster-yes"],
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stdout + out.stderr
        deadline = time.time() + 30
        while time.time() < deadline:
            if all("cluster_state:ok" in n.cli("CLUSTER", "INFO") for n in nodes):
                return nodes
            time.sleep(0.2)
        raise RuntimeError("the cluster did not become ready")
    except BaseException:
        for n in nodes:
            n.stop()
        raise
