"""The administration pages against the running server: every page and
variant with its head byte for byte and its gzip form, an HTML check of
each (balanced tags, only the page's own scripts and handlers, safe link
targets, images of their stated size), hostile source and listener texts
shown escaped, the links the pages give followed, and no configured
password anywhere in a page."""

import base64
import gzip
import json
import os
import re
import time
import unittest
import urllib.parse

import htmlcheck
import httpclient
import mvtest
import pageserver
import webdriver
from player import Player
from v1source import OK, V1Source

ADMIN = "adminpass"
SOURCE = "sourcepass"
STREAM2_ADMIN = "twoadminpass"
STREAM2_SOURCE = "twosourcepass"
PASSWORDS = [ADMIN, SOURCE, STREAM2_ADMIN, STREAM2_SOURCE]

HOSTILE_NAME = "<script>window.__x=1</script>\"'\x01&Name"
HOSTILE_GENRE = "Rock\"';</script><b>"
HOSTILE_URL = "javascript:window.__x=1//http://a"
HOSTILE_IRC = "javascript:window.__x=1//irc://a"
HOSTILE_TITLE = "<script>window.__x=1</script> & \"q\""
HOSTILE_AGENT = "<img src=x onerror=window.__x=1>&Agent"
KEY = "abcdefghij0123456789"
BAD_KEY = "bad'\"\\</script><b>x"
HOSTILE_OPTION = "<img src=x onerror=window.__x=1>"

# The directory's list endpoints as a browser asks for them, with one
# hostile option among the genres.
DIRECTORY_LISTS = {
    "/authutil_primarygenre": '<select id="prigenre"><option value="Select">Select</option><option value="Rock">Rock'
                              '</option><option value="x">%s</option></select>' % HOSTILE_OPTION.replace("<", "&lt;"),
    "/authutil_country": '<select id="country"><option value="Select">Select</option><option value="00">Other</option>'
                         '<option value="US">United States</option></select>',
    "/authutil_states": '<select id="states"><option value="CA">California</option></select>',
    "/authutil_languages": '<select id="language"><option value="Select">Select</option><option value="EN">English'
                           '</option></select>',
    "/authutil_secondarygenre": '<select id="subgenres"><option value="Select">Select</option><option value="Indie">'
                                'Indie</option></select>',
    "/authutil_parentgenre": "Rock",
    "/genrelookup": "Rock",
}


def auth(password=ADMIN):
    return {"Authorization": "Basic " + base64.b64encode(("admin:" + password).encode()).decode()}


def plain_text(page):
    return page.decode("utf-8", "replace")


# Our own handlers: the ones the pages write themselves.
OWN_HANDLERS = re.compile(r"^(alert\('The read authhash is: |location\.href='admin\.cgi\?sid=0';$|return validateForm\(\);$|"
                          r"changeCheckBoxValue\(\);$|showHelp\(\);$)")


def own_handler(tag, name, value):
    return bool(OWN_HANDLERS.match(value))


def expected_head(body_length, spaced, no_cache=False, gzipped=False):
    head = "HTTP/1.1 200 OK\r\n" + httpclient.FRAMING_REFUSED + "Content-Type:text/html;charset=utf-8\r\n"
    if no_cache:
        head += "Cache-Control:no-cache\r\n"
    if gzipped:
        head += "Content-Encoding:gzip\r\n"
    head += ("Content-Length: " if spaced else "Content-Length:") + str(body_length) + "\r\n\r\n"
    return head.encode()


# Texts that change from one request to the next.
VOLATILE = [
    (re.compile(rb"var (i|is)=-?\d+;"), rb"var \1=N;"),
    (re.compile(rb"\d+ (second|minute|hour)s?( |<)"), rb"D \2"),
    (re.compile(rb"Starting\.\.\."), rb"D "),
    (re.compile(rb'(tempId|postId)="\d{8}"'), rb'\1="ID"'),
    (re.compile(rb"\d+(\.\d\d)? (B|KiB|MiB|GiB|TiB)"), rb"N B"),
    # Shown once the listeners have listened a second on average, which a
    # slow build can reach between two requests.
    (re.compile(rb'<tr><td valign="top">Average Listen Time: </td><td><b>[^<]*</b></td></tr>'), rb""),
]


