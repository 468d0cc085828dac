"""A raw HTTP client for end-to-end tests: sends exactly the bytes given,
from a chosen loopback source address, and reads the reply until the server
closes. Every wait has a time-out."""

import socket
import time

import mvtest

# The head lines after the status line of a 200 reply that no other site may
# show in a frame (the administration interface, a hidden page shown).
FRAMING_REFUSED = "X-Frame-Options:DENY\r\nContent-Security-Policy:frame-ancestors 'none'\r\n"


class Exchange:
    """One connection: the reply bytes, whether the server closed, and when."""

    def __init__(self, data, closed, seconds):
        self.data = data
        self.closed = closed
        self.seconds = seconds  # from connecting until the close (or the time-out)

    @property
    def head(self):
        return self.data.partition(b"\r\n\r\n")[0].decode("latin-1")

    @property
    def body(self):
        return self.data.partition(b"\r\n\r\n")[2]

    def header(self, name):
        """The value of the first head line "name:value" (no blank expected), else None."""
        for line in self.head.split("\r\n")[1:]:
            key, sep, value = line.partition(":")
            if sep and key.lower() == name.lower():
                return value
        return None


def connect(port, source="127.0.0.1", timeout=5.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect((mvtest.LOOPBACK, port))
    return s


def read_head(sock):
    """(head, rest): the reply head without its blank line, and the bytes
    after it that came with it; the head is cut short if the server closes.
    Waits as long as the socket's own time-out allows."""
    data = b""
    while b"\r\n\r\n" not in data:
        b = sock.recv(4096)
        if not b:
            break
        data += b
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def read_until_close(sock, timeout=5.0):
    """(bytes, closed): reads until the peer closes or timeout seconds pass."""
    deadline = time.monotonic() + timeout
    chunks = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return b"".join(chunks), False
        sock.settimeout(left)
        try:
            b = sock.recv(65536)
        except socket.timeout:
            return b"".join(chunks), False
        except ConnectionResetError:
            return b"".join(chunks), True
        if not b:
            return b"".join(chunks), True
        chunks.append(b)


def exchange(port, raw, source="127.0.0.1", timeout=5.0):
    """Sends raw (bytes or text) and reads until the server closes."""
    start = time.monotonic()
    s = connect(port, source, timeout)
    try:
        s.sendall(raw if isinstance(raw, bytes) else raw.encode("latin-1"))
        data, closed = read_until_close(s, timeout)
    finally:
        s.close()
    return Exchange(data, closed, time.monotonic() - start)


def get(port, path, headers=None, source="127.0.0.1", timeout=5.0):
    req = "GET %s HTTP/1.1\r\n" % path
    for k, v in (headers or {}).items():
        req += "%s: %s\r\n" % (k, v)
    return exchange(port, req + "\r\n", source, timeout)


def stream_head(port, path, headers=None, source="127.0.0.1", timeout=5.0):
    """For a listener request: (reply head text, bytes after it so far); the
    connection is dropped once the head is in (or the server closed)."""
    s = connect(port, source, timeout)
    try:
        req = "GET %s HTTP/1.1\r\n" % path
        for k, v in (headers or {}).items():
            req += "%s: %s\r\n" % (k, v)
        s.sendall((req + "\r\n").encode("latin-1"))
        deadline = time.monotonic() + timeout
        data = b""
        while b"\r\n\r\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                b = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not b:
                break
            data += b
    finally:
        s.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest
