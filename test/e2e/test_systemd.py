"""Running under systemd: the unit in deploy/systemd passes systemd-analyze; the gateway
tells its service manager READY=1 only once it serves, RELOADING=1 then READY=1 around
every reload (a failed one too), and STOPPING=1 when the shutdown begins; and it serves
inside the unit's sandbox (its user, capabilities and system call filter)."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import uuid
from pathlib import Path

import httpx
import pytest
import requests

from harness import (BIN, CERTS_DIR, CONFIG_DIR, REPO, Gateway, free_ports, gateway_config, make_ca_and_leaf,
                     wait_for, without_service_manager, write_config)
from unit_sandbox import NOBODY

HERE = Path(__file__).resolve().parent
UNIT = REPO / "deploy" / "systemd" / "velquor.service"
SANDBOX = HERE / "unit_sandbox.py"


def analyze_runs():
    try:
        return subprocess.run(["systemd-analyze", "--version"], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


needs_analyze = pytest.mark.skipif(not analyze_runs(),
                                   reason="systemd-analyze does not run here (Debian package systemd)")


def unit_copy(tmp_path, binary=BIN, extra=""):
    """The unit with ExecStart pointing at `binary` (verify checks that it exists)."""
    text = UNIT.read_text().replace("ExecStart=/usr/local/bin/velquor ", f"ExecStart={binary} ")
    assert f"ExecStart={binary} gateway" in text
    path = tmp_path / "velquor.service"
    path.write_text(text.replace("[Service]\n", "[Service]\n" + extra, 1))
    return path


def analyze(*args):
    return subprocess.run(["systemd-analyze", *args], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "SYSTEMD_LOG_LEVEL": "notice", "SYSTEMD_PAGER": ""})


@needs_analyze
@pytest.mark.parametrize("case", ["as shipped", "missing binary", "unknown setting"])
def test_unit_verifies(tmp_path, case):
    if case == "as shipped":
        unit = unit_copy(tmp_path)
    elif case == "missing binary":
        unit = unit_copy(tmp_path, binary=tmp_path / "no-such-velquor")
    else:
        unit = unit_copy(tmp_path, extra="ProtectSystems=strict\n")
    got = analyze("verify", "--man=no", str(unit))
    out = got.stdout + got.stderr
    if case == "as shipped":
        assert got.returncode == 0 and out.strip() == "", out
    elif case == "missing binary":
        assert got.returncode != 0 and "no-such-velquor" in out, out
    else:
        assert "ProtectSystems" in out, out


@needs_analyze
def test_unit_exposure_stays_low(tmp_path):
    got = analyze("security", "--offline=yes", "--no-pager", str(unit_copy(tmp_path)))
    m = re.search(r"Overall exposure level for velquor.service: ([0-9.]+) (\w+)", got.stdout)
    assert m, got.stdout + got.stderr
    # Measured 1.5 ("OK"): what is left is network access, ambient CAP_NET_BIND_SERVICE, one
    # supplementary group for the key files and /proc outside the process tree (process
    # metrics read /proc/stat).
    assert float(m.group(1)) <= 2.0, got.stdout


# -- service notifications -------------------------------------------------------------


class NotifySocket:
    """The service manager's end of NOTIFY_SOCKET: a datagram socket bound to a path in a
    folder of its own, or a name in the abstract namespace ("@name")."""

    def __init__(self, abstract):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.dir = None
        if abstract:
            name = f"velquor-e2e-{uuid.uuid4().hex[:12]}"
            self.sock.bind("\0" + name)
            self.env = "@" + name
        else:
            self.dir = tempfile.mkdtemp(prefix="velquor-notify-")
            self.env = os.path.join(self.dir, "notify")
            self.sock.bind(self.env)

    def next(self, timeout=20):
        """The next notification as {field: value}, or None after `timeout` seconds."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096).decode()
        except socket.timeout:
            return None
        return dict(line.split("=", 1) for line in data.splitlines() if "=" in line)

    def pending(self):
        """Every notification already queued."""
        out = []
        while (n := self.next(timeout=0.2)) is not None:
            out.append(n)
        return out

    def close(self):
        self.sock.close()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(params=[False, True], ids=["path", "abstract"])
