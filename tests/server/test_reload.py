"""Live reload of the configuration file with SIGUSR1 against the built
server: a removed stream loses its source while a kept stream's source and
listener play on, a changed stream password kicks the source and takes
effect, SIGUSR2 kicks the sources of kept streams even when nothing changed,
a file that has gone changes nothing, and what waits for a restart says so."""

import base64
import os
import signal
import threading
import time
import unittest

import mvtest
from player import Closed, Player
from v1source import INVALID_PASSWORD, OK, V1Source

HEADERS = ["icy-name:Reload", "icy-genre:Test", "content-type:audio/mpeg", "icy-pub:0", "icy-br:128"]


class Feeder:
    """A logged-in v1 source sending small chunks from its own thread."""

    def __init__(self, port, password):
        self.src = V1Source(port)
        self.reply = self.src.login(password)
        self.stop = threading.Event()
        self.thread = None
        if self.reply == OK:
            self.src.send_headers(HEADERS)
            self.src.send(b"\x55" * 4000)
            self.thread = threading.Thread(target=self._loop, daemon=True)
            self.thread.start()

    def _loop(self):
        deadline = time.monotonic() + 30
        while not self.stop.is_set() and time.monotonic() < deadline:
            if not self.src.send(b"\xAA" * 1000):
                return
            time.sleep(0.01)

    def close(self):
        self.stop.set()
        if self.thread:
            self.thread.join(5)
        self.src.close()


