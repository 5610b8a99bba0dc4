"""Route timeouts: Timeout until the answer's head (504 "UPSTREAM TIMEOUT", the upstream's
request cancelled), IdleTimeout while bytes flow; retries on another endpoint within the
server's budget; the servers' overload limits. Over HTTP/1.1 and, where it applies, HTTP/2."""

import http.client
import itertools
import json
import socket
import ssl
import threading
import time

import httpx
import pytest
import requests

from harness import free_port, gateway_config, metric, wait_for
from rawupstream import RawUpstream, answer_each, reset
from test_pools import Endpoint
from test_tls_listener import listener_pair  # noqa: F401 (fixture)

METRICS = ["--sPrometheusEnabled", "--sPrometheusMetrics", "all"]


@pytest.fixture(scope="module")
def timeouts_gw(gateway_factory, upstream, listener_pair):
    names, ca_file = listener_pair
    # Takes connections (the kernel completes them) and never says a word: a TLS handshake
    # with it never ends.
    mute = socket.socket()
    mute.bind(("127.0.0.1", 0))
    mute.listen(64)
    doc = gateway_config(
        servers={"up": upstream.url(), "mute": f"https://127.0.0.1:{mute.getsockname()[1]}"},
        routes={
            "timeout": {"TargetServer": "up", "PathPattern": "/t", "Timeout": "300ms"},
            "handshake": {"TargetServer": "mute", "PathPattern": "/h", "Timeout": "300ms"},
            "idle": {"TargetServer": "up", "PathPattern": "/i", "IdleTimeout": "300ms"},
            "both": {"TargetServer": "up", "PathPattern": "/b", "Timeout": "300ms", "IdleTimeout": "1s"},
        })
    gw = gateway_factory(json.dumps(doc), access_log=True,
                         extra_args=["--gTLSEnabled", "--gTLSCert", names["cert"], "--gTLSKey", names["key"], *METRICS])
    gw.ca_file = ca_file
    yield gw
    mute.close()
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


def test_timeout_bounds_a_tls_handshake_that_never_ends(timeouts_gw):
    status, body, took = get(timeouts_gw, "h1", "/h/x")
    assert (status, body) == (504, b"UPSTREAM TIMEOUT")
    assert 0.3 <= took <= 0.45, took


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


# ---------------------------------------------------------------------------------------
# Retries: to another endpoint, never once the answer has begun, within the budget


SERVICE_UNAVAILABLE = b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy"


@pytest.fixture
def raw_endpoints():
    """Makes raw endpoints on 127.0.0.1 answering with a script; closes them afterwards."""
    made = []

    def make(script):
        up = RawUpstream()
        up.reset_records(script)
        made.append(up)
        return up

    yield make
    for up in made:
        up.close()


def pool_gateway(gateway_factory, endpoints, route_keys, server_keys=None, **kw):
    server = {"URL": "http://pool.internal", "LoadBalancing": "RoundRobin",
              "Endpoints": [{"Address": a} for a in endpoints], **(server_keys or {})}
    doc = gateway_config(servers={"pool": server},
                         routes={"r": {"TargetServer": "pool", "PathPattern": "/r", **route_keys}})
    return gateway_factory(json.dumps(doc), **kw)


def requests_at(up):
    return up.received().count(b" HTTP/1.1\r\n")


def dead_address():
    return f"127.0.0.1:{free_port()}"  # nothing listens there: connections are refused


RETRY = {"Retries": {"Attempts": 2, "Backoff": {"Base": "5ms", "Max": "20ms"}}}


def test_a_refused_connection_is_retried_on_another_endpoint(gateway_factory, upstream):
    gw = pool_gateway(gateway_factory, [dead_address(), f"127.0.0.1:{upstream.port}"], RETRY, access_log=True,
                      extra_args=METRICS)
    statuses = [requests.get(gw.url("/r/echo"), timeout=10).status_code for _ in range(20)]
    assert statuses == [200] * 20
    wait_for(lambda: len(gw.access_records()) >= 20, 10)
    attempts = [r.get("upstream_attempts") for r in gw.access_records()]
    assert attempts.count(2) >= 5 and set(attempts) <= {None, 2}, attempts
    assert metric(gw, "gw_upstream_retries_total", upstream="pool", reason="connect_failure") == attempts.count(2)