def steady(body):
    for pattern, repl in VOLATILE:
        body = pattern.sub(repl, body)
    return body


class AdminPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = pageserver.PageServer(DIRECTORY_LISTS, "text/html", {"Access-Control-Allow-Origin": "*"})
        cls.port4 = mvtest.free_port()
        cls.port5 = mvtest.free_port()
        cls.srv = mvtest.Server(
            {"metainterval": "8192", "namelookups": "1", "ypaddr": "127.0.0.1",
             "ypport": str(cls.directory.port)},
            config_text=("streamid_1=1\nstreamauthhash_1=%s\n"
                         "streamid_2=2\nstreampassword_2=%s\nstreamadminpassword_2=%s\n"
                         "streamrelayurl_2=http://127.0.0.1:9/stream/2/\n"
                         "streamid_3=3\nstreammovedurl_3=http://moved.test/a?b=1&c=<2>\n"
                         "streamid_4=4\nstreamportlegacy_4=%d\n"
                         "streamid_5=5\nstreamportlegacy_5=%d\nstreamauthhash_5=%s\n") %
                        (KEY, STREAM2_SOURCE, STREAM2_ADMIN, cls.port4, cls.port5, BAD_KEY),
            files={"mv_serv.ban": "127.0.0.9;255;comment & <b>\n10.1.2.0;0;\n",
                   "mv_serv.rip": "127.0.0.8\n"})
        cls.srv.wait_ready()
        cls.source = V1Source(cls.srv.port + 1)
        assert cls.source.login(SOURCE) == OK
        cls.source.sock.sendall(("icy-name:%s\r\nicy-genre:%s\r\nicy-url:%s\r\nicy-irc:%s\r\nicy-icq:12&3\r\n"
                                 "icy-xmv:me&you\r\nicy-pub:1\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n" %
                                 (HOSTILE_NAME, HOSTILE_GENRE, HOSTILE_URL, HOSTILE_IRC)).encode())
        cls.source.send(b"\xff\xfb" + b"\0" * 4000)
        # Stream 4 has no key yet, and a name the directory would refuse.
        cls.source4 = V1Source(cls.port4)
        assert cls.source4.login(SOURCE) == OK
        cls.source4.sock.sendall(("icy-name:Radio\r\nicy-genre:%s\r\nicy-url:http://radio.test/\r\nicy-pub:1\r\n"
                                  "icy-br:64\r\ncontent-type:audio/mpeg\r\n\r\n" % HOSTILE_GENRE).encode())
        cls.source4.send(b"\xff\xfb" + b"\0" * 4000)
        cls.source5 = V1Source(cls.port5)
        assert cls.source5.login(SOURCE) == OK
        cls.source5.sock.sendall(b"icy-name:Five\r\nicy-pub:0\r\nicy-br:64\r\ncontent-type:audio/mpeg\r\n\r\n")
        cls.source5.send(b"\xff\xfb" + b"\0" * 4000)
        mvtest.wait_until(lambda: b"Stream Source:" in cls.get("sid=1").body)
        ex = httpclient.get(cls.srv.port, "/admin.cgi?mode=updinfo&sid=1&pass=%s&song=%s&url=%s" %
                            (SOURCE, urllib.parse.quote(HOSTILE_TITLE), urllib.parse.quote(HOSTILE_URL)),
                            {"Host": "127.0.0.1"})
        assert b" 200 " in ex.data.split(b"\r\n")[0], ex.data
        cls.players = [Player(cls.srv.port, "/stream/1/", source_address=a, headers=h) for a, h in [
            ("127.0.0.2", {"User-Agent": "VLC/3.0"}), ("127.0.0.2", {"User-Agent": "VLC/3.0"}),
            ("127.0.0.3", {"User-Agent": HOSTILE_AGENT}), ("127.0.0.1", {"User-Agent": "local"})]]
        for p in cls.players:
            p.read_head()
        mvtest.wait_until(lambda: b"kickdst=all" in cls.get("sid=1").body)

    @classmethod
    def tearDownClass(cls):
        for p in cls.players:
            p.close()
        cls.source.close()
        cls.source4.close()
        cls.source5.close()
        cls.srv.close()
        cls.directory.close()

    @classmethod
    def get(cls, query, password=ADMIN, headers=None):
        h = {"Host": "127.0.0.1:%d" % cls.srv.port}
        if password:
            h.update(auth(password))
        h.update(headers or {})
        return httpclient.get(cls.srv.port, "/admin.cgi?" + query if query is not None else "/admin.cgi", h)

    # Every page and variant: query, spaced length line, Cache-Control, script elements.
    PAGES = [
        ("", True, False, 1),
        ("sid=0&refresh=1", True, False, 1),
        ("mode=sources", True, False, 1),
        ("mode=bandwidth", True, False, 1),
        ("mode=bandwidth&refresh=10", True, False, 1),
        ("sid=1", True, False, 2),
        ("sid=1&refresh=1", True, False, 3),
        ("sid=2", True, False, 1),
        ("sid=3", True, False, 1),
        ("sid=1&mode=viewban", False, False, 1),
        ("sid=1&mode=viewrip", False, False, 1),
        ("sid=1&mode=history", False, False, 1),
        ("sid=1&mode=register&register=update", False, True, 1),
        ("sid=1&mode=register&register=remove", False, True, 1),
        ("sid=1&mode=register&register=manual", False, True, 1),
        ("sid=4&mode=register", False, True, 1),
    ]

    def test_every_page_head_gzip_and_markup(self):
        for query, spaced, no_cache, scripts in self.PAGES:
            with self.subTest(query=query):
                ex = self.get(query)
                head, _, body = ex.data.partition(b"\r\n\r\n")
                self.assertEqual(head + b"\r\n\r\n", expected_head(len(body), spaced, no_cache))
                self.assertTrue(body.startswith(b"<!DOCTYPE html PUBLIC"), body[:80])
                page = plain_text(body)
                self.assertEqual(htmlcheck.problems(page, scripts, own_handler), [])
                for title, size in htmlcheck.images(page):
                    want = {"Listen to Stream": (22, 13), "View Stream Artwork": (13, 14),
                            "View Playing Artwork": (13, 14)}.get(title, (16, 16))
                    self.assertEqual(size, want, title)
                plain, zipped = self.gzip_between_equal_pages(query)
                zhead, _, zbody = zipped.data.partition(b"\r\n\r\n")
                self.assertEqual(zhead + b"\r\n\r\n", expected_head(len(zbody), spaced, no_cache, gzipped=True))
                self.assertEqual(steady(gzip.decompress(zbody)), plain)

    def gzip_between_equal_pages(self, query):
        """The gzip reply of a moment the page stood still, with that page: a
        page shows live state (the directory's status, the byte totals and
        their daily rate) that may move between two requests, so the gzip
        request is made again until the plain pages on either side of it
        agree."""
        before = steady(self.get(query).body)
        for _ in range(50):
            zipped = self.get(query, headers={"Accept-Encoding": "gzip"})
            after = steady(self.get(query).body)
            if after == before:
                return after, zipped
            before = after
        self.fail("the page never stood still for three requests")

    def test_hostile_texts_are_only_escaped(self):
        for query, _, _, _ in self.PAGES:
            body = self.get(query).body
            for raw in [b"<script>window", b"<img src=x", b"</script><b>", b"comment & <b>", b"&amp;amp;", b"\x01"]:
                self.assertNotIn(raw, body, query)
        page = self.get("sid=1").body
        self.assertIn(b"&lt;script&gt;window.__x=1&lt;/script&gt;&quot;&apos;&amp;Name", page)
        self.assertIn(b"&lt;img src=x onerror=window.__x=1&gt;&amp;Agent", page)
        # A URL that is no http(s) link gets http:// in front; IRC is a link only for irc://.
        self.assertIn(b'href="http://javascript:window.__x=1//http://a"', page)
        self.assertIn(b"<td><b>javascript:window.__x=1//irc://a</b>", page)
        self.assertIn(b'<a href="currentsong?sid=1">&lt;script&gt;window.__x=1&lt;/script&gt; &amp; &quot;q&quot;</a>',
                      page)
        self.assertIn(b'screenname=me%26you">me&amp;you</a>', page)
        self.assertIn(b'Song url from source [&nbsp;<a target="_blank" href="http://javascript:window.__x=1//http://a">'
                      b'view</a>', page)
        self.assertIn(b'msgto=12%263">12&amp;3</a>', page)
        moved = self.get("sid=3").body
        self.assertIn(b'href="http://moved.test/a?b=1&amp;c=&lt;2&gt;"', moved)
        summary = self.get("").body
        self.assertIn(b"Playing:&nbsp;<b><a href=\"currentsong?sid=1\">&lt;script&gt;", summary)
        bans = self.get("sid=1&mode=viewban").body
        self.assertIn(b"<li><b>127.0.0.9</b> : <b>comment &amp; &lt;b&gt;</b> - Single&nbsp;IP", bans)
        self.assertIn(b"<li><b>10.1.2.0</b> - Subnet&nbsp;ban&nbsp;-&nbsp;<a href=\"/admin.cgi?sid=1&mode=unbandst"
                      b"&bandst=10.1.2.0&banmsk=0\">remove</a>", bans)
        manual = self.get("sid=1&mode=register&register=manual").body
        self.assertIn(b'<option value="%s">%s</option>' % (KEY.encode(), KEY.encode()), manual)
        self.assertIn(b'var original="%s";' % KEY.encode(), manual)

    def test_listener_table_links(self):
        page = plain_text(self.get("sid=1").body)
        # Two listeners share 127.0.0.2: grouped, with the per-address cells spanning both.
        self.assertIn("Kick<br>Client", page)
        self.assertIn('<td rowspan="2">127.0.0.2</td>', page)
        self.assertIn('<td rowspan="2"><a href="/admin.cgi?sid=1&mode=kickdst&kickdst=127.0.0.2">Kick</a></td>', page)
        self.assertIn("/admin.cgi?sid=1&mode=bandst&bandst=127.0.0.2&banmsk=0&kickdst=127.0.0.2", page)
        # The local listener: italic, no ban or reserve links (its name, when the look-up gave one, first).
        self.assertRegex(page, r'<tr style="font-style:italic;"><td>([^<(]+ \()?127\.0\.0\.1\)?</td>[^\n]*?'
                               r'kickdst=\d+">Kick</a></td><td>N/A</td><td>N/A</td><td>N/A</td>')
        self.assertIn("4 of 32 listeners (3 unique)", page)
        self.assertIn('title="VLC Client"', page)

    def test_following_kick_and_ban(self):
        # The browser names the page a link was followed from.
        from_page = {"Referer": "http://127.0.0.1:%d/admin.cgi?sid=1" % self.srv.port}
        from_bans = {"Referer": "http://127.0.0.1:%d/admin.cgi?sid=1&mode=viewban" % self.srv.port}
        extra = Player(self.srv.port, "/stream/1/", source_address="127.0.0.4", headers={"User-Agent": "kickme"})
        ban = Player(self.srv.port, "/stream/1/", source_address="127.0.0.5", headers={"User-Agent": "banme"})
        try:
            extra.read_head()
            ban.read_head()
            mvtest.wait_until(lambda: b"banme" in self.get("sid=1").body)
            page = plain_text(self.get("sid=1").body)
            kick = re.search(r'kickme <img[^>]*></td><td>[^<]*</td><td[^>]*><a href="([^"]+)">Kick</a>', page)
            self.assertTrue(kick, page)
            ex = self.get(kick.group(1).split("?", 1)[1], headers=from_page)
            self.assertIn(b" 302 ", ex.data.split(b"\r\n")[0])
            mvtest.wait_until(lambda: b"kickme" not in self.get("sid=1").body)
            link = re.search(r'<a href="(/admin\.cgi\?sid=1&mode=bandst&bandst=127\.0\.0\.5&banmsk=255[^"]*)">Ban</a>',
                             page)
            self.assertTrue(link, page)
            self.get(link.group(1).split("?", 1)[1].replace("&amp;", "&"), headers=from_page)
            mvtest.wait_until(lambda: b"banme" not in self.get("sid=1").body)
            self.assertIn(b"<li><b>127.0.0.5</b> - Single&nbsp;IP&nbsp;ban&nbsp;-&nbsp;<a href=\"/admin.cgi?sid=1"
                          b"&mode=unbandst&bandst=127.0.0.5&banmsk=255\">remove</a>", self.get("sid=1&mode=viewban").body)
            self.get("sid=1&mode=unbandst&bandst=127.0.0.5&banmsk=255", headers=from_bans)
        finally:
            extra.close()
            ban.close()

    def test_no_password_in_any_page(self):
        forms = []
        for p in PASSWORDS:
            forms += [p.encode(), base64.b64encode(p.encode()), urllib.parse.quote(p).encode()]
        for query, _, _, _ in self.PAGES:
            for extra in ["", "&pass=" + ADMIN]:
                with self.subTest(query=query + extra):
                    body = self.get(query + extra if query else extra.lstrip("&")).body
                    for f in forms:
                        self.assertNotIn(f, body)

    def test_stream_menus_and_frames(self):
        own = plain_text(self.get("sid=2", password=STREAM2_ADMIN).body)
        self.assertNotIn("mode=viewlog", own)
        self.assertNotIn("Log file:", own)
        # The relay's upstream refuses: it is either retrying or given up.
        self.assertRegex(own, r"<br>Start Relay:</td><td><br><b>.*?mode=startrelay\">start relay</a> \]|"
                              r"<br>Starting Relay:</td><td><br><b>Connection pending to .*?mode=kicksrc\">abort</a> \]")
        self.assertIn('<a target="_blank" href="http://127.0.0.1:9/stream/2">127.0.0.1:9/stream/2</a>', own)
        one = plain_text(self.get("sid=1").body)
        self.assertIn('<a href="admin.cgi?sid=1&mode=viewlog">Log</a>', one)
        self.assertIn("Configuration file: <b><div style=\"display:inline;\" title=\"%s\">mv_serv.conf</div>" %
                      self.srv.config_path, one)
        refresh = self.get("sid=1&refresh=1").data
        self.assertIn(b'<meta http-equiv="refresh"content="5; url=admin.cgi?sid=1">', refresh)
        bw = self.get("mode=bandwidth&refresh=10").body
        self.assertIn(b'content="10; url=admin.cgi?sid=0&mode=bandwidth&refresh=10"', bw)
        for r in ["0", "-5", "x"]:
            self.assertNotIn(b"<meta", self.get("mode=bandwidth&refresh=" + r).body)

    def test_summary_blocks(self):
        page = plain_text(self.get("").body)
        # Stream 1 live, 2 an inactive relay, 3 moved: in ID order, moved not counted.
        self.assertLess(page.index("Stream #1"), page.index("Stream #2"))
        self.assertLess(page.index("Stream #2"), page.index("Stream #3"))
        self.assertIn("Available Streams: 4", page)
        self.assertRegex(page, r"Inactive relay</b> \[&nbsp;<a href=\"/admin.cgi\?sid=2&mode=startrelay\">|"
                               r"Connection pending to <a[^>]*>127\.0\.0\.1:9/stream/2</a></b> \[&nbsp;<a href=\"/admin"
                               r"\.cgi\?sid=2&mode=kicksrc\">abort</a>")
        self.assertIn("This stream is configured as having been moved or retired.", page)
        self.assertIn("admin.cgi?sid=1&mode=register&register=update", page)
        self.assertIn("MP3&nbsp;@&nbsp;128&nbsp;kbps)", page)

    def test_source_details(self):
        page = plain_text(self.get("mode=sources", headers={"Host": "10.0.0.5:8000"}).body)
        self.assertIn("Server Address: <b>10.0.0.5</b>", page)
        self.assertIn('href="http://10.0.0.5:%d/listen.pls?sid=1"' % self.srv.port, page)
        self.assertIn("Legacy Source Port: <b>%d</b> (the encoder connects to %d)" % (self.srv.port, self.srv.port + 1),
                      page)
        self.assertIn("Protocol Mode: <b>v1 or v2</b>", page)
        self.assertIn("&lt;any value other than 1, 2, 3, 4, 5&gt;", page)
        # The moved stream has no box of its own.
        self.assertNotIn("Stream #3", page)
        hostile = plain_text(self.get("mode=sources", headers={"Host": "<i>h\"q"}).body)
        self.assertIn("Server Address: <b>&lt;i&gt;h&quot;q</b>", hostile)
        self.assertIn('href="http://&lt;i&gt;h&quot;q:%d/listen.pls?sid=1"' % self.srv.port, hostile)
        self.assertNotIn("<i>h", hostile)
        bare = httpclient.get(self.srv.port, "/admin.cgi?mode=sources", auth()).body
        self.assertIn(b"Server Address: <b>&lt;enter_server_address&gt;</b>", bare)
        self.assertIn(b"serverip_x=&lt;enter server address&gt;", bare)

    def test_register_remove_asks_first(self):
        page = plain_text(self.get("sid=1&mode=register&register=remove").body)
        self.assertIn('<form id="processing" method="POST" action="admin.cgi?sid=1&mode=register&register=remove">',
                      page)
        self.assertNotIn("checkerDown", page)
        posted = httpclient.exchange(
            self.srv.port,
            "POST /admin.cgi?sid=1&mode=register&register=remove HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\n"
            "Origin: http://127.0.0.1:%d\r\nContent-Length: 0\r\n\r\n" % (self.srv.port, auth()["Authorization"], self.srv.port))
        self.assertIn(b"checkerDown", posted.data)
        self.assertNotIn(b"pass=", posted.data)
        # A browser ends a form's body without a line end.
        posted = httpclient.exchange(
            self.srv.port,
            "POST /admin.cgi?sid=1&mode=register&register=remove HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\n"
            "Origin: http://127.0.0.1:%d\r\nContent-Length: 9\r\n\r\nconfirm=1" %
            (self.srv.port, auth()["Authorization"], self.srv.port),
            timeout=3)
        self.assertLess(posted.seconds, 2)
        self.assertIn(b"checkerDown", posted.data)
        # Another site's form is refused.
        refused = httpclient.exchange(
            self.srv.port,
            "POST /admin.cgi?sid=1&mode=register&register=remove HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n"
            "Origin: http://evil.test\r\nContent-Length: 0\r\n\r\n" % auth()["Authorization"])
        self.assertIn(b" 403 ", refused.data.split(b"\r\n")[0])

    def test_history_lists_the_title(self):
        page = plain_text(self.get("sid=1&mode=history").body)
        self.assertRegex(page, r"<tr><td>\d\d:\d\d:\d\d</td><td>&lt;script&gt;window.__x=1&lt;/script&gt; &amp; "
                               r"&quot;q&quot;</td><td style=\"padding: 0 10px;\"><b>Current Song</b></td></tr>")
        self.assertIn("No Songs Played", plain_text(self.get("sid=7&mode=history").body))

    def test_in_a_browser(self):
        # On a host name over plain http, where the browser tells the pages'
        # own requests only by their Referer or Origin.
        with webdriver.Browser(names=("radio.test",)) as b:
            base = "http://admin:%s@radio.test:%d/admin.cgi" % (ADMIN, self.srv.port)
            b.get(base)  # the browser's own log-in, kept for the origin from here on

            def open_page(query):
                # As the administrator opens a page: from one of the server's
                # own, which the browser names in the Referer (a directory-key
                # page, an action, is refused when opened from a bookmark).
                target = "http://radio.test:%d/admin.cgi%s" % (self.srv.port, "?" + query if query else "")
                b.get("http://radio.test:%d/admin.cgi" % self.srv.port)
                b.script("location.href = arguments[0];", target)
                self.assertTrue(b.wait_for("return location.href == %s && document.readyState == 'complete'"
                                           % json.dumps(target)),
                                b.script("return location.href + ' ' + document.body.innerText"))

            # Every page, its buttons pressed: the hostile texts run nothing.
            for query, _, _, _ in self.PAGES:
                with self.subTest(query=query):
                    open_page(query)
                    self.assertEqual(b.script("return [].filter.call(document.links, function(l){"
                                              "return l.protocol == 'javascript:';}).length"), 0)
                    # Every link and button clicked, its own handlers run, no navigation
                    # (a link's host may be a hostile text no resolver must see).
                    clicked = b.script("window.alert = function () {};"
                                       "document.addEventListener('click', function (e) { e.preventDefault(); }, true);"
                                       "var all = document.querySelectorAll('a, input[type=button], input[type=submit]');"
                                       "[].forEach.call(all, function (e) { e.click(); }); return all.length;")
                    self.assertGreater(clicked, 3)
                    time.sleep(0.2)
                    self.assertEqual(b.script("return typeof window.__x"), "undefined")

            # The read key, shown whole by the invalid-key button and nowhere a script.
            b.get(base)
            b.script("setTimeout(function(){document.querySelector('input[value=\"?\"]').click();},0);")
            time.sleep(0.3)
            self.assertIn("The read authhash is: " + BAD_KEY + "\n\nIf <enter_your_auth_key_here> is above",
                          b.alert_text() or "")
            b.dismiss_alert()

            # The uptime cells and the countdown count.
            b.get(base + "?sid=1&refresh=1")
            first = b.script("return [document.getElementById('up').innerHTML, document.getElementById('counter')"
                             ".innerHTML]")
            time.sleep(1.6)
            later = b.script("return [document.getElementById('up').innerHTML, document.getElementById('counter')"
                             ".innerHTML]")
            self.assertIn("Uptime: ", first[0])
            self.assertNotEqual(first[0], later[0])
            self.assertIn("Waiting 4 seconds", later[1] if "Waiting 4" in later[1] else first[1] + later[1])
            b.get(base + "?sid=1")
            up2 = b.script("return document.getElementById('up2').innerHTML")
            time.sleep(1.3)
            self.assertNotEqual(up2, b.script("return document.getElementById('up2').innerHTML"))

            # The create page: lists from the directory, its hostile option as text.
            open_page("sid=4&mode=register")
            self.assertTrue(b.wait_for("return document.getElementById('lang').value == 'EN' && "
                                       "document.getElementById('primarygenre').options.length == 3"))
            self.assertEqual(b.script("return document.getElementById('primarygenre').options[2].text"), HOSTILE_OPTION)
            self.assertEqual(b.script("return document.getElementById('stationname').value"), "Radio")
            self.assertTrue(b.script("return document.getElementById('confirm').disabled"))
            b.script("var n=document.getElementById('stationname');n.value='Hostile Test FM';n.onkeyup();")
            self.assertFalse(b.script("return document.getElementById('confirm').disabled"))
            self.assertEqual(b.script("return typeof window.__x"), "undefined")

            # A removal asked for by GET sends nothing until it is confirmed.
            asked = len(self.directory.asked)
            open_page("sid=1&mode=register&register=remove")
            time.sleep(1)
            polled = b.script("return performance.getEntriesByType('resource').map(function(e){return e.name;})")
            self.assertEqual([u for u in polled if "processing" in u], [])
            b.script("document.getElementById('confirm').click();")
            self.assertTrue(b.wait_for("return typeof checkerDown == 'function'"))
            self.assertTrue(b.wait_for("return performance.getEntriesByType('resource').some(function(e){"
                                       "return e.name.indexOf('mode=processing') >= 0 && e.responseStatus == 200;})"))
            self.assertEqual(len(self.directory.asked), asked)


if __name__ == "__main__":
    unittest.main()
