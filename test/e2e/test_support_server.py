"""The support server: probes, the token guard, live swaps, the testing configuration and
its proxy, and a support port that cannot be bound."""

import json
import socket
import subprocess
import threading
import time

import pytest
import requests

from harness import BIN, gateway_config, free_port

TOKEN = "s3cret-token"


def api(gw, method, path, body=None, token=TOKEN, auth=None):
    headers = {}
    if auth is not None:
        headers["Authorization"] = auth
    elif token is not None:
        headers["Authorization"] = f"Bearer {token}"
    data = json.dumps(body) if isinstance(body, dict) else body
    return requests.request(method, f"http://127.0.0.1:{gw.support_port}{path}", data=data, headers=headers,
                            timeout=10)


def doc_for(upstream, prefix):
    return gateway_config(servers={"up": upstream.url(prefix)},
                          routes={"r": {"TargetServer": "up", "PathPattern": "/r"}})


@pytest.fixture(scope="module")
def guarded(gateway_factory, upstream):
    return gateway_factory(doc_for(upstream, "/first"), extra_args=["--sToken", TOKEN])


def test_probes(guarded):
    r = requests.get(f"http://127.0.0.1:{guarded.support_port}/healthz", timeout=5)
    assert (r.status_code, r.text) == (200, "")
    r = requests.get(f"http://127.0.0.1:{guarded.support_port}/readyz", timeout=5)
    assert (r.status_code, r.text) == (200, "ok")
    r = requests.head(f"http://127.0.0.1:{guarded.support_port}/readyz", timeout=5)
    assert r.status_code == 200
    r = requests.post(f"http://127.0.0.1:{guarded.support_port}/readyz", timeout=5)
    assert r.status_code == 405
    r = requests.get(f"http://127.0.0.1:{guarded.support_port}/nothing", timeout=5)
    assert r.status_code == 404


@pytest.mark.parametrize("auth,status", [
    (None, 401),
    ("Bearer wrong", 401),
    ("Bearer " + TOKEN + "x", 401),
    ("Basic " + TOKEN, 401),
    ("bearer " + TOKEN, 405),          # accepted, then GET is the wrong method
    ("Bearer  " + TOKEN + " ", 405),   # the token is trimmed
])
def test_token_guard(guarded, auth, status):
    r = api(guarded, "GET", "/api/v1/gateway/config/swap", token=None, auth=auth)
    assert r.status_code == status
    if status == 401:
        assert r.text == ""


def test_unknown_path_behind_the_token(guarded):
    assert api(guarded, "GET", "/api/v1/gateway/nothing", token=None).status_code == 401
    assert api(guarded, "GET", "/api/v1/gateway/nothing").status_code == 404


def test_without_a_configured_token_every_live_config_route_is_refused(gateway_factory, upstream):
    gw = gateway_factory(doc_for(upstream, "/first"))
    r = api(gw, "POST", "/api/v1/gateway/config/swap", doc_for(upstream, "/second"), auth="Bearer ")
    assert r.status_code == 401


def test_swap_keeps_running_requests_on_the_old_gate(gateway_factory, upstream):
    gw = gateway_factory(doc_for(upstream, "/first"), extra_args=["--sToken", TOKEN])
    slow = {}

    def run_slow():
        slow["r"] = requests.get(gw.url("/r/slow?ms=1500"), timeout=10)

    slow_before = upstream.counters()["slow"]
    t = threading.Thread(target=run_slow)
    t.start()
    upstream.wait_for_slow(slow_before)  # the request runs on the first gate
    r = api(gw, "POST", "/api/v1/gateway/config/swap", doc_for(upstream, "/second"))
    assert (r.status_code, r.text) == (200, "")
    fresh = requests.get(gw.url("/r/echo"), timeout=5)
    assert fresh.json()["path"].startswith("/second/")
    assert not any(rec.get("message") == "Gate released" for rec in gw.log_records())
    t.join()
    assert slow["r"].status_code == 200
    assert slow["r"].json()["path"].startswith("/first/")
    deadline = time.monotonic() + 5
    while not any(rec.get("message") == "Gate released" for rec in gw.log_records()):
        assert time.monotonic() < deadline, "the old gate never drained"
        time.sleep(0.05)
    assert any(rec.get("message") == "Set new gateway config" for rec in gw.log_records())