def notify(request):
    n = NotifySocket(request.param)
    yield n
    n.close()


@pytest.fixture
def launch():
    """Starts a gateway without waiting for it (the notifications are what the test waits
    for); stops every one at the end."""
    started = []

    def start(config, notify_env, extra_args=(), port=None, prefix=(), support_port=None, schema_valid=True):
        CONFIG_DIR.mkdir(parents=True, exist_ok=True)
        name = f"e2e-{uuid.uuid4().hex[:12]}.yaml"
        config_file = CONFIG_DIR / name
        write_config(config_file, config, schema_valid)
        a, b = free_ports(2)
        port, support_port = port or a, support_port or b
        log_file = Path(tempfile.mkdtemp(prefix="velquor-e2e-")) / "stderr"
        args = [*prefix, str(BIN), "gateway", "--gConfigPath", name, "--gHost", "127.0.0.1", "--gPort", str(port),
                "--sHost", "127.0.0.1", "--sPort", str(support_port), "--gAccessLogSinks", "none", *extra_args]
        env = without_service_manager()
        if notify_env is not None:
            env["NOTIFY_SOCKET"] = notify_env
        with open(log_file, "wb") as err:
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)
        gw = Gateway(proc, port, support_port, str(config_file), str(log_file))
        started.append(gw)
        return gw

    yield start
    for gw in started:
        gw.stop(signal.SIGKILL)
        shutil.rmtree(Path(gw.log_file).parent, ignore_errors=True)


def routes(upstream, *names):
    return gateway_config(servers={"up": upstream.url()},
                          routes={n: {"TargetServer": "up", "PathPattern": f"/{n}"} for n in names})


