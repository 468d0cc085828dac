"""The v2 source through the real server: stream configuration and standby."""

import unittest

import mvtest
import v2source
from v2source import V2Source


def logged_in(port, sid=1, password="sourcepass"):
    # Each its own address, so no refusal line is thinned away.
    s = V2Source(port, source=mvtest.fresh_address())
    key = s.cipher()
    r = s.login(sid, "dj", password, key)
    if r != "ACK:2.1:Allow":
        s.close()
        raise AssertionError("log-in refused: %r" % r)
    return s


class Configuration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = mvtest.Server({
            "maxbitrate": "192000",
            "streammaxbitrate_2": "0",
            "streammaxbitrate_3": "128000",
            "titleformat": "Radio [%s] live",
            "tsrn2sourcedebug": "1",
        })
        cls.srv.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def test_each_message_and_its_reply(self):
        cases = [
            # (name, type, payload, reply, debug log text or None)
            ("bitrate within the limit", v2source.BITRATE, "128000:192000", "ACK",
             "avg bitrate=128000 max bitrate=192000"),
            ("bitrate without colon", v2source.BITRATE, "128000", "NAK:Parse Error",
             "Bad tsrn packet 4098. No avg bitrate field."),
            ("buffer size", v2source.BUFFER_SIZE, "-5:3", "ACK:-5", "desired buffer size=-5 min buffer size=3"),
            ("buffer size without colon", v2source.BUFFER_SIZE, "7", "NAK:Parse Error",
             "Bad tsrn packet 4099. No desired buffer size field."),
            ("payload size takes the larger", v2source.MAX_PAYLOAD, "300:500", "ACK:500",
             "max payload size 1=300 max payload size 2=500"),
            ("payload size above the largest", v2source.MAX_PAYLOAD, "16378:0", "NAK:Payload Size Error",
             "Bad max payload size of 16378"),
            ("payload size below the smallest", v2source.MAX_PAYLOAD, "0:255", "NAK:Payload Size Error",
             "Bad max payload size of 255"),
            ("negative payload size counts as huge", v2source.MAX_PAYLOAD, "-1:300", "NAK:Payload Size Error",
             "Bad max payload size of 4294967295"),
            ("payload size without colon", v2source.MAX_PAYLOAD, "300", "NAK:Parse Error",
             "Bad tsrn packet 4104. Parse error."),
            ("mp3 becomes audio/mpeg", v2source.MIME_TYPE, "mp3", "ACK", "mime type=audio/mpeg"),
            ("MP3 stays as sent", v2source.MIME_TYPE, "MP3", "ACK", "mime type=MP3"),
            ("audio/aac becomes audio/aacp", v2source.MIME_TYPE, "audio/aac", "ACK", "mime type=audio/aacp"),
            ("icy name through the title format", v2source.ICY_NAME, "Jazz", "ACK", "icy-name=Radio [Jazz] live"),
            ("icy genre", v2source.ICY_GENRE, "Swing", "ACK", "icy-genre=Swing"),
            ("icy url", v2source.ICY_URL, "http://example.invalid/", "ACK", "icy-url=http://example.invalid/"),
            ("icy pub", v2source.ICY_PUB, "1", "ACK", "icy-pub=1"),
            ("flush before standby", v2source.FLUSH_METADATA, "", "ACK", "Flush cached metadata"),
            ("listener authentication", v2source.LISTENER_AUTH, "", "ACK", None),
            ("unknown type", 0x1234, "", "NAK:Sequence Error", "Unknown or out of sequence packet 4660"),
            ("file header before standby", v2source.FILE_BEGIN, "intro:10", "NAK:Sequence Error",
             "Unknown or out of sequence packet 4176"),
        ]
        with logged_in(self.srv.port, sid=1) as s:
            for name, t, payload, reply, log in cases:
                with self.subTest(name):
                    self.assertEqual(s.request(t, payload), reply)
                    if log:
                        self.srv.wait_for_log(log)
        self.srv.wait_for_log("Listener Auth - not supported")

    def test_bitrate_limits(self):
        cases = [
            # (name, stream, bitrates, reply, log text)
            ("server limit met", 1, "128000:192000", "ACK", None),
            ("stream limit 0 falls back to the server limit", 2, "128000:192000", "ACK", None),
            ("stream limit", 3, "128000:192000", "NAK:Bit Rate Error",
             "Source rejected. Only bitrates up to 128000bps are allowed - detected 192000bps."),
            ("server limit exceeded", 1, "256000:0", "NAK:Bit Rate Error",
             "Only bitrates up to 192000bps are allowed - detected 256000bps."),
        ]
        for name, sid, rates, reply, log in cases:
            with self.subTest(name):
                with logged_in(self.srv.port, sid=sid) as s:
                    self.assertEqual(s.request(v2source.BITRATE, rates), reply)
                    if reply.startswith("NAK"):
                        self.assertTrue(s.closed())
                if log:
                    self.srv.wait_for_log(log)

    def test_hundred_refusals_end_the_connection(self):
        with logged_in(self.srv.port, sid=7) as s:
            for _ in range(100):
                self.assertEqual(s.request(0x1777, ""), "NAK:Sequence Error")
            # The 101st message, even a good one, meets the limit.
            self.assertEqual(s.request(v2source.ICY_GENRE, "x"), "NAK:Sequence Error")
            self.assertTrue(s.closed())
        self.srv.wait_for_log("NAK limit reached.")

    def test_terminate_closes_without_reply(self):
        with logged_in(self.srv.port, sid=8) as s:
            s.send(v2source.TERMINATE, "")
            self.assertTrue(s.closed())
        self.srv.wait_for_log(" sid=8] Marovia 2 source disconnected.")

    def test_standby_on_a_free_and_on_a_busy_stream(self):
        with logged_in(self.srv.port, sid=9) as first:
            self.assertEqual(first.request(v2source.MIME_TYPE, "audio/mpeg"), "ACK")
            self.assertEqual(first.standby(), "ACK:Data transfer mode")
            self.srv.wait_for_log("Stream configuration complete. [")
            with logged_in(self.srv.port, sid=9) as second:
                self.assertEqual(second.standby(), "NAK:Stream In Use")
                self.assertTrue(second.closed())
            self.srv.wait_for_log("Source rejected. A source is already connected.")
            # In data mode a standby is an unknown message.
            self.assertEqual(first.request(v2source.STANDBY, ""), "NAK:Unsupported packet type")
        self.srv.wait_for_log("Unknown or out of sequence packet 4100")

    def test_negotiated_payload_size_bounds_the_next_frame(self):
        with logged_in(self.srv.port, sid=10) as s:
            self.assertEqual(s.request(v2source.MAX_PAYLOAD, "256:256"), "ACK:256")
            s.send(v2source.ICY_GENRE, "g" * 300)
            self.assertTrue(s.closed())
        self.srv.wait_for_log("bytes, max: 263 bytes]")


class TitleFormatWithoutPlaceholder(unittest.TestCase):
    def test_format_replaces_every_name(self):
        with mvtest.Server({"titleformat": "Fixed Name", "tsrn2sourcedebug": "1"}) as srv:
            srv.wait_ready()
            with logged_in(srv.port) as s:
                self.assertEqual(s.request(v2source.ICY_NAME, "Anything"), "ACK")
            srv.wait_for_log("icy-name=Fixed Name")


if __name__ == "__main__":
    unittest.main()
