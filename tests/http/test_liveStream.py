"""The front door with a live stream: the one live stream is what a browser
and an unnamed request are sent to, and admission still comes first."""

import threading
import time
import unittest

import httpclient
import mvtest
from v1source import OK, V1Source

FORBIDDEN = b"HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n"
BANNED = "127.0.0.2"


class LiveStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = mvtest.Server({"streamid_2": "2"}, files={"mv_serv.ban": "%s;255;test\n" % BANNED})
        cls.srv.wait_ready()
        cls.src = V1Source(cls.srv.port + 1)
        if cls.src.login("sourcepass") != OK:
            cls.srv.close()
            raise AssertionError("source log-in refused")
        cls.src.send_headers(["icy-name:Live", "icy-br:128", "content-type:audio/mpeg"])
        cls.src.send(b"\xff\xfb" * 4096)

        def redirected():
            ex = httpclient.get(cls.srv.port, "/", {"User-Agent": "Mozilla/5.0"})
            return ex.header("Location") == "/index.html?sid=1"
        cls.live = mvtest.wait_until(redirected, 5)

    @classmethod
    def tearDownClass(cls):
        cls.src.close()
        cls.srv.close()

    def test_browser_is_sent_to_the_one_live_stream(self):
        self.assertTrue(self.live, self.srv.describe())

    def test_banned_listener_is_refused_before_any_stream_rule(self):
        for path in ("/stream/1/", "/stream/1", "/nothing"):
            with self.subTest(path):
                ex = httpclient.get(self.srv.port, path, {"User-Agent": "VLC"}, source=BANNED)
                self.assertEqual(ex.data, FORBIDDEN)

    def test_missing_slash_redirects_to_the_stream_page(self):
        ex = httpclient.get(self.srv.port, "/stream/1", {"User-Agent": "VLC"})
        self.assertEqual(ex.header("Location"), "/index.html?sid=1")

    def test_listeners_reach_the_stream_they_ask_for(self):
        cases = [
            ("the stream path", "/stream/1/", "VLC", True),
            ("a path naming no stream gets the one live stream", "/nothing", "VLC", True),
            ("the usual player path", "/;", "VLC", True),
            ("a browser asking for the stream itself", "/?icy=http", "Mozilla/5.0", True),
            ("an explicit sid keeps its stream", "/?sid=2", "VLC", False),
            ("so does its stream path", "/stream/2/", "VLC", False),
        ]
        for what, path, agent, live in cases:
            with self.subTest(what):
                head, _ = httpclient.stream_head(self.srv.port, path, {"User-Agent": agent, "Icy-MetaData": "1"})
                status = head.split("\r\n")[0]
                if live:
                    self.assertIn(" 200 OK", status, head)
                    self.assertIn("icy-name:Live", head)
                else:
                    self.assertNotIn(" 200 OK", status, head)

    def test_listener_kind_follows_the_agent(self):
        cases = [
            ("a v2 player", "Tessaron/2.1 player", "Content-Type:misc/tessaron"),
            ("the v1 exception among them", "Tessaron/2.1 PlyoramPEG/5.5", "icy-name:Live"),
            ("any other player", "mpv/0.35", "icy-name:Live"),
        ]
        for what, agent, marker in cases:
            with self.subTest(what):
                head, _ = httpclient.stream_head(self.srv.port, "/stream/1/", {"User-Agent": agent})
                self.assertIn(" 200 OK", head.split("\r\n")[0], head)
                self.assertIn(marker, head.split("\r\n"))

    def test_listener_keeps_streaming_while_a_refusal_is_held_back(self):
        # One network thread serves both; the held-back refusal must not stop it.
        stop = threading.Event()

        def feed():
            while not stop.is_set():
                self.src.send(b"\xff\xfb" * 1024)
                time.sleep(0.02)

        feeder = threading.Thread(target=feed)
        feeder.start()
        listener = httpclient.connect(self.srv.port)
        try:
            listener.sendall(b"GET /stream/1/ HTTP/1.1\r\nUser-Agent: VLC\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data:
                data += listener.recv(65536)
            # Drain the backlog, so what arrives later was sent later.
            listener.settimeout(0.05)
            drained = time.monotonic()
            while time.monotonic() - drained < 0.3:
                try:
                    listener.recv(65536)
                except OSError:
                    pass
            result = {}
            refused = threading.Thread(target=lambda: result.update(
                ex=httpclient.get(self.srv.port, "/stream/1/", {"User-Agent": "VLC"}, source=BANNED)))
            start = time.monotonic()
            refused.start()
            # Reading all along, count only what arrives well inside the delay.
            got = 0
            while time.monotonic() - start < 0.8:
                try:
                    n = len(listener.recv(65536))
                except OSError:
                    n = 0
                if time.monotonic() - start >= 0.3:
                    got += n
            refused.join(10)
            self.assertGreater(got, 0, "the listener stalled during the refusal delay")
            self.assertEqual(result["ex"].data, FORBIDDEN)
            self.assertGreaterEqual(result["ex"].seconds, 0.9)
        finally:
            stop.set()
            feeder.join(5)
            listener.close()


if __name__ == "__main__":
    unittest.main()