@pytest.mark.parametrize("body,expected", [
    ("", None),
    ("{not json", None),
    ({"ApiVersion": "v2", "ServerConfigs": {"a": {"URL": "http://x"}}}, "errors: [unknown api version: v2]"),
    ({"ApiVersion": "v1Beta"}, "errors: [no servers specified]"),
    # Several problems in one document, each named; an entry without a value included.
    ({"ApiVersion": "v1Beta", "ServerConfigs": {"a": {"URL": "nope"}, "b": None},
      "ServerRoutes": {"r": {"TargetServer": "a", "PathPattern": "/r", "HeaderRule": "strict"}}},
     "errors: [route points to non existing header rule: route r, rule strict "
     "ServerConfig: invalid URL: server a, url nope "
     "empty definition, the entry has no value: server b]"),
])
def test_bad_swaps_leave_the_running_configuration(guarded, upstream, body, expected):
    before = requests.get(guarded.url("/r/echo"), timeout=5).json()["path"]
    r = api(guarded, "POST", "/api/v1/gateway/config/swap", body)
    assert r.status_code == 400
    if expected is not None:
        assert r.text == expected
    else:
        assert r.text != ""
    assert requests.get(guarded.url("/r/echo"), timeout=5).json()["path"] == before


SWAP_BODIES = {
    "malformed chunk": (b"5g\r\nhello\r\n0\r\n\r\n", 400),
    "data longer than the chunk size": (b"3\r\nhello\r\n0\r\n\r\n", 400),
}


@pytest.mark.parametrize("body,status", SWAP_BODIES.values(), ids=SWAP_BODIES.keys())
def test_swap_body_framing_errors(guarded, body, status):
    """A body the support server reads whole: broken framing is a bad request, not a body
    too large, and the connection closes either way."""
    from rawhttp import RawConn
    with RawConn(guarded.support_port) as conn:
        try:
            conn.send(b"POST /api/v1/gateway/config/swap HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                      TOKEN.encode() + b"\r\nTransfer-Encoding: chunked\r\n\r\n" + body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # answered and closed before the whole body was read
        resp = conn.read_response()
        assert resp.status == status, resp
        assert conn.closed_by_peer()
    assert requests.get(guarded.url("/r/echo"), timeout=5).status_code == 200


def test_testing_configuration_lifecycle(guarded, upstream):
    proxy = f"http://127.0.0.1:{guarded.support_port}/api/v1/gateway/testing/proxy"
    r = requests.get(proxy + "/r/echo", timeout=5)
    assert (r.status_code, r.text) == (404, "Testing gateway config not set")

    r = api(guarded, "POST", "/api/v1/gateway/testing/config", doc_for(upstream, "/testing"))
    assert (r.status_code, r.text) == (200, "")
    r = api(guarded, "POST", "/api/v1/gateway/testing/config", doc_for(upstream, "/testing"))
    assert (r.status_code, r.text) == (400, "Testing gateway config already set")

    # The testing proxy asks for no token and routes by the testing configuration.
    r = requests.get(proxy + "/r/echo", timeout=5)
    assert r.status_code == 200
    assert r.json()["path"].startswith("/testing/")
    assert requests.get(guarded.url("/r/echo"), timeout=5).json()["path"].startswith("/first/")

    r = api(guarded, "DELETE", "/api/v1/gateway/testing/config")
    assert (r.status_code, r.text) == (200, "")
    r = api(guarded, "DELETE", "/api/v1/gateway/testing/config")
    assert (r.status_code, r.text) == (400, "Testing gateway config not set")


def test_support_port_in_use_stops_the_process(upstream, tmp_path):
    from harness import CONFIG_DIR, to_yaml
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    name = f"e2e-busy-{time.monotonic_ns()}.yaml"
    (CONFIG_DIR / name).write_text(to_yaml(doc_for(upstream, "/first")) + "\n")
    port = free_port()
    try:
        proc = subprocess.run([str(BIN), "gateway", "--gConfigPath", name, "--gHost", "127.0.0.1",
                               "--gPort", str(port), "--sHost", "127.0.0.1", "--sPort", str(busy.getsockname()[1])],
                              capture_output=True, timeout=30)
    finally:
        busy.close()
        (CONFIG_DIR / name).unlink(missing_ok=True)
    assert proc.returncode == 1
    assert b"Support server failed." in proc.stderr
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
