#!/usr/bin/python3
"""Open N HTTP/2 connections over TLS to a proxy, send one request on each, keep them open
and report how much resident memory the proxy processes gained.

Usage: h2_idle_conns.py PORT COUNT PID [PID...]   (PIDs: the proxy's processes, summed)
Prints one line: "<count kept open> <RSS before KiB> <RSS after KiB>". IDLE_HOLD_SECONDS (default 1)
sets how long the connections are held before the measurement.
"""

import os
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events

from idle_conns import rss_kib


def one_request(sock, port):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "GET"), (":scheme", "https"), (":authority", f"127.0.0.1:{port}"),
                          (":path", "/")], end_stream=True)
    sock.sendall(conn.data_to_send())
    while True:
        data = sock.recv(65536)
        if not data:
            return False
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            if isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                sock.sendall(conn.data_to_send())
                return True
        sock.sendall(conn.data_to_send())


def main():
    port, count, pids = int(sys.argv[1]), int(sys.argv[2]), [int(p) for p in sys.argv[3:]]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    before = rss_kib(pids)
    conns = []
    deadline = time.monotonic() + 180
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=10)
            s = ctx.wrap_socket(raw, server_hostname="localhost")
            if s.selected_alpn_protocol() == "h2" and one_request(s, port):
                conns.append(s)
            else:
                s.close()
        except OSError:
            break
    time.sleep(float(os.environ.get("IDLE_HOLD_SECONDS", "1")))
    after = rss_kib(pids)
    print(len(conns), before, after)
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
