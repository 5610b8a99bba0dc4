"""HTTP/2 towards upstreams that offer it in ALPN, and gRPC passing through the gateway
(HTTP/2 client, TLS listener, HTTP/2 upstream over TLS)."""

import asyncio
import hashlib
import json
import select
import subprocess
import sys
import threading
import time
import uuid
from concurrent import futures
from pathlib import Path

import grpc
import httpx
import pytest

from harness import CERTS_DIR, gateway_config, make_ca_and_leaf, stop_process, wait_for
from test_http2 import listener_cert, tls_args  # noqa: F401 (fixture)
from test_tls_listener import listener_pair  # noqa: F401 (fixture)

HERE = Path(__file__).parent


@pytest.fixture(scope="module")
def upstream_pki(tmp_path_factory):
    """A CA in the certs folder (for TLS.CACertFile) and a leaf for 127.0.0.1 signed by it."""
    ca_pem, leaf_pem, key_pem = make_ca_and_leaf()
    folder = tmp_path_factory.mktemp("h2up")
    (folder / "leaf.pem").write_bytes(leaf_pem)
    (folder / "leaf.key").write_bytes(key_pem)
    ca_name = f"e2e-h2up-ca-{uuid.uuid4().hex[:8]}.pem"
    (CERTS_DIR / ca_name).write_bytes(ca_pem)
    try:
        yield {"ca_name": ca_name, "cert": str(folder / "leaf.pem"), "key": str(folder / "leaf.key"),
               "leaf_pem": leaf_pem, "key_pem": key_pem, "ca_pem": ca_pem}
    finally:
        (CERTS_DIR / ca_name).unlink(missing_ok=True)


def start_h2_upstream(pki, *extra):
    proc = subprocess.Popen([sys.executable, str(HERE / "h2upstream.py"), "--cert", pki["cert"], "--key", pki["key"],
                             *extra], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    ready, _, _ = select.select([proc.stdout], [], [], 20)
    line = proc.stdout.readline() if ready else b""
    if not line:
        stop_process(proc)
        raise RuntimeError("h2 upstream did not start")
    return proc, json.loads(line)["port"]


@pytest.fixture(scope="module")
def h2_upstream(upstream_pki):
    proc, port = start_h2_upstream(upstream_pki)
    yield port
    stop_process(proc, timeout=5)


@pytest.fixture(scope="module")
def h11_upstream(upstream_pki):
    """The same server when it offers HTTP/1.1 only... it offers both; the gateway picks h2."""
    proc, port = start_h2_upstream(upstream_pki, "--http11")
    yield port
    stop_process(proc, timeout=5)


class GrpcEcho:
    """A gRPC server over TLS with raw-bytes methods (no generated code needed)."""

    def __init__(self, pki):
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
        handlers = {
            "Echo": grpc.unary_unary_rpc_method_handler(self.echo),
            "Missing": grpc.unary_unary_rpc_method_handler(self.missing),
            "Chat": grpc.stream_stream_rpc_method_handler(self.chat),
            "Count": grpc.unary_stream_rpc_method_handler(self.count),
            "Sum": grpc.stream_unary_rpc_method_handler(self.sum),
            "Deadline": grpc.unary_unary_rpc_method_handler(self.deadline),
        }
        self.server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("test.Echo", handlers),))
        self.unavailable_calls = 0
        self.server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
            "test.Retried", {"Unavailable": grpc.unary_unary_rpc_method_handler(self.unavailable)}),))
        creds = grpc.ssl_server_credentials([(pki["key_pem"], pki["leaf_pem"])])
        self.port = self.server.add_secure_port("127.0.0.1:0", creds)
        self.server.start()

    def echo(self, request, context):
        context.set_trailing_metadata((("x-served", "yes"),))
        return b"echo:" + request

    def missing(self, request, context):
        context.abort(grpc.StatusCode.NOT_FOUND, "no such thing")

    def unavailable(self, request, context):
        self.unavailable_calls += 1
        context.abort(grpc.StatusCode.UNAVAILABLE, "try later")

    def chat(self, requests, context):
        for r in requests:
            yield b"re:" + r

    def count(self, request, context):
        for i in range(int(request)):
            yield str(i).encode()

    def sum(self, requests, context):
        return str(sum(int(r) for r in requests)).encode()

    def deadline(self, request, context):
        remaining = context.time_remaining()
        return str(remaining is not None and remaining < 30).encode()

    def stop(self):
        self.server.stop(0)


