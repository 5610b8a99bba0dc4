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
    from harness import CONFIG_DIR, write_config
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    name = f"e2e-busy-{time.monotonic_ns()}.yaml"
    write_config(CONFIG_DIR / name, doc_for(upstream, "/first"))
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


# -- reading the running configuration and comparing another with it ---------------------

METRICS = ["--sPrometheusEnabled", "--sPrometheusMetrics", "gw_config_info"]


def config_hash(gw):
    """The hash label of gw_config_info."""
    from prometheus_client.parser import text_string_to_metric_families
    text = requests.get(f"http://127.0.0.1:{gw.support_port}/metrics", headers={"Accept-Encoding": "identity"},
                        timeout=10).text
    families = {f.name: f for f in text_string_to_metric_families(text)}
    return [s.labels["hash"] for s in families["gw_config_info"].samples]


def written(upstream, prefix, route="/r"):
    """The written form of doc_for's document, as the gateway writes it back."""
    return {"ApiVersion": "v1Beta", "Rules": None,
            "ServerConfigs": {"up": {"URL": upstream.url(prefix), "UsageControlMode": ""}},
            "ServerRoutes": {"r": {"TargetServer": "up", "PathPattern": route, "RemovePathPatternFromFinalRoute": False,
                                   "AddPrefixToFinalRoute": "", "UsageControlMode": ""}}}


def fingerprints_logged(gw, message):
    return [rec.get("fingerprint") for rec in gw.log_records() if rec.get("message") == message]


def test_running_config_is_its_written_form_under_its_fingerprint(gateway_factory, upstream):
    import hashlib
    gw = gateway_factory(doc_for(upstream, "/first"), extra_args=["--sToken", TOKEN, *METRICS])
    r = api(gw, "GET", "/api/v1/gateway/config")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    assert r.headers["Cache-Control"] == "no-store"
    assert r.json() == written(upstream, "/first")
    fingerprint = r.headers["X-Velquor-Config-Fingerprint"]
    # One name for the document wherever it shows: the body's digest, the ETag, the metric
    # and the log line of its loading.
    assert fingerprint == hashlib.sha256(r.content).hexdigest()[:12]
    assert r.headers["ETag"] == f'"{fingerprint}"'
    assert r.headers["X-Velquor-Config-Redacted"] == "0"
    assert config_hash(gw) == [fingerprint]
    assert fingerprints_logged(gw, "Loading gate configuration") == [fingerprint]

    head = api(gw, "HEAD", "/api/v1/gateway/config")
    assert (head.status_code, head.content, head.headers["ETag"]) == (200, b"", r.headers["ETag"])
    assert api(gw, "GET", "/api/v1/gateway/config", token=None).status_code == 401
    assert api(gw, "GET", "/api/v1/gateway/config", token="wrong").text == ""
    assert api(gw, "POST", "/api/v1/gateway/config", r.content).status_code == 405

    # Posted back unchanged, the same document runs again under the same name.
    swap = api(gw, "POST", "/api/v1/gateway/config/swap", r.content)
    assert (swap.status_code, swap.text) == (200, "")
    assert fingerprints_logged(gw, "Set new gateway config") == [fingerprint]
    again = api(gw, "GET", "/api/v1/gateway/config")
    assert (again.content, again.headers["ETag"]) == (r.content, r.headers["ETag"])
    assert config_hash(gw) == [fingerprint]

    # Another document: a new name in all three places.
    swap = api(gw, "POST", "/api/v1/gateway/config/swap", doc_for(upstream, "/second"))
    assert swap.status_code == 200
    now = api(gw, "GET", "/api/v1/gateway/config").headers["X-Velquor-Config-Fingerprint"]
    assert now != fingerprint
    assert fingerprints_logged(gw, "Set new gateway config") == [fingerprint, now]
    assert config_hash(gw) == [now]


def test_secrets_of_the_running_config_are_redacted(gateway_factory, upstream):
    doc = gateway_config(servers={"up": upstream.url("/first").replace("http://", "http://svc:pa55@")},
                         routes={"r": {"TargetServer": "up", "PathPattern": "/r", "HeaderRule": "key"}},
                         Rules={"HeaderRules": {"key": {"Mode": "All", "Set": {"X-Api-Key": "upstream-s3cret"}}}})
    gw = gateway_factory(doc, extra_args=["--sToken", TOKEN, *METRICS])
    r = api(gw, "GET", "/api/v1/gateway/config")
    assert r.status_code == 200
    assert "s3cret" not in r.text and "pa55" not in r.text
    body = r.json()
    assert body["Rules"]["HeaderRules"]["key"]["Set"] == {"X-Api-Key": "REDACTED"}
    assert body["ServerConfigs"]["up"]["URL"] == upstream.url("/first").replace("http://", "http://REDACTED@")
    assert r.headers["X-Velquor-Config-Redacted"] == "2"
    # The fingerprint stays the running document's, not the shown one's.
    assert [r.headers["X-Velquor-Config-Fingerprint"]] == config_hash(gw)
    # The upstream still gets the real value.
    sent = dict((k.lower(), v) for k, v in requests.get(gw.url("/r/echo"), timeout=5).json()["headers"])
    assert sent["x-api-key"] == "upstream-s3cret"


