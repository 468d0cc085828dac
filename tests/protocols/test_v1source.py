"""The v1 source protocol against the built server: log-in replies, header
checks, a busy stream, and the lines a source leaves when it comes and goes."""

import time
import unittest

import mvtest
from v1source import INVALID_PASSWORD, OK, STREAM_MOVED, V1Source
from v2source import V2Source

PFX1 = "[SRC 127.0.0.1 sid=1] "


class Harness(unittest.TestCase):
    srv = None

    def count(self, kind, text):
        return self.srv.log_lines().count((kind, text))

    def wait_count(self, kind, text, n):
        if not mvtest.wait_until(lambda: self.count(kind, text) >= n):
            self.fail("%s %r seen %d times, wanted %d\n%s" %
                      (kind, text, self.count(kind, text), n, self.srv.describe()))


class LogInAndHeaders(Harness):
    @classmethod
    def setUpClass(cls):
        cls.moved_port = mvtest.free_port()
        cls.own_port = mvtest.free_port()
        cls.srv = mvtest.Server(
            {"maroviasourcedebug": "1", "streamdatadebug": "1", "maxbitrate": "320000",
             "maxheaderlinecount": "6", "autodumptime": "10"},
            config_text=("streamid_2=2\nstreammovedurl_2=http://elsewhere.invalid/\nstreamportlegacy_2=%d\n"
                         "streamid_3=3\nstreamportlegacy_3=%d\nstreampassword_3=three\n"
                         % (cls.moved_port, cls.own_port)))
        cls.srv.wait_ready()
        cls.legacy = cls.srv.port + 1

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def test_log_in_replies(self):
        cases = [
            ("right password", self.legacy, "sourcepass", OK, None),
            ("user and password", self.legacy, "dj:sourcepass", OK, None),
            ("wrong password", self.legacy, "nope", INVALID_PASSWORD,
             PFX1 + "Marovia 1 source connection denied. Bad password."),
            ("user with a password in the wrong case", self.legacy, "dj:SourcePass", INVALID_PASSWORD,
             PFX1 + "Marovia 1 source connection denied for user (dj). Bad password."),
            ("empty password", self.legacy, "", INVALID_PASSWORD,
             PFX1 + "Marovia 1 source connection denied. Empty password not allowed."),
            ("moved stream, right password", self.moved_port, "sourcepass", STREAM_MOVED,
             "[SRC 127.0.0.1 sid=2] Source rejected. Stream is configured as having moved."),
            ("stream's own password on its own port", self.own_port, "three", OK, None),
            ("server password on a stream with its own", self.own_port, "sourcepass", INVALID_PASSWORD,
             "[SRC 127.0.0.1 sid=3] Marovia 1 source connection denied. Bad password."),
        ]
        gone = PFX1 + "Marovia 1 source disconnected."
        gone_before = self.count("INFO", gone)
        for name, port, line, reply, error in cases:
            with self.subTest(name):
                before = self.count("ERROR", error) if error else 0
                with V1Source(port) as src:
                    self.assertEqual(src.login(line), reply)
                    if error:
                        self.assertTrue(src.closed(), "a refused source is closed after its reply")
                        self.wait_count("ERROR", error, before + 1)
                    else:
                        self.assertFalse(src.closed(0.2), "an accepted source is kept")
        # Refused sources leave no disconnection line; the accepted ones do.
        self.wait_count("INFO", gone, gone_before + 2)
        time.sleep(0.2)
        self.assertEqual(self.count("INFO", gone), gone_before + 2)
        self.assertEqual(self.count("INFO", "[SRC 127.0.0.1 sid=3] Marovia 1 source disconnected."), 1)
        self.assertEqual(self.count("INFO", "[SRC 127.0.0.1 sid=2] Marovia 1 source disconnected."), 0)

    def test_header_refusals(self):
        cases = [
            ("bad header line", ["icy-name:x", "nonsense"],
             "Marovia 1 source connection rejected. Bad icy header string [nonsense]"),
            ("line that begins with a colon", [":x"],
             "Marovia 1 source connection rejected. Bad icy header string [:x]"),
            ("empty name without a title format", ["icy-name:"],
             "Marovia 1 source connection rejected. Bad icy header string [icy-name:]"),
            ("too many header lines", ["a:1", "b:2", "c:3", "d:4", "e:5", "f:6", "g:7"],
             "Max icy header lines exceeded"),
            ("bitrate over the limit", ["icy-br:321"],
             "Source rejected. Only bitrates up to 320000bps are allowed - detected 321000bps."),
            ("huge bitrate cannot wrap under the limit", ["icy-br:18446744073709551745"],
             "Source rejected. Only bitrates up to 320000bps are allowed - detected 2147483000bps."),
        ]
        for name, headers, text in cases:
            with self.subTest(name):
                # Each its own address: one address's refusals share a line a second.
                address = mvtest.fresh_address()
                error = "[SRC %s sid=1] %s" % (address, text)
                before = self.count("ERROR", error)
                with V1Source(self.legacy, source=address) as src:
                    self.assertEqual(src.login("sourcepass"), OK)
                    src.send_headers(headers)
                    self.assertTrue(src.closed())
                self.wait_count("ERROR", error, before + 1)
        self.assertNotIn("Creating new stream for ID 1", self.srv.log())

    def test_stream_fed_then_busy_then_released(self):
        disconnected = PFX1 + "Marovia 1 source disconnected."
        gone_before = self.count("INFO", disconnected)
        busy = PFX1 + "Source rejected. A source is already connected."
        with V1Source(self.legacy) as first:
            self.assertEqual(first.login("dj:sourcepass"), OK)
            first.send_headers(["icy-name:Test Radio", "icy-genre:", "icy-aim:", "Icy-Br:128",
                                "content-type:audio/mpeg"])
            self.srv.wait_for_log("DEBUG\t" + PFX1 + "Creating new stream for ID 1")
            for line in ("icy header [icy-genre:Misc]", "icy header [icy-aim:]", "icy header [icy-br:128]",
                         "icy header [icy-name:Test Radio]"):
                self.assertIn("DEBUG\t" + PFX1 + line, self.srv.log())
            self.assertTrue(first.send(b"\xff\xfb" * 4096))

            with V1Source(self.legacy) as second:
                self.assertEqual(second.login("sourcepass"), OK)
                second.send_headers(["icy-br:128", "content-type:audio/mpeg"])
                self.assertTrue(second.closed())
            self.wait_count("ERROR", busy, 1)
            # The first source still feeds its stream.
            self.assertFalse(first.closed(0.2))
            self.assertTrue(first.send(b"\xff\xfb" * 4096))
            self.assertEqual(self.count("INFO", disconnected), gone_before)
        self.wait_count("INFO", disconnected, gone_before + 1)


