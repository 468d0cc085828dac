"""A relay whose upstream is lost gives its stream up at once, as a local
source's drop does: its listeners get the stream's backup file, or, without
one, wait for the relay that comes back after the usual wait and are served
by it."""

import threading
import time
import unittest

import fakeupstream
import mvtest
import player

from counterpattern import counter

BACKUP = b"\xbb" * 20000  # no byte of the counter pattern runs like this
AGAIN = b"\x22"  # what the upstream sends once the relay is back
RUN = 64  # a run of this many bytes tells a pattern in what a listener got

V1_HEAD = fakeupstream.icy_head(["icy-br:128", "content-type:audio/mpeg"])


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


if __name__ == "__main__":
    unittest.main()