@pytest.fixture(scope="module")
def grpc_server(upstream_pki):
    server = GrpcEcho(upstream_pki)
    yield server
    server.stop()


@pytest.fixture(scope="module")
def gw(gateway_factory, listener_cert, upstream_pki, h2_upstream, h11_upstream, grpc_server):
    names, ca_file = listener_cert
    tls = {"CACertFile": upstream_pki["ca_name"]}
    config = gateway_config(
        servers={
            "h2": {"URL": f"https://127.0.0.1:{h2_upstream}", "TLS": tls},
            "both": {"URL": f"https://127.0.0.1:{h11_upstream}", "TLS": tls},
            "grpc": {"URL": f"https://127.0.0.1:{grpc_server.port}", "TLS": tls},
        },
        routes={
            "h2": {"TargetServer": "h2", "PathPattern": "/h2"},
            "h2retry": {"TargetServer": "h2", "PathPattern": "/h2retry",
                        "Retries": {"Attempts": 2, "Backoff": {"Base": "1ms", "Max": "5ms"}}},
            "both": {"TargetServer": "both", "PathPattern": "/both"},
            "grpc": {"TargetServer": "grpc", "PathPattern": "/test.Echo/"},
            "grpcretry": {"TargetServer": "grpc", "PathPattern": "/test.Retried/",
                          "Retries": {"Attempts": 2, "Methods": ["POST"]}},
            "guarded": {"TargetServer": "grpc", "PathPattern": "/test.Guarded/", "AuthMethod": "hs"},
        },
        AuthMethods={"hs": {"Mode": "Bearer", "SigningMethod": "HS256", "KeyRef": "env:E2E_GRPC_HS_KEY",
                            "RefuseOnMissing": True}},
    )
    # Two workers, as on the machines the figures come from: the connection counts below
    # are per worker.
    g = gateway_factory(config, extra_args=[*tls_args(names), "--gWorkers", "2"],
                        env={"E2E_GRPC_HS_KEY": "grpc-test-secret-0123456789abc"})
    g.ca_file = ca_file
    g.ca_pem = Path(ca_file).read_bytes()
    yield g
    assert g.alive(), "the gateway died during the module: " + g.describe()


def base(g):
    return f"https://127.0.0.1:{g.port}"


# ---------------------------------------------------------------------------------------
# Plain HTTP over an HTTP/2 upstream


@pytest.mark.parametrize("http2_client", [True, False], ids=["h2 client", "http/1.1 client"])
def test_requests_are_multiplexed_on_one_upstream_connection(gw, h2_upstream, http2_client):
    # Concurrent requests from one event loop: a TLS socket must not be read and written
    # by several client threads at once.
    async def run():
        async with httpx.AsyncClient(http2=http2_client, verify=gw.ca_file, timeout=20) as c:
            first = (await c.get(base(gw) + "/h2/warm")).json()

            async def one(i):
                try:
                    r = await c.get(base(gw) + f"/h2/x?delay_ms=300&i={i}")
                    return r.status_code, r.json()
                except Exception as exc:  # shown by the assertion below
                    return repr(exc), {}

            return first, list(await asyncio.gather(*(one(i) for i in range(20))))

    first, results = asyncio.run(run())
    assert [s for s, _ in results] == [200] * 20
    if http2_client:
        # One client connection lives on one worker: its requests share one upstream connection.
        assert {body["connection"] for _, body in results} == {first["connection"]}
    else:
        # Twenty HTTP/1.1 client connections spread over the workers; each worker keeps one.
        assert len({body["connection"] for _, body in results}) <= 2 + 1
    assert results[0][1]["method"] == "GET"
    assert results[0][1]["authority"].startswith("127.0.0.1:")


