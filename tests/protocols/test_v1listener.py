"""v1 listeners against the built server, fed by the test v1 source: reply
heads byte for byte, metadata framing and the bytes the source sent, the
refusals, a banned address refused without holding up another listener, and
the W3C line a listener leaves."""

import os
import socket
import threading
import time
import unittest

import mvtest
from player import Player
from v1feed import SOURCE_HEADERS, Feeder, pattern
from v1source import OK, V1Source

VERSION = "2.2.1.109"
ICY_OK = ("ICY 200 OK\r\nicy-notice1:<BR>This stream requires <a href=\"http://player.example.com/\">Plyora</a><BR>\r\n"
          "icy-notice2:Marovia VRAN/posix(linux x86) v" + VERSION + "<BR>\r\n")
HTTP_OK = ("HTTP/1.0 200 OK\r\nicy-notice1:<BR>This stream requires <a href=\"http://player.example.com/\">Plyora</a><BR>\r\n"
           "icy-notice2:Marovia VRAN/posix(linux x86) v" + VERSION + "<BR>\r\n")
ICY_401 = ("ICY 401 Service Unavailable\r\nicy-notice1:<BR>Marovia VRAN/posix(linux x86) v" + VERSION + "<BR>\r\n"
           "icy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n")
ICY_503 = ("ICY 503 Server Full\r\nicy-notice1:<BR>Marovia VRAN/posix(linux x86) v" + VERSION + "<BR>\r\n"
           "icy-notice2:This server has reached its user limit<BR>\r\n\r\n")


def stream_lines(metaint):
    s = "icy-name:E2E Radio\r\nicy-genre:Test\r\nicy-url:http://example.com/\r\ncontent-type:audio/mpeg\r\nicy-pub:0\r\n"
    if metaint:
        s += "icy-metaint:%d\r\n" % metaint
    return s + "icy-br:128\r\n\r\n"


