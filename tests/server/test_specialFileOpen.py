"""An intro or backup file is read on the network thread of the source that
creates its stream: a name that is no regular file (a FIFO nobody writes
to) is refused at once and logged, and the other connections of that
thread go on. A file that cannot be opened is named as opened."""

import os
import socket
import unittest

import mvtest
import player
import v2source
from v1feed import Feeder


class SpecialFileOpen(unittest.TestCase):
    def test_a_fifo_as_backup_file_is_refused_without_holding_the_thread(self):
        for option in ("streambackupfile_2", "streamintrofile_2"):
            with self.subTest(option):
                self.check(option)

    def check(self, option):
        # One network thread: the live listener and the new source share it.
        with mvtest.Server({"cpucount": "1", option: "pipe.mp3"}) as srv:
            os.mkfifo(srv.path("pipe.mp3"))
            srv.wait_ready()
            feed = Feeder(srv.port + 1)
            feed.run_in_background(30)
            listener = player.Player(srv.port, "/", {"User-Agent": "Fifo/1.0"})
            src = v2source.V2Source(srv.port)
            try:
                self.assertIn(b" 200 ", listener.read_head().split(b"\r\n", 1)[0])
                self.assertTrue(listener.buf or listener.sock.recv(65536), "the listener got nothing")
                key = src.cipher()
                self.assertEqual(src.login(2, "dj", "sourcepass", key), "ACK:2.1:Allow")
                src.request(v2source.MIME_TYPE, "audio/mpeg")
                # The stream of sid 2 is made (and its files read) on standby;
                # its answer is not awaited, as an open that blocks never gives one.
                src.send(v2source.STANDBY, "")
                # The listener goes on getting the live bytes sent after that
                # (more than its start a quarter of a ring behind holds).
                got = 0
                while got < 200000:
                    try:
                        chunk = listener.sock.recv(65536)
                    except socket.timeout:
                        self.fail("the listener got nothing for %.0f s after %d bytes" % (listener.timeout, got))
                    # A closed listener would otherwise spin here until the suite's time-out.
                    self.assertTrue(chunk, "the listener was closed after %d bytes" % got)
                    got += len(chunk)
                kind = "backup" if "backup" in option else "intro"
                srv.wait_for_log("Could not open %s file %s (not a regular file)" %
                                 (kind, os.path.realpath(srv.path("pipe.mp3"))))
            finally:
                src.close()
                listener.close()
                feed.close()

    def test_a_missing_relative_file_is_named_where_it_was_looked_for(self):
        # A daemon reads relative names from the executable's folder, so the
        # name as configured does not say where it was looked for.
        with mvtest.Server({"backupfile": "backup.mp3", "introfile": "sub/../intro%d.mp3"}) as srv:
            srv.wait_ready()
            feed = Feeder(srv.port + 1)
            try:
                here = os.path.realpath(srv.dir)
                for line in ("ERROR\t[SRC 127.0.0.1 sid=1] Could not open backup file %s/backup.mp3" % here,
                             "ERROR\t[SRC 127.0.0.1 sid=1] Could not open intro file %s/sub/../intro128.mp3" % here):
                    with self.subTest(line):
                        srv.wait_for_log(line)
            finally:
                feed.close()


if __name__ == "__main__":
    mvtest.main()
