#!/usr/bin/python3
"""One endpoint of a pool for the end-to-end tests: answers every request with its name.

  pool_upstream.py --host 127.0.0.2 --port P --name b

GET /healthz answers 200, or 503 once POST /admin/sick was received (POST /admin/well
undoes it); GET /healthz/held answers 200 only after a minute, so that a probe of it keeps
the endpoint's health unknown meanwhile. Every other request gets 200 with {"name": NAME, "path": PATH}. Prints one
line "ready" on stdout once it listens.
"""

import argparse
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--name", required=True)
    args = parser.parse_args()
    state = {"sick": False}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def answer(self, code, body):
            data = json.dumps(body).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/healthz/held":
                time.sleep(60)
                return self.answer(200, {"name": args.name})
            if self.path == "/healthz":
                return self.answer(503 if state["sick"] else 200, {"name": args.name})
            self.answer(200, {"name": args.name, "path": self.path})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            if self.path in ("/admin/sick", "/admin/well"):
                state["sick"] = self.path == "/admin/sick"
                return self.answer(200, {"name": args.name})
            self.answer(200, {"name": args.name, "path": self.path})

    ThreadingHTTPServer.allow_reuse_address = True
    ThreadingHTTPServer.daemon_threads = True
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
