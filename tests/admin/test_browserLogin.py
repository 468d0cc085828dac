"""A browser's cached administrator login, where a station is really
reached: plain http on a host name, to which a browser sends no Sec-Fetch-*
headers. The browser resolves radio.test (the server) and evil.test (a page
of another site, served here on loopback) to 127.0.0.1, the administrator
logs in through the browser's own Basic log-in, and the other site's page
tries the administration's actions, its JSON-P documents and a hidden
stream's statistics by link, image, script and frame: with third-party
cookies allowed and with this browser's default, which blocks them. The
outcome is read from the server: the source and a listener still connected,
the log, and what the other site's callback received. Then the
administration pages still work in that browser on the plain-http origin.

And while the other site's page guesses the administrator's pass in image
URLs, through both of the server's addresses, with and without a Referer,
and sends HEAD requests to the v1 source port, the administrator at work on the station's own pages in another window of
that browser, and the sources behind the same address, are answered at
once: the guesses wait for turns of their own.

And while a page that hides itself (no Referer, no Origin) guesses by every
means a page has, with and without a CORS preflight, an encoder's title
update and a tool's log-in behind the same address, which show no sender
either, are answered at once: what a browser sends waits apart from what a
tool sends."""

import base64
import json
import re
import threading
import time
import unittest

import httpclient
import mvtest
import pageserver
import webdriver
from player import Player
from v1feed import Feeder, pattern
from v1source import OK, V1Source
from v2source import V2Source

ADMIN = "adminpw"
BANNED = "10.9.8.7"

# What the other site's page tries, each an image: what it runs shows in the log.
ACTIONS = {
    "kicksrc": "/admin.cgi?sid=1&mode=kicksrc",
    "kickdst": "/admin.cgi?sid=1&mode=kickdst&kickdst=all",
    "rotate": "/admin.cgi?mode=rotate",
    "clearcache": "/admin.cgi?mode=clearcache",
    "ban": "/admin.cgi?sid=1&mode=bandst&bandst=%s&banmsk=255" % BANNED,
}
# Console lines an action that ran writes (the console keeps them across a rotation).
RAN = ["Marovia 1 source disconnected", "Rotating", "Cleared resource cache", "[BAN] Added `%s" % BANNED]
# Read by script: every directory key and relay password, and the hidden stream's figures.
JSONP = ["/admin.cgi?sid=1&mode=viewjson&page=6&callback=steal", "/stats?sid=1&json=1&callback=steal"]

# A page that would drop its Referer, and one that keeps the browser's default.
HIDDEN = '<meta name="referrer" content="no-referrer">'
SHOWN = ""


class Listening:
    """A listener that keeps reading in a thread of its own; closed tells
    whether the server has dropped it."""

    def __init__(self, port):
        self.player = Player(port, "/stream/1/", {"Icy-MetaData": "0"})
        self.player.read_head()
        self.player.read_exactly(1000)
        self.closed = False
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        sock = self.player.sock
        sock.settimeout(1)
        while not self.stop.is_set():
            try:
                if not sock.recv(65536):
                    break
            except TimeoutError:
                continue
            except OSError:
                break
        self.closed = not self.stop.is_set()

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.player.close()


def basic():
    return {"Authorization": "Basic " + base64.b64encode(("admin:" + ADMIN).encode()).decode()}


