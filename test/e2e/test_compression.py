"""Answer compression: round trips decoded by the clients' own libraries for each encoding
over HTTP/1.1 and HTTP/2, the answers left as the upstream sent them (byte for byte), the
fields that change with the body, and streams that still arrive piece by piece: a chunked
answer compressed and flushed per piece, an event stream not compressed at all."""

import gzip
import http.client
import json
import threading
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import brotli
import httpx
import pytest
import zstandard

from harness import gateway_config
from test_tls_listener import listener_pair  # noqa: F401 (fixture)

JSON_BODY = json.dumps({"items": [{"id": i, "name": f"user-{i:05d}", "active": i % 3 == 0,
                                   "tags": ["alpha", "beta"]} for i in range(300)]}).encode()
assert len(JSON_BODY) > 16 * 1024
SMALL_JSON = JSON_BODY[:500]
OPAQUE = bytes(range(256)) * 16  # stands for bytes the upstream encoded itself


class Answer:
    """What the scripted upstream sends for one case: a status, fields, and the body in
    pieces. With `chunked`, each piece is one chunk, and from the second on the upstream
    waits until the test has seen the one before (`gates`)."""

    def __init__(self, status=200, fields=(), pieces=(b"",), chunked=False):
        self.status = status
        self.fields = list(fields)
        self.pieces = list(pieces)
        self.chunked = chunked
        self.gates = [threading.Event() for _ in self.pieces[1:]]

    @property
    def body(self):
        return b"".join(self.pieces)


ANSWERS = {}  # case name -> Answer; the path's last segment names the case


class ScriptedHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.answer(send_body=True)

    def do_HEAD(self):
        self.answer(send_body=False)

    def answer(self, send_body):
        a = ANSWERS[self.path.rsplit("/", 1)[-1].split("?")[0]]
        self.send_response_only(a.status)
        for name, value in a.fields:
            self.send_header(name, value)
        no_body = a.status in (204, 304)
        if a.chunked and not no_body:
            self.send_header("Transfer-Encoding", "chunked")
        elif not no_body:
            self.send_header("Content-Length", str(len(a.body)))
        self.end_headers()
        self.wfile.flush()
        if not send_body or no_body:
            return
        for i, piece in enumerate(a.pieces):
            if i > 0 and not a.gates[i - 1].wait(10):
                return  # the piece before never reached the client: the test fails there
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if a.chunked else piece)
            self.wfile.flush()
        if a.chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()


@pytest.fixture(scope="module")
def scripted():
    server = ThreadingHTTPServer(("127.0.0.1", 0), ScriptedHandler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def compression_config(upstream_url):
    return gateway_config(
        servers={"up": upstream_url},
        routes={
            # Every encoding, the default MinBytes and media types.
            "all": {"TargetServer": "up", "PathPattern": "/all", "CompressionRule": "all"},
            # gzip before br, its own types and threshold.
            "gz": {"TargetServer": "up", "PathPattern": "/gz", "CompressionRule": "gz"},
            "plain": {"TargetServer": "up", "PathPattern": "/plain"},
        },
        Rules={"CompressionRules": {
            "all": {},
            "gz": {"Encodings": ["gzip", "br"], "MinBytes": 100,
                   "ContentTypes": ["application/json", "text/*", "application/x-ndjson"]},
        }},
    )


@pytest.fixture(scope="module")
def gw(gateway_factory, scripted):
    gw = gateway_factory(compression_config(scripted))
    yield gw
    assert gw.alive(), "the gateway died during the module: " + gw.describe()


@pytest.fixture(scope="module")
def h2gw(gateway_factory, scripted, listener_pair):
    names, ca_file = listener_pair
    gw = gateway_factory(compression_config(scripted),
                         extra_args=["--gTLSEnabled", "--gTLSCert", names["cert"], "--gTLSKey", names["key"]])
    gw.ca_file = ca_file
    yield gw
    assert gw.alive(), "the gateway died during the module: " + gw.describe()


def h1_get(gw, path, headers=(), method="GET"):
    """Status, fields (lower-case names, values joined by ", ") and the body as it came,
    de-chunked but not decoded."""
    conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=20)
    try:
        conn.request(method, path, headers=dict(headers))
        r = conn.getresponse()
        body = r.read()
        fields = {}
        for name, value in r.getheaders():
            fields[name.lower()] = fields[name.lower()] + ", " + value if name.lower() in fields else value
        return r.status, fields, body
    finally:
        conn.close()


