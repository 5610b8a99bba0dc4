"""https upstreams: verification against a CA bundle from the certs folder, the system
roots, and InsecureSkipVerify."""

import json
import re
import socket
import ssl
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

from harness import CERTS_DIR, gateway_config, make_ca_and_leaf, metric, wait_for
from rawupstream import FRESH, OK, STALE, answer_in_turn



class _Hello(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = b"secure hello"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def tls_upstream(tmp_path_factory):
    ca_pem, leaf_pem, key_pem = make_ca_and_leaf()
    tmp = tmp_path_factory.mktemp("tls")
    (tmp / "leaf.pem").write_bytes(leaf_pem)
    (tmp / "key.pem").write_bytes(key_pem)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tmp / "leaf.pem", tmp / "key.pem")
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Hello)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    CERTS_DIR.mkdir(parents=True, exist_ok=True)
    ca_file = f"e2e-ca-{uuid.uuid4().hex[:8]}.pem"
    (CERTS_DIR / ca_file).write_bytes(ca_pem)
    try:
        yield server.server_address[1], ca_file
    finally:
        server.shutdown()
        (CERTS_DIR / ca_file).unlink(missing_ok=True)


def test_https_upstream_verification(gateway_factory, tls_upstream):
    port, ca_file = tls_upstream
    gw = gateway_factory(gateway_config(
        servers={
            "by-ca": {"URL": f"https://127.0.0.1:{port}", "TLS": {"CACertFile": ca_file}},
            "by-name": {"URL": f"https://localhost:{port}", "TLS": {"CACertFile": ca_file}},
            "system-roots": f"https://127.0.0.1:{port}",
            "insecure": {"URL": f"https://127.0.0.1:{port}", "TLS": {"InsecureSkipVerify": True}},
        },
        routes={name: {"TargetServer": name, "PathPattern": f"/{name}"}
                for name in ("by-ca", "by-name", "system-roots", "insecure")},
    ))
    for route in ("by-ca", "by-name", "insecure"):
        r = requests.get(gw.url(f"/{route}/x"), timeout=10)
        assert (r.status_code, r.text) == (200, "secure hello"), route
    # A certificate that does not chain to the system roots is refused.
    r = requests.get(gw.url("/system-roots/x"), timeout=10)
    assert (r.status_code, r.text) == (502, "")
    assert any(rec.get("message") == "upstream request failed" and rec.get("upstream") == "system-roots"
               for rec in gw.log_records())


def test_ca_file_without_certificates_stops_start_up(gateway_factory, tls_upstream, tmp_path):
    port, _ = tls_upstream
    empty = f"e2e-empty-{uuid.uuid4().hex[:8]}.pem"
    (CERTS_DIR / empty).write_text("not a certificate\n")
    try:
        with pytest.raises(RuntimeError, match=re.escape(
                f"ServerConfig: TLS.CACertFile is invalid or could not be read: server s, file {empty}")):
            gateway_factory(gateway_config(
                servers={"s": {"URL": f"https://127.0.0.1:{port}", "TLS": {"CACertFile": empty}}},
                routes={"r": {"TargetServer": "s", "PathPattern": "/r"}},
            ))
    finally:
        (CERTS_DIR / empty).unlink(missing_ok=True)


def test_health_checks_over_https_verify_the_endpoint(gateway_factory, tls_upstream):
    port, ca_file = tls_upstream
    check = {"Path": "/healthz", "Interval": "200ms", "UnhealthyThreshold": 1, "HealthyThreshold": 1}
    endpoints = [{"Address": f"127.0.0.1:{port}"}]
    gw = gateway_factory(json.dumps(gateway_config(
        servers={
            "by-ca": {"URL": f"https://127.0.0.1:{port}", "TLS": {"CACertFile": ca_file},
                      "Endpoints": endpoints, "HealthCheck": check},
            "system-roots": {"URL": f"https://127.0.0.1:{port}", "Endpoints": endpoints, "HealthCheck": check},
        },
        routes={"p": {"TargetServer": "by-ca", "PathPattern": "/p"}})),
        extra_args=["--sPrometheusEnabled", "--sPrometheusMetrics", "all"])
    endpoint = f"127.0.0.1:{port}"
    assert wait_for(lambda: metric(gw, "gw_upstream_endpoint_healthy", upstream="by-ca", endpoint=endpoint) == 1, 5)
    # The leaf is not signed by any system root: its probes fail like its requests would.
    assert wait_for(lambda: metric(gw, "gw_upstream_endpoint_healthy", upstream="system-roots", endpoint=endpoint) == 0, 5)


@pytest.fixture
def raw_tls_upstream(tmp_path):
    """A TLS upstream answering request by request from a list of replies per connection
    (each reply a list of separate writes, so separate TLS records); it counts connections."""
    ca_pem, leaf_pem, key_pem = make_ca_and_leaf()
    (tmp_path / "leaf.pem").write_bytes(leaf_pem)
    (tmp_path / "key.pem").write_bytes(key_pem)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tmp_path / "leaf.pem", tmp_path / "key.pem")
    listener = socket.create_server(("127.0.0.1", 0))
    state = {"connections": 0, "replies": None}

    def accept():
        while True:
            try:
                sock, _ = listener.accept()
                conn = ctx.wrap_socket(sock, server_side=True)
            except OSError:
                if listener.fileno() < 0:
                    return
                continue
            state["connections"] += 1
            threading.Thread(target=answer_in_turn(state["replies"]), args=(conn, bytearray()), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    CERTS_DIR.mkdir(parents=True, exist_ok=True)
    ca_file = f"e2e-ca-{uuid.uuid4().hex[:8]}.pem"
    (CERTS_DIR / ca_file).write_bytes(ca_pem)
    try:
        yield listener.getsockname()[1], ca_file, state
    finally:
        listener.close()
        (CERTS_DIR / ca_file).unlink(missing_ok=True)


# Over TLS as in the clear: a connection is reused when the answer was all it carried, and
# bytes after an answer (in its record, a record of their own, or later) never answer the
# next request.
@pytest.mark.parametrize("first,reused", [
    ([OK], True),
    ([OK + STALE], False),
    ([OK, STALE], False),
], ids=["clean answer", "extra bytes in the answer's record", "extra bytes in a record of their own"])
def test_tls_connection_reuse_only_after_a_clean_answer(gateway_factory, raw_tls_upstream, first, reused):
    port, ca_file, state = raw_tls_upstream
    state["replies"] = [first, [FRESH]]
    gw = gateway_factory(gateway_config(
        servers={"s": {"URL": f"https://127.0.0.1:{port}", "TLS": {"CACertFile": ca_file}}},
        routes={"r": {"TargetServer": "s", "PathPattern": "/r"}}), extra_args=["--gWorkers", "1"])
    with requests.Session() as s:
        assert s.get(gw.url("/r/1"), timeout=10).text == "ok"
        time.sleep(0.3)
        second = s.get(gw.url("/r/2"), timeout=10).text
    assert second != "stale!", "an answer nobody asked for was passed on"
    assert (second, state["connections"]) == (("fresh", 1) if reused else ("ok", 2))