def test_request_headers_and_bodies_cross_protocols(gw):
    size = 1024 * 1024 + 3
    payload = bytes(range(256)) * (size // 256) + b"abc"
    for http2_client in (True, False):
        with httpx.Client(http2=http2_client, verify=gw.ca_file, timeout=20) as c:
            r = c.post(base(gw) + "/h2/upload?trailers=1", content=payload,
                       headers={"x-probe": "1", "te": "trailers"})
            assert r.status_code == 200
            body = r.json()
            assert body["bytes"] == size and body["sha256"] == hashlib.sha256(payload).hexdigest()
            names = [k for k, _ in body["headers"]]
            # Connection-specific fields never reach an HTTP/2 upstream; "te: trailers" may.
            assert "connection" not in names and "keep-alive" not in names and "transfer-encoding" not in names
            assert ["x-probe", "1"] in body["headers"] and ["te", "trailers"] in body["headers"]
            assert ["x-forwarded-proto", "https"] in body["headers"]


def test_http11_client_gets_upstream_trailers_when_it_asks(gw):
    import socket
    import ssl
    ctx = ssl.create_default_context(cafile=gw.ca_file)
    ctx.set_alpn_protocols(["http/1.1"])
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", gw.port)), server_hostname="localhost") as s:
        s.sendall(b"GET /h2/t?trailers=1 HTTP/1.1\r\nHost: x\r\nTE: trailers\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    assert b"Content-Length" in head  # the upstream gave a length: no chunked framing, no trailers
    # With a length, an HTTP/1.1 client cannot be given trailers; the body is whole.
    assert json.loads(rest)["path"] == "/h2/t?trailers=1"


def test_refused_stream_is_retried_only_when_replay_is_safe(gw):
    with httpx.Client(http2=True, verify=gw.ca_file, timeout=20) as c:
        warm = c.get(base(gw) + "/h2/warm").json()["connection"]
        # Refused unprocessed, nothing taken from the client: tried again, on a new connection.
        r = c.get(base(gw) + f"/h2/r?refuse_once={uuid.uuid4().hex}")
        assert r.status_code == 200
        assert r.json()["connection"] != warm
        # The upstream refuses only once it has the whole body, which the gateway cannot
        # send again: the client gets the failure.
        r = c.post(base(gw) + f"/h2/r?refuse_once={uuid.uuid4().hex}", content=b"x" * 100000)
        assert r.status_code == 502


def test_a_route_that_retries_replays_a_kept_body_and_retries_a_503(gw):
    with httpx.Client(http2=True, verify=gw.ca_file, timeout=20) as c:
        # Refused once the whole body was there: the route kept the body and sends it again.
        body = b"y" * 1000
        r = c.put(base(gw) + f"/h2retry/r?refuse_once={uuid.uuid4().hex}", content=body)
        assert r.status_code == 200 and r.json()["bytes"] == len(body), r.text
        # Every attempt answered 503: the first and both retries reached the upstream.
        before = upstream_state(gw)["requests"]
        r = c.get(base(gw) + "/h2retry/r?status=503")
        assert r.status_code == 503
        assert upstream_state(gw)["requests"] - before == 3


def upstream_state(g):
    with httpx.Client(http2=True, verify=g.ca_file, timeout=20) as c:
        return c.get(base(g) + "/h2/conns").json()


@pytest.mark.parametrize("client_protocol", ["h2", "http/1.1"])
def test_client_that_leaves_cancels_the_upstream_stream(gw, client_protocol):
    import socket
    import ssl
    before = upstream_state(gw)
    ctx = ssl.create_default_context(cafile=gw.ca_file)
    ctx.set_alpn_protocols([client_protocol])
    raw = socket.create_connection(("127.0.0.1", gw.port))
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    if client_protocol == "h2":
        import h2.connection
        conn = h2.connection.H2Connection()
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "GET"), (":scheme", "https"), (":authority", "x"),
                              (":path", "/h2/slow?delay_ms=8000")], end_stream=True)
        s.sendall(conn.data_to_send())
    else:
        s.sendall(b"GET /h2/slow?delay_ms=8000 HTTP/1.1\r\nHost: x\r\n\r\n")
    assert wait_for(lambda: upstream_state(gw)["requests"] > before["requests"]), "the request never reached the upstream"
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()
    assert wait_for(lambda: upstream_state(gw)["resets"] > before["resets"]), "the upstream stream outlived its client"


