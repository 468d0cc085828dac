"""Listeners against rings of every size, fed slowly and very fast: a
listener that reads as fast as it can gets every byte the source sent in
order, v1 and v2 alike, even when the ring holds less than a tick of the
stream; one that reads slower than the stream is lapped and goes on from a
fresh start position, with nothing but clean stretches of the source's bytes
(whole frames for v2).

One server per ring size (buffertype=0), two streams on it: stream 1 at
1.5 MB/s, stream 2 at 16 KB/s, both fed by v1 sources sending random bytes.
Once, the server is held still for a moment, as a busy machine holds it.
"""

import random
import signal
import socket
import struct
import threading
import time
import unittest

import httpclient
import mvtest
from v1source import OK, V1Source

RING_SIZES = (65536, 262144, 1048576)
RATES = {1: 1500000, 2: 16000}  # stream ID: bytes per second
READ_SECONDS = 5.0  # the server's send buffer (megabytes) fills first
DRAIN_SECONDS = 1.0
SLOW_RATE = 40000  # bytes per second read by a slow listener
V2_AGENT = "Tessaron/2.1 TestPlayer/1.0"
MP3_DATA = 0x7000
STALL_SECONDS = 0.3  # 450 KB of stream 1 wait meanwhile
PROBE = 48  # bytes that find a stretch in the source's bytes (random: unique)


class Source(threading.Thread):
    """A v1 source sending random bytes at a steady rate, in 10 ms pieces."""

    def __init__(self, port, sid, rate):
        super().__init__(daemon=True)
        self.rate = rate
        total = int(rate * (READ_SECONDS + DRAIN_SECONDS + 8)) + 65536
        self.data = random.Random(sid).randbytes(total)
        self.sent = 0
        self.halt = threading.Event()
        self.src = V1Source(port)
        assert self.src.login("sourcepass") == OK
        self.src.send_headers(["icy-name:Lap %d" % sid, "content-type:audio/mpeg", "icy-pub:0"])
        self.push(4096)

    def push(self, n):
        n = min(n, len(self.data) - self.sent)
        if n > 0 and self.src.send(self.data[self.sent:self.sent + n]):
            self.sent += n

    def run(self):
        piece = max(1, self.rate // 100)
        start = time.monotonic()
        k = 0
        while not self.halt.is_set() and self.sent < len(self.data):
            k += 1
            self.push(piece)
            delay = start + k * 0.01 - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def close(self):
        self.halt.set()
        if self.is_alive():
            self.join(5)
        self.src.close()


class Listener(threading.Thread):
    """Reads a stream for READ_SECONDS as fast as it can, or at SLOW_RATE
    with a small receive buffer, so that it falls behind the stream; then, so
    that what the server did is seen through the megabytes its send buffer
    holds, for DRAIN_SECONDS as fast as it can."""

    def __init__(self, port, path, v2, slow):
        super().__init__(daemon=True)
        self.v2, self.slow = v2, slow
        self.data = bytearray()
        self.error = None
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if slow:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        self.sock.settimeout(5)
        self.sock.connect((mvtest.LOOPBACK, port))
        agent = V2_AGENT if v2 else "Lap Player/1.0"
        self.sock.sendall(("GET %s HTTP/1.0\r\nUser-Agent: %s\r\n\r\n" % (path, agent)).encode())
        self.head, rest = httpclient.read_head(self.sock)
        self.data += rest

    def ok(self):
        return b" 200 " in self.head.split(b"\r\n", 1)[0]

    def run(self):
        slow_until = time.monotonic() + READ_SECONDS
        end = slow_until + DRAIN_SECONDS
        try:
            while time.monotonic() < end:
                if self.slow and time.monotonic() < slow_until:
                    self.data += self.sock.recv(int(SLOW_RATE * 0.1))
                    time.sleep(0.1)
                else:
                    b = self.sock.recv(1 << 16)
                    if not b:
                        self.error = "closed by the server"
                        return
                    self.data += b
        except OSError as e:
            self.error = "read failed: %s" % e
        finally:
            self.sock.close()

    def audio(self):
        """The stream bytes: for v2 the payloads of the audio frames, every
        byte checked to belong to a whole frame (a cut one only at the end)."""
        if not self.v2:
            return bytes(self.data)
        d, at, out = self.data, 0, bytearray()
        while len(d) - at >= 6:
            sync, zero, kind, length = struct.unpack_from(">BBHH", d, at)
            if sync != 0x5A or zero != 0:
                raise AssertionError("no frame head at byte %d: %r" % (at, bytes(d[at:at + 8])))
            if len(d) - at < length + 7:
                break
            if d[at + 6 + length] != 0:
                raise AssertionError("frame at byte %d does not end with 0x00" % at)
            if kind == MP3_DATA:
                out += d[at + 6:at + 6 + length]
            at += length + 7
        return bytes(out)


def matching_length(a, i, b, j):
    """How many bytes of a from i on equal those of b from j on."""
    lo, hi = 0, min(len(a) - i, len(b) - j)
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if a[i:i + mid] == b[j:j + mid]:
            lo = mid
        else:
            hi = mid - 1
    return lo


def stretches(audio, sent):
    """audio cut into the stretches of sent it is made of, in order: a list
    of (offset in sent, length). Fails on a byte that is no part of sent."""
    out, i, floor = [], 0, 0
    while i < len(audio):
        probe = audio[i:i + PROBE]
        j = sent.find(probe, floor)
        if j < 0:
            raise AssertionError("bytes %d.. are not the source's (or go back in time): %r" % (i, probe[:16]))
        n = matching_length(audio, i, sent, j)
        out.append((j, n))
        i += n
        floor = j + n
    return out


class RingLapping(unittest.TestCase):
    def run_cell_set(self, ring):
        stream_ports = {1: None, 2: mvtest.free_port()}
        with mvtest.Server({"buffertype": "0", "fixedbuffersize": str(ring), "maxuser": "50"},
                           config_text="streamid_2=2\nstreamportlegacy_2=%d\n" % stream_ports[2]) as srv:
            srv.wait_ready()
            stream_ports[1] = srv.port + 1
            sources, listeners = {}, {}
            try:
                for sid, rate in RATES.items():
                    sources[sid] = Source(stream_ports[sid], sid, rate)
                for sid in RATES:
                    listeners[sid] = self.listeners(srv, sid)
                for s in sources.values():
                    s.start()
                everyone = [l for ls in listeners.values() for l, _ in ls]
                for l in everyone:
                    l.start()
                self.stall(srv)
                for l in everyone:
                    l.join(READ_SECONDS + DRAIN_SECONDS + 10)
            finally:
                for s in sources.values():
                    s.close()
            for sid, rate in RATES.items():
                sent = sources[sid].data[:sources[sid].sent]
                for l, name in listeners[sid]:
                    with self.subTest(ring=ring, rate=rate, listener=name):
                        self.check(l, sent, rate, ring)

    def stall(self, srv):
        """Holds the server still a while, as a busy machine holds a thread:
        its sources' sockets fill with more than a small ring holds, which it
        must not write over the listeners that had caught up."""
        time.sleep(1)  # the listeners under way
        srv.send_signal(signal.SIGSTOP)
        try:
            self.assertTrue(mvtest.wait_until(lambda: mvtest.all_threads_stopped(srv.pid), 5), "server did not stop")
            time.sleep(STALL_SECONDS)
        finally:
            srv.send_signal(signal.SIGCONT)

    def listeners(self, srv, sid):
        out = []
        for name, v2, slow in (("fast v1 a", False, False), ("fast v1 b", False, False), ("fast v2", True, False),
                               ("slow v1", False, True), ("slow v2", True, True)):
            path = "/stream/%d/" % sid
            l = mvtest.wait_until(lambda: self.admitted(srv.port, path, v2, slow), timeout=10)
            self.assertTrue(l, "stream %d never took listeners\n%s" % (sid, srv.describe()))
            out.append((l, name))
        return out

    @staticmethod
    def admitted(port, path, v2, slow):
        l = Listener(port, path, v2, slow)
        if l.ok():
            return l
        l.sock.close()
        return None

    def check(self, l, sent, rate, ring):
        self.assertIsNone(l.error)
        audio = l.audio()
        self.assertGreater(len(audio), SLOW_RATE, "hardly anything arrived")
        runs = stretches(audio, sent)
        jumps = len(runs) - 1
        # Slow and fast alike take up where they are only at a start position.
        if not l.slow or rate < SLOW_RATE:
            self.assertEqual(jumps, 0, "%d discontinuities for a listener that keeps up" % jumps)
            if not l.slow:
                # It kept pace with the source to the end: what it lacks is
                # at most the last moment's sends.
                self.assertGreater(runs[0][0] + runs[0][1], len(sent) - rate)
        else:
            self.assertGreater(jumps, 0, "a listener reading %d B/s was never lapped by %d B/s" % (SLOW_RATE, rate))

    def test_fast_listeners_byte_exact_slow_ones_resynchronised(self):
        for ring in RING_SIZES:
            self.run_cell_set(ring)


if __name__ == "__main__":
    mvtest.main()