def test_testing_config_can_be_read_while_it_is_set(guarded, upstream):
    assert api(guarded, "GET", "/api/v1/gateway/testing/config").text == "Testing gateway config not set"
    r = api(guarded, "POST", "/api/v1/gateway/testing/config", doc_for(upstream, "/testing"))
    assert r.status_code == 200
    try:
        logged = [rec for rec in guarded.log_records()
                  if rec.get("message") == "Set new gateway config" and rec.get("testing") is True]
        r = api(guarded, "GET", "/api/v1/gateway/testing/config")
        assert r.status_code == 200
        assert r.json() == written(upstream, "/testing")
        assert [rec["fingerprint"] for rec in logged][-1:] == [r.headers["X-Velquor-Config-Fingerprint"]]
        live = api(guarded, "GET", "/api/v1/gateway/config")
        assert live.json() == written(upstream, "/first")
    finally:
        assert api(guarded, "DELETE", "/api/v1/gateway/testing/config").status_code == 200
    r = api(guarded, "GET", "/api/v1/gateway/testing/config")
    assert (r.status_code, r.text) == (404, "Testing gateway config not set")


def test_diff_route_reports_and_changes_nothing(gateway_factory, upstream):
    running = gateway_config(servers={"up": upstream.url("/first"), "legacy": upstream.url("/legacy")},
                             routes={"r": {"TargetServer": "up", "PathPattern": "/r"},
                                     "old": {"TargetServer": "legacy", "PathPattern": "/old"}})
    gw = gateway_factory(running, extra_args=["--sToken", TOKEN, *METRICS],
                         env={"E2E_DIFF_KEY": "an-hmac-key-of-thirty-two-bytes!"})
    before = api(gw, "GET", "/api/v1/gateway/config")
    proposed = gateway_config(servers={"up": upstream.url("/second"), "billing": upstream.url("/billing")},
                              routes={"r": {"TargetServer": "up", "PathPattern": "/r", "AddPrefixToFinalRoute": "/v2"},
                                      "bill": {"TargetServer": "billing", "PathPattern": "/bill"}},
                              GlobalConfig={"AuthMethod": "jwt"},
                              AuthMethods={"jwt": {"Mode": "Bearer", "SigningMethod": "HS256",
                                                   "KeyRef": "env:E2E_DIFF_KEY",
                                                   "RefuseOnMissing": True, "RefuseOnExpired": True}})
    r = api(gw, "POST", "/api/v1/gateway/config/diff", proposed)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    none = {"added": [], "removed": [], "changed": []}
    report = r.json()
    assert report == {
        "running_fingerprint": before.headers["X-Velquor-Config-Fingerprint"],
        "proposed_fingerprint": report["proposed_fingerprint"],
        "identical": False,
        "sections": {
            "ServerConfigs": {"added": ["billing"], "removed": ["legacy"],
                              "changed": [{"name": "up", "keys": ["URL"]}]},
            "ServerRoutes": {"added": ["bill"], "removed": ["old"],
                             "changed": [{"name": "r", "keys": ["AddPrefixToFinalRoute"]}]},
            "HeaderRules": none, "ClientIDRules": none, "UsageControlRules": none, "AccessLogRules": none,
            "AuthMethods": {"added": ["jwt"], "removed": [], "changed": []},
        },
        "global_config": ["AuthMethod"],
        "other": [],
    }
    assert len(report["proposed_fingerprint"]) == 12 and report["proposed_fingerprint"] != report["running_fingerprint"]

    # Nothing changed: the same document runs, under the same name, with the same routes.
    after = api(gw, "GET", "/api/v1/gateway/config")
    assert (after.content, after.headers["ETag"]) == (before.content, before.headers["ETag"])
    assert config_hash(gw) == [report["running_fingerprint"]]
    assert requests.get(gw.url("/old/echo"), timeout=5).status_code == 200
    assert fingerprints_logged(gw, "Set new gateway config") == []

    # The running document itself: identical. Swapping the proposal in gives the name the diff showed.
    same = api(gw, "POST", "/api/v1/gateway/config/diff", before.content).json()
    assert (same["identical"], same["proposed_fingerprint"]) == (True, same["running_fingerprint"])
    assert api(gw, "POST", "/api/v1/gateway/config/swap", proposed).status_code == 200
    assert config_hash(gw) == [report["proposed_fingerprint"]]


@pytest.mark.parametrize("body,expected", [
    ("", "EOF"),
    ({"ApiVersion": "v1Beta"}, "errors: [no servers specified]"),
    ({"ApiVersion": "v1Beta", "ServerConfigs": {"a": {"URL": "nope"}},
      "ServerRoutes": {"r": {"TargetServer": "a", "PathPattern": "/r"}}},
     "errors: [ServerConfig: invalid URL: server a, url nope]"),
])
def test_diff_route_refuses_what_the_swap_refuses(guarded, body, expected):
    for path in ("/api/v1/gateway/config/diff", "/api/v1/gateway/config/swap"):
        r = api(guarded, "POST", path, body)
        assert (r.status_code, r.text) == (400, expected), path
    assert api(guarded, "POST", "/api/v1/gateway/config/diff", body, token=None).status_code == 401
    assert api(guarded, "GET", "/api/v1/gateway/config/diff").status_code == 405


def test_running_config_without_a_json_form(gateway_factory, upstream):
    # YAML's not-a-number passes validation but has no JSON form to show.
    text = ("ApiVersion: v1Beta\n"
            "Rules:\n  AccessLogRules:\n    a:\n      MinLatencyMs: .nan\n"
            "GlobalConfig:\n  AccessLogRule: a\n"
            f"ServerConfigs:\n  up:\n    URL: {upstream.url('/first')}\n"
            "ServerRoutes:\n  r:\n    TargetServer: up\n    PathPattern: /r\n")
    gw = gateway_factory(text, extra_args=["--sToken", TOKEN])
    r = api(gw, "GET", "/api/v1/gateway/config")
    assert (r.status_code, r.text) == (500, "The config has no JSON form: json: unsupported value: NaN")
    report = api(gw, "POST", "/api/v1/gateway/config/diff", doc_for(upstream, "/first")).json()
    assert report["running_fingerprint"] == "unknown"
    assert report["sections"]["AccessLogRules"]["removed"] == ["a"]
