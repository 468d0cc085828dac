"""A test player for v1 streams: asks for a stream over HTTP, reads the reply
head and takes the in-band metadata blocks out of the byte stream.

    p = player.Player(port, "/", {"Icy-MetaData": "1"})
    head = p.read_head()                 # bytes up to and with the blank line
    audio, blocks = p.read_framed(8192, 3)  # 3 stretches and the block after each

Loopback only; every wait has a time-out.
"""

import socket
import struct
import threading
import time

LOOPBACK = "127.0.0.1"


class Closed(Exception):
    pass


def pin_local_port(sock, port):
    """Makes connect() take this local port, even while another socket of the
    host uses it towards another peer (as the kernel does by itself with its
    ephemeral ports). Raises OSError where the kernel has no such option."""
    ip_local_port_range = 51
    sock.setsockopt(socket.IPPROTO_IP, ip_local_port_range, struct.pack("=I", port << 16 | port))


class Player:
    def __init__(self, port, path="/", headers=None, host=LOOPBACK, source_address=None, timeout=5.0,
                 receive_buffer=None, local_port=None):
        self.timeout = timeout
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        if source_address:
            self.sock.bind((source_address, 0))
        if local_port:
            pin_local_port(self.sock, local_port)
        self.sock.connect((host, port))
        lines = ["GET %s HTTP/1.0" % path]
        for k, v in (headers or {}).items():
            lines.append("%s: %s" % (k, v))
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        self.buf = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("player time-out")
        self.sock.settimeout(left)
        b = self.sock.recv(65536)
        if not b:
            raise Closed()
        self.buf += b

    def read_exactly(self, n, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while len(self.buf) < n:
            self._fill(deadline)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_head(self, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while b"\r\n\r\n" not in self.buf:
            self._fill(deadline)
        at = self.buf.index(b"\r\n\r\n") + 4
        out, self.buf = self.buf[:at], self.buf[at:]
        return out

    def read_to_close(self, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        try:
            while True:
                self._fill(deadline)
        except (Closed, ConnectionResetError):
            pass
        out, self.buf = self.buf, b""
        return out

    def read_block(self, timeout=None):
        """One metadata block: (its text without padding, its whole length)."""
        n = self.read_exactly(1, timeout)[0]
        body = self.read_exactly(16 * n, timeout) if n else b""
        return body.rstrip(b"\0"), 1 + 16 * n

    def read_framed(self, interval, count, timeout=None):
        """count stretches of interval audio bytes, each followed by a block.
        Returns (audio bytes, [(text, length), ...])."""
        audio = b""
        blocks = []
        for _ in range(count):
            audio += self.read_exactly(interval, timeout)
            blocks.append(self.read_block(timeout))
        return audio, blocks


class Recorder(threading.Thread):
    """Reads what follows a player's head in the background, noting when
    each piece came:

        rec = player.Recorder(p)  # after p.read_head()
        rec.start(); ...; rec.received_between(t0, t1); rec.close()
    """

    def __init__(self, p):
        super().__init__(daemon=True)
        self.p = p
        self.lock = threading.Lock()
        self.data = bytearray(p.buf)
        self.arrivals = [(time.monotonic(), len(self.data))]  # (moment, bytes by then)
        self.closed = False
        self.halt = threading.Event()
        p.buf = b""

    def run(self):
        while not self.halt.is_set():
            try:
                self.p._fill(time.monotonic() + 0.5)
            except socket.timeout:
                continue
            except (Closed, OSError):
                break
            with self.lock:
                self.data += self.p.buf
                self.arrivals.append((time.monotonic(), len(self.data)))
            self.p.buf = b""
        with self.lock:
            self.closed = True

    def bytes(self):
        with self.lock:
            return bytes(self.data)

    def size(self):
        with self.lock:
            return len(self.data)

    def received_between(self, start, end):
        with self.lock:
            before = [n for t, n in self.arrivals if t <= start]
            upto = [n for t, n in self.arrivals if t <= end]
        return (upto[-1] if upto else 0) - (before[-1] if before else 0)

    def close(self):
        self.halt.set()
        self.join(5)
        self.p.close()


def head_once_served(port, players, timeout=5.0, between=None):
    """The head of the first new player served: while connections turned
    away at a limit still leave the server's queue, a new one may be closed
    to make room for them, and is tried again. Every player made is put in
    players (for the caller to close); between() runs before each try."""
    head = b""
    late = None
    deadline = time.monotonic() + timeout
    while not head and time.monotonic() < deadline:
        if between:
            between()
        if late is None:
            late = Player(port)
            players.append(late)
        try:
            head = late.read_head(timeout=0.2)
        except socket.timeout:
            pass
        except (Closed, ConnectionResetError):
            late = None
    return head


def split_by_head(players, timeout, status=b"ICY 200 OK"):
    """The players met at a limit, split into those served and those turned
    away: one whose head does not come within timeout waits in the server's
    queue or was closed to make room. A head that comes must begin with
    status (AssertionError otherwise)."""
    served, turned_away = [], []
    for p in players:
        try:
            head = p.read_head(timeout=timeout)
        except (socket.timeout, Closed, ConnectionResetError):
            turned_away.append(p)
            continue
        if not head.startswith(status):
            raise AssertionError("a listener was served %r" % head[:80])
        served.append(p)
    return served, turned_away


def head_fields(head):
    """The status line and a dict of the head's lines (keys lower-cased)."""
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.lower()] = v
    return lines[0], fields
