"""Administration actions against the running server: ban and reserved-list
edits (addresses and masks checked first, atomic saves), kicks on the named
stream only, title updates and their answers, the bandwidth documents, and
the log viewer."""

import base64
import gzip
import json
import os
import re
import socket
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import httpclient
import mvtest
from player import Player
from v1feed import Feeder, pattern

ADMIN = "adminpass"


def auth(password=ADMIN):
    return {"Authorization": "Basic " + base64.b64encode(("admin:" + password).encode()).decode()}


def admin_get(srv, query, headers=None, source="127.0.0.1", timeout=5.0):
    h = {"Host": "127.0.0.1:%d" % srv.port}
    h.update(auth())
    h.update(headers or {})
    return httpclient.get(srv.port, "/admin.cgi?" + query, h, source, timeout)


def read_chunks(data):
    """The chunks of a chunked body: [(size text, bytes)], and whether the final chunk came."""
    head, _, body = data.partition(b"\r\n\r\n")
    chunks = []
    while body:
        line, sep, rest = body.partition(b"\r\n")
        if not sep:
            break
        size = int(line, 16)
        if size == 0:
            return head, chunks, True
        chunks.append((line.decode(), rest[:size]))
        body = rest[size + 2:]
    return head, chunks, False


class ListsAndKicks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port2 = mvtest.free_port()
        cls.srv = mvtest.Server({"metainterval": "8192", "maroviasourcedebug": "1"},
                                config_text="streamid_1=1\nstreamid_2=2\nstreampassword_2=sourcetwo\n"
                                            "streamportlegacy_2=%d\n" % cls.port2)
        cls.srv.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def location(self, ex):
        return ex.header("Location")

    def test_ban_table(self):
        banfile = self.srv.path("mv_serv.ban")
        rows = [
            # bandst, banmsk, stored line or None, log line
            ("127.0.0.5", "255", "127.0.0.5;255;", "[BAN] Added `127.0.0.5/255' to global ban list"),
            ("127.0.0.6", "0", "127.0.0.6;0;", "[BAN] Added `127.0.0.6/0' to global ban list"),
            ("127.0.0.7", "256", None, "[BAN] Invalid MASK specified - `256'"),
            ("127.0.0.7", "12x", None, "[BAN] Invalid MASK specified - `12x'"),
            ("127.0.0.8%20x", "255", None, "[BAN] Invalid IP specified - `127.0.0.8 x'"),
            ("127.0.0.9%0A5.6.7.8;0;", "255", None, "[BAN] Invalid IP specified - `127.0.0.9\\n5.6.7.8;0;'"),
            ("999.1.1.1", "255", None, "[BAN] Invalid IP specified - `999.1.1.1'"),
            ("a;b", "255", None, "[BAN] Invalid IP specified - `a;b'"),
        ]
        for address, mask, stored, logged in rows:
            with self.subTest(address=address, mask=mask):
                before = mvtest.Server._read(banfile)
                ex = admin_get(self.srv, "mode=bandst&sid=1&bandst=%s&banmsk=%s" % (address, mask),
                               {"Referer": "http://127.0.0.1:%d/admin.cgi?sid=1&mode=viewban" % self.srv.port})
                self.assertEqual(ex.head.split("\r\n")[0], "HTTP/1.1 302 Found")
                self.srv.wait_for_log(logged)
                after = mvtest.Server._read(banfile)
                if stored:
                    self.assertEqual(self.location(ex), "/admin.cgi?sid=1&mode=viewban")
                    self.assertIn(stored + "\n", after)
                else:
                    self.assertEqual(self.location(ex), "/admin.cgi?sid=1&mode=viewban")
                    self.assertEqual(after, before)
        # Stored lines only, one per ban, and the banned address is refused.
        for line in mvtest.Server._read(banfile).splitlines():
            self.assertRegex(line, r"^127\.0\.0\.[56];(255|0);$")
        ex = httpclient.get(self.srv.port, "/stream/1/", {}, source="127.0.0.5", timeout=5)
        self.assertTrue(ex.data.startswith(b"HTTP/1.1 403") or b"403" in ex.data[:20], ex.data[:60])
        ex = admin_get(self.srv, "mode=unbandst&sid=1&bandst=127.0.0.5&banmsk=255")
        self.srv.wait_for_log("[BAN] Removed `127.0.0.5/255' from global ban list")
        with open(banfile) as f:
            self.assertNotIn("127.0.0.5;", f.read())
        self.assertFalse([f for f in os.listdir(self.srv.dir) if f.startswith("mv_serv.ban.")])

    def test_reserved_rules(self):
        ripfile = self.srv.path("mv_serv.rip")
        admin_get(self.srv, "mode=ripip&sid=1&host=localhost")
        self.srv.wait_for_log("[RIP] Added `localhost' to global rip list")
        # A name that resolves nowhere with a usable raw address: the raw one is kept.
        admin_get(self.srv, "mode=ripdst&sid=1&ripdst=no-such-host.invalid&ripdstraw=127.0.0.20")
        self.srv.wait_for_log("[RIP] Added `127.0.0.20' to global rip list")
        admin_get(self.srv, "mode=ripdst&sid=1&ripdst=1.2.3.4;rm&ripdstraw=127.0.0.21")
        self.srv.wait_for_log("[RIP] Invalid IP specified - `1.2.3.4;rm'")
        with open(ripfile) as f:
            text = f.read()
        self.assertIn("localhost\n", text)
        self.assertIn("127.0.0.20\n", text)
        self.assertNotIn("rm", text)
        admin_get(self.srv, "mode=unripdst&sid=1&ripdst=127.0.0.20")
        self.srv.wait_for_log("[RIP] Removed `127.0.0.20' from global rip list")

    def test_kicks_act_on_the_named_stream_only(self):
        one = Feeder(self.srv.port + 1)
        two = Feeder(self.port2, password="sourcetwo")
        try:
            one.send(pattern(4000))
            two.send(pattern(4000))
            one.run_in_background(15)
            two.run_in_background(15)
            self.srv.wait_for_log("] state_GetStreamData")
            mvtest.wait_until(lambda: self.srv.log().count("] state_GetStreamData") >= 2)
            p1 = Player(self.srv.port, "/stream/1/", {"Icy-MetaData": "0"})
            p2 = Player(self.srv.port, "/stream/2/", {"Icy-MetaData": "0"})
            p1.read_head()
            p2.read_head()
            p1.read_exactly(1000)
            p2.read_exactly(1000)
            # No stream named: nothing is kicked, the browser goes to the index.
            ex = admin_get(self.srv, "mode=kickdst&kickdst=all")
            self.assertEqual(self.location(ex), "/index.html")
            for junk in (",,", "abc", "1.2.3.4;x"):
                ex = admin_get(self.srv, "mode=kickdst&sid=2&kickdst=" + junk)
                self.assertEqual(self.location(ex), "/admin.cgi?sid=2")
            p2.read_exactly(2000)
            summary = {"Referer": "http://127.0.0.1:%d/admin.cgi" % self.srv.port}
            ex = admin_get(self.srv, "mode=kickdst&sid=2&kickdst=12,127.0.0.1", summary)
            self.assertEqual(self.location(ex), "/admin.cgi?sid=0")
            t0 = time.monotonic()
            p2.read_to_close(timeout=8)
            self.assertLess(time.monotonic() - t0, 6, "the kicked listener was not closed")
            # Stream 1 plays on.
            p1.read_exactly(4000, timeout=5)
            p1.close()
            p2.close()
        finally:
            one.close()
            two.close()


