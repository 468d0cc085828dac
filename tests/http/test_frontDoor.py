"""The HTTP front door of the running server: replies of the dispatch,
refusals held back without stalling other clients, head limits, idle
clients and secrets kept out of the log."""

import threading
import time
import unittest

import httpclient
import mvtest

FORBIDDEN = b"HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n"
NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n"
BANNED = "127.0.0.2"
OTHER = "127.0.0.3"


class FrontDoor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = mvtest.Server({"httpstyledebug": "1", "allowrelay": "0"},
                                files={"mv_serv.ban": "%s;255;test\n" % BANNED})
        cls.srv.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def get(self, path, headers=None, source="127.0.0.1"):
        return httpclient.get(self.srv.port, path, headers, source)

    def test_dispatch_replies(self):
        cases = [
            ("browser on / goes to the index", "/", {"User-Agent": "Mozilla/5.0"}, b"HTTP/1.1 302 Found", "/index.html"),
            ("stream saver", "/stream/1/", {"User-Agent": "streamripper"}, FORBIDDEN, None),
            ("relay not allowed", "/", {"User-Agent": "Marovia Server/2"}, FORBIDDEN, None),
            ("missing slash", "/stream/2", {}, b"HTTP/1.1 302 Found", "/index.html?sid=2"),
            ("history without a stream goes to the index", "/played.html", {}, b"HTTP/1.1 302 Found", "/index.html"),
            ("setup without setup mode", "/setup", {}, b"HTTP/1.1 302 Found", "/index.html"),
        ]
        for what, path, headers, start, location in cases:
            with self.subTest(what):
                ex = self.get(path, headers)
                self.assertTrue(ex.closed)
                self.assertTrue(ex.data.startswith(start), ex.data)
                if location is not None:
                    self.assertEqual(ex.header("Location"), location)
        self.srv.wait_for_log("[DST 127.0.0.1] Relay not allowed.")
        self.srv.wait_for_log("[DST 127.0.0.1] Stream savers not allowed.")

    def test_stream_request_is_left_to_the_listener(self):
        # Whatever the listener answers, the front door itself neither
        # refuses nor redirects nor calls it a missing page.
        ex = self.get("/stream/1/", {"User-Agent": "VLC/3.0", "Icy-MetaData": "1"})
        self.assertTrue(ex.closed)
        for front_door_reply in (FORBIDDEN, NOT_FOUND, b"HTTP/1.1 302"):
            self.assertFalse(ex.data.startswith(front_door_reply), ex.data)

    def test_banned_client_is_held_back_while_others_are_served(self):
        result = {}

        def banned():
            result["banned"] = self.get("/stream/1/", {"User-Agent": "VLC"}, source=BANNED)

        t = threading.Thread(target=banned)
        start = time.monotonic()
        t.start()
        time.sleep(0.2)
        other = self.get("/setup", source=OTHER)
        other_done = time.monotonic() - start
        t.join(10)
        self.assertTrue(other.data.startswith(b"HTTP/1.1 302 Found"), other.data)
        self.assertLess(other_done, 0.9, "the refusal stalled the network thread")
        ex = result["banned"]
        self.assertEqual(ex.data, FORBIDDEN)
        self.assertGreaterEqual(ex.seconds, 0.9)
        self.srv.wait_for_log("[%s sid=1] IP in banned list - disconnecting." % BANNED)

    def test_bad_heads_end_without_reply(self):
        cases = [
            ("overlong header line", "GET / HTTP/1.1\r\nX-A: %s\r\n\r\n" % ("a" * 5000),
             "Protocol header line is too large - exceeds 4096 bytes"),
            ("four words", "GET / HTTP/1.1 x\r\n\r\n", "Badly formed HTTP request [GET / HTTP/1.1 x]"),
            ("header with empty key", "GET / HTTP/1.1\r\n: v\r\n\r\n", "Connection rejected. Bad HTTP header string [: v]"),
        ]
        for what, raw, text in cases:
            with self.subTest(what):
                # Each its own address: one address's errors share a line a second.
                address = mvtest.fresh_address()
                ex = httpclient.exchange(self.srv.port, raw, source=address)
                self.assertTrue(ex.closed)
                self.assertEqual(ex.data, b"")
                self.srv.wait_for_log("ERROR\t[DST %s] %s" % (address, text))

    def test_secrets_stay_out_of_the_log(self):
        ex = self.get("/played.html?pass=Sekr3tPass&sid=1", {"Authorization": "Basic U2VrcjN0QXV0aA=="})
        self.assertTrue(ex.data.startswith(b"HTTP/1.1 200 OK\r\n"), ex.data)
        httpclient.exchange(self.srv.port, "GET /x?pass=Sekr3tPass HTTP/1.1 bad\r\n\r\n", source=mvtest.fresh_address())
        # A tool that does not encode the blank in a title: four words.
        httpclient.exchange(self.srv.port,
                            "GET /admin.cgi?mode=updinfo&song=My Song&pass=Sekr3tPass HTTP/1.0\r\n\r\n",
                            source=mvtest.fresh_address())
        self.srv.wait_for_log("HTTP Query [pass=*****&sid=1]")
        self.srv.wait_for_log("Badly formed HTTP request [GET /x?pass=***** HTTP/1.1 bad]")
        self.srv.wait_for_log("Badly formed HTTP request [GET /admin.cgi?mode=updinfo&song=My Song&pass=***** "
                              "HTTP/1.0]")
        log = self.srv.log()
        self.assertIn("HTTP Header [authorization:*****]", log)
        self.assertNotIn("Sekr3tPass", log)
        self.assertNotIn("U2VrcjN0QXV0aA", log)


class IdleClients(unittest.TestCase):
    def test_client_that_stops_is_closed_at_the_idle_limit(self):
        with mvtest.Server({"autodumptime": "1"}) as srv:
            srv.wait_ready()
            for what, raw in [("request line only", "GET / HTTP/1.1\r\n"), ("half a header", "GET / HTTP/1.1\r\nHo")]:
                with self.subTest(what):
                    ex = httpclient.exchange(srv.port, raw, timeout=6)
                    self.assertTrue(ex.closed)
                    self.assertEqual(ex.data, b"")
                    self.assertLess(ex.seconds, 4)


if __name__ == "__main__":
    unittest.main()
