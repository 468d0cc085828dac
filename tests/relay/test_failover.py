"""A stream fails over: relay B pulls origin A and has instance C as its
backup. A leaves: C feeds B; A returns: A takes the stream back, with no
byte of C after A's first one. A local source with a backup URL likewise."""

import os
import socket
import threading
import time
import unittest

import fakeupstream
import mvtest
import player
import v1source
from counterpattern import PATTERN
from v2feed import Feeder


class Listening(threading.Thread):
    """A v1 player on a stream that keeps every audio byte it gets."""

    def __init__(self, port, path="/stream/1/"):
        super().__init__(daemon=True)
        self.p = player.Player(port, path, timeout=5.0)
        self.p.read_head(timeout=10)
        self.audio = bytearray()
        self.halt = threading.Event()
        self.lock = threading.Lock()

    def run(self):
        while not self.halt.is_set():
            try:
                self.p._fill(time.monotonic() + 0.5)
            except (socket.timeout, player.Closed, OSError):
                if self.halt.is_set():
                    return
                continue
            with self.lock:
                self.audio += self.p.buf
            self.p.buf = b""

    def runs(self):
        """The audio as (step, length) runs: +1 for A's pattern, -1 for C's."""
        with self.lock:
            data = bytes(self.audio)
        out = []
        for a, b in zip(data, data[1:]):
            step = 1 if b == (a + 1) % PATTERN else -1 if b == (a - 1) % PATTERN else 0
            if out and out[-1][0] == step:
                out[-1][1] += 1
            else:
                out.append([step, 1])
        return [tuple(r) for r in out if r[1] >= 8]

    def close(self):
        self.halt.set()
        self.join(5)
        self.p.close()


class RelayFailover(unittest.TestCase):
    def test_backup_feeds_the_relay_and_the_origin_takes_it_back(self):
        with mvtest.Server({}) as a, mvtest.Server({}) as c:
            a.wait_ready()
            c.wait_ready()
            fa = Feeder(a.port, "From A", step=1)
            fc = Feeder(c.port, "From C", step=-1)
            fa.start()
            fc.start()
            feeders = [fa, fc]
            try:
                with mvtest.Server({"relayreconnecttime": 1,
                                    "streamrelayurl_1": "http://127.0.0.1:%d/stream/1/" % a.port,
                                    "streambackupurl_1": "http://127.0.0.1:%d/stream/1/" % c.port}) as b:
                    b.wait_ready()
                    b.wait_for_log("Connected to Marovia 2 source relay.")
                    listener = Listening(b.port)
                    listener.start()
                    try:
                        self.assertTrue(mvtest.wait_until(lambda: listener.runs() and listener.runs()[-1][0] == 1, 10))
                        fa.close()
                        a.stop()
                        b.wait_for_log("Marovia 2 source relay disconnected - trying source backup.")
                        b.wait_for_log("[BACKUP 127.0.0.1:%d/stream/1/ sid=1] Connected to Marovia 2 source backup."
                                       % c.port)
                        b.wait_for_log("Trying to restore connection to source relay...")
                        self.assertTrue(mvtest.wait_until(lambda: listener.runs()[-1][0] == -1, 10), listener.runs())

                        a.start()
                        a.wait_ready()
                        fa = Feeder(a.port, "From A again", step=1)
                        fa.start()
                        feeders.append(fa)
                        b.wait_for_log("Disconnected from Marovia 2 source backup - original source connected.",
                                       timeout=15)
                        time.sleep(1.5)
                        runs = listener.runs()
                    finally:
                        listener.close()
                    # A, then C, then A again, and nothing of C after that.
                    steps = [s for s, _ in runs if s != 0]
                    collapsed = [s for i, s in enumerate(steps) if i == 0 or steps[i - 1] != s]
                    self.assertEqual(collapsed, [1, -1, 1], runs)
                    # C's log shows the backup's User-Agent.
                    c.stop()
                    w3c = open(os.path.join(c.dir, "mv_w3c.log"), errors="replace").read() \
                        if os.path.exists(os.path.join(c.dir, "mv_w3c.log")) else ""
                    self.assertRegex(w3c + c.log(), r"Relay(%20|\+| )Backup")
            finally:
                for f in feeders:
                    f.close()