class Harness(unittest.TestCase):
    options = {}
    files = {}

    def setUp(self):
        # The source's state lines tell when its stream is there for listeners.
        opts = {"metainterval": "8192", "maxuser": "10", "maroviasourcedebug": "1"}
        opts.update(self.options)
        self.srv = mvtest.Server(opts, files=self.files)
        self.srv.wait_ready()
        self.feeder = None

    def tearDown(self):
        if self.feeder:
            self.feeder.close()
        self.srv.close()

    def feed(self):
        self.feeder = Feeder(self.srv.port + 1)
        # Give the stream its first bytes so that it is there for listeners.
        self.feeder.send(pattern(4000, 99))
        self.srv.wait_for_log("] state_GetStreamData")
        return self.feeder

    def check_blocks(self, blocks):
        """A text of L bytes takes L // 16 + 1 units; an unchanged one is one zero byte."""
        for text, length in blocks:
            self.assertEqual(length, 1 + 16 * (len(text) // 16 + 1) if text else 1, text)
            if text:
                self.assertTrue(text.startswith(b"StreamTitle='") and text.endswith(b"';"), text)

    def player(self, path="/", headers=None, **kw):
        h = {"User-Agent": "E2E Player/1.0", "Icy-MetaData": "1"}
        h.update(headers or {})
        for k in [k for k, v in h.items() if v is None]:
            del h[k]
        return Player(self.srv.port, path, h, **kw)


class HeadsAndFraming(Harness):
    def test_heads_byte_for_byte(self):
        self.feed()
        cases = [
            ("ICY head with metaint", "/", {}, ICY_OK + stream_lines(8192)),
            ("icy=http gives the HTTP head, no metaint", "/?icy=http", {}, HTTP_OK + stream_lines(None)),
            ("topspeed path has no metaint", "/;&topspeed=on", {}, ICY_OK + stream_lines(None)),
            ("no metadata asked", "/", {"Icy-MetaData": None}, ICY_OK + stream_lines(None)),
        ]
        for name, path, headers, expected in cases:
            with self.subTest(name), self.player(path, headers) as p:
                self.assertEqual(p.read_head().decode("latin-1"), expected)

    def test_blocks_exactly_metaint_bytes_apart_and_audio_is_what_the_source_sent(self):
        f = self.feed()
        with self.player() as p:
            self.assertEqual(p.read_head().decode("latin-1"), ICY_OK + stream_lines(8192))
            f.run_in_background()
            audio, blocks = p.read_framed(8192, 6)
        # Joined a little behind the live edge: one contiguous stretch of it.
        self.assertIn(audio, bytes(f.sent), "the audio is not a stretch of what the source sent")
        self.check_blocks(blocks)

    def test_metainterval_below_256_is_256(self):
        self.srv.close()
        self.srv = mvtest.Server({"metainterval": "100", "maroviasourcedebug": "1"})
        self.srv.wait_ready()
        f = self.feed()
        with self.player() as p:
            self.assertEqual(p.read_head().decode("latin-1"), ICY_OK + stream_lines(256))
            f.run_in_background()
            audio, blocks = p.read_framed(256, 40)
        self.assertIn(audio, bytes(f.sent))
        self.check_blocks(blocks)

    def test_topspeed_gets_the_bytes_alone(self):
        f = self.feed()
        with self.player("/;&topspeed=on") as p:
            p.read_head()
            f.run_in_background()
            audio = p.read_exactly(30000)
        self.assertIn(audio, bytes(f.sent))


class Refusals(Harness):
    options = {"maxuser": "1", "streamid_2": "2", "streammovedurl_2": "moved.example.com:8000/live"}

    def test_no_source_full_and_moved(self):
        with self.player() as p:
            self.assertEqual(p.read_to_close().decode("latin-1"), ICY_401)
        self.srv.wait_for_log("Marovia 1 client connection rejected. Stream not available as there is no source connected.")

        self.feed()
        with self.player() as first:
            first.read_head()
            with self.player() as second:
                self.assertEqual(second.read_to_close().decode("latin-1"), ICY_503)
        self.srv.wait_for_log("Marovia 1 client connection rejected. Max users reached. Agent: `E2E Player/1.0'")

        with self.player("/stream/2/") as p:
            reply = p.read_to_close().decode("latin-1")
        self.assertTrue(reply.startswith("HTTP/1.1 302 Found\r\n"), reply)
        self.assertIn("\r\nLocation:http://moved.example.com:8000/live\r\n", reply)


class BanAndAccessLog(Harness):
    # One network thread: the refused request and the listener share it.
    options = {"maxuser": "10", "cpucount": "1"}
    files = {"mv_serv.ban": "127.0.0.2;255;test ban\n"}

    def test_banned_address_refused_while_another_listener_streams(self):
        f = self.feed()
        f.run_in_background(seconds=10)
        with self.player() as good:
            good.read_head()
            good.read_exactly(20000)
            arrivals = []
            done = threading.Event()

            def watch():
                while not done.is_set():
                    try:
                        good.read_exactly(1000, timeout=2)
                    except (socket.timeout, OSError):
                        break
                    arrivals.append(time.monotonic())
            t = threading.Thread(target=watch, daemon=True)
            t.start()
            start = time.monotonic()
            try:
                with self.player(source_address="127.0.0.2") as banned:
                    reply = banned.read_to_close(timeout=5)
                waited = time.monotonic() - start
            finally:
                time.sleep(0.3)
                done.set()
                t.join(5)
        self.assertTrue(reply.startswith(b"HTTP/1.1 403"), reply)
        self.assertGreaterEqual(waited, 0.9, "the refusal came without its delay")
        during = [a for a in arrivals if start <= a <= start + waited]
        self.assertTrue(during, "the other listener got nothing while the refusal waited")
        gaps = [b - a for a, b in zip(during, during[1:])]
        self.assertLess(max(gaps or [0]), 0.5, "the other listener stalled during the refusal delay")

    def test_w3c_line_when_a_listener_closes(self):
        self.feed().run_in_background()
        with self.player(headers={"User-Agent": "W3C Player/2"}) as p:
            p.read_head()
            p.read_exactly(10000)
        self.srv.wait_for_log("Marovia 1 client connection closed (")
        w3c = mvtest.wait_until(lambda: "W3C%20Player%2F2" in self.srv.file("mv_w3c.log") and
                                self.srv.file("mv_w3c.log"))
        self.assertTrue(w3c, self.srv.describe())
        line = [l for l in w3c.splitlines() if "W3C%20Player%2F2" in l][0].split(" ")
        self.assertEqual(len(line), 10, line)
        self.assertEqual(line[0], "127.0.0.1")
        self.assertEqual(line[4], "/stream?title=Unknown")
        self.assertEqual(line[5], "200")
        self.assertGreaterEqual(int(line[7]), 10000)


if __name__ == "__main__":
    mvtest.main()
