"""A v1 source that keeps a stream fed: a byte pattern at a steady pace in
its own thread, remembering every byte it sent."""

import threading
import time

from v1source import OK, V1Source

SOURCE_HEADERS = ["icy-name:E2E Radio", "icy-genre:Test", "icy-url:http://example.com/", "content-type:audio/mpeg",
                  "icy-pub:0", "icy-br:128"]


def pattern(n, seed=0):
    return bytes(((i * 31 + seed + (i >> 8)) & 0xFF) for i in range(n))


class Feeder:
    """A v1 source sending a byte pattern at a steady pace in its own thread."""

    def __init__(self, port, chunk=1000, interval=0.01, password="sourcepass", headers=None, source=None,
                 timeout=5.0):
        self.src = V1Source(port, timeout=timeout, source=source)
        assert self.src.login(password) == OK
        self.src.send_headers(headers or SOURCE_HEADERS)
        self.sent = bytearray()
        self.chunk = chunk
        self.interval = interval
        self.stop = threading.Event()
        self.thread = None

    def send(self, data):
        self.sent += data
        self.src.send(data)

    def run_in_background(self, seconds=20):
        def loop():
            deadline = time.monotonic() + seconds
            i = 0
            while not self.stop.is_set() and time.monotonic() < deadline:
                self.send(pattern(self.chunk, i))
                i += 1
                time.sleep(self.interval)
        self.thread = threading.Thread(target=loop, daemon=True)
        self.thread.start()

    def close(self):
        self.stop.set()
        if self.thread:
            self.thread.join(5)
        self.src.close()