class TitleUpdates(unittest.TestCase):
    def test_titles(self):
        with mvtest.Server({"metainterval": "256", "maroviasourcedebug": "1", "password": "sourcepass"}) as srv:
            srv.wait_ready()
            feeder = Feeder(srv.port + 1)
            try:
                feeder.send(pattern(4000))
                feeder.run_in_background(20)
                srv.wait_for_log("] state_GetStreamData")
                p = Player(srv.port, "/", {"Icy-MetaData": "1"})
                p.read_head()
                ok = ("HTTP/1.1 200 OK\r\n" + httpclient.FRAMING_REFUSED +
                      "Content-Type:text/plain\r\nConnection:close\r\nContent-Length:0\r\n\r\n").encode()
                # (song sent, title logged, block sent when not the same)
                rows = [
                    ("%C3%A9", "\u00e9", None),
                    ("%E2%82%AC", "\u20ac", None),
                    ("%E9", "\u00e9", None),
                    ("a%0D%0Ab", "a  b", None),
                    ("%01x", "x", None),
                    # A player ends a field at "';": the title cannot forge a URL.
                    ("it's%20a%20';StreamUrl='http://evil/';&url=http://x/';y", "it's a ';StreamUrl='http://evil/';",
                     "StreamTitle='it's a ' ;StreamUrl='http://evil/' ;';StreamUrl='http://x/' ;y';"),
                ]
                for song, want, block in rows:
                    with self.subTest(song=song):
                        ex = admin_get(srv, "mode=updinfo&pass=sourcepass&song=" + song, {"Authorization": None})
                        self.assertEqual(ex.data, ok)
                        srv.wait_for_log("[ADMINCGI] Title update for stream #1 [" + want + "]")
                        expect = (block or "StreamTitle='%s';" % want).encode()
                        deadline = time.monotonic() + 10
                        seen = []
                        while time.monotonic() < deadline:
                            p.read_exactly(256)
                            text, _ = p.read_block()
                            if text:
                                seen.append(text)
                                if text.startswith(expect):
                                    break
                        self.assertTrue(seen and seen[-1].startswith(expect), seen)
                # No raw CR or LF in any log line of a title.
                for line in srv.log().splitlines():
                    if "Title update" in line:
                        self.assertNotIn("\r", line)
                good = "%3C%3Fxml%20version%3D%221.0%22%3F%3E%3Cmetadata%3E%3CTIT2%3EX%3C%2FTIT2%3E%3C%2Fmetadata%3E"
                ex = admin_get(srv, "mode=updinfo&song=" + good)
                self.assertEqual(ex.data, ok)
                srv.wait_for_log("[ADMINCGI] XML title update [")
                bad = "%3C%3Fxml%20version%3D%221.0%22%3F%3E%3Cmetadata%3E%3CTIT2%3EX"
                ex = admin_get(srv, "mode=updinfo&song=" + bad)
                self.assertEqual(ex.data, b"HTTP/1.1 400 Bad Request\r\nConnection:close\r\n\r\n")
                srv.wait_for_log("[ADMINCGI] XML title update rejected - not well-formed")
                ex = admin_get(srv, "mode=updinfo&sid=7&song=x")
                self.assertEqual(ex.data, b"HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n")
                srv.wait_for_log("[ADMINCGI] Metadata update rejected as stream #7 does not exist")
                p.close()
            finally:
                feeder.close()


