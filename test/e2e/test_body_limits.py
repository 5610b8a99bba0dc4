"""Request body limits (MaxRequestBodyBytes on a route, its server or GlobalConfig): a
declared Content-Length above the limit is answered 413 before any of the body is read;
a chunked or HTTP/2 body is counted as it streams. Either way the upstream never gets more
of the body than the limit, nor a complete request."""

import signal
import socket
import threading
import time

import pytest
import requests

from harness import gateway_config, metric, wait_for
from rawhttp import RawConn
from rawupstream import read_until
from test_http2 import base, h2_client, raw_h2, read_stream, request_headers, tls_args
from test_tls_listener import listener_pair  # noqa: F401 (fixture)

TOO_LARGE = b"REQUEST BODY TOO LARGE"


def limits_config(upstream, raw_upstream):
    """Global 5000, the server "up" 2000; routes that inherit or override them."""
    return gateway_config(
        servers={"up": {"URL": upstream.url(), "MaxRequestBodyBytes": 2000},
                 "free": upstream.url(),
                 "raw": f"http://127.0.0.1:{raw_upstream.port}"},
        routes={"global": {"TargetServer": "free", "PathPattern": "/global"},
                "server": {"TargetServer": "up", "PathPattern": "/server"},
                "route": {"TargetServer": "up", "PathPattern": "/route", "MaxRequestBodyBytes": 100},
                "big": {"TargetServer": "up", "PathPattern": "/big", "MaxRequestBodyBytes": 1_000_000},
                "zero": {"TargetServer": "up", "PathPattern": "/zero", "MaxRequestBodyBytes": 0},
                "raw": {"TargetServer": "raw", "PathPattern": "/raw", "MaxRequestBodyBytes": 1000},
                "retried": {"TargetServer": "raw", "PathPattern": "/retried", "MaxRequestBodyBytes": 1000,
                            "Retries": {"Attempts": 1, "On": ["503"], "Methods": ["PUT"]}},
                "open": {"TargetServer": "free", "PathPattern": "/open", "MaxRequestBodyBytes": 10_000_000}},
        GlobalConfig={"MaxRequestBodyBytes": 5000})


@pytest.fixture(scope="module")
def gw(gateway_factory, upstream, raw_upstream):
    gw = gateway_factory(limits_config(upstream, raw_upstream), access_log=True,
                         extra_args=["--sPrometheusEnabled", "--sPrometheusMetrics", "all"])
    yield gw
    assert gw.alive(), "the gateway died: " + gw.describe()
    assert "panic serving" not in gw.stderr_text(), "an exception escaped a connection: " + gw.describe()


def requests_seen(upstream):
    return upstream.counters()["requests"]


def chunked_head(target, extra="", method="POST"):
    return f"{method} {target} HTTP/1.1\r\nHost: gateway.test\r\nTransfer-Encoding: chunked\r\n{extra}\r\n".encode()


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def send_tolerant(conn, data):
    try:
        conn.send(data)
    except (BrokenPipeError, ConnectionResetError):
        pass  # answered and closed before the whole body was read


def dechunk(data):
    """The body bytes of a chunked body as far as it got, and whether it ended."""
    body, rest = b"", data
    while True:
        line, sep, after = rest.partition(b"\r\n")
        if not sep:
            return body, False
        size = int(line.split(b";", 1)[0], 16)
        if size == 0:
            return body, after.startswith(b"\r\n")
        body += after[:size]
        if len(after) < size + 2:
            return body, False
        rest = after[size + 2:]


def upstream_saw(raw_upstream):
    """The one request the raw upstream got since its records were reset: its head and the
    body bytes of it that arrived, and whether that body ended."""
    head, _, rest = raw_upstream.received().partition(b"\r\n\r\n")
    body, ended = dechunk(rest) if b"transfer-encoding: chunked" in head.lower() else (rest, None)
    return head, body, ended


def answers_whole_requests(conn, received):
    """Answers once a chunked request has ended (with the body size); the gateway's
    connection is then closed, so that each case gets a fresh one."""
    if read_until(conn, received, b"0\r\n\r\n", timeout=5):
        n = str(len(dechunk(received.partition(b"\r\n\r\n")[2])[0])).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(n), n))
        conn.shutdown(socket.SHUT_WR)


# ---------------------------------------------------------------------------------------
# A declared length


