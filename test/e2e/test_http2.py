"""HTTP/2 on the TLS listener: ALPN, the same request flow as HTTP/1.1, bodies streamed
both ways under flow control, trailers, and the protocol's known attacks."""

import asyncio
import hashlib
import json
import os
import socket
import ssl
import subprocess
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import httpx
import pytest

from harness import free_port, gateway_config, standard_config, wait_for
from test_tls_listener import listener_pair  # noqa: F401 (fixture)
from upstream import pattern_sha256

# RSS growth a test tolerates; sanitizer builds (which set the RSS limit) keep freed memory
# in quarantine, so only the regular build holds the tight bound.
GROWTH_MIB = 32 if "VELQUOR_E2E_RSS_LIMIT_MIB" not in os.environ else 1024


@pytest.fixture(scope="module")
def listener_cert(listener_pair):
    return listener_pair


def tls_args(names):
    return ["--gTLSEnabled", "--gTLSCert", names["cert"], "--gTLSKey", names["key"]]


@pytest.fixture(scope="module")
def h2gw(gateway_factory, upstream, listener_cert):
    names, ca_file = listener_cert
    config = standard_config(upstream, free_port())
    config["ServerRoutes"]["guarded"] = {"TargetServer": "up", "PathPattern": "/guarded", "AuthMethod": "hs"}
    config["AuthMethods"] = {"hs": {"Mode": "Bearer", "SigningMethod": "HS256", "KeyRef": "env:E2E_H2_HS_KEY",
                                    "RefuseOnMissing": True}}
    gw = gateway_factory(config, extra_args=tls_args(names), env={"E2E_H2_HS_KEY": "h2-test-secret-0123456789abcdef"})
    gw.ca_file = ca_file
    yield gw
    assert gw.alive(), "the gateway died during the module: " + gw.describe()


def base(gw):
    return f"https://127.0.0.1:{gw.port}"


def h2_client(gw, **kw):
    return httpx.Client(http2=True, http1=False, verify=gw.ca_file, timeout=20, **kw)


def curl(gw, *args):
    out = subprocess.run(["curl", "-sS", "--http2", "--cacert", gw.ca_file, *args], capture_output=True, timeout=30)
    return out


# ---------------------------------------------------------------------------------------
# The same request flow on both protocols


def test_alpn_chooses_h2_and_http11_still_served(h2gw):
    ctx = ssl.create_default_context(cafile=h2gw.ca_file)
    for offered, chosen in ((["h2", "http/1.1"], "h2"), (["http/1.1"], "http/1.1"), (["h2"], "h2")):
        ctx.set_alpn_protocols(offered)
        with socket.create_connection(("127.0.0.1", h2gw.port), timeout=5) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                assert tls.selected_alpn_protocol() == chosen
    out = curl(h2gw, "-w", "%{http_version}", "-o", "/dev/null", base(h2gw) + "/up/echo")
    assert out.stdout == b"2", out.stderr
    out = curl(h2gw, "--http1.1", "-w", "%{http_version}", "-o", "/dev/null", base(h2gw) + "/up/echo")
    assert out.stdout == b"1.1", out.stderr


@pytest.mark.parametrize("path,status", [
    ("/up/echo", 200),
    ("/nowhere", 404),
    ("/guarded/echo", 401),
    ("/up/%2e%2e/etc", 400),
    ("/dead/x", 502),
])
def test_answers_match_http11(h2gw, path, status):
    with h2_client(h2gw) as c2, httpx.Client(verify=h2gw.ca_file, timeout=20) as c1:
        r2 = c2.get(base(h2gw) + path)
        r1 = c1.get(base(h2gw) + path)
    assert r2.http_version == "HTTP/2" and r1.http_version == "HTTP/1.1"
    assert r2.status_code == r1.status_code == status
    if status != 200:
        assert r2.content == r1.content
        assert r2.headers.get("content-type") == r1.headers.get("content-type")