def icy_source(headers, stop, pace=0.02):
    """A fake ICY upstream that streams 0xCC bytes until stopped."""
    def answer(up, conn, request, n):
        conn.sendall(fakeupstream.icy_head(headers))
        while not up.stopping.is_set() and not stop.is_set():
            try:
                conn.sendall(b"\xcc" * 800)
            except OSError:
                return
            time.sleep(pace)
    return answer


class LocalSourceBackup(unittest.TestCase):
    def start_source(self, srv):
        src = v1source.V1Source(srv.port + 1)
        self.assertEqual(src.login("sourcepass"), v1source.OK)
        src.send_headers(["icy-br:128", "content-type:audio/mpeg"])
        src.send(b"\x11" * 4000)
        return src

    def test_backup_feeds_until_the_source_returns(self):
        stop = threading.Event()
        with fakeupstream.FakeUpstream(icy_source(["icy-br:128", "content-type:audio/mpeg"], stop)) as up:
            with mvtest.Server({"relayreconnecttime": 1,
                                "streambackupurl_1": "http://127.0.0.1:%d/backup" % up.port}) as srv:
                srv.wait_ready()
                src = self.start_source(srv)
                srv.wait_for_log("[SRC 127.0.0.1")
                with player.Player(srv.port, "/") as p:
                    p.read_head(timeout=10)
                    src.close()
                    srv.wait_for_log("Marovia 1 source disconnected - trying source backup.")
                    srv.wait_for_log("Connected to Marovia 1 source backup.")
                    self.assertTrue(b"\xcc" * 64 in p.read_exactly(20000, timeout=10))
                    p.buf = b""  # what came before the source returns
                    self.assertIn(b"Relay Backup", up.requests[0])
                    src = self.start_source(srv)
                    srv.wait_for_log("Disconnected from Marovia 1 source backup - original source connected.")
                    # The returning source's bytes follow, and no backup byte
                    # comes after its first one.
                    src.send(b"\x11" * 20000)
                    data = b""
                    deadline = time.monotonic() + 10
                    while data.count(b"\x11") < 20000 and time.monotonic() < deadline:
                        data += p.read_exactly(1, timeout=10) + p.buf
                        p.buf = b""
                    first = data.find(b"\x11")
                    self.assertGreaterEqual(first, 0)
                    self.assertNotIn(b"\xcc", data[first:])
                src.close()

    def test_refused_backups(self):
        rows = [
            ("ContentType", ["icy-br:128", "content-type:audio/aacp"],
             "Backup source rejected. The content type does not match the original stream source - detected "
             "`audio/aacp' instead of `audio/mpeg'."),
            ("Bitrate", ["icy-br:64", "content-type:audio/mpeg"],
             "Backup source rejected. The bitrate does not match the original stream source - detected "
             "64000bps instead of 128000bps."),
        ]
        for name, headers, text in rows:
            with self.subTest(name):
                stop = threading.Event()
                with fakeupstream.FakeUpstream(icy_source(headers, stop)) as up:
                    with mvtest.Server({"relayreconnecttime": 1,
                                        "streambackupurl_1": "http://127.0.0.1:%d/b" % up.port}) as srv:
                        srv.wait_ready()
                        src = self.start_source(srv)
                        srv.wait_for_log("[SRC 127.0.0.1")
                        src.close()
                        srv.wait_for_log(text)
                        time.sleep(2)
                        # One attempt: a backup of a local source is not retried.
                        self.assertEqual(up.count(), 1)
                stop.set()


if __name__ == "__main__":
    unittest.main()
