"""A scripted HTTP reply server on a free loopback port, for client tests.

Each request read (head, then a Content-Length body) is answered by the next
step of the script; a step is (reply bytes, then-what) where then-what is
"keep" (wait for the next request), "close", "drip" (the bytes one at a time,
0.1 s apart), "silent" (send nothing and hold the connection) or "endless"
(the bytes again and again until the client goes). The server counts the
connections it accepts and the bytes it sent.

    with replyServer.ReplyServer([(b"HTTP/1.1 200 OK\\r\\n...", "keep")]) as srv:
        ... srv.port ... srv.connections
"""

import socket
import threading
import time

import mvtest


def _read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        b = conn.recv(65536)
        if not b:
            return None
        data += b
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    while len(rest) < length:
        b = conn.recv(65536)
        if not b:
            break
        rest += b
    return head


class ReplyServer:
    def __init__(self, script, hold_seconds=5.0):
        self.script = list(script)
        self.hold_seconds = hold_seconds
        self.connections = 0
        self.sent_bytes = 0
        self.requests = []
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((mvtest.LOOPBACK, 0))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._threads = []

    def __enter__(self):
        t = threading.Thread(target=self._accept_loop, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(10)
        self._sock.close()

    def _next_step(self):
        with self._lock:
            return self.script.pop(0) if self.script else (b"", "close")

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.connections += 1
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _serve(self, conn):
        conn.settimeout(self.hold_seconds)
        try:
            while not self._stop.is_set():
                head = _read_request(conn)
                if head is None:
                    return
                with self._lock:
                    self.requests.append(head)
                reply, then = self._next_step()
                if then == "drip":
                    for i in range(len(reply)):
                        if self._stop.is_set():
                            return
                        conn.sendall(reply[i:i + 1])
                        time.sleep(0.1)
                    return
                if then == "endless":
                    many = reply * max(1, 65536 // max(1, len(reply)))
                    while not self._stop.is_set():
                        conn.sendall(many)
                        with self._lock:
                            self.sent_bytes += len(many)
                    return
                conn.sendall(reply)
                if then == "silent":
                    self._stop.wait(self.hold_seconds)
                    return
                if then == "close":
                    return
        except OSError:
            pass
        finally:
            conn.close()