def decode(encoding, data):
    if encoding == "gzip":
        return gzip.decompress(data)
    if encoding == "br":
        return brotli.decompress(data)
    if encoding == "zstd":
        return zstandard.ZstdDecompressor().decompressobj().decompress(data)
    raise AssertionError(encoding)


def json_answer(name, **kw):
    fields = [("Content-Type", "application/json; charset=utf-8"), ("ETag", '"v1"'), ("Vary", "Origin"),
              ("Accept-Ranges", "bytes")]
    ANSWERS[name] = Answer(fields=fields, pieces=[JSON_BODY], **kw)
    return ANSWERS[name]


# ---------------------------------------------------------------------------------------
# Round trips


@pytest.mark.parametrize("protocol", ["http/1.1", "h2"])
@pytest.mark.parametrize("route,accept,encoding", [
    ("/all", "gzip", "gzip"),
    ("/all", "br", "br"),
    ("/all", "zstd", "zstd"),
    ("/all", "gzip, deflate, br, zstd", "zstd"),   # the rule's order among equals
    ("/all", "br;q=0.4, gzip;q=0.9", "gzip"),      # the client's q-values first
    ("/gz", "zstd, br, gzip", "gzip"),             # zstd not offered; gzip preferred
])
def test_round_trip_decoded_by_the_client(request, protocol, route, accept, encoding):
    gw = request.getfixturevalue("gw" if protocol == "http/1.1" else "h2gw")
    json_answer("json")
    scheme = "http" if protocol == "http/1.1" else "https"
    with httpx.Client(http2=protocol == "h2", http1=protocol == "http/1.1", timeout=20,
                      verify=getattr(gw, "ca_file", True)) as client:
        with client.stream("GET", f"{scheme}://127.0.0.1:{gw.port}{route}/json",
                           headers={"Accept-Encoding": accept}) as r:
            raw = b"".join(r.iter_raw())
            assert r.http_version == ("HTTP/2" if protocol == "h2" else "HTTP/1.1")
            assert r.status_code == 200
            assert r.headers["content-encoding"] == encoding
            assert "content-length" not in r.headers
            assert r.headers["etag"] == 'W/"v1"'
            assert r.headers.get_list("vary") == ["Origin, Accept-Encoding"]
            assert "accept-ranges" not in r.headers
            assert r.headers["content-type"] == "application/json; charset=utf-8"
        assert len(raw) < len(JSON_BODY) / 4
        assert decode(encoding, raw) == JSON_BODY
        if encoding in ("gzip", "br"):  # what httpx decodes by itself
            r = client.get(f"{scheme}://127.0.0.1:{gw.port}{route}/json", headers={"Accept-Encoding": accept})
            assert r.headers["content-encoding"] == encoding
            assert r.content == JSON_BODY


def test_the_access_log_counts_the_bytes_sent(gateway_factory, scripted):
    gw = gateway_factory(compression_config(scripted), access_log=True)
    json_answer("json")
    status, fields, body = h1_get(gw, "/all/json", [("Accept-Encoding", "gzip")])
    assert status == 200 and fields["content-encoding"] == "gzip"
    gw.stop()
    (record,) = [r for r in gw.access_records() if r.get("request_path") == "/all/json"]
    assert record["response_size_bytes"] == len(body)


# ---------------------------------------------------------------------------------------
# Answers left as they are


