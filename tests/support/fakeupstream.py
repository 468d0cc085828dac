"""A scripted upstream for relay tests: a loopback TCP server that reads each
request head and lets a script answer it.

    def answer(up, conn, request, n):  # n: 0 for the first connection
        conn.sendall(b"HTTP/1.1 404 Not Found\\r\\n\\r\\n")
    with fakeupstream.FakeUpstream(answer) as up:
        ... up.port ...; up.requests (list of bytes); up.times
    with fakeupstream.FakeUpstream(answer) as up, fakeupstream.relaying_server(up) as (srv, prefix):
        srv.wait_for_log(prefix + "Connected to Marovia 1 source relay.")

The script may keep the connection open as long as it likes; it must watch
up.stopping (a threading.Event) in long loops. Every socket wait has a
time-out.
"""

import contextlib
import socket
import socketserver
import threading
import time

LOOPBACK = "127.0.0.1"


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        up = self.server.owner
        conn = self.request
        conn.settimeout(5.0)
        data = b""
        deadline = time.monotonic() + 5.0
        while b"\r\n\r\n" not in data and time.monotonic() < deadline:
            try:
                b = conn.recv(4096)
            except (socket.timeout, OSError):
                break
            if not b:
                break
            data += b
        with up.lock:
            n = len(up.requests)
            up.requests.append(data)
            up.times.append(time.monotonic())
        try:
            up.answer(up, conn, data, n)
        except OSError:
            pass


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class FakeUpstream:
    def __init__(self, answer):
        self.answer = answer
        self.lock = threading.Lock()
        self.requests = []
        self.times = []
        self.stopping = threading.Event()
        self.server = _Server((LOOPBACK, 0), _Handler)
        self.server.owner = self
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def count(self):
        with self.lock:
            return len(self.requests)

    def close(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@contextlib.contextmanager
def relaying_server(up, options=None, files=None):
    """A ready server (mvtest.Server) whose stream 1 relays up, trying again
    a second after a failure, and the prefix of its relay's log lines.
    files: as mvtest.Server takes them (a backup file, say)."""
    import mvtest
    opts = {"streamrelayurl_1": "http://%s:%d/" % (LOOPBACK, up.port), "relayreconnecttime": 1}
    opts.update(options or {})
    with mvtest.Server(opts, files=files) as srv:
        srv.wait_ready()
        yield srv, "[RELAY %s:%d sid=1] " % (LOOPBACK, up.port)


def hold(up, conn, seconds):
    """Keeps a connection open (reading nothing) for up to seconds."""
    end = time.monotonic() + seconds
    while time.monotonic() < end and not up.stopping.is_set():
        time.sleep(0.05)


def icy_head(extra=()):
    lines = ["ICY 200 OK"] + list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