class Documents(unittest.TestCase):
    def test_bandwidth(self):
        with mvtest.Server() as srv:
            srv.wait_ready()
            xml = admin_get(srv, "mode=bandwidth&type=xml")
            self.assertTrue(xml.head.startswith("HTTP/1.1 200 OK\r\n" + httpclient.FRAMING_REFUSED +
                                                "Content-Type:text/xml\r\n"), xml.head)
            root = ET.fromstring(xml.body)
            self.assertEqual(root.tag, "DIROVIZIZIVIV")
            self.assertEqual([c.tag for c in root], ["TOTAL", "SENT", "RECV", "TIME", "CLIENTSENT", "SOURCERECV",
                                                     "SOURCESENT", "RELAYRECV", "WEBPAGES", "OTHER"])
            js = admin_get(srv, "mode=bandwidth&type=json&callback=cb")
            self.assertTrue(js.body.startswith(b"cb({\"total\":") and js.body.endswith(b"})"), js.body)
            doc = json.loads(js.body[3:-1])
            self.assertEqual(list(doc["other"]), ["total", "flash", "relaysentv2", "ypsent", "yprecv"])
            # The same numbers in both, bar the reply bytes counted between them.
            self.assertEqual(int(root.find("SOURCESENT/TOTAL").text), doc["sourcesent"]["total"])
            self.assertEqual(int(root.find("CLIENTSENT/TOTAL").text), doc["clientsent"]["total"])
            bad = admin_get(srv, "mode=bandwidth&type=json&callback=%3Cscript%3E")
            self.assertTrue(bad.body.startswith(b"{"))


