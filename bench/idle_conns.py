#!/usr/bin/python3
"""Open N keep-alive client connections to a proxy, send one request on each, keep them
open and report how much resident memory the proxy processes gained.

Usage: idle_conns.py PORT COUNT PID [PID...]   (PIDs: the proxy's processes, summed)
Prints one line: "<count kept open> <RSS before KiB> <RSS after KiB>".
"""

import socket
import sys
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: bench\r\nUser-Agent: idle-conns\r\n\r\n"


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        except (FileNotFoundError, StopIteration):
            pass
    return total


def read_response(sock):
    """Read one response with a Content-Length body; False when the peer closed."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        body += chunk
    return not head.lower().count(b"connection: close")


def main():
    port, count, pids = int(sys.argv[1]), int(sys.argv[2]), [int(p) for p in sys.argv[3:]]
    before = rss_kib(pids)
    conns = []
    deadline = time.monotonic() + 120
    for i in range(count):
        if time.monotonic() > deadline:
            break
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(REQUEST)
            if read_response(s):
                conns.append(s)
            else:
                s.close()
        except OSError as exc:
            print(f"idle_conns: stopped at {i}: {exc}", file=sys.stderr)
            break
    time.sleep(2)
    after = rss_kib(pids)
    # Count the connections the proxy still holds open (no EOF pending).
    alive = 0
    for s in conns:
        s.setblocking(False)
        try:
            alive += s.recv(1) != b""
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
    for s in conns:
        s.close()
    print(alive, before, after)


if __name__ == "__main__":
    main()
