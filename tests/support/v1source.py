"""A test broadcasting tool for the legacy v1 source protocol.

    src = v1source.V1Source(port)
    reply = src.login("sourcepass")          # the server's reply bytes
    src.send_headers(["icy-name:Test", "icy-br:128"])
    src.send(b"audio bytes")
    src.close()

Loopback only; every wait has a time-out.
"""

import socket
import time

LOOPBACK = "127.0.0.1"

OK = b"OK2\r\nicy-caps:11\r\n\r\n"
INVALID_PASSWORD = b"Invalid Password\r\n"
STREAM_MOVED = b"Stream Moved\r\n"


class V1Source:
    def __init__(self, port, host=LOOPBACK, timeout=5.0, source=None):
        self.timeout = timeout
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.settimeout(timeout)

    def login(self, password_line):
        """Sends the password line; returns what the server answered (all of
        it for a refusal, which the server follows by closing)."""
        self.sock.sendall(password_line.encode("latin-1") + b"\r\n")
        return self.read_reply()

    def read_reply(self):
        got = b""
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            if got in (OK, INVALID_PASSWORD, STREAM_MOVED):
                return got
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                b = self.sock.recv(4096)
            except (socket.timeout, ConnectionResetError):
                break
            if not b:
                break
            got += b
        return got

    def send_headers(self, lines, end=True):
        """Header lines (text), each ended with CR LF; then the blank line."""
        data = "".join(line + "\r\n" for line in lines)
        if end:
            data += "\r\n"
        self.sock.sendall(data.encode("latin-1"))

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def closed(self, timeout=None):
        """True when the server has closed the connection (within timeout seconds)."""
        self.sock.settimeout(self.timeout if timeout is None else timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        finally:
            self.sock.settimeout(self.timeout)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
