"""Hostile clients and broken upstreams: each case is refused or contained, and the
gateway keeps serving everyone else. Every case ends by proving a normal request still
gets through the same gateway process."""

import socket
import time

import pytest

from harness import free_port, gateway_config
from rawhttp import RawConn, build_request
from rawupstream import FRESH, OK, STALE, answer, answer_in_turn, answer_with_close, read_until, reset


@pytest.fixture(scope="module")
def hostile_gateway(gateway_factory, upstream, raw_upstream):
    gw = gateway_factory(gateway_config(
        servers={"up": upstream.url(), "raw": f"http://127.0.0.1:{raw_upstream.port}"},
        routes={"up": {"TargetServer": "up", "PathPattern": "/up"},
                "raw": {"TargetServer": "raw", "PathPattern": "/raw"}}))
    yield gw
    assert gw.alive(), "the gateway died: " + gw.describe()


@pytest.fixture
def gw(hostile_gateway):
    yield hostile_gateway
    assert hostile_gateway.alive(), "the gateway died: " + hostile_gateway.describe()
    assert "panic" not in hostile_gateway.stderr_text(), "an exception escaped a connection: " + hostile_gateway.describe()
    with RawConn(hostile_gateway.port) as conn:
        assert conn.request("GET", "/up/echo").status == 200


def send_tolerant(conn, data):
    try:
        conn.send(data)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the gateway may answer and close before reading everything


def chunked_post(target, body):
    return (f"POST {target} HTTP/1.1\r\nHost: gateway.test\r\nTransfer-Encoding: chunked\r\n\r\n").encode() + body


BIG = b"a" * 65535

# Bodies with broken or oversized chunked framing. None may reach the upstream as a
# complete request; the client gets 400 and a closed connection.
MALFORMED_BODIES = {
    "chunk size of 17 hex digits": b"10000000000000005\r\nhello\r\n0\r\n\r\n",
    "bare LF after the chunk size": b"5\nhello\n0\n\n",
    "bare LF ending the last chunk": b"5\r\nhello\r\n0\n\n",
    "chunk size not hex": b"5g\r\nhello\r\n0\r\n\r\n",
    "data longer than the chunk size": b"3\r\nhello\r\n0\r\n\r\n",
    "trailer field of 64 KiB": b"5\r\nhello\r\n0\r\nX-Trailer: " + BIG + b"\r\n\r\n",
    "endless trailer section": b"5\r\nhello\r\n0\r\n" + b"X-T: 1\r\n" * 10000,
}


def waits_for_whole_request(conn, received):
    """Answers once a chunked request has ended, so that what it forwarded is all recorded;
    the connection is not kept, so that the next case gets a fresh one."""
    if read_until(conn, received, b"0\r\n\r\n", timeout=3):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        conn.shutdown(socket.SHUT_WR)


@pytest.mark.parametrize("body", MALFORMED_BODIES.values(), ids=MALFORMED_BODIES.keys())
def test_malformed_chunked_body_is_refused(gw, raw_upstream, body):
    raw_upstream.reset_records(waits_for_whole_request)
    with RawConn(gw.port) as conn:
        send_tolerant(conn, chunked_post("/raw/echo", body))
        resp = conn.read_response()
        assert (resp.status, resp.body) == (400, b"BAD REQUEST"), resp
        assert conn.closed_by_peer(), "connection left open after a framing error"
    assert raw_upstream.wait_closed(), "the upstream connection of a refused request stays open"
    assert not raw_upstream.received().endswith(b"0\r\n\r\n"), "a complete request reached the upstream"


