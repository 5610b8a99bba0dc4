"""Bodies that must flow through the gateway as they arrive: event streams, WebSockets,
Expect: 100-continue uploads, and transfers far larger than the gateway's memory bound."""

import asyncio
import functools
import hashlib
import http.client
import json
import os
import time

import pytest

from harness import gateway_config
from rawhttp import RawConn, build_request
from upstream import pattern_chunks, pattern_sha256

BIG = int(os.environ.get("VELQUOR_E2E_BIG_MIB", "256")) << 20
RSS_LIMIT_MIB = int(os.environ.get("VELQUOR_E2E_RSS_LIMIT_MIB", "150"))


def test_event_stream_is_passed_on_per_event(gateway):
    # Events 1.5 s apart: even a reader starved for a while sees the first before the last is sent.
    n, interval_ms = 3, 1500
    arrivals = {}
    with RawConn(gateway.port) as conn:
        conn.send(build_request("GET", f"/up/stream?n={n}&interval_ms={interval_ms}",
                                [("Accept", "text/event-stream")]))
        head = conn.read_head()
        assert head.status == 200, head
        assert head.header("Content-Type") == "text/event-stream"
        assert head.header("Content-Length") is None
        seen = b""
        while len(arrivals) < n:
            data = conn.rf.read1(65536)
            assert data, f"stream ended after events {sorted(arrivals)}"
            seen += data
            now = time.monotonic()
            for i in range(n):
                if i not in arrivals and b"data: event %d\n" % i in seen:
                    arrivals[i] = now
    assert sorted(arrivals, key=arrivals.get) == list(range(n))
    assert arrivals[0] < arrivals[n - 1], "events were held back and delivered together"


def test_websocket_echo(gateway):
    import websockets

    async def session():
        async with websockets.connect(f"ws://127.0.0.1:{gateway.port}/ws/chat?room=1",
                                      max_size=4 << 20) as ws:
            await ws.send("hello")
            assert await ws.recv() == "hello"
            blob = os.urandom(1 << 20)
            await ws.send(blob)
            assert await ws.recv() == blob
            await ws.send("?request")
            return json.loads(await ws.recv())

    seen = asyncio.run(asyncio.wait_for(session(), 30))
    assert seen["path"] == "/ws/chat?room=1"
    headers = {k.lower(): v for k, v in seen["headers"]}
    assert headers["upgrade"].lower() == "websocket"
    with RawConn(gateway.port) as conn:
        assert conn.request("GET", "/up/echo").status == 200


def test_expect_100_continue_upload(gateway):
    body = os.urandom(4 << 20)
    with RawConn(gateway.port) as conn:
        conn.send(build_request("POST", "/up/upload", [("Content-Length", str(len(body))),
                                                        ("Expect", "100-continue")]))
        interim = conn.read_head(skip_interim=False)
        assert interim.status == 100, interim
        conn.send(body)
        resp = conn.read_response()
    assert resp.status == 200, resp
    assert resp.json() == {"bytes": len(body), "sha256": hashlib.sha256(body).hexdigest()}


@functools.lru_cache(maxsize=None)
def big_sha():
    return pattern_sha256(BIG)


@pytest.fixture(scope="module")
def fresh_gateway(gateway_factory, upstream):
    """A gateway that served nothing else, so its peak RSS belongs to these transfers."""
    return gateway_factory(gateway_config({"up": upstream.url()},
                                          {"up": {"TargetServer": "up", "PathPattern": "/up"}}))


@pytest.mark.heavy
@pytest.mark.parametrize("mode", ["chunked", "length"])
def test_large_download_streams_with_bounded_memory(fresh_gateway, mode):
    conn = http.client.HTTPConnection("127.0.0.1", fresh_gateway.port, timeout=60)
    conn.request("GET", f"/up/download?bytes={BIG}&mode={mode}")
    resp = conn.getresponse()
    assert resp.status == 200
    h, total = hashlib.sha256(), 0
    while piece := resp.read(1 << 20):
        h.update(piece)
        total += len(piece)
    conn.close()
    assert (total, h.hexdigest()) == (BIG, big_sha())
    assert fresh_gateway.hwm_mib() < RSS_LIMIT_MIB, f"peak RSS {fresh_gateway.hwm_mib():.0f} MiB"


@pytest.mark.heavy
@pytest.mark.parametrize("framing", ["chunked", "length"])
def test_large_upload_streams_with_bounded_memory(fresh_gateway, framing):
    conn = http.client.HTTPConnection("127.0.0.1", fresh_gateway.port, timeout=60)
    conn.putrequest("POST", "/up/upload")
    if framing == "chunked":
        conn.putheader("Transfer-Encoding", "chunked")
    else:
        conn.putheader("Content-Length", str(BIG))
    conn.endheaders()
    for piece in pattern_chunks(BIG):
        conn.send(b"%x\r\n%s\r\n" % (len(piece), piece) if framing == "chunked" else piece)
    if framing == "chunked":
        conn.send(b"0\r\n\r\n")
    resp = conn.getresponse()
    assert resp.status == 200
    assert json.loads(resp.read()) == {"bytes": BIG, "sha256": big_sha()}
    conn.close()
    assert fresh_gateway.hwm_mib() < RSS_LIMIT_MIB, f"peak RSS {fresh_gateway.hwm_mib():.0f} MiB"
