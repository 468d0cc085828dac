"""A relay whose upstream is lost gives its stream up at once, as a local
source's drop does: its listeners get the stream's backup file, or, without
one, wait for the relay that comes back after the usual wait and are served
by it. An upstream that keeps sending bytes of which no audio reaches the
stream (frames above the size it announced) is lost too, once the idle
limit has passed since its last audio."""

import struct
import threading
import time
import unittest

import fakeupstream
import mvtest
import player
import v2source

from counterpattern import counter

BACKUP = b"\xbb" * 20000  # no byte of the counter pattern runs like this
AGAIN = b"\x22"  # what the upstream sends once the relay is back
RUN = 64  # a run of this many bytes tells a pattern in what a listener got

V1_HEAD = fakeupstream.icy_head(["icy-br:128", "content-type:audio/mpeg"])
V2_HEAD = ("HTTP/1.1 200 OK\r\nServer:Tessaron/2.1 Fake\r\nContent-Type:misc/tessaron\r\n"
           "Tessaron-Max-Msg:4096\r\nTessaron-Bitrate:128000\r\nTessaron-Class-Type:7000\r\n\r\n").encode()


def listening(srv, path="/stream/1/"):
    p = player.Player(srv.port, path, timeout=5.0)
    p.read_head(timeout=10)
    rec = player.Recorder(p)
    rec.start()
    return rec


def has_run(rec, byte, after):
    return byte * RUN in rec.bytes()[after:]


class LostUpstream(unittest.TestCase):
    def test_the_stream_is_given_up_at_once(self):
        rows = [
            # name, reconnect wait (s), backup file
            ("BackupFile", 12, True),
            ("NoBackupFile", 5, False),
        ]
        for name, wait, with_file in rows:
            with self.subTest(name):
                cut = threading.Event()

                def answer(up, conn, request, n):
                    conn.sendall(V1_HEAD)
                    pos = 0
                    # The first connection streams until the test cuts it;
                    # the relay's next one gets other bytes.
                    while not up.stopping.is_set() and not (n == 0 and cut.is_set()):
                        conn.sendall(counter(pos, 800) if n == 0 else AGAIN * 800)
                        pos += 800
                        time.sleep(0.02)

                options = {"relayreconnecttime": wait}
                files = None
                if with_file:
                    options["streambackupfile_1"] = "backup.bin"
                    files = {"backup.bin": BACKUP}
                with fakeupstream.FakeUpstream(answer) as up, \
                        fakeupstream.relaying_server(up, options, files) as (srv, prefix):
                    srv.wait_for_log(prefix + "Connected to Marovia 1 source relay.")
                    rec = listening(srv)
                    try:
                        self.assertTrue(mvtest.wait_until(lambda: rec.size() > 4000, 10), srv.describe())
                        mark = rec.size()
                        cut.set()
                        lost = time.monotonic()
                        srv.wait_for_log(prefix + "Disconnected from Marovia 1 source relay.", timeout=wait - 1)
                        if with_file:
                            # Long before the relay comes again.
                            self.assertTrue(mvtest.wait_until(lambda: has_run(rec, BACKUP[:1], mark), wait - 4),
                                            srv.describe())
                            self.assertEqual(up.count(), 1)
                        # The relay comes back after the usual wait and
                        # serves the listener that waited.
                        self.assertTrue(mvtest.wait_until(lambda: has_run(rec, AGAIN, mark), wait + 15),
                                        srv.describe())
                        self.assertGreaterEqual(up.times[1] - lost, wait - 1)
                        self.assertFalse(rec.closed)
                    finally:
                        rec.close()

    def test_an_upstream_whose_frames_are_all_oversized_is_lost_at_the_idle_limit(self):
        # Announced: 4096-byte payloads; sent: a few good frames, then only
        # frames of 5000, each dropped, 50 kB/s of them. Without audio the
        # relay is as good as gone once the idle limit has passed, also while
        # it holds the upstream back for reading faster than the pace allows.
        oversized = v2source.frame(v2source.MP3_DATA, b"\x11" * 5000)
        rows = [
            # name, the bitrate the upstream declares (the pace: four times
            # that, past a first burst of the 64 kB ring)
            ("WithinThePace", 128000),
            ("PastThePace", 16000),
        ]
        for name, bitrate in rows:
            with self.subTest(name):
                head = V2_HEAD.replace(b"Tessaron-Bitrate:128000", b"Tessaron-Bitrate:%d" % bitrate)

                def answer(up, conn, request, n):
                    conn.sendall(head + b"".join(v2source.frame(v2source.MP3_DATA, counter(i * 400, 400))
                                                 for i in range(10)))
                    while not up.stopping.is_set():
                        conn.sendall(oversized)
                        time.sleep(0.1)

                idle = 5
                options = {"streamautodumptime_1": idle, "streambackupfile_1": "backup.bin",
                           "relayreconnecttime": 30}
                with fakeupstream.FakeUpstream(answer) as up, \
                        fakeupstream.relaying_server(up, options, {"backup.bin": BACKUP}) as (srv, prefix):
                    srv.wait_for_log(prefix + "Connected to Marovia 2 source relay.")
                    # The listener comes half-way to the relay's limit: its own
                    # (the same limit, from its head on) runs out later.
                    time.sleep(idle / 2)
                    rec = listening(srv)
                    try:
                        srv.wait_for_log(prefix + "TSRN packet is too large [got: 5007 bytes, max: 4103 bytes] - "
                                         "dropped")
                        srv.wait_for_log(prefix + "Disconnected from Marovia 2 source relay.", timeout=idle + 10)
                        self.assertTrue(mvtest.wait_until(lambda: has_run(rec, BACKUP[:1], 0), 10), srv.describe())
                        self.assertFalse(rec.closed)
                        self.assertEqual(up.count(), 1)
                    finally:
                        rec.close()

if __name__ == "__main__":
    unittest.main()