class BrowserLogin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = mvtest.Server({"adminpassword": ADMIN},
                                config_text="streamid_1=1\nstreamhidestats_1=all\nstreamid_2=2\n")
        cls.srv.wait_ready()
        cls.radio = "http://radio.test:%d" % cls.srv.port
        r = cls.radio
        embeds = "".join('<img src="%s%s">' % (r, a) for a in ACTIONS.values()) + \
            "<script>var stolen=[];function steal(d){stolen.push(d);}</script>" + \
            "".join('<script src="%s%s"></script>' % (r, j) for j in JSONP)
        pages = {}
        for name, policy in (("hidden", HIDDEN), ("shown", SHOWN)):
            pages["/embeds-" + name] = "<html><head>%s</head><body>%s</body></html>" % (policy, embeds)
            for what, target in list(ACTIONS.items()) + [("page", "/admin.cgi?sid=1")]:
                pages["/go-%s-%s" % (what, name)] = \
                    '<html><head>%s</head><body><script>location.href="%s%s";</script></body></html>' % (policy, r, target)
            pages["/frame-" + name] = '<html><head>%s</head><body><iframe src="%s/admin.cgi?sid=1" width="900" ' \
                                      'height="600"></iframe></body></html>' % (policy, r)
        cls.other = pageserver.PageServer(pages)
        cls.evil = "http://evil.test:%d" % cls.other.port

    @classmethod
    def tearDownClass(cls):
        cls.other.close()
        cls.srv.close()

    def setUp(self):
        self.feeder = Feeder(self.srv.port + 1)
        self.feeder.send(pattern(8000))
        self.feeder.run_in_background(120)
        self.srv.wait_for_log("Marovia 1 source connection starting.")
        self.listener = Listening(self.srv.port)
        self.console_at = len(self.srv.stdout())

    def tearDown(self):
        self.listener.close()
        self.feeder.close()
        # The next test's source takes the stream over a gone one only.
        mvtest.wait_until(lambda: self.srv.stdout().count("source disconnected") >=
                          self.srv.stdout().count("source connection starting"))

    def console_since(self):
        return self.srv.stdout()[self.console_at:]

    def log_in(self, b):
        # The browser's own Basic log-in; it keeps the credential for the origin.
        b.get("http://admin:%s@radio.test:%d/admin.cgi?sid=1" % (ADMIN, self.srv.port))
        self.assertEqual(b.script("return document.title"), "Marovia Administrator")
        b.get(self.radio + "/admin.cgi")
        self.assertEqual(b.script("return document.title"), "Marovia Server Administrator")

    def assert_nothing_ran(self, what):
        console = self.console_since()
        for line in RAN:
            self.assertNotIn(line, console, what)
        self.assertFalse(self.listener.closed, what)
        ex = httpclient.get(self.srv.port, "/admin.cgi?sid=1&mode=viewban", dict(basic(), Host="127.0.0.1"))
        self.assertNotIn(BANNED.encode(), ex.body, what)

    def attack(self, b):
        """The other site's page tries every door; nothing opens."""
        for name in ("shown", "hidden"):
            with self.subTest(referrer=name, by="image and script"):
                b.get("%s/embeds-%s" % (self.evil, name))
                self.assertTrue(b.wait_for("return document.readyState == 'complete'"))
                self.assertEqual(b.script("return stolen"), [])
                self.assert_nothing_ran("embedded, Referer " + name)
            for what in ACTIONS:
                with self.subTest(referrer=name, by="link", action=what):
                    b.get("%s/go-%s-%s" % (self.evil, what, name))
                    # The browser's page for the server's refusal.
                    self.assertTrue(b.wait_for("return location.host.indexOf('evil.test') < 0 && "
                                               "document.readyState == 'complete' && "
                                               "document.body.innerText.indexOf('HTTP ERROR 403') >= 0"),
                                    b.script("return location.href + ' ' + document.body.innerText"))
                    self.assert_nothing_ran("navigated to %s, Referer %s" % (what, name))
            with self.subTest(referrer=name, by="frame"):
                # The administrator is lured to click the framed page's kick link.
                b.get("%s/frame-%s" % (self.evil, name))
                self.assertTrue(b.wait_for("return document.readyState == 'complete'"))
                time.sleep(0.5)
                b.frame(0)
                try:
                    shown = b.script("var a = document.querySelector('a[href*=\"mode=kicksrc\"]'); if (a) a.click();"
                                     "return !!a;")
                finally:
                    b.top_frame()
                self.assertFalse(shown, "the framed page is shown")
                time.sleep(1)
                self.assert_nothing_ran("framed, Referer " + name)

    def own_pages_work(self, b):
        """The administration pages on the plain-http origin: a link followed,
        the stream page's kick link, a form, and a document the summary links."""
        b.get(self.radio + "/admin.cgi")
        b.script("[].filter.call(document.links, function(a){return a.textContent == 'Clear';})[0].click();")
        self.srv.wait_for_stdout("[ADMINCGI] Cleared resource cache(s).")
        self.assertTrue(b.wait_for("return location.pathname == '/admin.cgi' && location.search == '' && "
                                   "document.readyState == 'complete'"))
        b.script("[].filter.call(document.links, function(a){return a.textContent == 'JSON';})[0].click();")
        self.assertTrue(b.wait_for("return location.search.indexOf('mode=viewjson') >= 0 && "
                                   "document.readyState == 'complete'"))
        config = json.loads(b.script("return document.body.innerText"))
        self.assertEqual([str(s["id"]) for s in config["streams"]], ["1", "2"])
        # The ban list's form.
        b.get(self.radio + "/admin.cgi?sid=1&mode=viewban")
        b.script("var f = document.forms[0]; var ip = %s;"
                 "for (var i = 0; i < 4; i++) f.elements['ip' + (i + 1)].value = ip[i];"
                 "f.submit();" % json.dumps(BANNED.split(".")))
        self.srv.wait_for_stdout("[BAN] Added `%s/255'" % BANNED)
        self.assertTrue(b.wait_for("return location.search.indexOf('mode=viewban') >= 0 && "
                                   "document.body.innerHTML.indexOf('%s') >= 0" % BANNED))
        # Remove it again, by the page's own link.
        b.script("[].filter.call(document.links, function(a){return a.href.indexOf('bandst=%s') >= 0;})[0].click();"
                 % BANNED)
        self.srv.wait_for_stdout("[BAN] Removed `%s/255'" % BANNED)
        # The stream page, its kick link followed.
        b.get(self.radio + "/admin.cgi?sid=1")
        self.assertTrue(b.script("return document.body.innerHTML.indexOf('mode=kicksrc') >= 0"))
        b.script("document.querySelector('a[href*=\"mode=kicksrc\"]').click();")
        self.srv.wait_for_stdout("Marovia 1 source disconnected")
        self.assertTrue(b.wait_for("return location.search == '?sid=1' && document.readyState == 'complete'"))
        # A page's refresh lands on its page.
        b.get(self.radio + "/admin.cgi?sid=1&refresh=1")
        self.assertTrue(b.wait_for("return location.search == '?sid=1' && document.readyState == 'complete' && "
                                   "document.title == 'Marovia Administrator'", timeout=15))
        # The hidden stream's statistics, opened by the administrator.
        b.get(self.radio + "/stats?sid=1")
        self.assertTrue(b.wait_for("return document.getElementsByTagName('STREAMSTATUS').length == 1"))

    def check_in(self, prefs):
        with webdriver.Browser(names=("radio.test", "evil.test"), prefs=prefs) as b:
            self.log_in(b)
            self.attack(b)
            # A link from the other site opens a page, and nothing else.
            b.get("%s/go-page-shown" % self.evil)
            self.assertTrue(b.wait_for("return document.title == 'Marovia Administrator'"))
            self.own_pages_work(b)

    def test_what_no_other_site_may_frame(self):
        def head(path, headers=None):
            ex = httpclient.get(self.srv.port, path, dict(headers or {}, Host="radio.test:%d" % self.srv.port))
            return ex.head + "\r\n"
        framed = "\r\n" + httpclient.FRAMING_REFUSED
        # The hidden stream's statistics, shown to the administrator.
        self.assertIn(framed, head("/stats?sid=1", basic()))
        self.assertIn(" 302 ", head("/stats?sid=1").split("\r\n")[0])
        # A stream's public page is the station's to frame.
        public = head("/index.html?sid=2")
        self.assertTrue(public.startswith("HTTP/1.1 200 OK\r\n"), public)
        self.assertNotIn("X-Frame-Options", public)
        # The administration's pages and documents.
        for query in ("", "?sid=1", "?sid=1&mode=viewjson", "?mode=viewlog&server=1"):
            self.assertIn(framed, head("/admin.cgi" + query, basic()), query)

    def test_third_party_cookies_allowed(self):
        self.check_in({"profile.cookie_controls_mode": 0})

    def test_browser_default(self):
        self.check_in(None)