def test_access_log_metrics_and_limits_count_h2_requests(gateway_factory, upstream, listener_cert):
    names, ca_file = listener_cert
    config = gateway_config(
        servers={"up": upstream.url()},
        routes={"r": {"TargetServer": "up", "PathPattern": "/r"},
                "limited": {"TargetServer": "up", "PathPattern": "/limited", "UsageControlRules": ["one"]}},
        Rules={"UsageControlRules": {"one": {"LimitType": "RateLimit", "RequestCount": 1}}})
    gw = gateway_factory(config, extra_args=tls_args(names) + ["--sPrometheusEnabled", "--sPrometheusMetrics", "all"],
                         access_log=True)
    gw.ca_file = ca_file
    with h2_client(gw) as c:
        got = [(c.get(base(gw) + p).status_code, p) for p in ("/r/echo", "/nowhere", "/limited/a", "/limited/b")]
    assert got == [(200, "/r/echo"), (404, "/nowhere"), (200, "/limited/a"), (429, "/limited/b")]
    assert wait_for(lambda: len(gw.access_records()) >= 4), gw.access_records()
    assert [(r["response_status"], r["request_path"]) for r in gw.access_records()] == got
    text = httpx.get(f"http://127.0.0.1:{gw.support_port}/metrics", timeout=10).text
    for route, code in (("r", "200"), ("__unmatched__", "404"), ("limited", "200"), ("limited", "429")):
        lines = [l for l in text.splitlines()
                 if l.startswith("gw_requests_total{") and f'route="{route}"' in l and f'code="{code}"' in l]
        assert len(lines) == 1 and lines[0].endswith(" 1"), (route, code, lines)


def test_request_reaches_upstream_as_http11(h2gw):
    with h2_client(h2gw) as c:
        r = c.get(base(h2gw) + "/up/echo?q=1", headers={"x-probe": "yes", "cookie": "a=1"},
                  cookies=None)
    body = r.json()
    assert body["path"] == "/up/echo?q=1"
    names = {k.lower(): v for k, v in body["headers"]}
    assert names["x-probe"] == "yes"
    assert names["host"] == f"127.0.0.1:{h2gw.port}" or names["host"].startswith("127.0.0.1")
    assert names["x-forwarded-proto"] == "https"
    assert "te" not in names and "connection" not in names

    # A client that asks for trailers: the upstream is asked too.
    with h2_client(h2gw) as c:
        r = c.get(base(h2gw) + "/up/echo", headers={"te": "trailers"})
    assert ["Te", "trailers"] in r.json()["headers"]


def test_split_cookies_are_joined(h2gw):
    # h2 splits Cookie into one field per crumb; the upstream sees one header again.
    conn, sock = raw_h2(h2gw)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, request_headers(h2gw, "/up/echo") + [("cookie", "a=1"), ("cookie", "b=2")], end_stream=True)
    sock.sendall(conn.data_to_send())
    status, _, body, _ = read_stream(conn, sock, sid)
    assert status == "200"
    headers = json.loads(body)["headers"]
    assert [v for k, v in headers if k.lower() == "cookie"] == ["a=1; b=2"]
    sock.close()


def test_many_concurrent_streams_share_one_connection(h2gw, upstream):
    before = upstream.counters()["connections"]
    # Concurrent streams from one event loop: a TLS socket must not be read and written by
    # several client threads at once.
    async def run():
        async with httpx.AsyncClient(http2=True, http1=False, verify=h2gw.ca_file, timeout=20) as c:
            async def one(i):
                try:
                    return (await c.get(base(h2gw) + f"/up/slow?ms=200&i={i}")).status_code
                except Exception as exc:  # shown by the assertion below
                    return repr(exc)

            return list(await asyncio.gather(*(one(i) for i in range(30))))

    start = time.monotonic()
    results = asyncio.run(run())
    elapsed = time.monotonic() - start
    assert results == [200] * 30
    assert elapsed < 20
    # Thirty requests over one client connection; the upstream leg keeps its own pool. The
    # count also holds this measurement's own connection to the upstream.
    assert upstream.counters()["connections"] - before - 1 <= 30


def test_upload_and_download_streamed(h2gw):
    size = 3 * 1024 * 1024 + 17
    with h2_client(h2gw) as c:
        def gen():
            from upstream import pattern_chunks
            yield from pattern_chunks(size)
        r = c.post(base(h2gw) + "/up/upload", content=gen())
        assert r.status_code == 200
        assert r.json() == {"bytes": size, "sha256": pattern_sha256(size)}
        for mode in ("chunked", "length"):
            r = c.get(base(h2gw) + f"/up/download?bytes={size}&mode={mode}")
            assert r.status_code == 200
            assert hashlib.sha256(r.content).hexdigest() == pattern_sha256(size)
            if mode == "length":
                assert r.headers["content-length"] == str(size)


def test_event_stream_arrives_event_by_event(h2gw):
    with h2_client(h2gw) as c:
        with c.stream("GET", base(h2gw) + "/up/stream?n=3&interval_ms=400") as r:
            assert r.headers["content-type"].startswith("text/event-stream")
            arrivals = []
            for chunk in r.iter_raw():
                if chunk:
                    arrivals.append(time.monotonic())
    assert len(arrivals) >= 3
    assert arrivals[-1] - arrivals[0] >= 0.5