class Reload(unittest.TestCase):
    def setUp(self):
        self.port2 = mvtest.free_port()
        self.port3 = mvtest.free_port()
        self.feeders = []
        self.srv = mvtest.Server({"autodumptime": "10"}, config_text=self.streams(
            "streampassword_2=two\nstreammaxuser_3=5\n"))
        self.srv.wait_ready()
        # The streams' own source ports open after the main port.
        for port in (self.port2, self.port3):
            self.srv.wait_for_log("Listening for legacy source connections on port %d" % port)

    def tearDown(self):
        for f in self.feeders:
            f.close()
        self.srv.close()

    def streams(self, extra, with_two=True):
        text = "streampath_1=/one\nstreamid_3=3\nstreamportlegacy_3=%d\n" % self.port3
        if with_two:
            text += "streamid_2=2\nstreamportlegacy_2=%d\n" % self.port2
        return text + extra

    def rewrite(self, extra, with_two=True):
        # Same server-wide lines as at start-up, new stream lines.
        with open(self.srv.config_path) as f:
            head = f.read().split("streampath_1=")[0]
        with open(self.srv.config_path, "w") as f:
            f.write(head + self.streams(extra, with_two))

    def feed(self, port, password):
        f = Feeder(port, password)
        self.feeders.append(f)
        return f

    def reload(self, sig=signal.SIGUSR1):
        done = "[CONFIG] Completed stream config reload from `%s'." % self.srv.config_path
        before = self.srv.log_lines().count(("INFO", done))
        self.srv.send_signal(sig)
        if not mvtest.wait_until(lambda: self.srv.log_lines().count(("INFO", done)) > before, 5):
            self.fail("no completed reload\n" + self.srv.describe())

    def wait_log(self, kind, text):
        if not mvtest.wait_until(lambda: (kind, text) in self.srv.log_lines(), 5):
            self.fail("missing %s %r\n%s" % (kind, text, self.srv.describe()))

    def listen(self, path):
        """A listener playing path; retried until the source's stream is up."""
        deadline = time.monotonic() + 5
        while True:
            p = Player(self.srv.port, path, {"User-Agent": "E2E Player/1.0"})
            try:
                if b" 200 " in p.read_head().split(b"\r\n")[0] + b" ":
                    return p
            except (Closed, OSError):
                pass
            p.close()
            if time.monotonic() > deadline:
                self.fail("no stream at %s\n%s" % (path, self.srv.describe()))
            time.sleep(0.05)

    def test_removed_stream_loses_its_source_while_a_kept_one_plays_on(self):
        two = self.feed(self.port2, "two")
        three = self.feed(self.port3, "sourcepass")
        self.assertEqual((two.reply, three.reply), (OK, OK))
        with self.listen("/stream/3/") as p:
            p.read_exactly(2000)

            self.rewrite("streammaxuser_3=8\n", with_two=False)
            self.reload()
            self.wait_log("INFO", "[CONFIG] Starting stream config reload from `%s'" % self.srv.config_path)
            self.wait_log("INFO", "[CONFIG] Removed stream config# 2")
            self.wait_log("INFO", "[CONFIG] Updates applied to stream config# 3 [code: 0x8]")
            self.assertTrue(two.src.closed(5), "the removed stream's source was not disconnected")

            # The kept stream's listener goes on receiving what its source sends.
            p.read_exactly(20000, timeout=5)
            self.assertFalse(three.src.closed(0.2), "the kept stream's source was disconnected")

    def test_changed_stream_password_kicks_the_source_and_applies(self):
        two = self.feed(self.port2, "two")
        self.assertEqual(two.reply, OK)
        self.listen("/stream/2/").close()  # the stream is up
        self.rewrite("streampassword_2=deux\nstreammaxuser_3=5\n")
        self.reload()
        self.wait_log("INFO", "[CONFIG] Updates applied to stream config# 2 [code: 0x10]")
        self.assertTrue(two.src.closed(5), "the source with the old password was kept")
        with V1Source(self.port2) as old:
            self.assertEqual(old.login("two"), INVALID_PASSWORD)
        self.assertEqual(self.feed(self.port2, "deux").reply, OK)

    def test_forced_reload_of_an_unchanged_file_kicks_kept_sources(self):
        two = self.feed(self.port2, "two")
        self.assertEqual(two.reply, OK)
        self.listen("/stream/2/").close()
        self.reload()  # plain: nothing changed, the source stays
        self.assertFalse(two.src.closed(0.3), "a plain reload of an unchanged file disconnected a source")
        self.reload(signal.SIGUSR2)
        self.assertTrue(two.src.closed(5), "a forced reload kept the source")
        self.assertEqual(self.feed(self.port2, "two").reply, OK)

    def test_file_gone_or_password_emptied_changes_nothing(self):
        two = self.feed(self.port2, "two")
        self.assertEqual(two.reply, OK)
        self.listen("/stream/2/").close()
        os.rename(self.srv.config_path, self.srv.config_path + ".away")
        self.srv.send_signal(signal.SIGUSR1)
        self.wait_log("ERROR", "[CONFIG] Could not read `%s' - stream config reload abandoned, running "
                      "configuration kept" % self.srv.config_path)
        os.rename(self.srv.config_path + ".away", self.srv.config_path)

        # Without its password line the file would leave sources without one.
        with open(self.srv.config_path) as f:
            text = f.read()
        with open(self.srv.config_path, "w") as f:
            f.write(text.replace("password=sourcepass\n", ""))
        self.reload()
        self.wait_log("ERROR", "[CONFIG] 'password' cannot be set to empty. Not applying this change.")
        self.assertFalse(two.src.closed(0.3), "a reload that changed nothing disconnected a source")
        with V1Source(self.srv.port + 1) as one:
            self.assertEqual(one.login("sourcepass"), OK)

    def test_empty_or_garbage_file_changes_nothing(self):
        two = self.feed(self.port2, "two")
        self.assertEqual(two.reply, OK)
        with open(self.srv.config_path) as f:
            text = f.read()
        for what, content in [("empty", ""), ("garbage", "\x7fELF\x02\x01\nnot an option line\n# a comment\n")]:
            with self.subTest(what):
                with open(self.srv.config_path, "w") as f:
                    f.write(content)
                before = self.srv.log().count("holds no option line")
                self.srv.send_signal(signal.SIGUSR1)
                self.assertTrue(mvtest.wait_until(lambda: self.srv.log().count("holds no option line") > before, 5),
                                self.srv.describe())
                self.wait_log("ERROR", "[CONFIG] `%s' holds no option line - stream config reload abandoned, "
                              "running configuration kept" % self.srv.config_path)
                self.assertFalse(two.src.closed(0.3), "an abandoned reload disconnected a source")
                # The stream is still configured (its own password) and served.
                self.listen("/stream/2/").close()
        with open(self.srv.config_path, "w") as f:
            f.write(text)
        self.assertNotIn("Completed stream config reload", self.srv.log())
        with V1Source(self.srv.port + 1) as one:
            self.assertEqual(one.login("sourcepass"), OK)

    def test_new_legacy_port_says_it_opens_after_a_restart(self):
        port4 = mvtest.free_port()
        self.rewrite("streammaxuser_3=5\nstreamid_4=4\nstreamportlegacy_4=%d\n" % port4)
        self.reload()
        warn = "[CONFIG] Legacy source port %d of stream config# 4 opens after a restart." % port4
        self.wait_log("WARN", warn)
        self.assertEqual(self.srv.log_lines().count(("WARN", warn)), 1)
        with self.assertRaises(ConnectionRefusedError, msg="the port was opened after all"):
            V1Source(port4).close()
        # The kept streams' unchanged ports say nothing.
        self.assertNotIn("Legacy source port %d" % self.port2, self.srv.log())

    def test_changed_admin_password_says_it_waits_for_a_restart(self):
        def admin_status(password):
            auth = base64.b64encode(("admin:%s" % password).encode()).decode()
            head, _ = self.srv.http_get("/admin.cgi?sid=1&mode=viewxml&page=1", {"Authorization": "Basic " + auth})
            return head.split("\r\n")[0]

        with open(self.srv.config_path) as f:
            text = f.read()
        with open(self.srv.config_path, "w") as f:
            f.write(text.replace("adminpassword=adminpass\n", "adminpassword=N3wAdm1n\n"))
        self.reload()
        warn = "[CONFIG] A changed administrator password takes effect after a restart; the one in use stays until then."
        self.wait_log("WARN", warn)
        self.assertEqual(self.srv.log_lines().count(("WARN", warn)), 1)
        self.assertNotIn("N3wAdm1n", self.srv.log())
        # Kept as it was: the old password still administers, the new one not yet.
        self.assertIn(" 200 ", admin_status("adminpass"))
        self.assertIn(" 401 ", admin_status("N3wAdm1n"))


if __name__ == "__main__":
    unittest.main()