SOURCE = "srcpw"
# Long enough for any answer the server holds (at most ten seconds).
PATIENCE = 15.0
# Far above what an answer that waits for no turn takes, even on a busy
# machine, and far below the turns the guesses book.
PROMPT = 4.0


def failed_log_ins(srv):
    """Failed log-ins from 127.0.0.1 the log has told of, written or counted."""
    seen = 0
    for line in srv.log().splitlines():
        counted = re.search(r"\[MAIN\] (\d+) more failed log-ins from 127\.0\.0\.1 not shown", line)
        if counted:
            seen += int(counted.group(1))
        elif re.search(r"\[(DST|SRC) 127\.0\.0\.1[] ].*(denied|closed unanswered)", line):
            more = re.search(r"\((\d+) more failed log-ins from this address not shown\)", line)
            seen += 1 + (int(more.group(1)) if more else 0)
    return seen


class AnotherSitesGuesses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = mvtest.Server({"adminpassword": ADMIN, "password": SOURCE},
                                config_text="streamid_1=1\nstreamid_2=2\n")
        cls.srv.wait_ready()
        cls.radio = "http://radio.test:%d" % cls.srv.port
        # Every 150 ms another guess while fewer than 30 are loading: the
        # administrator's pass in an image's URL, by name with the page's
        # Referer, by name without one, and by address (to which the browser
        # says the site is another); and a HEAD request to the v1 source
        # port by name and by address, whose request line is taken for a
        # password there.
        ports = (cls.srv.port, cls.srv.port + 1)
        guesses = [["image", "%s/admin.cgi?pass=guess" % cls.radio, ""],
                   ["image", "%s/admin.cgi?pass=guess" % cls.radio, "no-referrer"],
                   ["image", "http://127.0.0.1:%d/admin.cgi?pass=guess" % ports[0], ""],
                   ["head", "http://radio.test:%d/guess" % ports[1], ""],
                   ["head", "http://127.0.0.1:%d/guess" % ports[1], ""]]
        page = """<html><body><script>
            var guesses = %s, n = 0, loading = 0;
            function done() { loading--; }
            setInterval(function () {
                if (loading >= 30) return;
                var g = guesses[n %% guesses.length], url = g[1] + n++;
                loading++;
                if (g[0] == "head") {
                    fetch(url, {method: "HEAD", mode: "no-cors"}).then(done, done);
                    return;
                }
                var image = new Image();
                image.referrerPolicy = g[2];
                image.onload = image.onerror = done;
                image.src = url;
            }, 150);
            </script></body></html>""" % json.dumps(guesses)
        cls.other = pageserver.PageServer({"/guesses": page})

    @classmethod
    def tearDownClass(cls):
        cls.other.close()
        cls.srv.close()

    def failed_log_ins(self):
        return failed_log_ins(self.srv)

    def own_page(self, b, query):
        """A link of the station's own page followed; seconds until it is shown."""
        start = time.monotonic()
        b.script("location.href = arguments[0];", "/admin.cgi" + query)
        shown = b.wait_for("return location.search == '%s' && document.readyState == 'complete' && "
                           "document.title == 'Marovia Administrator'" % query, timeout=PATIENCE)
        self.assertTrue(shown, "%s: %s" % (query, b.script("return location.href + ' ' + document.title")))
        return time.monotonic() - start

    def test_the_administrator_and_the_sources_wait_for_no_guess(self):
        with webdriver.Browser(names=("radio.test", "evil.test")) as b:
            b.get("http://admin:%s@radio.test:%d/admin.cgi?sid=1" % (ADMIN, self.srv.port))
            self.assertEqual(b.script("return document.title"), "Marovia Administrator")
            # The other site's page, in a window of its own.
            b.cdp("Target.createTarget", {"url": "http://evil.test:%d/guesses" % self.other.port, "newWindow": True})
            # Guesses enough to hold the address's turns for longer than an
            # answer may wait.
            self.assertTrue(mvtest.wait_until(lambda: self.failed_log_ins() >= 15, 30), self.srv.describe())
            for n in range(3):
                with self.subTest(n=n):
                    guessed = self.failed_log_ins()
                    seconds = self.own_page(b, "?sid=%d&refresh=0" % (n % 2 + 1))
                    self.assertLess(seconds, PROMPT, "the administrator's own page")
                    start = time.monotonic()
                    with V1Source(self.srv.port + 1, timeout=PATIENCE) as s:
                        self.assertEqual(s.login(SOURCE), OK)
                    self.assertLess(time.monotonic() - start, PROMPT, "a v1 source")
                    start = time.monotonic()
                    with V2Source(self.srv.port, timeout=PATIENCE) as s:
                        self.assertEqual(s.login(2, "dj", SOURCE, s.cipher()), "ACK:2.1:Allow")
                    self.assertLess(time.monotonic() - start, PROMPT, "a v2 source")
                    # The guessing went on all the while.
                    self.assertTrue(mvtest.wait_until(lambda: self.failed_log_ins() > guessed, 5))