@pytest.mark.parametrize("path,limit", [
    ("/global", 5000),      # GlobalConfig's, the route and its server setting none
    ("/server", 2000),      # the server's over GlobalConfig's
    ("/route", 100),        # the route's over its server's
    ("/big", 1_000_000),    # the route's, also when larger than its server's
])
def test_declared_length_against_the_limit_that_applies(gw, upstream, path, limit):
    r = requests.post(gw.url(path + "/echo"), data=b"a" * limit, timeout=20)
    assert r.status_code == 200, r.text
    assert r.json()["body_bytes"] == limit

    before = requests_seen(upstream)
    with RawConn(gw.port) as conn:
        # The head alone is answered: the body is not waited for.
        conn.send(f"POST {path}/echo HTTP/1.1\r\nHost: gateway.test\r\nContent-Length: {limit + 1}\r\n\r\n".encode())
        resp = conn.read_response()
    assert (resp.status, resp.body) == (413, TOO_LARGE)
    assert requests_seen(upstream) == before


def test_large_refused_body_is_not_read(gw, upstream):
    # Refused from the head alone: the answer says the connection closes, and it does, with
    # none of the 100 MB asked for.
    before = requests_seen(upstream)
    with RawConn(gw.port) as conn:
        conn.send(b"POST /route/echo HTTP/1.1\r\nHost: gateway.test\r\nContent-Length: 100000000\r\n\r\n")
        resp = conn.read_response()
        assert (resp.status, resp.body) == (413, TOO_LARGE)
        assert resp.header("Connection") == "close"
        assert conn.closed_by_peer()
    assert requests_seen(upstream) == before


def test_small_refused_body_is_drained_and_the_connection_kept(gw, upstream):
    before = requests_seen(upstream)
    with RawConn(gw.port) as conn:
        conn.send(b"POST /route/echo HTTP/1.1\r\nHost: gateway.test\r\nContent-Length: 101\r\n\r\n" + b"a" * 101)
        resp = conn.read_response()
        assert (resp.status, resp.body) == (413, TOO_LARGE)
        assert resp.header("Connection") is None
        assert conn.request("GET", "/route/echo").status == 200
    assert requests_seen(upstream) == before + 1


def send_whole_body_then_read(conn, head, body):
    """What most clients do: the whole request is written before the answer is read. A
    reset from the gateway shows as BrokenPipeError or ConnectionResetError here."""
    conn.send(head)
    for at in range(0, len(body), 65536):
        conn.send(body[at:at + 65536])
    return conn.read_response()