def test_an_answer_before_the_request_body_ends_is_passed_on(gw, raw_upstream):
    """An upstream that refuses an upload at its head, without reading the body, is heard:
    its answer reaches the client, which is told the connection closes."""
    raw_upstream.reset_records(answer(
        b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo much"))
    with RawConn(gw.port) as conn:
        conn.send(b"POST /raw/upload HTTP/1.1\r\nHost: gateway.test\r\nContent-Length: 1048576\r\n\r\n" + BIG)
        resp = conn.read_response()
        assert (resp.status, resp.body) == (413, b"too much"), resp
        assert resp.header("Connection") == "close"
        assert conn.closed_by_peer()


def test_small_trailer_is_accepted_and_not_forwarded(gw, raw_upstream):
    raw_upstream.reset_records(waits_for_whole_request)
    with RawConn(gw.port) as conn:
        conn.send(chunked_post("/raw/echo", b"5\r\nhello\r\n0\r\nX-Trailer: " + b"t" * 1000 + b"\r\n\r\n"))
        resp = conn.read_response()
        assert (resp.status, resp.body) == (200, b"ok")
    received = raw_upstream.received()
    assert received.endswith(b"5\r\nhello\r\n0\r\n\r\n"), received[-200:]


@pytest.mark.parametrize("te", [None, "trailers", "gzip, trailers"])
def test_response_trailers_reach_clients_that_ask(gw, te):
    headers = [("TE", te)] if te else []
    with RawConn(gw.port) as conn:
        resp = conn.request("GET", "/up/trailers?X-Checksum=abc&Grpc-Status=0&Content-Type=x", headers=headers)
    assert (resp.status, resp.body) == (200, b"trailered")
    # Framing fields are never passed on as trailers.
    assert resp.trailers == ([("X-Checksum", "abc"), ("Grpc-Status", "0")] if te else [])


def test_oversized_response_trailer_cuts_the_client_that_asked(gw):
    with RawConn(gw.port) as conn:
        conn.send(build_request("GET", "/up/trailers?pad=70000", [("TE", "trailers")]))
        head = conn.read_head()
        assert head.status == 200 and head.chunked
        rest = conn.rf.read()  # until the gateway closes
    assert rest.startswith(b"9\r\ntrailered\r\n") and not rest.endswith(b"\r\n\r\n")


def test_oversized_trailer_on_an_unrouted_path_is_contained(gw):
    # The 404 is answered from the head; the body is drained after it and its trailer is refused.
    with RawConn(gw.port) as conn:
        send_tolerant(conn, chunked_post("/nowhere", b"5\r\nhello\r\n0\r\nX-Trailer: " + BIG + b"\r\n\r\n"))
        resp = conn.read_response()
        assert resp.status == 404
        assert conn.closed_by_peer()


def test_header_block_over_limit_in_pieces_is_refused(gw, raw_upstream):
    # Fields are parsed as their lines complete, so the limit must hold across reads.
    raw_upstream.reset_records(answer_with_close(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"))
    head = b"GET /raw/h HTTP/1.1\r\nHost: gateway.test\r\n" + huge_header_block() + b"\r\n"
    with RawConn(gw.port) as conn:
        for i in range(0, len(head), 8192):
            send_tolerant(conn, head[i:i + 8192])
            time.sleep(0.01)
        assert conn.read_response().status == 431
        assert conn.closed_by_peer()
    assert raw_upstream.received() == b""


def huge_header_block():
    return b"".join(b"X-Filler-%d: %s\r\n" % (i, b"f" * 1000) for i in range(80))


# Upstream answers that are broken or oversized, with what the client must see.
UPSTREAM_FAULTS = {
    "header value of 64 KiB": (answer(b"HTTP/1.1 200 OK\r\nX-Big: " + BIG + b"\r\nContent-Length: 0\r\n\r\n"), 502),
    "80 KiB header block": (answer(b"HTTP/1.1 200 OK\r\n" + huge_header_block() + b"Content-Length: 0\r\n\r\n"), 502),
    "header block that never ends": (answer(b"HTTP/1.1 200 OK\r\n" + b"X-A: b\r\n" * 20000), 502),
    "close before the head": (answer_with_close(b""), 502),
    "close inside the head": (answer_with_close(b"HTTP/1.1 200 OK\r\nContent-Le"), 502),
    "garbage instead of a head": (answer(b"SSH-2.0-OpenSSH_9.2\r\n\r\n"), 502),
    "bad status line": (answer(b"HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n"), 502),
    "status below 100": (answer(b"HTTP/1.1 050 Odd\r\nContent-Length: 0\r\n\r\n"), 502),
    "status 000": (answer(b"HTTP/1.1 000 Zero\r\n\r\n"), 502),
    "connection reset": (reset, 502),
    "interim answers without end": (answer(b"HTTP/1.1 102 Processing\r\n\r\n" * 200), 502),
}


@pytest.mark.parametrize("script,status", UPSTREAM_FAULTS.values(), ids=UPSTREAM_FAULTS.keys())
def test_upstream_fault_is_contained(gw, raw_upstream, script, status):
    raw_upstream.reset_records(script)
    with RawConn(gw.port) as conn:
        resp = conn.request("GET", "/raw/fault")
        assert resp.status == status, resp
        assert resp.body == b""


# Upstream answers that break off after the head went to the client: the client's
# connection is cut, so that it cannot take a truncated body for a whole one.
CUT_RESPONSES = {
    "close in a content-length body": answer_with_close(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"),
    "close in a chunked body": answer_with_close(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n"),
    "trailer field of 64 KiB": answer(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
                                      b"X-Trailer: " + BIG + b"\r\n\r\n"),
    "bare LF in the chunked framing": answer(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n"),
    "chunk size of 17 hex digits": answer(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                          b"10000000000000005\r\nhello\r\n0\r\n\r\n"),
}


@pytest.mark.parametrize("script", CUT_RESPONSES.values(), ids=CUT_RESPONSES.keys())
def test_upstream_body_fault_cuts_the_client(gw, raw_upstream, script):
    raw_upstream.reset_records(script)
    with RawConn(gw.port) as conn:
        conn.send(build_request("GET", "/raw/cut"))
        head = conn.read_head()
        if head.status == 502:
            return  # the fault came before the head was passed on
        assert head.status == 200
        rest = conn.rf.read()  # until the gateway closes
        if head.chunked:
            assert not rest.endswith(b"0\r\n\r\n"), "a cut chunked body was passed on as complete"
        else:
            assert len(rest) < int(head.header("Content-Length")), "a cut body was passed on as complete"
    assert raw_upstream.wait_closed()


def test_silent_upstream_and_cancelling_client(gw, raw_upstream):
    raw_upstream.reset_records(lambda conn, received: None)
    conn = RawConn(gw.port)
    conn.send(build_request("GET", "/raw/silent"))
    # The request has reached the upstream, which never answers, before the client gives up.
    assert raw_upstream.wait_received(b"GET /raw/silent HTTP/1.1\r\n"), raw_upstream.received()
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    conn.close()
    assert raw_upstream.wait_closed(), "the upstream connection outlives the client that gave up"


# An upstream that sends more than the answer it owes: what follows must never be taken
# for the answer to the next request sent on that connection.
@pytest.mark.parametrize("first", [[OK + STALE], [OK, STALE]], ids=["with the answer", "after the answer"])
def test_bytes_after_an_answer_never_answer_the_next_request(gw, raw_upstream, first):
    raw_upstream.reset_records(answer_in_turn([first, [FRESH]], pause=0.2))
    with RawConn(gw.port) as conn:
        reply = conn.request("GET", "/raw/first")
        assert (reply.status, reply.body) == (200, b"ok")
        time.sleep(0.4)  # the extra bytes are in by now
        second = conn.request("GET", "/raw/second")
        assert second.body != b"stale!", "an answer nobody asked for was passed on"
        assert (second.status, second.body) == (200, b"ok")  # a new connection's first answer
