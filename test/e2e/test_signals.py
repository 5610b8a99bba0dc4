"""Signals to a running gateway: SIGHUP reloads the configuration file and the listener's
certificate, SIGUSR1 and SIGUSR2 are ignored, and none of them fails a request in flight."""

import signal
import ssl
import threading
import time
import uuid
from pathlib import Path

import pytest
import requests
import urllib3

from harness import CERTS_DIR, gateway_config, make_ca_and_leaf, wait_for, write_config
from test_metrics import families_of, scrape

METRICS = ["--sPrometheusEnabled", "--sPrometheusMetrics", "all"]


class SteadyLoad:
    """Two keep-alive clients and one that connects anew for every request, each sending
    requests back to back until stopped; every failure is kept."""

    def __init__(self, url, verify=True):
        self.url, self.verify = url, verify
        self.stop_event = threading.Event()
        self.failures, self.count = [], 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._run, args=(keep,), daemon=True) for keep in (True, True, False)]

    def _run(self, keep_alive):
        session = requests.Session()
        while not self.stop_event.is_set():
            try:
                if keep_alive:
                    r = session.get(self.url, timeout=10, verify=self.verify)
                else:
                    r = requests.get(self.url, timeout=10, verify=self.verify, headers={"Connection": "close"})
                ok = r.status_code == 200
                failure = None if ok else f"status {r.status_code}"
            except requests.RequestException as exc:
                failure = repr(exc)
            with self.lock:
                self.count += 1
                if failure:
                    self.failures.append(failure)

    def __enter__(self):
        for t in self.threads:
            t.start()
        time.sleep(0.3)
        return self

    def __exit__(self, *exc):
        time.sleep(0.3)
        self.stop_event.set()
        for t in self.threads:
            t.join(15)
        assert self.count > 20, "the load ran"
        assert self.failures == [], self.failures[:5]


def config_with(upstream, *route_names):
    return gateway_config(servers={"up": upstream.url()},
                          routes={name: {"TargetServer": "up", "PathPattern": f"/{name}"} for name in route_names})


def reload_series(gw):
    fams = families_of(scrape(gw).text)
    counts = {s.labels["result"]: s.value for s in fams["gw_config_reloads"].samples if s.name.endswith("_total")}
    last = fams["gw_config_last_reload_successful"].samples[0].value
    return counts, last


def messages(gw):
    return [(rec.get("level"), rec.get("message")) for rec in gw.log_records()]


def test_hangup_reloads_a_valid_file_under_load(gateway_factory, upstream):
    gw = gateway_factory(config_with(upstream, "r"), extra_args=METRICS)
    assert requests.get(gw.url("/added/echo"), timeout=10).status_code == 404
    with SteadyLoad(gw.url("/r/echo")):
        write_config(gw.config_file, config_with(upstream, "r", "added"))
        gw.proc.send_signal(signal.SIGHUP)
        assert wait_for(lambda: requests.get(gw.url("/added/echo"), timeout=10).status_code == 200)
    assert gw.alive()
    reloaded = [rec for rec in gw.log_records() if rec.get("message") == "Configuration reloaded"]
    assert len(reloaded) == 1 and len(reloaded[0]["fingerprint"]) == 12
    fams = families_of(scrape(gw).text)
    assert fams["gw_config_info"].samples[0].labels["hash"] == reloaded[0]["fingerprint"]
    assert reload_series(gw) == ({"success": 2}, 1)


@pytest.mark.parametrize("broken", [
    pytest.param("Servers: [", id="yaml"),
    pytest.param(None, id="unknown-server"),
    pytest.param("", id="deleted"),
])
def test_hangup_with_a_bad_file_keeps_the_running_configuration(gateway_factory, upstream, broken):
    gw = gateway_factory(config_with(upstream, "r"), extra_args=METRICS)
    with SteadyLoad(gw.url("/r/echo")):
        path = Path(gw.config_file)
        if broken == "":
            path.unlink()
        else:
            doc = config_with(upstream, "r", "added")
            if broken is None:
                doc["ServerRoutes"]["added"]["TargetServer"] = "nowhere"
            write_config(path, broken if broken is not None else doc, schema_valid=broken is None)
        gw.proc.send_signal(signal.SIGHUP)
        assert wait_for(lambda: ("error", "Configuration reload failed; the running configuration stays")
                        in messages(gw))
    assert gw.alive()
    assert requests.get(gw.url("/added/echo"), timeout=10).status_code == 404
    assert reload_series(gw) == ({"success": 1, "error": 1}, 0)

    # The next good file is taken, and the gauge says so.
    write_config(gw.config_file, config_with(upstream, "r", "added"))
    gw.proc.send_signal(signal.SIGHUP)
    assert wait_for(lambda: requests.get(gw.url("/added/echo"), timeout=10).status_code == 200)
    assert reload_series(gw) == ({"success": 2, "error": 1}, 1)


@pytest.mark.parametrize("sig", [signal.SIGUSR1, signal.SIGUSR2, signal.SIGPIPE])
def test_user_signals_and_sigpipe_are_ignored_under_load(gateway_factory, upstream, sig):
    gw = gateway_factory(config_with(upstream, "r"))
    with SteadyLoad(gw.url("/r/echo")):
        for _ in range(3):
            gw.proc.send_signal(sig)
            time.sleep(0.1)
    assert gw.alive()
    assert gw.stop() == 0, "a clean exit on SIGTERM afterwards"