BIG = 4_000_000
WRITTEN_FIRST = {
    "declared length": (b"POST /route/echo HTTP/1.1\r\nHost: gateway.test\r\nContent-Length: %d\r\n\r\n" % BIG,
                        b"a" * BIG),
    "chunked": (chunked_head("/route/echo"), chunk(b"c" * 65530) * (BIG // 65530)),
}


@pytest.mark.parametrize("head,body", WRITTEN_FIRST.values(), ids=WRITTEN_FIRST.keys())
def test_a_client_that_writes_its_whole_body_first_still_reads_the_refusal(gw, head, body):
    # The gateway answers, ends its side and drops the rest of the body as it comes, instead
    # of closing with it unread: the kernel would reset the connection, and the answer with it.
    with RawConn(gw.port, timeout=20) as conn:
        resp = send_whole_body_then_read(conn, head, body)
        assert (resp.status, resp.body) == (413, TOO_LARGE)
        assert resp.header("Connection") == "close"
        assert conn.closed_by_peer()


def test_a_body_too_large_to_drain_and_a_shutdown_end_the_lingering(gateway_factory, upstream):
    gw = gateway_factory(gateway_config(servers={"up": upstream.url()},
                                        routes={"r": {"TargetServer": "up", "PathPattern": "/r",
                                                      "MaxRequestBodyBytes": 100}}),
                         extra_args=["--gShutdownTimeout", "60s"])
    head = b"POST %s HTTP/1.1\r\nHost: gateway.test\r\nContent-Length: %d\r\n\r\n"
    # No limit where no route is: the 404 goes out from the head, and a body too large to
    # drain for a next request ends the connection after it, the same way.
    with RawConn(gw.port, timeout=20) as conn:
        resp = send_whole_body_then_read(conn, head % (b"/nowhere", BIG), b"a" * BIG)
        assert resp.status == 404
        assert conn.closed_by_peer()

    # A client that goes on sending, a little at a time, does not hold up a graceful shutdown.
    conn = RawConn(gw.port, timeout=20)
    conn.send(head % (b"/r/echo", BIG))
    assert conn.read_response().status == 413
    stop = threading.Event()

    def trickle():
        while not stop.wait(0.2):
            try:
                conn.sock.sendall(b"a" * 100)
            except OSError:
                return

    sender = threading.Thread(target=trickle)
    sender.start()
    try:
        time.sleep(0.5)
        gw.proc.send_signal(signal.SIGTERM)
        assert gw.proc.wait(20) == 0  # the lingering would last 30 s
    finally:
        stop.set()
        sender.join()
        conn.close()


@pytest.mark.parametrize("length,first_status", [
    (10_000_000, 413),  # refused at once: no "100 Continue", and the body is never sent
    (2000, 100),        # within the limit: the client is asked for its body
])
def test_expect_continue(gw, upstream, length, first_status):
    before = requests_seen(upstream)
    with RawConn(gw.port) as conn:
        conn.send(f"PUT /server/echo HTTP/1.1\r\nHost: gateway.test\r\nContent-Length: {length}\r\n"
                  "Expect: 100-continue\r\n\r\n".encode())
        head = conn.read_head(skip_interim=False)
        assert head.status == first_status
        if first_status == 413:
            assert head.header("Connection") == "close"
            assert conn.rf.read(int(head.header("Content-Length"))) == TOO_LARGE
            assert conn.closed_by_peer()
        else:
            conn.send(b"b" * length)
            resp = conn.read_response()
            assert resp.status == 200 and resp.json()["body_bytes"] == length
    assert requests_seen(upstream) == before + (0 if first_status == 413 else 1)


@pytest.mark.parametrize("request_bytes,status", [
    (b"GET /zero/echo HTTP/1.1\r\nHost: gateway.test\r\n\r\n", 200),
    (b"POST /zero/echo HTTP/1.1\r\nHost: gateway.test\r\nContent-Length: 0\r\n\r\n", 200),
    (b"POST /zero/echo HTTP/1.1\r\nHost: gateway.test\r\nContent-Length: 1\r\n\r\nz", 413),
    (chunked_head("/zero/echo") + b"0\r\n\r\n", 200),
    (chunked_head("/zero/echo") + chunk(b"z") + b"0\r\n\r\n", 413),
], ids=["GET", "length 0", "length 1", "chunked, empty", "chunked, one byte"])
def test_limit_zero_refuses_any_body(gw, request_bytes, status):
    with RawConn(gw.port) as conn:
        conn.send(request_bytes)
        resp = conn.read_response()
    assert resp.status == status, resp
    if status == 413:
        assert resp.body == TOO_LARGE
    else:
        assert resp.json()["body_bytes"] == 0


# ---------------------------------------------------------------------------------------
# Bodies counted as they stream


@pytest.mark.parametrize("pieces", [
    [b"c" * 5000],                          # in one go: what arrives first may go up
    [b"c" * 600, None, b"c" * 600],         # crosses the limit after the first piece went up
    [b"c" * 10] * 99 + [None, b"c" * 11],   # one byte too many, in small chunks
], ids=["one chunk", "after the head went out", "small chunks"])
def test_chunked_body_over_the_limit(gw, raw_upstream, pieces):
    raw_upstream.reset_records(answers_whole_requests)
    with RawConn(gw.port) as conn:
        conn.send(chunked_head("/raw/upload"))
        sent = 0
        for piece in pieces:
            if piece is None:
                # What went so far has reached the upstream before the rest comes.
                assert wait_for(lambda: len(upstream_saw(raw_upstream)[1]) == sent), upstream_saw(raw_upstream)
                continue
            send_tolerant(conn, chunk(piece))
            sent += len(piece)
        # Answered while the body is still open: the rest of it is never read.
        resp = conn.read_response()
        assert (resp.status, resp.body) == (413, TOO_LARGE)
        assert resp.header("Connection") == "close"
        assert conn.closed_by_peer()
    assert raw_upstream.wait_closed(), "the upstream's request was not abandoned"
    head, body, ended = upstream_saw(raw_upstream)
    assert ended is False and len(body) <= 1000
    if None in pieces:  # what went up before the pause, and not a byte of what came after
        assert len(body) == sum(len(p) for p in pieces[:pieces.index(None)])


def test_chunked_body_at_the_limit_passes(gw, raw_upstream):
    raw_upstream.reset_records(answers_whole_requests)
    with RawConn(gw.port) as conn:
        conn.send(chunked_head("/raw/upload") + chunk(b"d" * 400) + chunk(b"d" * 600) + b"0\r\n\r\n")
        resp = conn.read_response()
    assert (resp.status, resp.body) == (200, b"1000")
    assert upstream_saw(raw_upstream)[1:] == (b"d" * 1000, True)


def test_retry_resends_the_kept_body_without_counting_it_twice(gw, raw_upstream):
    # The first attempt takes the whole body and answers 503; the retry sends the 800 bytes
    # kept for it again, which are still within the limit of 1000.
    attempts = []

    def first_fails(conn, received):
        attempts.append(1)
        if len(attempts) > 1:
            return answers_whole_requests(conn, received)
        if read_until(conn, received, b"0\r\n\r\n", timeout=5):
            conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            conn.shutdown(socket.SHUT_WR)

    raw_upstream.reset_records(first_fails)
    with RawConn(gw.port) as conn:
        conn.send(chunked_head("/retried/upload", method="PUT") + chunk(b"r" * 800) + b"0\r\n\r\n")
        resp = conn.read_response()
    assert (resp.status, resp.body) == (200, b"800")
    assert len(attempts) == 2


def test_limit_passed_after_the_answer_began_cuts_the_client_off(gw, raw_upstream):
    # The upstream starts its answer at once; the body passes the limit while the answer
    # streams: the upstream's request is abandoned and the client, which has a head of 200
    # already, can only be cut off. The outcome still says why.
    def answers_at_once(conn, received):
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n")

    raw_upstream.reset_records(answers_at_once)
    with RawConn(gw.port) as conn:
        conn.send(chunked_head("/raw/upload", "X-Request-Id: cut-after-head\r\n") + chunk(b"e" * 600))
        head = conn.read_head()
        assert head.status == 200 and head.chunked
        assert conn.rf.readline() == b"5\r\n" and conn.rf.readline() == b"first\r\n"
        conn.send(chunk(b"e" * 600))
        assert conn.rf.read() == b"", "the answer went on after the limit was passed"
    assert raw_upstream.wait_closed(), "the upstream's request was not abandoned"
    assert upstream_saw(raw_upstream)[1:] == (b"e" * 600, False)
    assert wait_for(lambda: [r for r in gw.access_records() if r["request_id"] == "cut-after-head"])
    record = next(r for r in gw.access_records() if r["request_id"] == "cut-after-head")
    assert (record["response_status"], record["error_reason"]) == (200, "REQUEST BODY TOO LARGE")


def test_streamed_body_within_the_limit_is_unchanged(gw, upstream):
    # 8 MiB chunked, under a limit of 10 MB: streamed through whole.
    pieces = (b"s" * 65536 for _ in range(128))
    r = requests.post(gw.url("/open/upload"), data=pieces, timeout=60)
    assert r.status_code == 200 and r.json()["bytes"] == 8 << 20


def test_testing_proxy_applies_the_testing_configurations_limit(gateway_factory, upstream):
    token = "body-limit-token"
    live = gateway_factory(gateway_config(servers={"up": upstream.url()},
                                          routes={"r": {"TargetServer": "up", "PathPattern": "/r"}}),
                           extra_args=["--sToken", token])
    testing = gateway_config(servers={"up": upstream.url()},
                             routes={"r": {"TargetServer": "up", "PathPattern": "/r", "MaxRequestBodyBytes": 10}})
    r = requests.post(f"http://127.0.0.1:{live.support_port}/api/v1/gateway/testing/config", json=testing,
                      headers={"Authorization": f"Bearer {token}"}, timeout=10)
    assert r.status_code == 200, r.text
    proxy = "/api/v1/gateway/testing/proxy/r/echo"
    for body, status in ((b"t" * 10, 200), (b"t" * 11, 413)):
        assert requests.post(f"http://127.0.0.1:{live.support_port}{proxy}", data=body, timeout=10).status_code == status
    with RawConn(live.support_port) as conn:
        conn.send(chunked_head(proxy) + chunk(b"t" * 6) + chunk(b"t" * 6))
        resp = conn.read_response()
    assert (resp.status, resp.body) == (413, TOO_LARGE)
    # The live configuration has no limit.
    assert requests.post(live.url("/r/echo"), data=b"t" * 11, timeout=10).status_code == 200


# ---------------------------------------------------------------------------------------
# HTTP/2


@pytest.fixture(scope="module")
def h2gw(gateway_factory, upstream, raw_upstream, listener_pair):  # noqa: F811
    names, ca_file = listener_pair
    gw = gateway_factory(limits_config(upstream, raw_upstream), extra_args=tls_args(names))
    gw.ca_file = ca_file
    yield gw
    assert gw.alive(), "the gateway died: " + gw.describe()


def test_the_refusal_reaches_a_tls_client_that_writes_its_whole_body_first(h2gw):
    # HTTP/1.1 over TLS (requests offers no h2): what the client still sends is dropped
    # below the TLS layer, undecrypted.
    body = (b"a" * 65536 for _ in range(64))
    r = requests.post(base(h2gw) + "/route/echo", data=body, verify=h2gw.ca_file, timeout=20)
    assert (r.status_code, r.content) == (413, TOO_LARGE)


def test_h2_body_within_the_limit_passes(h2gw, raw_upstream):
    raw_upstream.reset_records(answers_whole_requests)
    with h2_client(h2gw) as c:
        r = c.post(base(h2gw) + "/raw/upload", content=iter([b"h" * 500, b"h" * 500]))
    assert (r.status_code, r.content) == (200, b"1000")


def test_h2_declared_length_over_the_limit(h2gw, upstream):
    before = requests_seen(upstream)
    with h2_client(h2gw) as c:
        r = c.post(base(h2gw) + "/route/echo", content=b"a" * 101)
    assert (r.http_version, r.status_code, r.content) == ("HTTP/2", 413, TOO_LARGE)
    assert requests_seen(upstream) == before


def test_h2_stream_over_the_limit_is_refused_and_the_upstream_request_reset(h2gw, raw_upstream):
    # No content-length: 600 bytes go up, then 600 more pass the limit of 1000.
    raw_upstream.reset_records(answers_whole_requests)
    conn, sock = raw_h2(h2gw)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, request_headers(h2gw, "/raw/upload", method="POST"))
    conn.send_data(sid, b"h" * 600)
    sock.sendall(conn.data_to_send())
    assert wait_for(lambda: len(upstream_saw(raw_upstream)[1]) == 600), upstream_saw(raw_upstream)
    conn.send_data(sid, b"h" * 600)
    sock.sendall(conn.data_to_send())
    status, _, body, _ = read_stream(conn, sock, sid)
    assert (status, body) == ("413", TOO_LARGE)
    assert raw_upstream.wait_closed(), "the upstream's request was not abandoned"
    assert upstream_saw(raw_upstream)[1:] == (b"h" * 600, False)
    # The connection goes on serving.
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, request_headers(h2gw, "/route/echo"), end_stream=True)
    sock.sendall(conn.data_to_send())
    assert read_stream(conn, sock, sid)[0] == "200"
    sock.close()


# ---------------------------------------------------------------------------------------
# Outcomes


def test_refusals_are_outcomes_of_their_own(gw):
    with RawConn(gw.port) as conn:
        conn.send(b"POST /route/echo HTTP/1.1\r\nHost: gateway.test\r\nContent-Length: 500\r\n\r\n")
        assert conn.read_response().status == 413
    with RawConn(gw.port) as conn:
        conn.send(chunked_head("/zero/echo") + chunk(b"z") + b"0\r\n\r\n")
        assert conn.read_response().status == 413

    def refused(route):
        return [r for r in gw.access_records() if r["response_status"] == 413 and r["route_matched"] == route]

    def counted(route):
        return metric(gw, "gw_requests_total", route=route, code="413", reason="body_too_large", source="gateway")

    # Every 413 of the module so far, each in the access log and in the metrics.
    for route in ("route", "zero"):
        assert wait_for(lambda: refused(route) and len(refused(route)) == counted(route)), (refused(route), counted(route))
        assert {r["error_reason"] for r in refused(route)} == {"REQUEST BODY TOO LARGE"}