def test_h2load_many_streams(h2gw):
    out = subprocess.run(["h2load", "-n", "400", "-c", "4", "-m", "10", base(h2gw) + "/up/echo"],
                         capture_output=True, text=True, timeout=60)
    assert "400 succeeded" in out.stdout, out.stdout + out.stderr
    assert "2xx: 400" in out.stdout.replace("  ", " ") or "400 2xx" in out.stdout, out.stdout


# ---------------------------------------------------------------------------------------
# Raw frames


def raw_h2(gw, settings=None):
    ctx = ssl.create_default_context(cafile=gw.ca_file)
    ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", gw.port), timeout=10)
    sock = ctx.wrap_socket(raw, server_hostname="localhost")
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    if settings:
        conn.update_settings(settings)
    sock.sendall(conn.data_to_send())
    return conn, sock


def request_headers(gw, path, method="GET"):
    return [(":method", method), (":scheme", "https"), (":authority", f"127.0.0.1:{gw.port}"), (":path", path)]


def read_stream(conn, sock, sid, deadline_s=15, ack=True):
    """Reads until stream `sid` ends: (status, headers, body, trailers)."""
    status, headers, body, trailers = None, [], b"", []
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("connection closed")
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                headers = ev.headers
                status = dict(ev.headers)[":status"]
            elif isinstance(ev, h2.events.TrailersReceived) and ev.stream_id == sid:
                trailers = ev.headers
            elif isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
                body += ev.data
                if ack:
                    conn.acknowledge_received_data(ev.flow_controlled_length, sid)
            elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == sid:
                sock.sendall(conn.data_to_send())
                return status, headers, body, trailers
            elif isinstance(ev, h2.events.StreamReset) and ev.stream_id == sid:
                raise ConnectionError(f"stream reset: {ev.error_code}")
        sock.sendall(conn.data_to_send())
    raise TimeoutError("stream did not end")


