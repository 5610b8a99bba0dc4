"""The gateway listener with TLS: certificate and key from the certs folder."""

import socket
import subprocess
import time
import uuid

import pytest
import requests

from harness import BIN, CERTS_DIR, CONFIG_DIR, free_ports, gateway_config, make_ca_and_leaf, write_config


@pytest.fixture(scope="module")
def listener_pair(tmp_path_factory):
    ca_pem, leaf_pem, key_pem = make_ca_and_leaf()
    _, _, other_key = make_ca_and_leaf()
    tag = uuid.uuid4().hex[:8]
    names = {"cert": f"e2e-listener-{tag}.pem", "key": f"e2e-listener-{tag}.key", "other": f"e2e-other-{tag}.key"}
    CERTS_DIR.mkdir(parents=True, exist_ok=True)
    (CERTS_DIR / names["cert"]).write_bytes(leaf_pem)
    (CERTS_DIR / names["key"]).write_bytes(key_pem)
    (CERTS_DIR / names["other"]).write_bytes(other_key)
    ca_file = tmp_path_factory.mktemp("ca") / "ca.pem"
    ca_file.write_bytes(ca_pem)
    try:
        yield names, str(ca_file)
    finally:
        for n in names.values():
            (CERTS_DIR / n).unlink(missing_ok=True)


def test_tls_listener_serves_with_the_stored_certificate(gateway_factory, upstream, listener_pair):
    names, ca_file = listener_pair
    gw = gateway_factory(gateway_config(servers={"up": upstream.url()},
                                        routes={"r": {"TargetServer": "up", "PathPattern": "/r"}}),
                         extra_args=["--gTLSEnabled", "--gTLSCert", names["cert"], "--gTLSKey", names["key"]])
    r = requests.get(f"https://127.0.0.1:{gw.port}/r/echo", verify=ca_file, timeout=10)
    assert r.status_code == 200
    assert r.json()["path"] == "/r/echo"
    # The upstream is told the client came over TLS.
    assert ["X-Forwarded-Proto", "https"] in r.json()["headers"]
    assert any(rec.get("message") == "Gateway starting with TLS enabled" for rec in gw.log_records())

    # A client speaking plain HTTP fails the handshake; the server's own diagnostic is a
    # "stdlib" line of the log, and the listener keeps serving.
    with socket.create_connection(("127.0.0.1", gw.port), timeout=5) as plain:
        plain.sendall(b"GET /r/echo HTTP/1.1\r\nHost: x\r\n\r\n")
        plain.recv(100)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        stdlib = [rec for rec in gw.log_records() if rec.get("component") == "stdlib"]
        if stdlib:
            break
        time.sleep(0.05)
    assert stdlib and stdlib[0]["message"].startswith("http: TLS handshake error from 127.0.0.1:")
    assert "level" not in stdlib[0] and "caller" not in stdlib[0]
    assert requests.get(f"https://127.0.0.1:{gw.port}/r/echo", verify=ca_file, timeout=10).status_code == 200


@pytest.mark.parametrize("which,expected", [
    ("mismatch", "invalid Gateway TLS configuration: failed to load TLS cert/key: "),
    ("missing", "invalid Gateway TLS configuration: failed to load TLS cert/key: file "),
    ("no-key", "invalid Gateway TLS configuration: gTLSEnabled requires both --gTLSCert and --gTLSKey to be set"),
])
def test_tls_start_up_failures(upstream, listener_pair, which, expected):
    names, _ = listener_pair
    args = {"mismatch": ["--gTLSCert", names["cert"], "--gTLSKey", names["other"]],
            "missing": ["--gTLSCert", "nope.pem", "--gTLSKey", names["key"]],
            "no-key": ["--gTLSCert", names["cert"]]}[which]
    name = f"e2e-tls-{uuid.uuid4().hex[:8]}.yaml"
    write_config(CONFIG_DIR / name, gateway_config(servers={"up": upstream.url()},
                                                   routes={"r": {"TargetServer": "up", "PathPattern": "/r"}}))
    ports = free_ports(2)
    try:
        proc = subprocess.run([str(BIN), "gateway", "--gConfigPath", name, "--gHost", "127.0.0.1",
                               "--gPort", str(ports[0]), "--sHost", "127.0.0.1", "--sPort", str(ports[1]),
                               "--gTLSEnabled", *args], capture_output=True, timeout=30)
    finally:
        (CONFIG_DIR / name).unlink(missing_ok=True)
    assert proc.returncode == 1
    assert ("Error: " + expected).encode() in proc.stderr, proc.stderr.decode()[-500:]