def skip_cases():
    json_type = ("Content-Type", "application/json")
    return [
        # name, route, request fields, method, the answer, Vary: Accept-Encoding expected
        ("encoded", "/all", [("Accept-Encoding", "gzip")], "GET",
         Answer(fields=[json_type, ("Content-Encoding", "gzip")], pieces=[OPAQUE]), False),
        ("range", "/all", [("Accept-Encoding", "gzip"), ("Range", "bytes=0-2047")], "GET",
         Answer(206, [json_type, ("Content-Range", f"bytes 0-2047/{len(JSON_BODY)}")], [JSON_BODY[:2048]]), False),
        ("sse", "/gz", [("Accept-Encoding", "gzip")], "GET",  # text/* is listed; event streams never are
         Answer(fields=[("Content-Type", "text/event-stream")], pieces=[b"data: x\n\n" * 300]), False),
        ("grpc", "/all", [("Accept-Encoding", "gzip")], "GET",
         Answer(fields=[("Content-Type", "application/grpc+json")], pieces=[OPAQUE]), False),
        ("head", "/all", [("Accept-Encoding", "gzip")], "HEAD",
         Answer(fields=[json_type], pieces=[JSON_BODY]), False),
        ("nocontent", "/all", [("Accept-Encoding", "gzip")], "GET",
         Answer(204, [json_type]), False),
        ("notmodified", "/all", [("Accept-Encoding", "gzip"), ("If-None-Match", '"v1"')], "GET",
         Answer(304, [json_type, ("ETag", '"v1"')]), False),
        ("small", "/all", [("Accept-Encoding", "gzip")], "GET",  # 500 bytes < 1 KiB
         Answer(fields=[json_type], pieces=[SMALL_JSON]), False),
        ("image", "/all", [("Accept-Encoding", "gzip")], "GET",
         Answer(fields=[("Content-Type", "image/png")], pieces=[OPAQUE]), False),
        ("unlisted", "/gz", [("Accept-Encoding", "gzip")], "GET",  # the defaults take XML; this rule does not
         Answer(fields=[("Content-Type", "application/xml")], pieces=[b"<a>" + JSON_BODY + b"</a>"]), False),
        ("notransform", "/all", [("Accept-Encoding", "gzip")], "GET",
         Answer(fields=[json_type, ("Cache-Control", "public, no-transform")], pieces=[JSON_BODY]), False),
        ("error", "/all", [("Accept-Encoding", "gzip")], "GET",
         Answer(500, [json_type], [JSON_BODY]), False),
        ("norule", "/plain", [("Accept-Encoding", "gzip")], "GET",
         Answer(fields=[json_type], pieces=[JSON_BODY]), False),
        # Would be compressed for another client: caches are told so.
        ("noaccept", "/all", [], "GET", Answer(fields=[json_type], pieces=[JSON_BODY]), True),
        ("identity", "/all", [("Accept-Encoding", "identity")], "GET",
         Answer(fields=[json_type], pieces=[JSON_BODY]), True),
        ("refused", "/all", [("Accept-Encoding", "gzip;q=0, deflate")], "GET",
         Answer(fields=[json_type], pieces=[JSON_BODY]), True),
        ("notoffered", "/gz", [("Accept-Encoding", "zstd")], "GET",
         Answer(fields=[json_type], pieces=[JSON_BODY]), True),
    ]


def test_skipped_answers_reach_the_client_as_the_upstream_sent_them(gw):
    for name, route, fields, method, answer, vary in skip_cases():
        ANSWERS[name] = answer
        status, got, body = h1_get(gw, f"{route}/{name}", fields, method)
        assert status == answer.status, name
        expected = b"" if method == "HEAD" or answer.status in (204, 304) else answer.body
        assert body == expected, name
        upstream_ce = dict(answer.fields).get("Content-Encoding")
        assert got.get("content-encoding") == upstream_ce, name
        if expected or method == "HEAD":
            assert got.get("content-length") == str(len(answer.body)), name
        assert ("accept-encoding" in got.get("vary", "").lower()) == vary, name


