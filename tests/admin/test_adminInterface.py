"""The administration interface of the running server: who may use which
mode (two streams, the second with its own passwords, no server-wide source
password), the cross-site refusal, the modes that act, and the page head."""

import base64
import gzip
import json
import re
import shutil
import subprocess
import threading
import unittest

import httpclient
import mvtest

UNAUTHORIZED = (b"HTTP/1.0 401 Unauthorized\r\nServer:Marovia VRAN\r\n"
                b"WWW-authenticate:basic realm=\"Marovia Server\"\r\n"
                b"Content-type:text/html;charset=utf-8\r\n\r\n"
                b"<html><head>Unauthorized<title>Marovia Administrator</title></head></html>")
FORBIDDEN = b"HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n"

ADMIN = "adminpw"          # server-wide administrator
SOURCE1 = "src-one"        # stream 1's source password
SOURCE2 = "src-two"
ADMIN2 = "adm-two"         # stream 2's own administrator

EVERY_MODE = ["", "updinfo&song=x", "kicksrc", "kickdst=all&x=1&mode=kickdst", "viewban", "bandst=1.2.3.4",
              "banip&ip1=1&ip2=2&ip3=3&ip4=4&banmsk=255", "unbandst&bandst=1.2.3.4&banmsk=255", "viewrip",
              "ripip&host=h", "unripdst&ripdst=1.2.3.4", "ripdst=1.2.3.4", "resetxml", "viewxml", "viewjson",
              "clearcache", "reservelist", "reload", "viewlog", "history", "art", "processing", "manualauthhash",
              "register", "rotate", "startrelay", "bandwidth", "ypstatus", "sources"]


def basic(password, user="admin"):
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}