@pytest.mark.parametrize("balancing", [{"LoadBalancing": "LeastRequest"}, {"LoadBalancing": "RoundRobin"},
                                       {"LoadBalancing": "Hash", "HashOn": "Header:X-Tenant"}],
                         ids=["LeastRequest", "RoundRobin", "Hash"])
def test_a_retry_avoids_the_failed_endpoint_before_health_is_known(gateway_factory, balancing):
    live = Endpoint("127.0.0.2", free_port(), "live")
    try:
        # The first probes come within a second of the load whatever the Interval. The live
        # endpoint's is held for a minute, so no endpoint is usable during the test and each
        # pick is made among all of them, as it is until the first probes have passed.
        check = {"Path": "/healthz/held", "Interval": "1h", "Timeout": "120s"}
        gw = pool_gateway(gateway_factory, [dead_address(), live.address],
                          {"Retries": {"Attempts": 1, "Backoff": {"Base": "1ms", "Max": "5ms"}}},
                          server_keys={**balancing, "HealthCheck": check}, access_log=True)
        with requests.Session() as s:
            statuses = [s.get(gw.url("/r/echo"), headers={"X-Tenant": f"t{i}"}, timeout=10).status_code
                        for i in range(50)]
        assert statuses == [200] * 50
        wait_for(lambda: len(gw.access_records()) >= 50, 10)
        records = gw.access_records()
        assert {r["upstream_endpoint"] for r in records} == {live.address}
        # Enough first attempts went to the dead endpoint for its retries to matter.
        assert sum(r.get("upstream_attempts") == 2 for r in records) >= 10, records
    finally:
        live.stop()