class StreamRules(Harness):
    @classmethod
    def setUpClass(cls):
        cls.backup_port = mvtest.free_port()
        cls.srv = mvtest.Server(
            {"requirestreamconfigs": "1"},
            config_text=("streamid_2=2\nstreamportlegacy_2=%d\nstreambackupurl_2=http://127.0.0.1:9/backup\n"
                         % cls.backup_port))
        cls.srv.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def test_unconfigured_stream_is_refused_when_configurations_are_required(self):
        with V1Source(self.srv.port + 1) as src:
            self.assertEqual(src.login("sourcepass"), OK)
            src.send_headers(["icy-br:128"])
            self.assertTrue(src.closed())
        self.wait_count("ERROR", PFX1 + "Source rejected. Stream 1 must be defined in config file", 1)

    def test_tool_closing_with_a_backup_configured(self):
        pfx = "[SRC 127.0.0.1 sid=2] "
        with V1Source(self.backup_port) as src:
            self.assertEqual(src.login("sourcepass"), OK)
            src.send_headers(["icy-br:128"])
            self.assertTrue(src.send(b"\x00" * 1000))
            self.assertFalse(src.closed(0.2))
        self.wait_count("INFO", pfx + "Marovia 1 source disconnected - trying source backup.", 1)
        time.sleep(0.2)
        self.assertEqual(self.count("INFO", pfx + "Marovia 1 source disconnected."), 0)
        # The stream is free again for its source.
        with V1Source(self.backup_port) as src:
            self.assertEqual(src.login("sourcepass"), OK)
            src.send_headers(["icy-br:128"])
            self.assertFalse(src.closed(0.3))
        self.assertEqual(self.count("ERROR", pfx + "Source rejected. A source is already connected."), 0)


class LogInLines(Harness):
    """Every accepted source leaves its line, however soon after another from
    its address it logs in."""

    @classmethod
    def setUpClass(cls):
        cls.own_port = mvtest.free_port()
        cls.srv = mvtest.Server({}, config_text="streamid_2=2\nstreamportlegacy_2=%d\n" % cls.own_port)
        cls.srv.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def v1(self, address, sid):
        port = self.srv.port + 1 if sid == 1 else self.own_port
        with V1Source(port, source=address) as src:
            self.assertEqual(src.login("sourcepass"), OK)
        return "Marovia 1 source connection starting."

    def v2(self, address, sid):
        with V2Source(self.srv.port, source=address) as src:
            self.assertEqual(src.login(sid, "dj", "sourcepass", src.cipher()), "ACK:2.1:Allow")
        return "Marovia 2 source connection starting."

    def test_two_log_ins_from_one_address_within_a_second_both_leave_their_line(self):
        for name, first, second in [("v1 then v2", self.v1, self.v2), ("v2 then v1", self.v2, self.v1),
                                    ("v1 then v1", self.v1, self.v1), ("v2 then v2", self.v2, self.v2)]:
            with self.subTest(name):
                address = mvtest.fresh_address()
                lines = [first(address, 1), second(address, 2)]
                for sid, text in enumerate(lines, 1):
                    self.wait_count("INFO", "[SRC %s sid=%d] %s" % (address, sid, text), 1)

    def test_an_encoder_probe_then_its_log_in(self):
        # How an encoder library starts: "!POKE" for a password, then its log-in.
        address = mvtest.fresh_address()
        pfx = "[SRC %s sid=1] " % address
        with V1Source(self.srv.port + 1, source=address) as probe:
            self.assertEqual(probe.login("!POKE"), b"", "closed without an answer")
        with V1Source(self.srv.port + 1, source=address) as src:
            self.assertEqual(src.login("sourcepass"), OK)
        self.wait_count("INFO", pfx + "Marovia 1 source connection starting.", 1)
        self.assertEqual(self.count("INFO", pfx + "Marovia 1 source probe (!POKE) closed; no password tried."), 1)
        self.assertEqual([l for l in self.srv.log_lines() if l[0] == "ERROR" and address + " " in l[1]], [])

    def test_a_refused_log_in_leaves_its_refusal_alone(self):
        address = mvtest.fresh_address()
        with V1Source(self.srv.port + 1, source=address) as src:
            self.assertEqual(src.login("guess"), INVALID_PASSWORD)
        self.wait_count("ERROR", "[SRC %s sid=1] Marovia 1 source connection denied. Bad password." % address, 1)
        self.assertEqual([m for (_, m) in self.srv.log_lines() if address + " " in m and "starting" in m], [])


if __name__ == "__main__":
    mvtest.main()
