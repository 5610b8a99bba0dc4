"""A minimal HTTP/1.1 client over a plain socket.

The tests need byte-exact control over what is sent (dot segments that client
libraries would normalise, malformed framing, pipelining, Expect handshakes)
and over what comes back (interim responses, connection close), which
http.client and requests hide.
"""

import json
import socket


class Response:
    def __init__(self, version, status, reason, headers, body):
        self.version = version
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) in arrival order
        self.trailers = []      # the trailer section of a chunked body, the same way
        self.body = body

    def header(self, name, default=None):
        values = self.header_all(name)
        return values[0] if values else default

    def header_all(self, name):
        name = name.lower()
        return [v for k, v in self.headers if k.lower() == name]

    def json(self):
        return json.loads(self.body)

    @property
    def chunked(self):
        return "chunked" in (self.header("Transfer-Encoding") or "").lower()

    def __repr__(self):
        return f"<Response {self.status} {self.reason!r} headers={self.headers} body={self.body[:200]!r}>"


def build_request(method, target, headers=(), body=b"", host="gateway.test"):
    lines = [f"{method} {target} HTTP/1.1", f"Host: {host}"]
    names = {k.lower() for k, _ in headers}
    lines += [f"{k}: {v}" for k, v in headers]
    if body and "content-length" not in names and "transfer-encoding" not in names:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class RawConn:
    def __init__(self, port, host="127.0.0.1", timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.rf = self.sock.makefile("rb")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.rf.close()
        finally:
            self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method, target, headers=(), body=b"", host="gateway.test"):
        self.send(build_request(method, target, headers, body, host))
        return self.read_response(head=(method == "HEAD"))

    def _line(self):
        line = self.rf.readline(1 << 20)
        if not line:
            raise ConnectionError("connection closed while reading a response")
        return line.rstrip(b"\r\n").decode("latin-1")

    def _headers(self):
        headers = []
        while True:
            line = self._line()
            if not line:
                return headers
            name, _, value = line.partition(":")
            headers.append((name, value.strip()))

    def read_head(self, skip_interim=True):
        """Read a status line and header block; interim (1xx) ones are skipped unless asked for."""
        while True:
            version, _, rest = self._line().partition(" ")
            code, _, reason = rest.partition(" ")
            status = int(code)
            headers = self._headers()
            if skip_interim and 100 <= status < 200 and status != 101:
                continue
            return Response(version, status, reason, headers, b"")

    def read_response(self, head=False, skip_interim=True):
        """Read one response; interim (1xx) responses are skipped unless asked for."""
        resp = self.read_head(skip_interim)
        status = resp.status
        if head or status < 200 or status in (204, 304):
            return resp
        if resp.chunked:
            parts = []
            while True:
                size = int(self._line().split(";", 1)[0], 16)
                if size == 0:
                    resp.trailers = self._headers()
                    break
                parts.append(self._exact(size))
                self._exact(2)
            resp.body = b"".join(parts)
        elif resp.header("Content-Length") is not None:
            resp.body = self._exact(int(resp.header("Content-Length")))
        else:
            resp.body = self.rf.read()
        return resp

    def _exact(self, n):
        data = self.rf.read(n)
        if len(data) != n:
            raise ConnectionError(f"short body: {len(data)} of {n} bytes")
        return data

    def closed_by_peer(self, timeout=5.0):
        """True when the peer closes the connection (EOF or reset) within `timeout`."""
        self.sock.settimeout(timeout)
        try:
            return self.rf.read(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
