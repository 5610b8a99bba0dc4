#!/usr/bin/python3
"""Upstream service used by the end-to-end tests (and the demo).

A threaded HTTP/1.1 server with keep-alive, plus an optional WebSocket echo
server on a second port, both in one process. On start it prints one JSON line
{"http_port": P, "ws_port": W} on stdout once both ports accept connections.

Endpoints are chosen by the first path segment that names one of them, so the
same endpoint answers under any prefix the gateway adds (/base/v2/stream is
the stream endpoint). Arguments come from the query string.

  stream    ?n=5&interval_ms=200    text/event-stream, chunked, one flush per event
  slow      ?ms=1000                sleep, then answer like echo
  status    ?code=503&body=text     any status with the given body
  download  ?bytes=N&mode=chunked   N bytes of pattern_chunks(); mode=length sends Content-Length
  upload                            reads the body as it arrives: {"bytes", "sha256"}
  headers   ?code=302&Name=Value..  answers with the given response headers (repeatable)
  trailers  ?Name=Value..&pad=N     chunked body "trailered", then every pair as a trailer field; pad=N
                                    adds an X-Pad trailer of N bytes
  conns                             {"connections": accepted TCP connections, "requests": served requests}
  anything else                     echo: method, request target, headers, body size and sha256

Every response carries the Server header that Python's http.server sends.
"""

import argparse
import asyncio
import hashlib
import json
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

PATTERN_BLOCK = hashlib.shake_256(b"velquor-e2e-pattern").digest(65521)  # prime length


def pattern_chunks(total, block=PATTERN_BLOCK):
    """Yield exactly `total` bytes of the deterministic download/upload pattern."""
    left = total
    while left > 0:
        piece = block if left >= len(block) else block[:left]
        left -= len(piece)
        yield piece


def pattern_sha256(total):
    h = hashlib.sha256()
    for piece in pattern_chunks(total):
        h.update(piece)
    return h.hexdigest()


ENDPOINTS = ("stream", "slow", "status", "download", "upload", "headers", "trailers", "conns", "echo")


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.connections = 0
        self.requests = 0
        self.slow = 0       # slow answers begun
        self.cancelled = 0  # slow answers abandoned because the gateway closed the connection

    def add_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def add_request(self):
        with self.lock:
            self.requests += 1

    def add_slow(self):
        with self.lock:
            self.slow += 1

    def add_cancelled(self):
        with self.lock:
            self.cancelled += 1

    def snapshot(self):
        with self.lock:
            return {"connections": self.connections, "requests": self.requests, "slow": self.slow,
                    "cancelled": self.cancelled}


class UpstreamServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024

    def __init__(self, addr, handler):
        super().__init__(addr, handler)
        self.counters = Counters()

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    quiet = True

    def setup(self):
        super().setup()
        self.conn_id = self.server.counters.add_connection()

    def log_message(self, fmt, *args):
        if not self.quiet:
            sys.stderr.write("upstream: " + (fmt % args) + "\n")

    # -- request body ---------------------------------------------------------

    def body_pieces(self):
        """Yield the request body as it arrives (Content-Length or chunked)."""
        te = self.headers.get("Transfer-Encoding", "")
        if "chunked" in te.lower():
            while True:
                line = self.rfile.readline(65537)
                if not line:
                    raise ConnectionError("body ended early")
                size = int(line.split(b";", 1)[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return
                left = size
                while left:
                    data = self.rfile.read(min(left, 1 << 20))
                    if not data:
                        raise ConnectionError("body ended early")
                    left -= len(data)
                    yield data
                self.rfile.readline(3)
        else:
            left = int(self.headers.get("Content-Length") or 0)
            while left:
                data = self.rfile.read(min(left, 1 << 20))
                if not data:
                    raise ConnectionError("body ended early")
                left -= len(data)
                yield data

    def digest_body(self):
        h, n = hashlib.sha256(), 0
        for piece in self.body_pieces():
            h.update(piece)
            n += len(piece)
        return n, h.hexdigest()

    # -- responses -------------------------------------------------------------

    def reply(self, status, body=b"", ctype="application/json", headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and status not in (204, 304):
            self.wfile.write(body)

    def start_chunked(self, status, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()

    def write_chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def end_chunked(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    # -- dispatch --------------------------------------------------------------

    def handle_any(self):
        target = urlsplit(self.path)
        query = dict(parse_qsl(target.query, keep_blank_values=True))
        endpoint = next((s for s in target.path.split("/") if s in ENDPOINTS), "echo")
        if endpoint != "conns":
            self.server.counters.add_request()
        try:
            getattr(self, "ep_" + endpoint)(target, query)
        except (ConnectionError, TimeoutError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any

    def ep_echo(self, target, query):
        n, sha = self.digest_body()
        self.reply(200, {
            "method": self.command,
            "path": self.path,
            "query": target.query,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_bytes": n,
            "body_sha256": sha,
            "conn_id": self.conn_id,
        })

    def ep_slow(self, target, query):
        # Waits, watching the connection: a gateway that gives up on the exchange closes it,
        # and the answer is then abandoned (and counted).
        self.server.counters.add_slow()
        deadline = time.monotonic() + int(query.get("ms", "1000")) / 1000.0
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.02)
            if not readable:
                continue
            try:
                waiting = self.connection.recv(1, socket.MSG_PEEK)
            except OSError:
                waiting = b""
            if not waiting:
                self.server.counters.add_cancelled()
                self.close_connection = True
                return
            time.sleep(0.02)  # a pipelined request waits its turn
        self.ep_echo(target, query)

    def ep_status(self, target, query):
        self.digest_body()
        self.reply(int(query.get("code", "200")), query.get("body", ""),
                   ctype=query.get("type", "text/plain"))

    def ep_headers(self, target, query):
        self.digest_body()
        pairs = [(k, v) for k, v in parse_qsl(target.query, keep_blank_values=True) if k != "code"]
        self.reply(int(query.get("code", "200")), b"", ctype=None, headers=pairs)

    def ep_trailers(self, target, query):
        self.digest_body()
        self.start_chunked(200, "text/plain")
        self.write_chunk(b"trailered")
        fields = [(k, v) for k, v in parse_qsl(target.query, keep_blank_values=True) if k != "pad"]
        if "pad" in query:
            fields.append(("X-Pad", "a" * int(query["pad"])))
        section = b"".join(b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in fields)
        self.wfile.write(b"0\r\n" + section + b"\r\n")
        self.wfile.flush()

    def ep_conns(self, target, query):
        self.digest_body()
        self.reply(200, self.server.counters.snapshot())

    def ep_upload(self, target, query):
        n, sha = self.digest_body()
        self.reply(200, {"bytes": n, "sha256": sha})

    def ep_stream(self, target, query):
        self.digest_body()
        n = int(query.get("n", "5"))
        interval = int(query.get("interval_ms", "200")) / 1000.0
        self.start_chunked(200, "text/event-stream")
        for i in range(n):
            if i:
                time.sleep(interval)
            self.write_chunk(b"id: %d\ndata: event %d\n\n" % (i, i))
        self.end_chunked()

    def ep_download(self, target, query):
        self.digest_body()
        total = int(query.get("bytes", "1048576"))
        if query.get("mode", "chunked") == "length":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(total))
            self.end_headers()
            for piece in pattern_chunks(total):
                self.wfile.write(piece)
        else:
            self.start_chunked(200, "application/octet-stream")
            for piece in pattern_chunks(total):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.end_chunked()


async def _ws_echo(ws, path=None):
    """Echo every message; the text "?request" is answered with the handshake seen."""
    async for message in ws:
        if message == "?request":
            await ws.send(json.dumps({
                "path": ws.path,
                "headers": [[k, v] for k, v in ws.request_headers.raw_items()],
            }))
        else:
            await ws.send(message)


def start_ws_server(host, port):
    """Start the WebSocket echo server on its own thread; return its port or None."""
    try:
        import websockets
    except ImportError:
        return None
    ready = threading.Event()
    box = {}

    def run():
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)

        async def main():
            server = await websockets.serve(_ws_echo, host, port, max_size=16 << 20)
            box["port"] = server.sockets[0].getsockname()[1]
            ready.set()
            await asyncio.Future()

        try:
            loop.run_until_complete(main())
        except BaseException as exc:  # reported through `box`
            box["error"] = exc
            ready.set()

    threading.Thread(target=run, name="ws", daemon=True).start()
    ready.wait(10)
    if "error" in box:
        raise box["error"]
    return box.get("port")


def make_server(host="127.0.0.1", port=0, quiet=True):
    handler = type("QuietHandler" if quiet else "LoudHandler", (Handler,), {"quiet": quiet})
    return UpstreamServer((host, port), handler)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="HTTP port (0: any free port)")
    ap.add_argument("--ws-port", type=int, default=0, help="WebSocket port (0: any, -1: none)")
    ap.add_argument("--verbose", action="store_true", help="log every request on stderr")
    args = ap.parse_args(argv)

    server = make_server(args.host, args.port, quiet=not args.verbose)
    ws_port = start_ws_server(args.host, args.ws_port) if args.ws_port >= 0 else None
    print(json.dumps({"http_port": server.server_address[1], "ws_port": ws_port}), flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    import signal

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    main()
