"""Processes and documents the end-to-end tests work with: the upstream, gateways
started from the velquor binary, and configuration documents written as YAML."""

import datetime
import ipaddress
import json
import os
import signal
import socket
import subprocess
import sys
import time
import uuid
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "scripts"))
import config_schema  # noqa: E402  (scripts/config_schema.py: the schema check)
BIN = Path(os.environ.get("VELQUOR_BIN") or REPO / "build" / "src" / "velquor")
CONFIG_DIR = Path("/etc/velquor-beta/gateway")
CERTS_DIR = CONFIG_DIR / "certs"


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    return free_ports(1)[0]


def free_ports(n):
    """`n` distinct free ports: each socket stays bound until all are chosen, so the
    kernel cannot hand out one port twice."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def wait_for_port(port, proc=None, timeout=20.0, what="process", host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what} exited with status {proc.returncode} before listening on {port}")
        try:
            socket.create_connection((host, port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"{what} did not listen on port {port} within {timeout}s")


def wait_for(predicate, timeout=10):
    """True once `predicate()` holds, checked every 50 ms; False after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def proc_status(pid, field):
    """A size field of /proc/<pid>/status (VmRSS, VmHWM, ...) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


# -- configuration documents ----------------------------------------------------


def _scalar(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return str(value)
    return json.dumps(str(value))  # a JSON string is a valid double-quoted YAML scalar


def to_yaml(value, indent=0):
    pad = " " * indent
    out = []
    if isinstance(value, dict):
        for key, item in value.items():
            if isinstance(item, (dict, list)) and item:
                out.append(f"{pad}{key}:\n{to_yaml(item, indent + 2)}")
            elif isinstance(item, dict):
                out.append(f"{pad}{key}: {{}}")
            elif isinstance(item, list):
                out.append(f"{pad}{key}: []")
            else:
                out.append(f"{pad}{key}: {_scalar(item)}")
    else:
        for item in value:
            out.append(f"{pad}- {_scalar(item)}")
    return "\n".join(out)


def write_config(path, config, schema_valid=True):
    """Writes `config` (a dict or YAML text) to `path`. Unless `schema_valid` is false (a
    document that is wrong on purpose), it must match docs/config.schema.json: every
    configuration the suite gives a gateway doubles as a test of the schema."""
    text = config if isinstance(config, str) else to_yaml(config) + "\n"
    if schema_valid:
        problems = config_schema.text_problems(text)
        assert not problems, ("this configuration does not match docs/config.schema.json:\n  " +
                              "\n  ".join(problems) + "\n" + text)
    Path(path).write_text(text)


def gateway_config(servers, routes, **extra):
    """A configuration document; `servers` maps a name to a URL or to a server record."""
    doc = {"ApiVersion": "v1Beta"}
    doc.update(extra)
    doc["ServerConfigs"] = {n: (s if isinstance(s, dict) else {"URL": s}) for n, s in servers.items()}
    doc["ServerRoutes"] = routes
    return doc


def metric(gw, name, **labels):
    """The value of one series on the gateway's /metrics page (None when absent)."""
    import requests
    from prometheus_client.parser import text_string_to_metric_families
    text = requests.get(f"http://127.0.0.1:{gw.support_port}/metrics", headers={"Accept-Encoding": "identity"},
                        timeout=10).text
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            if s.name == name and all(s.labels.get(k) == v for k, v in labels.items()):
                return s.value
    return None


# -- upstream -----------------------------------------------------------------------


class Upstream:
    def __init__(self, proc, port, ws_port):
        self.proc = proc
        self.port = port
        self.ws_port = ws_port
        self.host = "127.0.0.1"

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def wait_for_slow(self, before, timeout=10):
        """Waits until a "/slow" request beyond the `before` count has reached the upstream."""
        deadline = time.monotonic() + timeout
        while self.counters()["slow"] <= before:
            if time.monotonic() > deadline:
                raise AssertionError("no slow request reached the upstream")
            time.sleep(0.02)

    def counters(self):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("GET", "/conns")
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()