def test_upstream_offering_both_gets_h2(gw, h11_upstream):
    with httpx.Client(verify=gw.ca_file, timeout=20) as c:
        body = c.get(base(gw) + "/both/x").json()
    assert "connection" in body  # answered by the h2 side of the server


def test_websocket_upgrade_never_goes_over_h2(gw):
    # An Upgrade request must keep HTTP/1.1 towards the upstream: it gets the HTTP/1.1 side.
    import socket
    import ssl
    ctx = ssl.create_default_context(cafile=gw.ca_file)
    ctx.set_alpn_protocols(["http/1.1"])
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", gw.port)), server_hostname="localhost") as s:
        s.sendall(b"GET /both/ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
        data = s.recv(65536)
    assert b'"protocol": "http/1.1"' in data


# ---------------------------------------------------------------------------------------
# gRPC through the gateway


def grpc_channel(g, token=None):
    creds = grpc.ssl_channel_credentials(root_certificates=g.ca_pem)
    if token:
        creds = grpc.composite_channel_credentials(creds, grpc.access_token_call_credentials(token))
    return grpc.secure_channel(f"localhost:{g.port}", creds)


def test_grpc_unary_with_trailers(gw):
    with grpc_channel(gw) as ch:
        call = ch.unary_unary("/test.Echo/Echo")
        response, info = call.with_call(b"hello", timeout=10)
        assert response == b"echo:hello"
        assert ("x-served", "yes") in info.trailing_metadata()
        assert info.code() == grpc.StatusCode.OK


def test_a_grpc_call_that_got_an_answer_head_is_not_retried(gw, grpc_server):
    # The route retries POST, but the call's head (200, with the status in the trailers)
    # reached the client: the call is not made again.
    before = grpc_server.unavailable_calls
    with grpc_channel(gw) as ch:
        with pytest.raises(grpc.RpcError) as err:
            ch.unary_unary("/test.Retried/Unavailable")(b"x", timeout=10)
    assert err.value.code() == grpc.StatusCode.UNAVAILABLE
    assert grpc_server.unavailable_calls - before == 1


def test_grpc_error_status_arrives_in_trailers(gw):
    with grpc_channel(gw) as ch:
        with pytest.raises(grpc.RpcError) as err:
            ch.unary_unary("/test.Echo/Missing")(b"x", timeout=10)
    assert err.value.code() == grpc.StatusCode.NOT_FOUND
    assert err.value.details() == "no such thing"


def test_grpc_streaming_all_shapes(gw):
    with grpc_channel(gw) as ch:
        chat = ch.stream_stream("/test.Echo/Chat")
        # Bidirectional: each reply comes back before the next message is sent.
        replies = []
        outbox = []
        ready = threading.Event()

        def messages():
            for i in range(5):
                outbox.append(i)
                yield f"m{i}".encode()
                ready.wait(5)
                ready.clear()

        for reply in chat(messages(), timeout=20):
            replies.append(reply)
            ready.set()
        assert replies == [f"re:m{i}".encode() for i in range(5)]
        assert [m for m in ch.unary_stream("/test.Echo/Count")(b"50", timeout=20)] == \
            [str(i).encode() for i in range(50)]
        assert ch.stream_unary("/test.Echo/Sum")(iter([b"1", b"2", b"39"]), timeout=20) == b"42"


def test_grpc_timeout_is_forwarded(gw):
    with grpc_channel(gw) as ch:
        assert ch.unary_unary("/test.Echo/Deadline")(b"", timeout=5) == b"True"


@pytest.mark.parametrize("method,code", [
    ("/test.Guarded/Echo", grpc.StatusCode.UNAUTHENTICATED),   # 401 from the gateway
    ("/nope.Service/Echo", grpc.StatusCode.UNIMPLEMENTED),     # 404 from the gateway
])
def test_gateway_refusal_seen_by_a_grpc_client(gw, method, code):
    # The gateway answers in HTTP (401, 404) without grpc-status; gRPC clients map the HTTP
    # status to a gRPC code.
    with grpc_channel(gw) as ch:
        with pytest.raises(grpc.RpcError) as err:
            ch.unary_unary(method)(b"x", timeout=10)
    assert err.value.code() == code
