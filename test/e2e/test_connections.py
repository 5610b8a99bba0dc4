"""Client and upstream connection handling: keep-alive, pipelining, framing errors, aborts."""

import threading
import time

import pytest

from rawhttp import RawConn, build_request


def test_keepalive_reuses_upstream_connections(gateway, upstream):
    before = upstream.counters()["connections"]
    seen_ids = set()
    with RawConn(gateway.port) as conn:
        for i in range(1000):
            resp = conn.request("GET", f"/up/echo?i={i}")
            assert resp.status == 200, resp
            echo = resp.json()
            assert echo["query"] == f"i={i}"
            seen_ids.add(echo["conn_id"])
    opened = upstream.counters()["connections"] - before - 1  # the counter query's own connection
    assert opened <= 4, f"1000 sequential requests opened {opened} upstream connections"
    assert len(seen_ids) <= 4


def test_pipelined_requests_answered_in_order(gateway):
    batch = b"".join([
        build_request("GET", "/up/echo?n=1"),
        build_request("POST", "/up/echo?n=2", body=b"x" * 1000),
        build_request("GET", "/up/status?code=404&body=missing"),
        build_request("PUT", "/api/v1/echo?n=4", body=b"yz"),
        build_request("GET", "/up/echo?n=5", headers=[("Connection", "close")]),
    ])
    with RawConn(gateway.port) as conn:
        conn.send(batch)
        answers = [conn.read_response() for _ in range(5)]
        assert conn.closed_by_peer()
    assert [(a.json()["method"], a.json()["path"], a.json()["body_bytes"]) for a in answers if a.status == 200] == [
        ("GET", "/up/echo?n=1", 0), ("POST", "/up/echo?n=2", 1000),
        ("PUT", "/two/api/v1/echo?n=4", 2), ("GET", "/up/echo?n=5", 0)]
    assert (answers[2].status, answers[2].body) == (404, b"missing")


BIG_HEADER = ("X-Big", "a" * 80_000)

MALFORMED = {
    "no version in request line": b"BROKEN\r\n\r\n",
    "junk after the version": b"GET /up/echo HTTP/1.1 junk\r\nHost: a\r\n\r\n",
    "space in a header name": b"GET /up/echo HTTP/1.1\r\nHost: a\r\nBad Header: 1\r\n\r\n",
    "header line without colon": b"GET /up/echo HTTP/1.1\r\nHost: a\r\nNoColonHere\r\n\r\n",
    "content-length and transfer-encoding": (
        b"POST /up/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"5\r\nhello\r\n0\r\n\r\n"),
    "two different content-lengths":
        b"POST /up/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
    "content-length not a number": b"POST /up/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5x\r\n\r\nhello",
}


@pytest.mark.parametrize("raw,status", [(raw, 400) for raw in MALFORMED.values()]
                         + [(build_request("GET", "/up/echo", [BIG_HEADER]), 431)],
                         ids=list(MALFORMED) + ["header block over 64 KiB"])
def test_malformed_request_rejected_and_connection_closed(gateway, upstream, raw, status):
    before = upstream.counters()["requests"]
    with RawConn(gateway.port) as conn:
        try:
            conn.send(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the gateway may answer and close before reading everything
        resp = conn.read_response()
        assert resp.status == status, resp
        assert conn.closed_by_peer(), "connection left open after a framing error"
    if status == 400 and b"/up/echo" in raw:
        assert upstream.counters()["requests"] == before
    with RawConn(gateway.port) as conn:
        assert conn.request("GET", "/up/echo").status == 200


def test_header_block_under_limit_is_forwarded(gateway):
    with RawConn(gateway.port) as conn:
        resp = conn.request("GET", "/up/echo", [("X-Big", "b" * 60_000)])
    assert resp.status == 200, resp
    assert dict((k.lower(), v) for k, v in resp.json()["headers"])["x-big"] == "b" * 60_000


def test_client_disconnect_before_upstream_answers(gateway, upstream):
    cancelled_before = upstream.counters()["cancelled"]
    slow_before = upstream.counters()["slow"]
    slow = [RawConn(gateway.port) for _ in range(5)]
    for conn in slow:
        conn.send(build_request("GET", "/up/slow?ms=60000"))
    # Every request has reached the upstream before its client leaves.
    deadline = time.monotonic() + 20
    while upstream.counters()["slow"] - slow_before < 5 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert upstream.counters()["slow"] - slow_before == 5
    for conn in slow:
        conn.close()
    with RawConn(gateway.port) as conn:
        assert conn.request("GET", "/up/echo?after=abort").status == 200
    # The gateway cancels each upstream exchange: the upstream sees its connection closed long
    # before its 60 s answer.
    deadline = time.monotonic() + 30
    while upstream.counters()["cancelled"] - cancelled_before < 5 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert upstream.counters()["cancelled"] - cancelled_before == 5
    with RawConn(gateway.port) as conn:
        for _ in range(3):
            assert conn.request("GET", "/up/echo").status == 200
    assert gateway.alive(), gateway.describe()


def test_sigterm_lets_running_request_finish_and_closes_its_connection(gateway_factory, upstream):
    from harness import gateway_config
    gw = gateway_factory(gateway_config({"up": upstream.url()}, {"up": {"TargetServer": "up", "PathPattern": "/up"}}))
    result = {}

    def slow_request():
        try:
            with RawConn(gw.port) as conn:
                result["resp"] = conn.request("GET", "/up/slow?ms=1500")
        except Exception as exc:  # reported by the assertion below
            result["resp"] = exc

    slow_before = upstream.counters()["slow"]
    worker = threading.Thread(target=slow_request)
    worker.start()
    upstream.wait_for_slow(slow_before)  # the request is running when the signal comes
    assert gw.stop() == 0, gw.describe()
    worker.join(10)
    assert getattr(result.get("resp"), "status", None) == 200, result
    # The answer tells the client not to send another request on this connection.
    assert result["resp"].header("connection") == "close", result["resp"]