# -- gateway --------------------------------------------------------------------------


class Gateway:
    def __init__(self, proc, port, support_port, config_file, log_file, host="127.0.0.1"):
        self.proc = proc
        self.pid = proc.pid
        self.port = port
        self.support_port = support_port
        self.config_file = config_file
        self.log_file = log_file
        self.host = host
        self.base = f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"

    def url(self, path):
        return self.base + path

    def alive(self):
        return self.proc.poll() is None

    def stderr_text(self):
        return Path(self.log_file).read_text(errors="replace")

    def stderr_lines(self):
        return self.stderr_text().splitlines()

    def log_records(self):
        """The JSON log lines written so far, decoded; other lines are left out."""
        records = []
        for line in self.stderr_lines():
            try:
                records.append(json.loads(line))
            except ValueError:
                pass
        return records

    def access_records(self):
        """The access-log lines written to standard output so far, decoded."""
        return [json.loads(line) for line in Path(self.stdout_file).read_text().splitlines() if line]

    def hwm_mib(self):
        return proc_status(self.pid, "VmHWM") / 1024

    def rss_mib(self):
        return proc_status(self.pid, "VmRSS") / 1024

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Signal the gateway and wait for it; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        try:
            os.unlink(self.config_file)
        except FileNotFoundError:
            pass
        return self.proc.returncode

    def describe(self, lines=30):
        return f"gateway pid {self.pid} exit {self.proc.poll()}; stderr tail:\n" + "\n".join(self.stderr_lines()[-lines:])


def _wait_ready(gw, timeout=30.0):
    """Both listeners open and the support server's readiness probe answering "ok"."""
    wait_for_port(gw.port, gw.proc, timeout, what="gateway", host=gw.host)
    import http.client
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if gw.proc.poll() is not None:
            raise RuntimeError(f"gateway exited with status {gw.proc.returncode}")
        conn = http.client.HTTPConnection("127.0.0.1", gw.support_port, timeout=1)
        try:
            conn.request("GET", "/readyz")
            if conn.getresponse().status == 200:
                return
        except OSError:
            pass  # the support listener opens just after the gateway listener
        finally:
            conn.close()
        time.sleep(0.05)
    raise TimeoutError("gateway never became ready")


def without_service_manager():
    """The environment less NOTIFY_SOCKET: a test run started by a service manager must not
    have its gateways report to it."""
    return {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}


class GatewayFactory:
    def __init__(self, tmp_dir):
        self.tmp_dir = Path(tmp_dir)
        self.started = []

    def __call__(self, config, extra_args=(), env=None, access_log=False, config_name=None, host="127.0.0.1"):
        """Start a gateway with `config` (a dict or YAML text) and wait until it serves.
        With `access_log` its standard output (the access log) goes to a file. With
        `config_name` (a path inside the config folder) and no `config`, the file is already
        in place. `host` is the gateway listener's loopback address ("::1" for IPv6); the
        support server stays on 127.0.0.1."""
        CONFIG_DIR.mkdir(parents=True, exist_ok=True)
        name = config_name or f"e2e-{uuid.uuid4().hex[:12]}.yaml"
        config_file = CONFIG_DIR / name
        if config is not None:
            write_config(config_file, config)
        for attempt in range(3):
            gw = self._spawn(name, config_file, host, access_log, extra_args, env)
            try:
                _wait_ready(gw)
                return gw
            except Exception as exc:
                gw.stop(signal.SIGKILL)
                # A free port can be taken as another connection's source port before the
                # gateway binds it: choose new ports, unless the test chose them itself.
                lost_port = "address already in use" in "\n".join(gw.stderr_lines()).lower()
                chose_ports = "--gPort" in extra_args or "--sPort" in extra_args
                if lost_port and attempt < 2 and not chose_ports and config is not None:
                    write_config(config_file, config)  # stopping removed it
                    continue
                raise RuntimeError(f"{exc}\n{gw.describe()}") from None

    def _spawn(self, name, config_file, host, access_log, extra_args, env):
        port, support_port = free_ports(2)
        log_file = self.tmp_dir / f"{name.replace('/', '_')}.stderr"
        args = [str(BIN), "gateway", "--gConfigPath", name,
                "--gHost", host, "--gPort", str(port),
                "--sHost", "127.0.0.1", "--sPort", str(support_port),
                *([] if access_log else ["--gAccessLogSinks", "none"]), *extra_args]
        out_file = self.tmp_dir / f"{name.replace('/', '_')}.stdout"
        with open(log_file, "wb") as err, open(out_file, "wb") as out:
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out if access_log else subprocess.DEVNULL,
                                    stderr=err, env={**without_service_manager(), **(env or {})})
        gw = Gateway(proc, port, support_port, str(config_file), str(log_file), host=host)
        gw.stdout_file = str(out_file)
        self.started.append(gw)
        return gw

    def cleanup(self):
        for gw in self.started:
            gw.stop()


