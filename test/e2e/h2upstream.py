#!/usr/bin/python3
"""HTTP/2 upstream over TLS for the end-to-end tests, built on the h2 library.

Offers "h2" (and, with --http11, "http/1.1", answered by a minimal HTTP/1.1 echo) in
ALPN. On start it prints one JSON line {"port": P} on stdout.

Every answer is JSON: method, path, headers, body size and sha256, and the number of the
TCP connection it came on. Query arguments:
  delay_ms=N      answer after N ms (other streams of the connection go on meanwhile)
  trailers=1      end with a trailer section (x-checksum: the body's sha256)
  refuse_once=K   the first request with key K is refused with RST_STREAM REFUSED_STREAM
  status=N        answer with status N
/conns answers {"connections": N, "requests": R, "resets": S} (S: streams the client reset)
without counting as a request.
"""

import argparse
import asyncio
import hashlib
import json
import ssl
import sys
from urllib.parse import parse_qsl, urlsplit

import h2.config
import h2.connection
import h2.errors
import h2.events

REFUSED = set()
STATE = {"connections": 0, "requests": 0, "resets": 0}


class H2Protocol(asyncio.Protocol):
    def __init__(self):
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.streams = {}
        self.number = 0

    def connection_made(self, transport):
        STATE["connections"] += 1
        self.number = STATE["connections"]
        self.transport = transport
        self.conn.initiate_connection()
        self.transport.write(self.conn.data_to_send())

    def data_received(self, data):
        try:
            events = self.conn.receive_data(data)
        except h2.exceptions.ProtocolError:
            self.transport.write(self.conn.data_to_send())
            self.transport.close()
            return
        for ev in events:
            if isinstance(ev, h2.events.RequestReceived):
                self.streams[ev.stream_id] = {"headers": ev.headers, "body": hashlib.sha256(), "size": 0}
            elif isinstance(ev, h2.events.DataReceived):
                st = self.streams.get(ev.stream_id)
                if st:
                    st["body"].update(ev.data)
                    st["size"] += len(ev.data)
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                self.answer(ev.stream_id)
            elif isinstance(ev, h2.events.StreamReset):
                if self.streams.pop(ev.stream_id, None) is not None:
                    STATE["resets"] += 1
        self.transport.write(self.conn.data_to_send())

    def answer(self, sid):
        st = self.streams.get(sid)
        if st is None:
            return
        headers = dict(st["headers"])
        target = urlsplit(headers[":path"])
        query = dict(parse_qsl(target.query))
        if target.path.endswith("/conns"):
            self.send(sid, 200, json.dumps(STATE).encode(), False)
            return
        STATE["requests"] += 1
        if "refuse_once" in query and query["refuse_once"] not in REFUSED:
            REFUSED.add(query["refuse_once"])
            self.conn.reset_stream(sid, h2.errors.ErrorCodes.REFUSED_STREAM)
            self.transport.write(self.conn.data_to_send())
            return
        body = json.dumps({
            "method": headers[":method"], "path": headers[":path"], "authority": headers.get(":authority"),
            "headers": [[k, v] for k, v in st["headers"] if not k.startswith(":")],
            "bytes": st["size"], "sha256": st["body"].hexdigest(), "connection": self.number,
        }).encode()
        status = int(query.get("status", "200"))
        trailers = query.get("trailers") == "1"
        delay = int(query.get("delay_ms", "0")) / 1000.0
        if delay:
            asyncio.get_running_loop().call_later(delay, self.send, sid, status, body, trailers)
        else:
            self.send(sid, status, body, trailers)

    def send(self, sid, status, body, trailers):
        if sid not in self.streams:
            return
        try:
            self.conn.send_headers(sid, [(":status", str(status)), ("content-type", "application/json"),
                                         ("content-length", str(len(body)))])
            self.conn.send_data(sid, body, end_stream=not trailers)
            if trailers:
                self.conn.send_headers(sid, [("x-checksum", hashlib.sha256(body).hexdigest())], end_stream=True)
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
            pass
        self.streams.pop(sid, None)
        self.transport.write(self.conn.data_to_send())


class Http11Protocol(asyncio.Protocol):
    """Minimal keep-alive echo for clients that did not choose h2."""

    def connection_made(self, transport):
        STATE["connections"] += 1
        self.transport = transport
        self.buf = b""

    def data_received(self, data):
        self.buf += data
        while b"\r\n\r\n" in self.buf:
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            line = head.split(b"\r\n")[0].decode()
            body = json.dumps({"protocol": "http/1.1", "request": line}).encode()
            self.transport.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                                 % (len(body), body))


class Chooser(asyncio.Protocol):
    """Hands the connection to the protocol ALPN chose."""

    def connection_made(self, transport):
        alpn = transport.get_extra_info("ssl_object").selected_alpn_protocol()
        self.inner = H2Protocol() if alpn == "h2" else Http11Protocol()
        self.inner.connection_made(transport)

    def data_received(self, data):
        self.inner.data_received(data)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--http11", action="store_true")
    args = parser.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["h2", "http/1.1"] if args.http11 else ["h2"])
    server = await asyncio.get_running_loop().create_server(Chooser, "127.0.0.1", 0, ssl=ctx)
    print(json.dumps({"port": server.sockets[0].getsockname()[1]}), flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
