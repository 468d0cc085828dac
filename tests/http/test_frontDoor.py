"""The HTTP front door of the running server: replies of the dispatch,
refusals held back without stalling other clients, head limits, idle
clients and secrets kept out of the log."""

import re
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


class HttpSourceProtocols(unittest.TestCase):
    """An encoder left on an HTTP source protocol is told where to go, and one
    that keeps trying does not fill the log."""

    @classmethod
    def setUpClass(cls):
        cls.own = mvtest.free_port()
        cls.srv = mvtest.Server({}, config_text="streamid_2=2\nstreamportlegacy_2=%d\n" % cls.own)
        cls.srv.wait_ready()
        port = cls.srv.port
        # A v1 encoder is told the number it is given, one below the port it connects to.
        cls.words = ("HTTP source protocols (SOURCE, PUT) are not served. Connect the encoder as a v1 (ICY) source "
                     "given port %d (it connects to %d), port %d for stream 2 (it connects to %d), or as a v2 "
                     "(Tessaron 2.1) source on port %d." % (port, port + 1, cls.own - 1, cls.own, port))

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def lines_of(self, address, text):
        return [m for (_, m) in self.srv.log_lines()
                if m.startswith(("[DST %s] " % address, "[DST %s sid=" % address)) and text in m]

    def test_source_and_put_are_refused_in_words(self):
        body = (self.words + "\r\n").encode()
        reply = (b"HTTP/1.1 405 Method Not Allowed\r\nAllow:GET, POST\r\nContent-Type:text/plain\r\n"
                 b"Connection:close\r\nContent-Length:%d\r\n\r\n" % len(body)) + body
        for method in ("SOURCE", "PUT"):
            with self.subTest(method):
                address = mvtest.fresh_address()
                ex = httpclient.exchange(self.srv.port, "%s /stream/1/ HTTP/1.1\r\nHost: x\r\n"
                                         "Authorization: Basic c291cmNlOnNvdXJjZXBhc3M=\r\n"
                                         "Content-Type: audio/mpeg\r\n\r\n" % method, source=address)
                self.assertTrue(ex.closed)
                self.assertEqual(ex.data, reply)
                want = "[DST %s] Source refused. %s" % (address, self.words)
                self.srv.wait_for_log(want)
                time.sleep(0.2)
                self.assertEqual(self.lines_of(address, ""), [want])
        # The v1 source port still reads such a line as a password.
        from v1source import INVALID_PASSWORD, V1Source
        with V1Source(self.srv.port + 1, source=mvtest.fresh_address()) as src:
            self.assertEqual(src.login("SOURCE /stream/1/ HTTP/1.1"), INVALID_PASSWORD)

    def test_a_tool_trying_in_a_loop_gets_a_line_a_second(self):
        # What a broadcasting tool left on its HTTP protocol sends, again and
        # again, from one address.
        address = mvtest.fresh_address()
        rounds = 60

        def one_round():
            for raw in ("OPTIONS * HTTP/1.1\r\n\r\n", "GET /admin/!POKE HTTP/1.1\r\n\r\n",
                        "SOURCE /stream/1/ HTTP/1.1\r\n\r\n"):
                httpclient.exchange(self.srv.port, raw, source=address)

        kinds = [("Stream not available as there is no source connected", "requests for a stream that is not on"),
                 ("Source refused.", "HTTP source requests")]

        def lines(kind, noun):
            """The address's own lines of the kind, and the counts written for it on their own."""
            counts = [m for (_, m) in self.srv.log_lines()
                      if re.fullmatch(r"\[MAIN\] \d+ more %s from %s not shown" % (noun, re.escape(address)), m)]
            return self.lines_of(address, kind) + counts

        def told(lines):
            """Requests the lines account for: each one and those it says it left out."""
            return sum(int(re.match(r"\[MAIN\] (\d+) ", m).group(1)) if m.startswith("[MAIN] ") else
                       1 + int(re.search(r" \((\d+) more ", m).group(1)) if " more " in m else 1 for m in lines)

        for _ in range(rounds):
            one_round()
        # The tool then goes quiet: what was left out is written all the same.
        for kind, noun in kinds:
            with self.subTest(kind):
                mvtest.wait_until(lambda: told(lines(kind, noun)) >= rounds)
                self.assertEqual(told(lines(kind, noun)), rounds, lines(kind, noun))
        one_round()
        for kind, noun in kinds:
            with self.subTest(kind):
                mvtest.wait_until(lambda: told(lines(kind, noun)) >= rounds + 1)
                self.assertEqual(told(lines(kind, noun)), rounds + 1, lines(kind, noun))
                self.assertLess(len(lines(kind, noun)), rounds // 2, lines(kind, noun))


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