def test_skipped_answers_over_http2(h2gw):
    """The same decisions on the other protocol, for the cases its framing could change."""
    with httpx.Client(http2=True, http1=False, verify=h2gw.ca_file, timeout=20) as client:
        del client.headers["Accept-Encoding"]  # only what each case sends
        for name, route, fields, method, answer, vary in skip_cases():
            if name not in ("encoded", "sse", "small", "noaccept", "head"):
                continue
            ANSWERS[name] = answer
            with client.stream(method, f"https://127.0.0.1:{h2gw.port}{route}/{name}", headers=dict(fields)) as r:
                raw = b"".join(r.iter_raw())
            assert r.status_code == answer.status, name
            assert raw == (b"" if method == "HEAD" else answer.body), name
            assert r.headers.get("content-encoding") == dict(answer.fields).get("Content-Encoding"), name
            assert r.headers.get("content-length") == str(len(answer.body)), name
            assert ("accept-encoding" in r.headers.get("vary", "").lower()) == vary, name


# ---------------------------------------------------------------------------------------
# Streams


class Decoder:
    def __init__(self, encoding):
        if encoding == "gzip":
            self.d = zlib.decompressobj(16 + 15)
        elif encoding == "br":
            self.d = brotli.Decompressor()
        else:
            self.d = zstandard.ZstdDecompressor().decompressobj()
        self.encoding = encoding

    def feed(self, data):
        return self.d.process(data) if self.encoding == "br" else self.d.decompress(data)


@pytest.mark.parametrize("protocol,encoding", [
    ("http/1.1", "gzip"), ("http/1.1", "br"), ("http/1.1", "zstd"), ("h2", "gzip"), ("h2", "zstd"),
])
def test_a_streamed_answer_arrives_compressed_piece_by_piece(request, protocol, encoding):
    gw = request.getfixturevalue("gw" if protocol == "http/1.1" else "h2gw")
    lines = [json.dumps({"seq": i, "payload": "x" * 200}).encode() + b"\n" for i in range(6)]
    ANSWERS["ndjson"] = answer = Answer(fields=[("Content-Type", "application/x-ndjson")], pieces=lines,
                                        chunked=True)
    scheme = "http" if protocol == "http/1.1" else "https"
    route = "/gz" if encoding != "zstd" else "/all"
    if route == "/all":  # the default types do not list NDJSON: send it as JSON lines typed JSON
        answer.fields = [("Content-Type", "application/json")]
    decoded = b""
    with httpx.Client(http2=protocol == "h2", http1=protocol == "http/1.1", timeout=20,
                      verify=getattr(gw, "ca_file", True)) as client:
        with client.stream("GET", f"{scheme}://127.0.0.1:{gw.port}{route}/ndjson",
                           headers={"Accept-Encoding": encoding}) as r:
            assert r.headers["content-encoding"] == encoding
            decoder = Decoder(encoding)
            seen = 0
            for raw in r.iter_raw():
                decoded += decoder.feed(raw)
                # Each line arrives decodable before the upstream sends the next one.
                while seen < len(lines) and decoded == b"".join(lines[:seen + 1]):
                    if seen < len(answer.gates):
                        answer.gates[seen].set()
                    seen += 1
    assert decoded == answer.body
    assert seen == len(lines)


def test_an_event_stream_arrives_event_by_event_uncompressed(gw):
    events = [f"id: {i}\ndata: {'y' * 300}\n\n".encode() for i in range(5)]
    ANSWERS["events"] = answer = Answer(fields=[("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache")],
                                        pieces=events, chunked=True)
    received = b""
    with httpx.Client(timeout=20) as client:
        with client.stream("GET", f"http://127.0.0.1:{gw.port}/gz/events",
                           headers={"Accept-Encoding": "gzip, br"}) as r:
            assert "content-encoding" not in r.headers
            assert "accept-encoding" not in r.headers.get("vary", "").lower()
            seen = 0
            for raw in r.iter_raw():
                received += raw
                while seen < len(events) and received == b"".join(events[:seen + 1]):
                    if seen < len(answer.gates):
                        answer.gates[seen].set()
                    seen += 1
    assert received == answer.body
    assert seen == len(events)
