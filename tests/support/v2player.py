"""A test v2 player: asks for a stream over HTTP as a Tessaron 2.1 client,
keeps the reply head apart and reads the frames that follow, checking that
every byte belongs to a well-formed frame. Loopback only; every read has a
time-out.

    p = v2player.V2Player(port, "/stream/1/")
    p.head                                   # the reply head, CR LF kept
    p.read_until(lambda frames: len(frames) >= 3)
    p.frames                                 # [(type, payload), ...]
"""

import socket
import struct
import time

import httpclient
from player import Closed, Player

SYNC = 0x5A
AGENT = "Tessaron/2.1 TestPlayer/1.0"


class BadFrame(AssertionError):
    pass


class V2Player(Player):
    def __init__(self, port, path="/stream/1/", agent=AGENT, headers=None, **kw):
        h = {} if agent is None else {"User-Agent": agent}
        h.update(headers or {})
        super().__init__(port, path, h, **kw)
        self.frames = []
        self.closed = False
        try:
            self.head = self.read_head().decode("latin-1")
        except (Closed, socket.timeout, ConnectionResetError):
            # A reply without a blank line, or none at all.
            self.head, self.buf, self.closed = self.buf.decode("latin-1"), b"", True

    @property
    def status_line(self):
        return self.head.split("\r\n", 1)[0]

    def header(self, name):
        return httpclient.Exchange(self.head.encode("latin-1"), self.closed, 0).header(name)

    def _take_frames(self):
        while len(self.buf) >= 6:
            sync, zero, msg_type, length = struct.unpack(">BBHH", self.buf[:6])
            if sync != SYNC or zero != 0:
                raise BadFrame("bytes that are no frame head after %d frames: %r" % (len(self.frames), self.buf[:8]))
            if len(self.buf) < length + 7:
                return
            if self.buf[6 + length] != 0:
                raise BadFrame("frame %d of type 0x%x does not end with 0x00" % (len(self.frames), msg_type))
            self.frames.append((msg_type, self.buf[6:6 + length]))
            self.buf = self.buf[7 + length:]

    def read_until(self, predicate, timeout=None):
        """Reads frames until predicate(frames) holds, the server closes or
        time runs out; returns whether it holds."""
        deadline = time.monotonic() + (timeout or self.timeout)
        self._take_frames()
        while not predicate(self.frames) and not self.closed:
            try:
                self._fill(deadline)
            except socket.timeout:
                break
            except (Closed, ConnectionResetError):
                self.closed = True
            self._take_frames()
        return predicate(self.frames)

    def read_to_close(self, timeout=None):
        """Reads until the server closes; True when it did in time."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while not self.closed:
            try:
                self._fill(deadline)
            except socket.timeout:
                return False
            except (Closed, ConnectionResetError):
                self.closed = True
        return True


def payloads_of(frames, msg_type):
    return [p for t, p in frames if t == msg_type]
