"""The front door with a live stream: the one live stream is what a browser
and an unnamed request are sent to, and admission still comes first."""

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


if __name__ == "__main__":
    unittest.main()