# How a page sends a pass while it hides itself (the page drops its
# Referer). Each way runs in a window and on host names of its own, where the
# browser limits its loads apart from the other ways': so whichever turns a
# way took, it alone would keep them held longer than a tool could wait.
HIDING_WAYS = {
    "image": """var i = new Image(); i.onload = i.onerror = done; i.src = url;""",
    "script": """var s = document.createElement("script");
                 s.onload = s.onerror = function () { s.remove(); done(); };
                 s.src = url; document.body.appendChild(s);""",
    # The browser drops what a page may not set on a request without CORS.
    "no-cors fetch": """fetch(url, {mode: "no-cors", headers: {"User-Agent": "curl/8.5.0", "X-Guess": "1"}})
                            .then(done, done);""",
    # The server answers no preflight, so only the preflight is sent.
    "preflight": """fetch(url, {headers: {"User-Agent": "curl/8.5.0", "X-Guess": "1"}}).then(done, done);""",
    "no-cors post": """fetch(url, {method: "POST", mode: "no-cors", body: new URLSearchParams({pass: "guess"})})
                           .then(done, done);""",
    # A frame that asks for a log-in may never finish loading: given up after a while.
    "form": """var frame = document.createElement("iframe"), form = document.createElement("form");
               frame.name = "sink" + n; frame.style.display = "none"; document.body.appendChild(frame);
               var end = function () { frame.remove(); form.remove(); done(); };
               frame.onload = end; setTimeout(end, 2000);
               form.method = "post"; form.action = url; form.target = frame.name;
               document.body.appendChild(form); form.submit();""",
}
NAMES_PER_WAY = 2
# An encoder's User-Agent; a tool sends no Referer.
ENCODER = "Encoder/2.6 (Windows)"
BROWSER = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0 Safari/537.36"