def test_a_single_endpoint_takes_its_own_retry(gateway_factory, raw_endpoints):
    turns = itertools.cycle([SERVICE_UNAVAILABLE, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"])
    only = raw_endpoints(answer_each(lambda: next(turns)))
    gw = pool_gateway(gateway_factory, [f"127.0.0.1:{only.port}"],
                      {"Retries": {"Attempts": 1, "Backoff": {"Base": "1ms", "Max": "5ms"}}}, access_log=True)
    assert [requests.get(gw.url("/r/x"), timeout=10).content for _ in range(5)] == [b"ok"] * 5
    assert requests_at(only) == 10
    wait_for(lambda: len(gw.access_records()) >= 5, 10)
    assert [r.get("upstream_attempts") for r in gw.access_records()] == [2] * 5


@pytest.mark.parametrize("method, retried", [("GET", True), ("POST", False)])
def test_a_503_is_retried_for_idempotent_methods_only(gateway_factory, upstream, raw_endpoints, method, retried):
    busy = raw_endpoints(answer_each(SERVICE_UNAVAILABLE))
    gw = pool_gateway(gateway_factory, [f"127.0.0.1:{busy.port}", f"127.0.0.1:{upstream.port}"], RETRY)
    statuses = [requests.request(method, gw.url("/r/echo"), data=b"x" if method == "POST" else None,
                                 timeout=10).status_code for _ in range(10)]
    assert requests_at(busy) >= 3
    if retried:
        assert statuses == [200] * 10
    else:
        # Every POST that reached the busy endpoint was answered by it, once.
        assert statuses.count(503) == requests_at(busy), statuses


def test_an_answer_that_began_is_never_retried(gateway_factory, raw_endpoints):
    def head_then_reset(conn, received):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")
        time.sleep(0.05)
        reset(conn, received)

    broken = raw_endpoints(head_then_reset)
    gw = pool_gateway(gateway_factory, [f"127.0.0.1:{broken.port}"], {"Retries": {"Attempts": 3, "On": ["reset"]}})
    # The client gets the head and the bytes that came, then the cut (100 bytes announced).
    r = requests.get(gw.url("/r/x"), timeout=10)
    assert (r.status_code, r.headers["Content-Length"], r.content) == (200, "100", b"partial")
    time.sleep(0.2)
    assert requests_at(broken) == 1


def test_a_body_too_large_to_keep_is_not_retried_and_the_log_says_so(gateway_factory, upstream):
    gw = pool_gateway(gateway_factory, [dead_address(), f"127.0.0.1:{upstream.port}"], RETRY, access_log=True)
    statuses = [requests.put(gw.url("/r/upload"), data=b"u" * 100 * 1024, timeout=10).status_code for _ in range(8)]
    assert set(statuses) == {200, 502}, statuses
    wait_for(lambda: len(gw.access_records()) >= 8, 10)
    skipped = [r.get("retry_skipped") for r in gw.access_records() if r["response_status"] == 502]
    assert skipped == ["body_too_large"] * statuses.count(502)
    # A small body is kept and sent again.
    assert [requests.put(gw.url("/r/upload"), data=b"s" * 1000, timeout=10).json()["bytes"] for _ in range(4)] == [1000] * 4


def silence(conn, received):
    time.sleep(5)


@pytest.mark.parametrize("protocol", ["h1", "h2"])
def test_a_per_try_timeout_moves_on_to_another_endpoint(gateway_factory, upstream, raw_endpoints, listener_pair,
                                                        protocol):
    names, ca_file = listener_pair
    silent = raw_endpoints(silence)
    gw = pool_gateway(gateway_factory, [f"127.0.0.1:{silent.port}", f"127.0.0.1:{upstream.port}"],
                      {"Timeout": "3s", "Retries": {"Attempts": 1, "PerTryTimeout": "200ms"}},
                      extra_args=["--gTLSEnabled", "--gTLSCert", names["cert"], "--gTLSKey", names["key"]])
    gw.ca_file = ca_file
    # Enough requests that the rotation reaches the silent endpoint more than once, wherever
    # the worker that serves them starts it.
    for _ in range(8):
        status, _, took = get(gw, protocol, "/r/echo")
        assert status == 200 and took < 1.0, took
    assert requests_at(silent) >= 2


def test_when_every_endpoint_is_dead_the_budget_holds_back_the_retries(gateway_factory):
    gw = pool_gateway(gateway_factory, [dead_address() for _ in range(3)], {"Retries": {"Attempts": 3}},
                      extra_args=METRICS)
    sent = [0]
    stop = time.monotonic() + 3

    def client():
        with requests.Session() as s:
            while time.monotonic() < stop:
                assert s.get(gw.url("/r/x"), timeout=10).status_code == 502
                sent[0] += 1

    threads = [threading.Thread(target=client) for _ in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    attempts = sum(metric(gw, "gw_upstream_endpoint_requests_total", upstream="pool", endpoint=e["Address"],
                          outcome="connect_failure") or 0
                   for e in json.loads(open(gw.config_file).read())["ServerConfigs"]["pool"]["Endpoints"])
    assert sent[0] > 200
    assert attempts <= 1.2 * sent[0], (attempts, sent[0])
    assert metric(gw, "gw_upstream_retry_budget_exhausted_total", upstream="pool") > 0


def test_max_requests_refuses_at_once_above_the_limit(gateway_factory, upstream):
    gw = pool_gateway(gateway_factory, [f"127.0.0.1:{upstream.port}"], {}, server_keys={"MaxRequests": 10},
                      extra_args=METRICS)
    before = upstream.counters()["slow"]
    results = []
    barrier = threading.Barrier(50)

    def client():
        barrier.wait()
        started = time.monotonic()
        r = requests.get(gw.url("/r/slow?ms=1000"), timeout=10)
        results.append((r.status_code, r.content, time.monotonic() - started))

    threads = [threading.Thread(target=client) for _ in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    refused = [r for r in results if r[0] == 503]
    assert len(refused) == 40 and all(body == b"UPSTREAM OVERLOADED" and took < 0.5 for _, body, took in refused)
    assert [r[0] for r in results].count(200) == 10
    assert upstream.counters()["slow"] - before == 10
    assert metric(gw, "gw_upstream_overloaded_total", upstream="pool", limit="MaxRequests") == 40
