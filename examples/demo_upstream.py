#!/usr/bin/env python3
"""A small upstream service for trying velquor: it answers every request with a JSON
description of what it received, so you can see what the gateway forwarded.

    python3 examples/demo_upstream.py [--port 9000]

Try it directly with: curl -s http://127.0.0.1:9000/hello
"""

import argparse
import json
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class DemoHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velquor-demo-upstream"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        target = urlsplit(self.path)
        name = parse_qs(target.query).get("name", ["there"])[0]
        reply = json.dumps({
            "message": f"Hello {name}, this is the demo upstream.",
            "received": {
                "method": self.command,
                "path": target.path,
                "query": target.query,
                "headers": dict(self.headers.items()),
                "body_bytes": len(body),
            },
            "time": datetime.now(timezone.utc).isoformat(timespec="seconds"),
        }, indent=2).encode() + b"\n"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = answer

    def log_message(self, fmt, *args):
        print("demo upstream: " + fmt % args, flush=True)


def main():
    parser = argparse.ArgumentParser(description="velquor demo upstream")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=9000)
    args = parser.parse_args()
    server = ThreadingHTTPServer((args.host, args.port), DemoHandler)
    server.daemon_threads = True
    print(f"demo upstream listening on http://{args.host}:{args.port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
