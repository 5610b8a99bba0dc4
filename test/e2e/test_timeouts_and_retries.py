"""Route timeouts: Timeout until the answer's head (504 "UPSTREAM TIMEOUT", the upstream's
request cancelled), IdleTimeout while bytes flow; the same over HTTP/1.1 and HTTP/2."""

import http.client
import json
import ssl
import time

import httpx
import pytest
import requests

from harness import free_port, gateway_config, metric
from test_tls_listener import listener_pair  # noqa: F401 (fixture)

METRICS = ["--sPrometheusEnabled", "--sPrometheusMetrics", "all"]


@pytest.fixture(scope="module")
def timeouts_gw(gateway_factory, upstream, listener_pair):
    names, ca_file = listener_pair
    doc = gateway_config(
        servers={"up": upstream.url()},
        routes={
            "timeout": {"TargetServer": "up", "PathPattern": "/t", "Timeout": "300ms"},
            "idle": {"TargetServer": "up", "PathPattern": "/i", "IdleTimeout": "300ms"},
            "both": {"TargetServer": "up", "PathPattern": "/b", "Timeout": "300ms", "IdleTimeout": "1s"},
        })
    gw = gateway_factory(json.dumps(doc), access_log=True,
                         extra_args=["--gTLSEnabled", "--gTLSCert", names["cert"], "--gTLSKey", names["key"], *METRICS])
    gw.ca_file = ca_file
    yield gw
    assert gw.alive(), "the gateway died: " + gw.describe()


def get(gw, protocol, path):
    """(status, body, seconds) of one GET over `protocol`."""
    started = time.monotonic()
    if protocol == "h2":
        with httpx.Client(http2=True, http1=False, verify=gw.ca_file, timeout=20) as c:
            r = c.get(f"https://127.0.0.1:{gw.port}{path}")
            return r.status_code, r.content, time.monotonic() - started
    r = requests.get(f"https://127.0.0.1:{gw.port}{path}", verify=gw.ca_file, timeout=20)
    return r.status_code, r.content, time.monotonic() - started


@pytest.mark.parametrize("protocol", ["h1", "h2"])
def test_timeout_answers_504_and_cancels_the_upstream_request(timeouts_gw, upstream, protocol):
    before = upstream.counters()
    status, body, took = get(timeouts_gw, protocol, "/t/slow?ms=3000")
    assert (status, body) == (504, b"UPSTREAM TIMEOUT")
    assert 0.3 <= took <= 0.45, took
    # The upstream's exchange was cut, not left to finish its 3 s.
    deadline = time.monotonic() + 2
    while upstream.counters()["cancelled"] <= before["cancelled"] and time.monotonic() < deadline:
        time.sleep(0.02)
    assert upstream.counters()["cancelled"] > before["cancelled"]


def test_timeout_is_an_outcome_of_its_own(timeouts_gw):
    assert get(timeouts_gw, "h1", "/t/slow?ms=2000")[0] == 504
    assert get(timeouts_gw, "h1", "/t/slow?ms=1")[0] == 200
    records = [r for r in timeouts_gw.access_records() if r.get("route_matched") == "timeout"]
    assert any(r.get("error_reason") == "UPSTREAM TIMEOUT" and r["response_status"] == 504 for r in records), records
    assert metric(timeouts_gw, "gw_requests_total", route="timeout", code="504", source="upstream",
                  reason="upstream_timeout") >= 1


@pytest.mark.parametrize("protocol", ["h1", "h2"])
def test_a_stream_outlives_the_timeout_once_its_head_is_out(timeouts_gw, protocol):
    # Four events 400 ms apart: 1.2 s in all, four times the route's Timeout.
    status, body, took = get(timeouts_gw, protocol, "/b/stream?n=4&interval_ms=400")
    assert status == 200 and body.count(b"data: event") == 4, body
    assert took >= 1.2


def read_stream_h1(gw, path):
    """The body bytes of a streamed answer until the gateway ends or cuts it."""
    ctx = ssl.create_default_context(cafile=gw.ca_file)
    conn = http.client.HTTPSConnection("127.0.0.1", gw.port, context=ctx, timeout=10)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        got = b""
        try:
            while chunk := r.read1(65536):
                got += chunk
        except (http.client.IncompleteRead, ConnectionError) as e:
            got += getattr(e, "partial", b"")
            return r.status, got, False
        return r.status, got, True
    finally:
        conn.close()


def read_stream_h2(gw, path):
    got = b""
    with httpx.Client(http2=True, http1=False, verify=gw.ca_file, timeout=10) as c:
        try:
            with c.stream("GET", f"https://127.0.0.1:{gw.port}{path}") as r:
                for chunk in r.iter_raw():
                    got += chunk
                return r.status_code, got, True
        except httpx.HTTPError:
            return 200, got, False


@pytest.mark.parametrize("protocol", ["h1", "h2"])
def test_idle_timeout_cuts_a_stream_that_stalls(timeouts_gw, protocol):
    read = read_stream_h2 if protocol == "h2" else read_stream_h1
    # The first event comes at once, the second 800 ms later: past the 300 ms IdleTimeout.
    started = time.monotonic()
    status, body, complete = read(timeouts_gw, "/i/stream?n=3&interval_ms=800")
    assert status == 200 and not complete
    assert body.count(b"data: event") == 1, body
    assert time.monotonic() - started < 0.75
    # Events closer together than the IdleTimeout flow to the end.
    status, body, complete = read(timeouts_gw, "/i/stream?n=4&interval_ms=100")
    assert complete and body.count(b"data: event") == 4, body


def test_idle_timeout_also_bounds_the_wait_for_the_head(timeouts_gw):
    status, body, took = get(timeouts_gw, "h1", "/i/slow?ms=3000")
    assert (status, body) == (504, b"UPSTREAM TIMEOUT") and took < 0.45