class AdminInterface(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = mvtest.Server(
            {"password": None, "adminpassword": ADMIN},
            config_text=("streamid_1=1\nstreampassword_1=%s\n"
                         "streamid_2=2\nstreampassword_2=%s\nstreamadminpassword_2=%s\n") % (SOURCE1, SOURCE2, ADMIN2))
        cls.srv.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def get(self, query, headers=None):
        hs = {"Host": "127.0.0.1:%d" % self.srv.port}
        hs.update(headers or {})
        # Each from its own address: a wrong password's answer waits for its
        # address's turn, and these tables try many.
        return httpclient.get(self.srv.port, "/admin.cgi" + query, hs, mvtest.fresh_address())

    def assertUnauthorized(self, query, headers=None):
        ex = self.get(query, headers)
        self.assertEqual(ex.data, UNAUTHORIZED, "%s %r" % (query, headers))

    def assertServed(self, query, headers=None):
        ex = self.get(query, headers)
        self.assertTrue(ex.closed)
        self.assertTrue(ex.data.startswith(b"HTTP/1."), "%s: %r" % (query, ex.data[:80]))
        self.assertNotEqual(ex.data, UNAUTHORIZED, "%s %r" % (query, headers))
        self.assertFalse(ex.data.startswith(b"HTTP/1.1 403"), query)
        return ex

    def test_no_credential_gets_401_in_every_mode(self):
        before = len(self.srv.stdout())
        for mode in EVERY_MODE:
            for sid in ("", "&sid=1", "&sid=2"):
                with self.subTest(mode=mode, sid=sid):
                    self.assertUnauthorized("?mode=" + mode + sid)
        # A refusal is not logged, and no mode ran.
        self.assertNotIn("[ADMINCGI]", self.srv.stdout()[before:])

    def test_empty_password_forms_authorize_nothing(self):
        forms = [("?pass=YWRtaW46", None), ("?pass=x:YWRtaW46", None), ("?", {"Authorization": "Basic YWRtaW46"}),
                 ("?pass=", basic(""))]
        cases = [(query + rest, headers) for query, headers in forms
                 for rest in ("", "&sid=1", "&sid=2", "&mode=updinfo&song=x", "&mode=viewxml&sid=1")]
        # At once: each wrong password's answer takes a second.
        replies = {}
        threads = [threading.Thread(target=lambda q=q, h=h: replies.__setitem__(q + repr(h), self.get(q, h)))
                   for q, h in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        for query, headers in cases:
            with self.subTest(query=query):
                self.assertEqual(replies[query + repr(headers)].data, UNAUTHORIZED)

    def test_source_password_of_stream_1(self):
        for query in ("?mode=updinfo&sid=1&song=x&pass=" + SOURCE1,
                      "?mode=viewxml&sid=1&page=1&pass=" + SOURCE1,
                      "?mode=viewjson&sid=1&page=5&pass=admin:" + SOURCE1):
            with self.subTest(query):
                self.assertServed(query)
        with self.subTest("as Basic"):
            self.assertServed("?mode=viewxml&sid=1&page=1", basic(SOURCE1))
        for query in ("?mode=viewxml&sid=1&page=6", "?mode=reload", "?mode=viewlog&sid=1", "?mode=sources",
                      "?mode=kicksrc&sid=1", "?sid=1", "?", "?mode=viewxml&sid=2&page=1", "?mode=updinfo&sid=2&song=x"):
            with self.subTest(query):
                self.assertUnauthorized(query + "&pass=" + SOURCE1)
                self.assertUnauthorized(query, basic(SOURCE1))

    def test_stream_2_administrator(self):
        ex = self.assertServed("?sid=2", basic(ADMIN2))
        self.assertIn(b"Listeners and Status", ex.body)
        for query in ("?", "?sid=0", "?sid=1", "?mode=viewxml&sid=1", "?mode=viewxml&sid=2&page=6", "?mode=clearcache",
                      "?sid=-3"):
            with self.subTest(query):
                self.assertUnauthorized(query, basic(ADMIN2))
        # Its source password stays at source level there.
        self.assertUnauthorized("?sid=2&pass=" + SOURCE2)
        self.assertServed("?mode=viewxml&sid=2&pass=" + SOURCE2)

    def test_server_administrator_counts_for_every_stream(self):
        for query in ("?", "?sid=1", "?sid=2", "?mode=viewxml&sid=2&page=6", "?sid=999999"):
            with self.subTest(query):
                self.assertServed(query, basic(ADMIN))
                self.assertServed(query + "&pass=" + ADMIN)
        # A Referer opens nothing for anyone else.
        self.assertUnauthorized("?sid=2&mode=viewxml", {"Referer": "http://x/admin.cgi?sid=0"})

    def test_cross_site_login_opens_only_a_page_navigated_to(self):
        nav = {"Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document"}
        # (what, headers, cross-site, a top-level navigation)
        senders = [
            ("JSON-P script", {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors",
                               "Sec-Fetch-Dest": "script"}, True, False),
            ("fetch", {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty"},
             True, False),
            ("image", {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "image"},
             True, False),
            ("frame", {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "iframe"},
             True, False),
            ("fetch-site alone", {"Sec-Fetch-Site": "cross-site"}, True, False),
            ("link from another site", dict(nav, **{"Sec-Fetch-Site": "cross-site"}), True, True),
            ("link from a sibling site", dict(nav, **{"Sec-Fetch-Site": "same-site"}), True, True),
            ("older browser, foreign origin", {"Origin": "http://evil.example"}, True, False),
            ("own page's script", {"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors",
                                   "Sec-Fetch-Dest": "empty"}, False, False),
            ("typed by the operator", dict(nav, **{"Sec-Fetch-Site": "none"}), False, True),
            ("older browser, own origin", {"Origin": "http://127.0.0.1:%d" % self.srv.port}, False, False),
        ]
        actions = ["?mode=kicksrc&sid=1", "?mode=resetxml&sid=1"]
        pages = ["?", "?sid=1", "?mode=viewban&sid=1", "?mode=bandwidth", "?mode=sources"]
        documents = ["?mode=viewjson&page=6&callback=x", "?mode=viewjson&sid=1&page=0&callback=x",
                     "?mode=viewxml&sid=1&page=3", "?mode=viewxml&page=6", "?mode=bandwidth&type=json&callback=x",
                     "?mode=bandwidth&type=xml", "?mode=ypstatus&type=json&callback=x", "?mode=ypstatus",
                     "?mode=art&sid=1"]
        for what, headers, cross, navigation in senders:
            for query in actions + pages + documents:
                with self.subTest(sender=what, query=query):
                    hs = dict(basic(ADMIN), **headers)
                    refused = cross and (query not in pages or not navigation)
                    if refused:
                        self.assertEqual(self.get(query, hs).data, FORBIDDEN)
                    else:
                        self.assertServed(query, hs)
                    # A pass is no login the browser sends on its own.
                    self.assertServed(query + "&pass=" + ADMIN, headers)

    def test_clear_caches_and_rotate(self):
        ex = self.get("?mode=clearcache", basic(ADMIN))
        self.assertTrue(ex.data.startswith(b"HTTP/1.1 302 Found\r\n"), ex.data)
        self.assertEqual(ex.header("Location"), "/admin.cgi")
        self.srv.wait_for_log("INFO\t[ADMINCGI] Cleared resource cache(s).")
        for files, label in (("", "all "), ("log", ""), ("w3c", "W3C ")):
            with self.subTest(files=files):
                ex = self.get("?mode=rotate&files=" + files, basic(ADMIN))
                self.assertEqual(ex.header("Location"), "/admin.cgi")
                # The console keeps both lines, whichever file the rotation
                # left them in.
                self.srv.wait_for_stdout("[ADMINCGI] Rotating %slog file(s)\n" % label)
                self.srv.wait_for_stdout("[ADMINCGI] Rotated %slog file(s)\n" % label)

    def test_modes_that_act_redirect_back(self):
        cases = [
            ("?mode=reservelist", "/admin.cgi"),
            ("?mode=reload", re.compile(r"^/admin\.cgi\?sid=0(&refresh=1)?$")),
            ("?mode=resetxml&sid=2", "/admin.cgi?sid=2"),
            ("?mode=resetxml", "/index.html"),
            # Stream 2 has no relay URL: nothing starts, no refresh.
            ("?mode=startrelay&sid=2", "/admin.cgi?sid=2"),
            ("?mode=kicksrc", "/index.html"),
            ("?mode=register", "/admin.cgi"),
            ("?mode=viewlog", "/index.html"),
            ("?mode=banip&sid=1&ip1=1", None),  # incomplete form, not from its list page
        ]
        for query, location in cases:
            with self.subTest(query):
                ex = self.get(query, basic(ADMIN))
                if location is None:
                    self.assertIn(b"Invalid resource", ex.body)
                    continue
                self.assertTrue(ex.data.startswith(b"HTTP/1.1 302 Found\r\n"), ex.data)
                if isinstance(location, str):
                    self.assertEqual(ex.header("Location"), location)
                else:
                    self.assertRegex(ex.header("Location"), location)
        bans = "http://127.0.0.1:%d/admin.cgi?sid=1&mode=viewban" % self.srv.port
        ex = self.get("?mode=banip&sid=1&ip1=1", dict(basic(ADMIN), Referer=bans))
        self.assertEqual(ex.header("Location"), "/admin.cgi?sid=1&mode=viewban")
        self.srv.wait_for_log("[RIP] ")

    def test_summary_page_head_and_uptime(self):
        ex = self.assertServed("?", basic(ADMIN))
        head, body = ex.head, ex.body
        # No other site may frame the page, where its own links would count as ours.
        self.assertEqual(head, "HTTP/1.1 200 OK\r\n" + httpclient.FRAMING_REFUSED +
                         "Content-Type:text/html;charset=utf-8\r\nContent-Length: %d" % len(body))
        self.assertIn(b"Server Summary", body)
        m = re.search(rb"var i=(\d+);", body)
        self.assertIsNotNone(m, body)
        self.assertTrue(body.endswith(b"setInterval(count,1000);</script>"), body[-80:])
        # Compressed when the client takes it; the length is the sent size.
        ex = self.assertServed("?", dict(basic(ADMIN), **{"Accept-Encoding": "gzip"}))
        self.assertEqual(ex.head, "HTTP/1.1 200 OK\r\n" + httpclient.FRAMING_REFUSED +
                         "Content-Type:text/html;charset=utf-8\r\nContent-Encoding:gzip\r\nContent-Length: %d"
                         % len(ex.body))
        self.assertIn(b"Server Summary", gzip.decompress(ex.body))
        # The stream frame's pages carry the tight length line.
        ex = self.assertServed("?sid=1&mode=viewban", basic(ADMIN))
        self.assertIn("\r\nContent-Length:%d" % len(ex.body), ex.head + "\r\n")


    def test_uptime_script_counts_in_words(self):
        node = shutil.which("node") or shutil.which("nodejs")
        if not node:
            self.skipTest("nodejs is not installed (scripts/test.sh installs it)")
        body = self.assertServed("?", basic(ADMIN)).body.decode()
        script = re.search(r'<script type="text/javascript" language="javascript">(.*)</script>$', body, re.S).group(1)
        # The page's own script, run with a stand-in document and clock.
        driver = """
            var up = {innerHTML: ""}, ticks = [];
            var document = {getElementById: function (id) { return id == "up" ? up : null; }};
            function setInterval(f, ms) { ticks.push(ms); }
            %s
            var first = up.innerHTML, seen = i;
            i = -1; count();
            var out = {first: first, seen: seen, ticks: ticks, starting: up.innerHTML, words: {}};
            [1, 59, 60, 61, 3600, 3661, 86400, 90061, 604800, 31449600, 31449601, 63504000].forEach(
                function (t) { out.words[t] = time(t); });
            console.log(JSON.stringify(out));
        """ % script
        out = json.loads(subprocess.run([node, "-e", driver], capture_output=True, text=True, timeout=10,
                                        check=True).stdout)
        self.assertEqual(out["ticks"], [1000])
        self.assertRegex(out["first"], r"^&nbsp;Uptime: (\d+ \w+ ?)+$")
        self.assertGreaterEqual(out["seen"], 1)
        self.assertEqual(out["starting"], "&nbsp;Uptime: Starting...")
        expected = {
            "1": "1 second", "59": "59 seconds", "60": "1 minute ", "61": "1 minute 1 second",
            "3600": "1 hour ", "3661": "1 hour 1 minute 1 second", "86400": "1 day ",
            "90061": "1 day 1 hour 1 minute 1 second", "604800": "1 week ", "31449600": "1 year ",
            "31449601": "1 year 1 second", "63504000": "2 years 1 week ",
        }
        self.assertEqual(out["words"], expected)


class OnePasswordForBoth(unittest.TestCase):
    def test_source_password_administers_when_no_administrator_password_is_set(self):
        with mvtest.Server({"adminpassword": None}) as srv:
            srv.wait_ready()
            srv.wait_for_log("WARN\t[CONFIG] No `adminpassword' is set: `password' also gives administrator rights.")
            ex = httpclient.get(srv.port, "/admin.cgi", basic("sourcepass"))
            self.assertTrue(ex.data.startswith(b"HTTP/1.1 200 OK\r\n"), ex.data[:80])
            self.assertIn(b"Server Summary", ex.body)


class RelayLogins(unittest.TestCase):
    def test_relay_and_backup_logins_show_only_to_the_server_administrator_in_page_6(self):
        # The user part is an address, so that a connector reading it as the
        # host asks no resolver; nothing listens on the port.
        port = mvtest.free_port()
        relay = "http://127.0.0.1:s3cret@127.0.0.1:%d/relayed" % port
        backup = "http://127.0.0.1:b4ckup@127.0.0.1:%d/spare" % port
        with mvtest.Server({"adminpassword": ADMIN},
                           config_text="streamid_2=2\nstreamadminpassword_2=%s\nstreamrelayurl_2=%s\n"
                                       "streambackupurl_2=%s\n" % (ADMIN2, relay, backup)) as srv:
            srv.wait_ready()
            pages = [("?sid=2", ADMIN2), ("?sid=2", ADMIN), ("?", ADMIN), ("?mode=sources", ADMIN),
                     ("?mode=viewxml&sid=2&page=1", ADMIN2), ("?mode=viewjson&sid=2&page=1", ADMIN2)]
            for query, password in pages:
                with self.subTest(query=query, password=password):
                    ex = httpclient.get(srv.port, "/admin.cgi" + query,
                                        dict(basic(password), Host="127.0.0.1:%d" % srv.port))
                    self.assertTrue(ex.data.startswith(b"HTTP/1.1 200"), ex.data[:80])
                    self.assertNotIn(b"s3cret", ex.body)
                    self.assertNotIn(b"b4ckup", ex.body)
                    if "viewxml" not in query and "viewjson" not in query:
                        self.assertIn(b"127.0.0.1:%d/relayed" % port, ex.body)
            for mode in ("viewxml", "viewjson"):
                ex = httpclient.get(srv.port, "/admin.cgi?mode=%s&sid=2&page=6" % mode,
                                    dict(basic(ADMIN), Host="127.0.0.1:%d" % srv.port))
                self.assertIn(relay.encode(), ex.body.replace(b"\\/", b"/"))
                self.assertIn(backup.encode(), ex.body.replace(b"\\/", b"/"))


if __name__ == "__main__":
    mvtest.main()
