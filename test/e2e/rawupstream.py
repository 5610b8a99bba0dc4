"""A raw TCP upstream for the hostile-input tests.

It records every byte each connection sends it, byte for byte, and answers with a
script: a function given the connected socket and the bytes received so far (the
request head is already there). Scripts can answer anything at all, including what
no HTTP server would: oversized heads, garbage, interim floods, resets, silence.
"""

import socket
import struct
import threading
import time


def read_until(conn, received, marker, timeout=5.0):
    """Read into `received` until `marker` appears; False on close or timeout."""
    conn.settimeout(timeout)
    while marker not in received:
        try:
            data = conn.recv(65536)
        except OSError:
            return False
        if not data:
            return False
        received += data
    return True


def answer(data):
    """A script that sends `data` and then waits for the gateway to close."""
    def script(conn, received):
        conn.sendall(data)
    return script


def answer_with_close(data):
    """A script that sends `data` and closes its side."""
    def script(conn, received):
        if data:
            conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
    return script


def answer_each(data, pause=0.0):
    """A script that answers every request on the connection with `data` (or, when it is a
    function, with what it returns for that request); with a pause, the answer goes out in
    two writes that far apart."""
    def script(conn, received):
        answered = 0
        while True:
            while answered < received.count(b"\r\n\r\n"):
                reply = data() if callable(data) else data
                if pause:
                    conn.sendall(reply[:20])
                    time.sleep(pause)
                    conn.sendall(reply[20:])
                else:
                    conn.sendall(reply)
                answered += 1
            conn.settimeout(5)
            more = conn.recv(65536)
            if not more:
                return
            received += more
    return script


# Answers for the tests of bytes an upstream sends beyond its answer.
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
STALE = b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstale!"
FRESH = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh"


def answer_in_turn(replies, pause=0.05):
    """A script that answers the n-th request on a connection with `replies[n]` (the last
    one for every later request); a reply is a list of writes made `pause` apart."""
    def script(conn, received):
        answered = 0
        conn.settimeout(5)
        while True:
            while answered < received.count(b"\r\n\r\n"):
                for write in replies[min(answered, len(replies) - 1)]:
                    conn.sendall(write)
                    time.sleep(pause)
                answered += 1
            try:
                more = conn.recv(65536)
            except OSError:
                return
            if not more:
                return
            received += more
    return script


def reset(conn, received):
    """Abort the connection with a TCP reset."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


class RawUpstream:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.script = answer_with_close(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        self.lock = threading.Lock()
        self.connections = []  # bytearray per accepted connection, in accept order
        self.closed = []       # True once the gateway closed that connection
        self._stop = False
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def reset_records(self, script):
        with self.lock:
            self.connections.clear()
            self.closed.clear()
            self.script = script

    def received(self):
        """Everything received so far, all connections joined."""
        with self.lock:
            return b"".join(bytes(c) for c in self.connections)

    def wait_received(self, data, timeout=10.0):
        """True once `data` is among the bytes received so far."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if data in self.received():
                return True
            time.sleep(0.02)
        return False

    def wait_closed(self, timeout=5.0):
        """True once every connection accepted so far was closed by the gateway."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if all(self.closed):
                    return True
            time.sleep(0.02)
        return False

    def close(self):
        self._stop = True
        self.sock.close()

    def _accept_loop(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                received = bytearray()
                self.connections.append(received)
                index = len(self.closed)
                self.closed.append(False)
                script = self.script
            threading.Thread(target=self._serve, args=(conn, received, index, script), daemon=True).start()

    def _serve(self, conn, received, index, script):
        try:
            if read_until(conn, received, b"\r\n\r\n"):
                script(conn, received)
                # Keep recording until the gateway closes its side.
                conn.settimeout(10)
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    received += data
        except OSError:
            pass
        finally:
            with self.lock:
                # reset_records may have started a new case while this connection ran.
                if index < len(self.connections) and self.connections[index] is received:
                    self.closed[index] = True
            try:
                conn.close()
            except OSError:
                pass