def accepts_at_once(port):
    """One connection attempt, no retry."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def reload_and_read(gw, notify):
    gw.proc.send_signal(signal.SIGHUP)
    return notify.next(), notify.next()


def test_ready_once_serving_reloads_and_stopping(launch, upstream, notify):
    gw = launch(routes(upstream, "r"), notify.env)
    ready = notify.next(timeout=30)
    assert ready is not None, gw.describe()
    # The first word the gateway says is READY=1, and when it arrives the port already
    # accepts and a request is routed by the installed configuration.
    assert ready.get("READY") == "1", ready
    assert accepts_at_once(gw.port)
    assert requests.get(gw.url("/r/echo"), timeout=10).status_code == 200
    assert ready["STATUS"] == f"Serving on 127.0.0.1:{gw.port}, support server on 127.0.0.1:{gw.support_port}"

    # A good reload: RELOADING=1 with the monotonic time, then READY=1.
    write_config(gw.config_file, routes(upstream, "r", "added"))
    reloading, again = reload_and_read(gw, notify)
    assert reloading["RELOADING"] == "1" and int(reloading["MONOTONIC_USEC"]) > 0, reloading
    assert again == ready, again
    assert requests.get(gw.url("/added/echo"), timeout=10).status_code == 200

    # A file with errors: the same pair, the status says the reload failed, and the gateway
    # goes on serving the running configuration.
    Path(gw.config_file).write_text("ServerRoutes: [\n")
    reloading, again = reload_and_read(gw, notify)
    assert reloading["RELOADING"] == "1", reloading
    assert again["READY"] == "1" and again["STATUS"] == ready["STATUS"] + \
        "; the last reload failed, the running configuration stays", again
    assert gw.alive()
    assert requests.get(gw.url("/added/echo"), timeout=10).status_code == 200

    # SIGTERM while a request is running: STOPPING=1 comes while the gateway still waits
    # for it, and the request still gets its answer.
    before = upstream.counters()["slow"]
    result = {}
    slow = threading.Thread(target=lambda: result.update(
        status=requests.get(gw.url("/r/slow?ms=1500"), timeout=20).status_code))
    slow.start()
    upstream.wait_for_slow(before)
    gw.proc.send_signal(signal.SIGTERM)
    stopping = notify.next()
    assert stopping is not None and stopping.get("STOPPING") == "1", stopping
    assert gw.alive(), "STOPPING=1 comes before the process ends"
    slow.join(20)
    assert result.get("status") == 200
    assert gw.proc.wait(20) == 0
    assert notify.pending() == []


@pytest.mark.parametrize("problem", ["gateway port in use", "support port in use", "invalid config"])
def test_never_ready_when_it_cannot_serve(launch, upstream, notify, problem):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen()
    taken = blocker.getsockname()[1]
    try:
        config = "ServerRoutes: [\n" if problem == "invalid config" else routes(upstream, "r")
        gw = launch(config, notify.env, port=taken if problem == "gateway port in use" else None,
                    support_port=taken if problem == "support port in use" else None,
                    schema_valid=problem != "invalid config")
        assert gw.proc.wait(30) == 1, gw.describe()
    finally:
        blocker.close()
    said = notify.pending()
    assert all("READY" not in n for n in said), said
    # A listener that failed still goes through the shutdown, which says so.
    assert ("STOPPING" in (said[-1] if said else {})) == (problem != "invalid config"), said


def test_a_notification_socket_that_is_gone_is_only_logged(launch, upstream):
    gw = launch(routes(upstream, "r"), "/nonexistent/velquor-notify")
    assert wait_for(lambda: gw.alive() and accepts_at_once(gw.port), timeout=30), gw.describe()
    assert requests.get(gw.url("/r/echo"), timeout=10).status_code == 200
    # READY=1 goes out once every listener is up, which may be after the gateway port accepts.
    def warnings():
        return [r for r in gw.log_records() if r.get("message") == "Service manager notification failed"]
    assert wait_for(lambda: warnings(), timeout=20), gw.describe()
    warned = warnings()
    assert warned and warned[0]["level"] == "warn" and warned[0]["state"] == "READY=1", gw.describe()
    assert gw.stop() == 0


# -- the unit's sandbox ------------------------------------------------------------------


def free_privileged_port():
    for port in range(1023, 900, -1):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    pytest.skip("no free port below 1024 on 127.0.0.1")


@pytest.fixture
def listener_pair():
    tag = uuid.uuid4().hex[:8]
    cert, key = CERTS_DIR / f"e2e-unit-{tag}.pem", CERTS_DIR / f"e2e-unit-{tag}.key"
    CERTS_DIR.mkdir(parents=True, exist_ok=True)
    ca, leaf, leaf_key = make_ca_and_leaf()
    cert.write_bytes(leaf)
    key.write_bytes(leaf_key)
    ca_file = Path(tempfile.mkdtemp(prefix="velquor-e2e-")) / "ca.pem"
    ca_file.write_bytes(ca)
    yield cert.name, key.name, str(ca_file)
    cert.unlink(missing_ok=True)
    key.unlink(missing_ok=True)
    shutil.rmtree(ca_file.parent, ignore_errors=True)


def sanitizer_build():
    import mmap
    with open(BIN, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
        return data.find(b"__asan_init") >= 0 or data.find(b"__tsan_init") >= 0


def proc_field(pid, name):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split(":", 1)[1].split()
    raise KeyError(name)


@pytest.fixture
def idp(tmp_path):
    from test_identity_providers import Idp
    server = Idp(tmp_path)
    yield server
    server.close()


@needs_analyze
def test_serves_inside_the_unit_sandbox(launch, upstream, listener_pair, idp):
    pytest.importorskip("seccomp", reason="python3-seccomp is not installed (scripts/bootstrap.sh installs it)")
    if sanitizer_build():
        pytest.skip("a sanitizer build: its runtime makes calls the unit refuses (LeakSanitizer stops the "
                    "threads with ptrace); the unit runs the regular build")
    import jwt
    from cryptography.hazmat.primitives.asymmetric import ec
    from test_identity_providers import jwk

    cert, key, ca_file = listener_pair
    signing_key = ec.generate_private_key(ec.SECP256R1())
    idp.publish("/keys", [jwk(signing_key, "ec-1")])
    method = {"Mode": "Bearer", "SigningMethod": "ES256", "KeyRef": f"jwks:{idp.base}/keys", "CACertFile": idp.ca_file,
              "RefuseOnMissing": True, "IdClaimName": "sub"}
    config = routes(upstream, "r")
    config["AuthMethods"] = {"idp": method}
    config["ServerRoutes"]["auth"] = {"TargetServer": "up", "PathPattern": "/auth", "AuthMethod": "idp"}
    bearer = {"Authorization": "Bearer " + jwt.encode({"sub": "user-1"}, signing_key, algorithm="ES256",
                                                      headers={"kid": "ec-1"})}
    notify = NotifySocket(abstract=True)  # no file permissions for the unprivileged user to pass
    try:
        port = free_privileged_port()
        gw = launch(config, notify.env, port=port,
                    prefix=[sys.executable, str(SANDBOX), str(UNIT)],
                    extra_args=["--gTLSEnabled", "--gTLSCert", cert, "--gTLSKey", key,
                                "--sPrometheusEnabled", "--sPrometheusMetrics", "all"])
        ready = notify.next(timeout=30)
        assert ready is not None and ready.get("READY") == "1", gw.describe()
        # The unit's identity: an unprivileged user whose only capability binds the port below 1024.
        assert proc_field(gw.pid, "Uid")[:2] == [str(NOBODY)] * 2
        assert int(proc_field(gw.pid, "CapEff")[0], 16) == 1 << 10  # CAP_NET_BIND_SERVICE
        assert proc_field(gw.pid, "Seccomp")[0] == "2"

        with httpx.Client(http2=True, http1=False, verify=ca_file, timeout=20) as c:
            r = c.get(f"https://127.0.0.1:{port}/r/echo")
        assert (r.status_code, r.http_version) == (200, "HTTP/2")
        with httpx.Client(verify=ca_file, timeout=20) as c:
            assert c.get(f"https://localhost:{port}/r/echo").status_code == 200
        scrape = requests.get(f"http://127.0.0.1:{gw.support_port}/metrics", timeout=10,
                              headers={"Accept-Encoding": "gzip"})
        assert scrape.status_code == 200 and "gw_requests_total" in scrape.text
        # Keys fetched over HTTPS by libcurl.
        answers = []
        assert wait_for(lambda: answers.append(requests.get(f"https://127.0.0.1:{port}/auth/echo", headers=bearer,
                                                            verify=ca_file, timeout=10)) or answers[-1].status_code == 200,
                        20), (f"last answer {answers[-1].status_code} {answers[-1].headers} {answers[-1].text!r}, "
                              f"IdP hits {dict(idp.hits)}\n{gw.describe()}")

        reloading, again = reload_and_read(gw, notify)
        assert reloading["RELOADING"] == "1" and again["READY"] == "1", (reloading, again)
        assert "failed" not in again["STATUS"], again
        gw.proc.send_signal(signal.SIGTERM)
        assert notify.next()["STOPPING"] == "1"
        assert gw.proc.wait(20) == 0, f"exit {gw.proc.returncode} (-31 is SIGSYS: a call the unit refuses)\n" \
                                       + gw.describe()
    finally:
        notify.close()


def test_the_sandbox_refuses_what_the_unit_refuses(tmp_path):
    """The check above means something: a call that the unit's filter leaves out (setpriority,
    in @resources) ends the process."""
    pytest.importorskip("seccomp", reason="python3-seccomp is not installed (scripts/bootstrap.sh installs it)")
    run = lambda *cmd: subprocess.run([sys.executable, str(SANDBOX), str(UNIT), *cmd], capture_output=True,
                                      timeout=30)
    assert run("/usr/bin/true").returncode == 0
    assert run("/usr/bin/nice", "-n", "5", "/usr/bin/true").returncode == -signal.SIGSYS