@pytest.fixture
def listener_files():
    tag = uuid.uuid4().hex[:8]
    cert, key = CERTS_DIR / f"e2e-reload-{tag}.pem", CERTS_DIR / f"e2e-reload-{tag}.key"
    CERTS_DIR.mkdir(parents=True, exist_ok=True)
    try:
        yield cert, key
    finally:
        cert.unlink(missing_ok=True)
        key.unlink(missing_ok=True)


def served_certificate(port):
    return ssl.get_server_certificate(("127.0.0.1", port)).encode()


def same_cert(a, b):
    return ssl.PEM_cert_to_DER_cert(a.decode()) == ssl.PEM_cert_to_DER_cert(b.decode())


def test_hangup_reloads_the_listener_certificate_under_load(gateway_factory, upstream, listener_files):
    cert, key = listener_files
    _, first_leaf, first_key = make_ca_and_leaf()
    _, second_leaf, second_key = make_ca_and_leaf()
    cert.write_bytes(first_leaf)
    key.write_bytes(first_key)
    gw = gateway_factory(config_with(upstream, "r"),
                         extra_args=METRICS + ["--gTLSEnabled", "--gTLSCert", cert.name, "--gTLSKey", key.name])
    assert same_cert(served_certificate(gw.port), first_leaf)
    urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)
    with SteadyLoad(f"https://127.0.0.1:{gw.port}/r/echo", verify=False):
        # A key that does not match the certificate: the running pair stays.
        cert.write_bytes(second_leaf)
        key.write_bytes(first_key)
        gw.proc.send_signal(signal.SIGHUP)
        assert wait_for(lambda: ("error", "Certificate reload failed; the running certificate stays") in messages(gw))
        assert same_cert(served_certificate(gw.port), first_leaf)
        assert reload_series(gw)[1] == 0

        key.write_bytes(second_key)
        gw.proc.send_signal(signal.SIGHUP)
        assert wait_for(lambda: same_cert(served_certificate(gw.port), second_leaf))
    assert reload_series(gw) == ({"success": 3}, 1)


class KeepAliveClient(threading.Thread):
    """One keep-alive connection sending a request as soon as the last answer is read, the
    way a busy client reuses its connection; it reconnects after "Connection: close" until
    the listener refuses. A request that meets EOF or a reset instead of an answer on a
    connection that was serving is a failure. A connection opened after the shutdown began
    may be reset before its first answer: a connection the kernel completed while the
    listening socket closed is reset by it, the refusal of a closing listener."""

    def __init__(self, port, path, tls=False):
        super().__init__(daemon=True)
        self.port, self.path, self.tls = port, path, tls
        self.failures, self.answers, self.closes = [], 0, 0
        self.request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()

    def _answer(self, sock, buf):
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                raise EOFError("EOF instead of an answer")
            buf += chunk
        head, _, rest = buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
        length = int(headers.get("content-length", "0"))
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                raise EOFError("EOF inside an answer")
            rest += chunk
        return int(lines[0].split()[1]), headers.get("connection", "").lower() == "close", rest[length:]

    def run(self):
        import socket
        deadline = time.monotonic() + 20
        first = True
        while time.monotonic() < deadline:
            try:
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                if self.tls:
                    context = ssl.create_default_context()
                    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
                    sock = context.wrap_socket(sock)
            except OSError:
                return  # the listener is closed (or closed the connection before a request): done
            with sock:
                buf = b""
                on_conn = 0
                while time.monotonic() < deadline:
                    try:
                        sock.sendall(self.request)
                        code, close, buf = self._answer(sock, buf)
                    except (OSError, EOFError) as exc:
                        if on_conn or first:
                            self.failures.append(f"{exc!r} after {on_conn} answers on the connection")
                        return
                    on_conn += 1
                    self.answers += 1
                    if code != 200:
                        self.failures.append(f"status {code}")
                    if close:
                        self.closes += 1
                        break
            first = False


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_sigterm_under_keep_alive_load_closes_each_connection_after_an_answer(gateway_factory, upstream,
                                                                              listener_files, tls):
    extra = []
    if tls:
        cert, key = listener_files
        _, leaf, leaf_key = make_ca_and_leaf()
        cert.write_bytes(leaf)
        key.write_bytes(leaf_key)
        extra = ["--gTLSEnabled", "--gTLSCert", cert.name, "--gTLSKey", key.name]
    gw = gateway_factory(config_with(upstream, "r"), extra_args=extra)
    clients = [KeepAliveClient(gw.port, "/r/slow?ms=5" if i % 2 else "/r/echo", tls) for i in range(8)]
    for c in clients:
        c.start()
    time.sleep(0.5)
    before = sum(c.answers for c in clients)
    assert gw.stop() == 0
    for c in clients:
        c.join(20)
    assert before > 50, "the load ran"
    assert [f for c in clients for f in c.failures] == []
    # Every connection open at the signal ended on an answer that said so.
    assert all(c.closes >= 1 for c in clients)