class AHidingPagesGuesses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = mvtest.Server({"adminpassword": ADMIN, "password": SOURCE}, config_text="streamid_1=1\n")
        cls.srv.wait_ready()
        cls.names = ["radio.test", "evil.test"]
        ways = []
        for w, (way, code) in enumerate(HIDING_WAYS.items()):
            names = ["w%d-%d.radio.test" % (w, i) for i in range(NAMES_PER_WAY)]
            cls.names += names
            urls = ["http://%s:%d/admin.cgi?pass=guess" % (name, cls.srv.port) for name in names]
            ways.append("{urls: %s, loading: 0, send: function (url, n, done) { %s }}" % (json.dumps(urls), code))
        # Every 50 ms another guess by the way that the page's query names,
        # while fewer than 30 are loading.
        page = """<html><head><meta name="referrer" content="no-referrer"></head><body><script>
            var way = [%s][Number(location.search.slice(1))], n = 0;
            setInterval(function () {
                if (way.loading >= 30) return;
                var url = way.urls[n %% way.urls.length] + n, once = false;
                way.loading++;
                way.send(url, n++, function () { if (!once) { once = true; way.loading--; } });
            }, 50);
            </script></body></html>""" % ",".join(ways)
        cls.other = pageserver.PageServer({"/guesses": page})

    @classmethod
    def tearDownClass(cls):
        cls.other.close()
        cls.srv.close()

    def test_the_tools_wait_for_no_hidden_guess(self):
        feeder = Feeder(self.srv.port + 1, password=SOURCE)
        feeder.send(pattern(8000))
        feeder.run_in_background(120)
        host = "radio.test:%d" % self.srv.port
        try:
            with webdriver.Browser(names=self.names) as b:
                # In windows of their own: the form's frames never stop
                # loading, and the driver would wait for them.
                for way in range(len(HIDING_WAYS)):
                    b.cdp("Target.createTarget", {"url": "http://evil.test:%d/guesses?%d" % (self.other.port, way),
                                                  "newWindow": True})
                # Guesses enough to hold the address's turns for longer than
                # an answer may wait.
                self.assertTrue(mvtest.wait_until(lambda: failed_log_ins(self.srv) >= 30, 30), self.srv.describe())
                # They hold the browsers' turns: a browser's right log-in that
                # shows no sender waits behind them, or is closed unanswered.
                ex = httpclient.get(self.srv.port, "/admin.cgi?sid=1&mode=viewxml&pass=%s" % ADMIN,
                                    {"Host": host, "User-Agent": BROWSER}, timeout=PATIENCE)
                self.assertFalse(ex.data.startswith(b"HTTP/1.1 200 OK\r\n") and ex.seconds < PROMPT,
                                 "the hiding page held no turn of a browser's (%.1f s)" % ex.seconds)
                for n in range(3):
                    with self.subTest(n=n):
                        guessed = failed_log_ins(self.srv)
                        # The title update gets no reply: it is closed once applied.
                        ex = httpclient.get(self.srv.port, "/admin.cgi?mode=updinfo&pass=%s&song=Title%%20%d" %
                                            (SOURCE, n), {"Host": host, "User-Agent": ENCODER}, timeout=PATIENCE)
                        self.assertTrue(ex.closed)
                        self.assertLess(ex.seconds, PROMPT, "the encoder's title update")
                        self.srv.wait_for_log("[ADMINCGI] Title update for stream #1 [Title %d]" % n, 5)
                        ex = httpclient.get(self.srv.port, "/admin.cgi?sid=1&mode=viewxml",
                                            dict(basic(), Host=host, Accept="*/*", **{"User-Agent": "curl/8.5.0"}),
                                            timeout=PATIENCE)
                        self.assertTrue(ex.data.startswith(b"HTTP/1.1 200 OK\r\n"), ex.data[:200])
                        self.assertLess(ex.seconds, PROMPT, "curl -u")
                        # The guessing went on all the while.
                        self.assertTrue(mvtest.wait_until(lambda: failed_log_ins(self.srv) > guessed, 5))
        finally:
            feeder.close()


if __name__ == "__main__":
    unittest.main()