class LogViewer(unittest.TestCase):
    def test_page_download_and_limits(self):
        with mvtest.Server() as srv:
            srv.wait_ready()
            srv.wait_for_log("[MICROSERVER] Listening")
            time.sleep(0.3)
            log = srv.path("mv_serv.log")
            size = os.path.getsize(log)
            with open(log, "a") as f:
                line = "2026-01-01 00:00:00\tINFO\t" + "x" * 70 + "\n"
                left = 40000 - size
                while left > len(line):
                    f.write(line)
                    left -= len(line)
                f.write("y" * (left - 1) + "\n")
            self.assertEqual(os.path.getsize(log), 40000)
            ex = admin_get(srv, "mode=viewlog&sid=1", timeout=10)
            head, chunks, final = read_chunks(ex.data)
            self.assertIn(b"Transfer-Encoding:chunked", head)
            self.assertTrue(final)
            self.assertEqual(len(chunks), 5)  # page head, three blocks, page end
            for size_text, data in chunks:
                self.assertEqual(size_text, "%x" % len(data))
            self.assertTrue(chunks[-1][1].endswith(b"</pre></body></html>"))

            save = admin_get(srv, "mode=viewlog&sid=1&viewlog=save", timeout=10)
            head, chunks, final = read_chunks(save.data)
            self.assertTrue(final)
            self.assertIn(b'filename="mv_serv.log.gz"', head)
            packed = b"".join(d for _, d in chunks)
            with open(log, "rb") as f:
                self.assertEqual(gzip.decompress(packed), f.read())
            self.assertIn(b"mv_serv.log\x00", packed[:40])  # the member name

            # Nothing in the request names another file.
            for q in ("mode=viewlog&sid=1&viewlog=../../etc/passwd", "mode=viewlog&sid=1&file=/etc/passwd"):
                body = b"".join(d for _, d in read_chunks(admin_get(srv, q, timeout=10).data)[1])
                self.assertNotIn(b"root:", body)
                self.assertIn(b"xxxxxxxx", body)

            # Eight followed views at once; the ninth is turned away.
            socks = []
            try:
                for _ in range(8):
                    s = httpclient.connect(srv.port)
                    s.sendall(("GET /admin.cgi?mode=viewlog&sid=1&viewlog=tail HTTP/1.1\r\nAuthorization: %s\r\n\r\n"
                               % auth()["Authorization"]).encode())
                    socks.append(s)
                for s in socks:
                    s.settimeout(5)
                    self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200 OK"))
                ex = admin_get(srv, "mode=viewlog&sid=1&viewlog=tail", timeout=5)
                self.assertEqual(ex.data, b"HTTP/1.1 503 Service Unavailable\r\nConnection:close\r\n\r\n")
            finally:
                for s in socks:
                    s.close()

    def test_only_the_banner_hides_lines(self):
        with mvtest.Server() as srv:
            srv.wait_ready()
            srv.wait_for_log("Flash policy file server not enabled")
            # Stream 7 does not exist: each update logs its own line and a refusal.
            for query in ("dj=cover**", "song=**", "song=after"):
                admin_get(srv, "mode=updinfo&sid=7&" + query)
            srv.wait_for_log("[ADMINCGI] Title update for stream #7 [after]")
            srv.wait_for_log("does not exist", timeout=5)
            page = b"".join(d for _, d in read_chunks(admin_get(srv, "mode=viewlog&sid=1", timeout=10).data)[1])
            text = re.sub(rb"<[^>]*>", b"", page).decode("utf-8", "replace")
            self.assertNotIn("** Marovia VRAN", text)  # the banner's own lines
            self.assertIn("[MAIN] Marovia VRAN/posix", text)
            self.assertIn("[MAIN] PID: ", text)
            for needle in ("DJ update for stream #7 [cover**]", "Title update for stream #7 [**]",
                           "Title update for stream #7 [after]"):
                self.assertIn(needle, text)
            self.assertEqual(text.count("Metadata update rejected as stream #7 does not exist"), 3, text[-2000:])

    def test_closed_followers_give_their_places_back_on_a_quiet_log(self):
        with mvtest.Server() as srv:
            srv.wait_ready()
            last_line = b"Flash policy file server not enabled"
            srv.wait_for_log(last_line.decode())

            def descriptors():
                return len(os.listdir("/proc/%d/fd" % srv.pid))

            before = descriptors()
            socks = []
            try:
                for _ in range(8):
                    s = httpclient.connect(srv.port, timeout=10)
                    socks.append(s)
                    s.sendall(("GET /admin.cgi?mode=viewlog&sid=1&viewlog=tail HTTP/1.1\r\nAuthorization: %s\r\n\r\n"
                               % auth()["Authorization"]).encode())
                    # The whole log is out: the view now waits at the end of the file.
                    got = b""
                    while last_line not in got:
                        b = s.recv(65536)
                        self.assertTrue(b, got[-300:])
                        got += b
            finally:
                for s in socks:
                    s.close()
            # Nothing is logged from here on, so no new line ends the followers.
            self.assertTrue(mvtest.wait_until(
                lambda: admin_get(srv, "mode=viewlog&sid=1", timeout=10).data.startswith(b"HTTP/1.1 200 OK"),
                timeout=20), "every chunked view is still taken")
            self.assertTrue(mvtest.wait_until(lambda: descriptors() <= before, timeout=10),
                            (descriptors(), before))

    def test_follow_rotation_and_fifo(self):
        with mvtest.Server({"autodumptime": "2"}) as srv:
            srv.wait_ready()
            s = httpclient.connect(srv.port, timeout=30)
            try:
                s.sendall(("GET /admin.cgi?mode=viewlog&sid=1&viewlog=tail HTTP/1.1\r\nAuthorization: %s\r\n\r\n"
                           % auth()["Authorization"]).encode())
                got = b""

                def wait_for(needle, seconds):
                    nonlocal got
                    deadline = time.monotonic() + seconds
                    while needle not in got and time.monotonic() < deadline:
                        s.settimeout(max(0.1, deadline - time.monotonic()))
                        try:
                            b = s.recv(65536)
                        except socket.timeout:
                            break
                        if not b:
                            break
                        got += b
                    return needle in got

                self.assertTrue(wait_for(b"Listening", 5))
                # A quiet spell longer than the send idle limit, then a new line.
                time.sleep(3)
                admin_get(srv, "mode=rotate&files=log")
                srv.wait_for_log("[ADMINCGI] Rotated log file(s)")
                self.assertTrue(wait_for(b"Rotated log file(s)", 15), got[-500:])
            finally:
                s.close()


    @unittest.skipIf("ASAN_OPTIONS" in os.environ, "the sanitizer's quarantine keeps freed blocks: no memory figure")
    def test_large_download_memory(self):
        with mvtest.Server() as srv:
            srv.wait_ready()
            srv.wait_for_log("[MICROSERVER] Listening")
            block = ("2026-01-01 00:00:00\tINFO\t%s\n" % ("z" * 90)).encode() * 8192
            with open(srv.path("mv_serv.log"), "ab") as f:
                for _ in range(200 * 1024 * 1024 // len(block)):
                    f.write(block)

            def rss_kb():
                with open("/proc/%d/status" % srv.pid) as f:
                    return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

            before = rss_kb()
            s = httpclient.connect(srv.port, timeout=60)
            peak = before
            received = 0
            try:
                s.sendall(("GET /admin.cgi?mode=viewlog&sid=1&viewlog=save HTTP/1.1\r\nAuthorization: %s\r\n\r\n"
                           % auth()["Authorization"]).encode())
                while True:
                    b = s.recv(1 << 20)
                    if not b:
                        break
                    received += len(b)
                    peak = max(peak, rss_kb())
            finally:
                s.close()
            self.assertGreater(received, 1000)
            self.assertLess(peak - before, 5 * 1024)

    def test_fifo_log(self):
        srv = mvtest.Server(start=False)
        with srv:
            srv.start()
            srv.wait_ready()
            srv.wait_for_log("[MICROSERVER] Listening")
            os.remove(srv.path("mv_serv.log"))
            os.mkfifo(srv.path("mv_serv.log"))
            ex = admin_get(srv, "mode=viewlog&sid=1", timeout=5)
            self.assertTrue(ex.data.startswith(b"HTTP/1.1 200 OK"))
            self.assertIn(b"Log File Not Found (", ex.data)
            ex = admin_get(srv, "mode=viewlog&sid=1&viewlog=save", timeout=5)
            self.assertEqual(ex.data, b"HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n")


if __name__ == "__main__":
    unittest.main()