def standard_config(up, dead_port):
    """The routes most tests share, all pointing at the test upstream."""
    u = up.url
    return gateway_config(
        servers={
            "up": u(),
            "one": u("/one"),
            "two": u("/two"),
            "base": u("/base"),
            "baseq": u("/base?k=v"),
            "dead": f"http://127.0.0.1:{dead_port}",
            "ws": f"http://127.0.0.1:{up.ws_port}",
        },
        routes={
            "up": {"TargetServer": "up", "PathPattern": "/up"},
            "keep": {"TargetServer": "up", "PathPattern": "/keep", "HeaderRule": "keep-host"},
            "api": {"TargetServer": "one", "PathPattern": "/api"},
            "apiv1": {"TargetServer": "two", "PathPattern": "/api/v1"},
            "static": {"TargetServer": "up", "PathPattern": "/static/"},
            "rw": {"TargetServer": "base", "PathPattern": "/rw",
                   "RemovePathPatternFromFinalRoute": True, "AddPrefixToFinalRoute": "/v2"},
            "rs": {"TargetServer": "base", "PathPattern": "/rs/",
                   "RemovePathPatternFromFinalRoute": True, "AddPrefixToFinalRoute": "/v2"},
            "rq": {"TargetServer": "baseq", "PathPattern": "/rq", "RemovePathPatternFromFinalRoute": True},
            "dead": {"TargetServer": "dead", "PathPattern": "/dead"},
            "ws": {"TargetServer": "ws", "PathPattern": "/ws"},
        },
        Rules={"HeaderRules": {"keep-host": {"Mode": "All", "PreserveHost": True}}},
    )


class ConfigFile:
    """A configuration file in the config folder for the length of a `with` block;
    `schema_valid=False` for a document that is wrong on purpose (see write_config)."""

    def __init__(self, config, schema_valid=True):
        CONFIG_DIR.mkdir(parents=True, exist_ok=True)
        self.name = f"e2e-{uuid.uuid4().hex[:12]}.yaml"
        self.path = CONFIG_DIR / self.name
        write_config(self.path, config, schema_valid)

    def __enter__(self):
        return self.name

    def __exit__(self, *exc):
        self.path.unlink(missing_ok=True)


def run_velquor(*args, env=None, timeout=30):
    """Run the binary to completion (commands that fail or print and exit)."""
    return subprocess.run([str(BIN), *args], capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          env={**os.environ, **(env or {})}, text=True)


def stop_process(proc, timeout=10):
    """SIGTERM, then SIGKILL after `timeout` seconds."""
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# -- certificates ---------------------------------------------------------------------

def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_ca_and_leaf():
    """A CA and a leaf for localhost and 127.0.0.1 it signed: (ca PEM, leaf PEM, leaf key PEM)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(_name("velquor e2e CA")).issuer_name(_name("velquor e2e CA"))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder().subject_name(_name("localhost")).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                         x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = lambda c: c.public_bytes(serialization.Encoding.PEM)
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    return pem(ca), pem(leaf), key_pem