class FrameReader:
    """Frames parsed by hand, for cases the client library refuses to follow (stream ids it
    never opened, frames after a GOAWAY)."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def frames(self, timeout=2):
        from hyperframe.frame import Frame
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return []
        if not data:
            raise ConnectionError("connection closed")
        self.buf += data
        out = []
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + length:
                break
            frame, _ = Frame.parse_frame_header(memoryview(self.buf[:9]))
            frame.parse_body(memoryview(self.buf[9:9 + length]))
            self.buf = self.buf[9 + length:]
            out.append(frame)
        return out


def hyper_headers_frame(encoder, sid, headers, end_stream=True, end_headers=True):
    from hyperframe.frame import HeadersFrame
    f = HeadersFrame(sid)
    f.data = encoder.encode(headers)
    f.flags.add("END_HEADERS") if end_headers else None
    f.flags.add("END_STREAM") if end_stream else None
    return f.serialize()


def connection_closed(conn, sock, timeout=10):
    """True when the gateway ends the connection (GOAWAY and/or close) within `timeout`;
    returns (closed, goaway error code or None)."""
    deadline = time.monotonic() + timeout
    goaway = None
    sock.settimeout(1)
    while time.monotonic() < deadline:
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        except (ConnectionError, ssl.SSLError):
            return True, goaway
        if not data:
            return True, goaway
        try:
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ConnectionTerminated):
                    goaway = ev.error_code
        except h2.exceptions.ProtocolError:
            pass
    return False, goaway


def test_response_trailers_pass_through(h2gw):
    conn, sock = raw_h2(h2gw)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, request_headers(h2gw, "/up/trailers?x-checksum=abc&grpc-status=0") + [("te", "trailers")],
                      end_stream=True)
    sock.sendall(conn.data_to_send())
    status, _, body, trailers = read_stream(conn, sock, sid)
    assert (status, body) == ("200", b"trailered")
    assert trailers == [("x-checksum", "abc"), ("grpc-status", "0")]
    # A trailer section over the header limit: the stream is cut, never ended cleanly.
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, request_headers(h2gw, "/up/trailers?pad=70000") + [("te", "trailers")], end_stream=True)
    sock.sendall(conn.data_to_send())
    with pytest.raises(ConnectionError, match="stream reset"):
        read_stream(conn, sock, sid)
    sock.close()


def test_slow_reader_holds_back_only_its_own_stream(h2gw):
    # Stream 1 downloads 200 MiB and is never given window; stream 3 must still be served,
    # and the gateway must not buffer the download.
    conn, sock = raw_h2(h2gw)
    conn.increment_flow_control_window(1 << 30)  # the connection's window stays open
    rss_before = h2gw.rss_mib()
    big = conn.get_next_available_stream_id()
    conn.send_headers(big, request_headers(h2gw, "/up/download?bytes=209715200&mode=length"), end_stream=True)
    sock.sendall(conn.data_to_send())
    got = {"data": 0}
    small = None
    deadline = time.monotonic() + 10
    done = False
    while not done and time.monotonic() < deadline:
        for ev in conn.receive_data(sock.recv(65536)):
            if isinstance(ev, h2.events.DataReceived):
                if ev.stream_id == big:
                    got["data"] += len(ev.data)  # not acknowledged: the stream's window stays shut
                else:
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            if isinstance(ev, h2.events.StreamEnded) and ev.stream_id == small:
                done = True
        if small is None and got["data"] >= 65535:
            # The download has used up its stream's window and stalls: now the second stream.
            small = conn.get_next_available_stream_id()
            conn.send_headers(small, request_headers(h2gw, "/up/echo"), end_stream=True)
        sock.sendall(conn.data_to_send())
    assert small is not None, f"the download never filled its window ({got['data']} bytes)"
    assert done, "the second stream waited behind the stalled one"
    assert got["data"] <= 65535
    # Proves an absence: a gateway that buffered the stalled download would grow by now.
    time.sleep(1.0)
    assert h2gw.rss_mib() - rss_before < GROWTH_MIB, "the stalled download was buffered"
    sock.close()


def test_graceful_shutdown_lets_running_streams_finish(gateway_factory, upstream, listener_cert):
    names, ca_file = listener_cert
    gw = gateway_factory(standard_config(upstream, free_port()), extra_args=tls_args(names))
    gw.ca_file = ca_file
    conn, sock = raw_h2(gw)
    sid = conn.get_next_available_stream_id()
    before = upstream.counters()["slow"]
    conn.send_headers(sid, request_headers(gw, "/up/slow?ms=1000"), end_stream=True)
    sock.sendall(conn.data_to_send())
    upstream.wait_for_slow(before)
    gw.proc.send_signal(15)
    from hyperframe.frame import DataFrame, GoAwayFrame, HeadersFrame
    goaway = status = None
    ended = False
    reader = FrameReader(sock)
    deadline = time.monotonic() + 15
    while not ended and time.monotonic() < deadline:
        for frame in reader.frames():
            if isinstance(frame, GoAwayFrame):
                goaway = (frame.error_code, frame.last_stream_id)
            elif isinstance(frame, HeadersFrame) and frame.stream_id == sid:
                import hpack
                status = dict(hpack.Decoder().decode(frame.data)).get(":status")  # the first head sent
            if isinstance(frame, (DataFrame, HeadersFrame)) and "END_STREAM" in frame.flags:
                ended = True
    assert goaway is not None and goaway[0] == 0 and goaway[1] >= sid
    assert ended and status == "200"
    assert gw.proc.wait(timeout=15) == 0


# ---------------------------------------------------------------------------------------
# Known attacks on HTTP/2 servers: each one costs the attacker the connection (or the
# stream), never the gateway its footing.


def attack_rapid_reset(gw):
    conn, sock = raw_h2(gw)
    for _ in range(3000):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, request_headers(gw, "/up/slow?ms=2000"), end_stream=True)
        conn.reset_stream(sid)
        try:
            sock.sendall(conn.data_to_send())
        except (ConnectionError, ssl.SSLError):
            return True, None
    return connection_closed(conn, sock)


def attack_continuation_flood(gw):
    import hpack
    from hyperframe.frame import ContinuationFrame
    conn, sock = raw_h2(gw)
    enc = hpack.Encoder()
    sock.sendall(hyper_headers_frame(enc, 1, request_headers(gw, "/up/echo"), end_headers=False))
    for i in range(10000):
        f = ContinuationFrame(1)
        f.data = enc.encode([(f"x-flood-{i}", "v" * 100)])
        try:
            sock.sendall(f.serialize())
        except (ConnectionError, ssl.SSLError):
            return True, None
    return connection_closed(conn, sock)


def attack_hpack_table_size(gw):
    import hpack
    conn, sock = raw_h2(gw)
    enc = hpack.Encoder()
    enc.header_table_size = 1 << 20  # above the 4096 bytes the gateway allows
    sock.sendall(hyper_headers_frame(enc, 1, request_headers(gw, "/up/echo")))
    return connection_closed(conn, sock)


def flood_without_reading(gw, frame):
    conn, sock = raw_h2(gw)
    blob = frame.serialize() * 1000
    deadline = time.monotonic() + 20
    sock.settimeout(5)
    while time.monotonic() < deadline:  # never reads the acknowledgements
        try:
            sock.sendall(blob)
        except (ConnectionError, ssl.SSLError, socket.timeout):
            return True, None
    return False, None


def attack_ping_flood(gw):
    from hyperframe.frame import PingFrame
    frame = PingFrame(0)
    frame.opaque_data = b"12345678"
    return flood_without_reading(gw, frame)


def attack_settings_flood(gw):
    from hyperframe.frame import SettingsFrame
    frame = SettingsFrame(0)
    frame.settings = {h2.settings.SettingCodes.ENABLE_PUSH: 0}
    return flood_without_reading(gw, frame)


ATTACKS = {
    "rapid reset": attack_rapid_reset,
    "CONTINUATION flood": attack_continuation_flood,
    "HPACK table size over the limit": attack_hpack_table_size,
    "PING flood without reading": attack_ping_flood,
    "SETTINGS flood without reading": attack_settings_flood,
}


@pytest.mark.parametrize("attack", ATTACKS.values(), ids=ATTACKS.keys())
def test_attack_costs_the_connection(h2gw, attack):
    rss_before = h2gw.rss_mib()
    closed, _ = attack(h2gw)
    assert closed, "the gateway kept the attacking connection"
    assert h2gw.alive()
    assert h2gw.rss_mib() - rss_before < 2 * GROWTH_MIB
    with h2_client(h2gw) as c:
        assert c.get(base(h2gw) + "/up/echo").status_code == 200


def test_answer_before_the_body_tells_the_client_to_stop_sending(h2gw):
    # A 404 answered from the head while the client still has a megabyte to send: the
    # stream ends with RST_STREAM NO_ERROR instead of waiting for a body nobody reads.
    from hyperframe.frame import RstStreamFrame
    conn, sock = raw_h2(h2gw)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, request_headers(h2gw, "/nowhere", method="POST") + [("content-length", "1000000")])
    sock.sendall(conn.data_to_send())
    reader = FrameReader(sock)
    status, reset = None, None
    deadline = time.monotonic() + 10
    while reset is None and time.monotonic() < deadline:
        for frame in reader.frames():
            if frame.type == 0x1 and frame.stream_id == sid:
                import hpack
                status = dict(hpack.Decoder().decode(frame.data)).get(":status")
            if isinstance(frame, RstStreamFrame) and frame.stream_id == sid:
                reset = frame.error_code
    assert status == "404" and reset == 0
    sock.close()


def test_oversized_header_block_is_refused_with_431(h2gw):
    conn, sock = raw_h2(h2gw)
    sid = conn.get_next_available_stream_id()
    filler = [(f"x-filler-{i}", "f" * 1000) for i in range(80)]
    conn.send_headers(sid, request_headers(h2gw, "/up/echo") + filler, end_stream=True)
    sock.sendall(conn.data_to_send())
    status, _, _, _ = read_stream(conn, sock, sid)
    assert status == "431"
    # The connection goes on serving.
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, request_headers(h2gw, "/up/echo"), end_stream=True)
    sock.sendall(conn.data_to_send())
    assert read_stream(conn, sock, sid)[0] == "200"
    sock.close()


def test_streams_over_the_advertised_limit_are_refused(h2gw):
    import hpack
    from hyperframe.frame import RstStreamFrame
    conn, sock = raw_h2(h2gw)
    enc = hpack.Encoder()
    # Past the client library's own accounting: 140 streams at once against 128 allowed.
    blob = b"".join(hyper_headers_frame(enc, 1 + 2 * i, request_headers(h2gw, "/up/slow?ms=1500"))
                    for i in range(140))
    sock.sendall(blob)
    refused, answered = set(), set()
    reader = FrameReader(sock)
    deadline = time.monotonic() + 20
    while len(refused) + len(answered) < 140 and time.monotonic() < deadline:
        for frame in reader.frames():
            if isinstance(frame, RstStreamFrame):
                refused.add((frame.stream_id, frame.error_code))
            elif frame.type == 0x1:  # HEADERS: an answer
                answered.add(frame.stream_id)
    assert len(answered) >= 100
    assert refused and all(code == 7 for _, code in refused)  # REFUSED_STREAM
    sock.close()
