"""The public pages, documents, playlists and files of a running server fed
by hostile sources: stream 1 from a v2 source, stream 3 from a v1 source as
"video/vzx", and stream 2 between them whose source has gone while a
listener still holds it. Every reply is checked by its head, its gzip form
and a parser of its own kind; a headless browser loads the three HTML
pages."""

import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

import httpclient
import mvtest
import pageserver
import v2source
import webdriver
from player import Player
from v1source import OK, V1Source
from v2source import V2Source, multipart

BANNED = "127.0.0.2"
SCRIPT = "<script>window.__x=1</script>"
JS_URL = "javascript:window.__x=1//http://a"
IRC = "x//irc://a"
# Raw bytes a source may send where a v2 stream name goes: markup, quotes,
# a control byte, a line break and a byte that is not UTF-8.
V2_NAME = SCRIPT.encode() + b" &'\"\x01\r\nX-Injected: 1 \xff"
V1_NAME = SCRIPT.encode() + b" &'\" \x01 \xff"
PNG_ART = b"\x89PNG\r\n\x1a\n" + b"<html><script>window.__x=1</script>" + b"\0" * 20


def xml_text(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


METADATA = ('<?xml version="1.0" encoding="UTF-8" ?><metadata><TIT2>%s</TIT2><IRC>%s</IRC>'
            '<extension><title seq="1">%s</title><title seq="2">%s</title><title seq="3">%s</title>'
            '<soon>%s</soon></extension></metadata>')
COMING = [SCRIPT + " &'\"", JS_URL]


def tool(name):
    return shutil.which(name)


def split_reply(data):
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n"), body


def png_chunks(data):
    """(type, data) of every chunk; raises when a length or CRC is wrong."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    pos, out = 8, []
    while pos < len(data):
        length, = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        crc, = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) & 0xFFFFFFFF == crc, "bad CRC in %r" % kind
        out.append((kind, body))
        pos += 12 + length
    assert out[-1][0] == b"IEND"
    return out


class PublicPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port2 = mvtest.free_port()
        cls.port3 = mvtest.free_port()
        cls.srv = mvtest.Server(
            {"maxuser": "20"},
            config_text=("streamid_1=1\nstreamid_2=2\nstreamportlegacy_2=%d\nstreamid_3=3\n"
                         "streamportlegacy_3=%d\n" % (cls.port2, cls.port3)),
            files={"mv_serv.ban": "%s;255;test\n" % BANNED})
        cls.srv.wait_ready()
        cls.closers = []
        try:
            cls.feed()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for c in reversed(cls.closers):
            c.close()
        cls.srv.close()

    @classmethod
    def feed(cls):
        srv = cls.srv
        v2 = V2Source(srv.port)
        cls.closers.append(v2)
        v2.connect_and_login(sid=1, config=[(v2source.MIME_TYPE, "audio/mpeg"),
                                            (v2source.BITRATE, "128000:128000"),
                                            (v2source.ICY_NAME, V2_NAME + b"\0"),
                                            (v2source.ICY_GENRE, SCRIPT.encode() + b"\x01\0"),
                                            (v2source.ICY_URL, JS_URL)])
        first = METADATA % ("First &lt;b&gt;", "", "First &lt;b&gt;", "next", "after", "next")
        hostile = METADATA % tuple(xml_text(t) for t in (SCRIPT + " &'\"", IRC, SCRIPT + " &'\"", COMING[0],
                                                         COMING[1], "soon " + SCRIPT))
        for i, doc in enumerate((first, hostile)):
            for _, f in multipart(v2source.XML_METADATA, doc.encode(), 1, msg_id=i + 1):
                v2.send_raw(f)
            v2.send(v2source.MP3_DATA, b"\xff\xfb" + b"\1" * 200)
        for _, f in multipart(v2source.STREAM_ART + 1, PNG_ART, 1, msg_id=9):
            v2.send_raw(f)
        v2.send(v2source.MP3_DATA, b"\xff\xfb" + b"\2" * 200)

        # Stream 2: its source leaves while a listener still holds the stream.
        two = V1Source(cls.port2)
        assert two.login("sourcepass") == OK
        two.send_headers(["content-type:audio/mpeg", "icy-br:64", "icy-name:two"])
        two.send(b"\xff\xfb" + b"\0" * 4000)
        listener = Player(srv.port, "/stream/2/", headers={"User-Agent": "TestPlayer/1.0"})
        cls.closers.append(listener)
        listener.read_head()
        two.close()

        three = V1Source(cls.port3)
        cls.closers.append(three)
        assert three.login("sourcepass") == OK
        three.send_headers(["content-type:video/vzx", "icy-br:300", "icy-irc:" + IRC, "icy-url:" + JS_URL,
                            "icy-genre:" + SCRIPT, "icy-icq:0", "icy-xmv:N/A"], end=False)
        three.sock.sendall(b"icy-name:" + V1_NAME + b"\r\n\r\n")
        three.send(b"\0" * 4000)

        def ready():
            _, body = split_reply(httpclient.get(srv.port, "/nextsongs?sid=1").data)
            h = httpclient.get(srv.port, "/index.html?sid=0")
            return b"seq=\"2\"" in body and b"Available Streams: 2<" in h.data and \
                b"Stream is up" in httpclient.get(srv.port, "/index.html?sid=3").data and \
                b"Stream is currently down" in httpclient.get(srv.port, "/index.html?sid=2").data
        if not mvtest.wait_until(ready, 10):
            raise AssertionError("the sources did not come up\n" + srv.describe())

    def get(self, path, headers=None, source="127.0.0.1"):
        return httpclient.get(self.srv.port, path, headers, source)

    def reply(self, path, headers=None, source="127.0.0.1"):
        ex = self.get(path, headers, source)
        self.assertTrue(ex.closed, path)
        return split_reply(ex.data)

    # ---- heads and gzip forms ----

    HTML = ["HTTP/1.1 200 OK", "Content-Type:text/html;charset=utf-8"]
    XML = ["HTTP/1.1 200 OK", "Content-Type:text/xml"]
    JSON = ["HTTP/1.1 200 OK", "Content-Type:application/json;charset=utf-8"]
    TEXT = ["HTTP/1.1 200 OK", "Content-Type:text/plain;charset=utf-8", "Connection:close"]

    def head_cases(self):
        return [
            ("history XML", "/played.html?sid=1&type=xml", self.XML),
            ("history JSON", "/played?sid=1&type=json", self.JSON),
            ("history JSONP", "/played?sid=1&type=json&callback=cb_1", self.JSON),
            ("history, bad callback", "/played?sid=1&type=json&callback=alert(1)//", self.JSON),
            ("coming songs XML", "/nextsongs?sid=1", self.XML),
            ("coming songs JSON", "/nextsongs?sid=1&json=1", self.JSON),
            ("coming songs JSONP", "/nextsongs?sid=1&json=1&callback=$.x", self.JSON),
            ("current title", "/currentsong?sid=1", self.TEXT),
            ("next title", "/nextsong?sid=1", self.TEXT),
            ("status page", "/index.html?sid=1", self.HTML),
            ("status page of the vzx stream", "/index.html?sid=3", self.HTML),
            ("status page of the stream without source", "/index.html?sid=2", self.HTML),
            ("stream list", "/index.html", self.HTML),
            ("recently played", "/played.html?sid=1", self.HTML),
            ("PLS", "/listen.pls?sid=1", ["HTTP/1.1 200 OK", "Content-Type:audio/x-scpls", "Connection:close"]),
            ("M3U", "/listen.m3u?sid=3", ["HTTP/1.1 200 OK", "Content-Type:audio/x-mpegurl", "Connection:close"]),
            ("ASX", "/listen.asx?sid=1", ["HTTP/1.1 200 OK", "Content-Type:video/x-ms-asf", "Connection:close"]),
            ("QTL", "/listen.qtl?sid=1",
             ["HTTP/1.1 200 OK", "Content-Type:application/x-quicktimeplayer", "Connection:close"]),
            ("XSPF", "/listen.xspf?sid=1",
             ["HTTP/1.1 200 OK", "Content-Type:application/xspf+xml", "Connection:close"]),
            ("stream artwork", "/streamart?sid=1",
             ["HTTP/1.1 200 OK", "Content-Type:image/png", "X-Content-Type-Options:nosniff"]),
            ("no playing artwork", "/playingart?sid=1", ["HTTP/1.1 200 OK"]),
            ("policy", "/crossdomain.xml",
             ["HTTP/1.1 200 OK", "Content-Type:text/x-cross-domain-policy", "Connection:close"]),
            ("robots", "/robots.txt", ["HTTP/1.1 200 OK", "Content-Type:text/plain", "Connection:close"]),
            ("legacy status", "/7.html?sid=1", ["HTTP/1.1 200 OK", "Content-Type:text/html;charset=utf-8",
                                                "Cache-Control:no-cache", "Connection:close"]),
        ]

    def test_heads_and_gzip_forms(self):
        for what, path, head in self.head_cases():
            with self.subTest(what):
                lines, body = self.reply(path)
                self.assertEqual(lines, head + ["Content-Length:%d" % len(body)], path)
                zlines, zbody = self.reply(path, {"Accept-Encoding": "gzip"})
                if "Content-Encoding:gzip" in zlines:
                    self.assertNotIn("artwork", what)
                    self.assertEqual(zlines, head + ["Content-Encoding:gzip", "Content-Length:%d" % len(zbody)])
                    self.assertEqual(gzip.decompress(zbody), body)
                else:
                    self.assertEqual((zlines, zbody), (lines, body))

    def test_admin_artwork_mode_is_the_public_reply(self):
        # The source password reaches the art mode, as broadcasting tools use it.
        for art, path in (("", "/streamart?sid=1"), ("playing", "/playingart?sid=1"), ("x", "/streamart?sid=1")):
            for gz in ({}, {"Accept-Encoding": "gzip"}):
                with self.subTest(art=art, gzip=bool(gz)):
                    admin = self.get("/admin.cgi?mode=art&art=%s&sid=1&pass=sourcepass" % art, gz)
                    public = self.get(path, gz)
                    # Save that no other site may frame the administration's.
                    framed = httpclient.FRAMING_REFUSED.encode()
                    self.assertEqual(admin.data.replace(framed, b"", 1), public.data)
                    self.assertIn(b"\r\n" + framed, admin.data)
                    self.assertNotIn(b"Content-Encoding", admin.data.partition(b"\r\n\r\n")[0])
        self.assertTrue(self.get("/admin.cgi?mode=art&sid=1&pass=sourcepass").body == PNG_ART)
        self.assertEqual(self.get("/admin.cgi?mode=art&sid=1").head.split("\r\n")[0], "HTTP/1.0 401 Unauthorized")

    def test_dated_resources(self):
        lines, body = self.reply("/favicon.ico")
        self.assertEqual(lines[:3], ["HTTP/1.1 200 OK", "Content-Type:image/x-icon", "Content-Length:1150"])
        self.assertEqual([l.split(":", 1)[0] for l in lines[3:]], ["Expires", "Last-Modified"])
        self.assertEqual(len(body), 1150)
        self.assertEqual(body[:6], b"\0\0\1\0\1\0")
        self.assertEqual(struct.unpack("<BBBBHHII", body[6:22]), (16, 16, 0, 0, 1, 32, 1128, 22))
        zlines, zbody = self.reply("/favicon.ico", {"Accept-Encoding": "gzip"})
        self.assertIn("Content-Encoding:gzip", zlines)
        self.assertIn("Content-Length:%d" % len(zbody), zlines)
        self.assertEqual(gzip.decompress(zbody), body)

        lines, css = self.reply("/index.css")
        self.assertEqual(lines[:3], ["HTTP/1.1 200 OK", "Content-Type:text/css", "Vary:Accept-Encoding"])
        self.assertEqual(len(css), 1245)
        self.assertEqual(lines[-1], "Content-Length:1245")
        zlines, zcss = self.reply("/index.css", {"Accept-Encoding": "gzip"})
        self.assertEqual(gzip.decompress(zcss), css)
        modified = [l for l in lines if l.startswith("Last-Modified:")][0].split(":", 1)[1]
        conditional = [
            ("the date of an earlier reply", modified, True),
            ("a date before the first serve", "Mon, 01 Jan 2001 00:00:00 GMT", False),
            ("unparsable", "soon", False),
        ]
        for what, since, not_modified in conditional:
            with self.subTest(what):
                ex = self.get("/index.css", {"If-Modified-Since": since})
                if not_modified:
                    self.assertEqual(ex.data, b"HTTP/1.1 304 Not Modified\r\nConnection:close\r\n\r\n")
                else:
                    self.assertTrue(ex.data.startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_player_file_missing(self):
        self.assertEqual(self.get("/marovia.swf").data, b"HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n")

    # ---- documents ----

    def xmllint(self, doc, *args):
        if not tool("xmllint"):
            self.skipTest("xmllint is not installed (scripts/test.sh installs libxml2-utils)")
        p = subprocess.run(["xmllint"] + list(args) + ["-"], input=doc, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=10)
        self.assertEqual(p.returncode, 0, p.stderr.decode("utf-8", "replace") + "\n" + repr(doc))
        return p.stdout.decode("utf-8").rstrip("\n")

    def jq(self, doc, program):
        if not tool("jq"):
            self.skipTest("jq is not installed (scripts/test.sh installs it)")
        p = subprocess.run(["jq", "-e", "-r", program], input=doc, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=10)
        self.assertEqual(p.returncode, 0, p.stderr.decode("utf-8", "replace") + "\n" + repr(doc))
        return p.stdout.decode("utf-8")

    def test_history_and_coming_songs(self):
        _, xml = self.reply("/played.html?sid=1&type=xml")
        self.xmllint(xml, "--noout")
        titles = self.xmllint(xml, "--xpath", "string(//SONG[1]/TITLE)")
        self.assertEqual(titles, SCRIPT + " &'\"")
        self.assertEqual(self.xmllint(xml, "--xpath", "count(//SONG)"), "2")

        _, doc = self.reply("/played?sid=1&type=json")
        entries = json.loads(doc.decode("utf-8"))
        self.assertEqual([e["title"] for e in entries], [SCRIPT + " &'\"", "First <b>"])
        self.assertTrue(all(isinstance(e["playedat"], int) for e in entries))
        self.assertEqual(self.jq(doc, ".[1].title"), "First <b>\n")

        _, wrapped = self.reply("/played?sid=1&type=json&callback=cb_1")
        self.assertTrue(wrapped.startswith(b"cb_1(") and wrapped.endswith(b")"))
        self.assertEqual(json.loads(wrapped[5:-1]), entries)
        _, ignored = self.reply("/played?sid=1&type=json&callback=alert(1)//")
        self.assertEqual(ignored, doc)

        _, xml = self.reply("/nextsongs?sid=1")
        self.xmllint(xml, "--noout")
        self.assertEqual(self.xmllint(xml, "--xpath", "string(//TITLE[@seq='2'])"), COMING[1])
        _, doc = self.reply("/nextsongs?sid=1&json=1&callback=$.x")
        self.assertEqual([t["title"] for t in json.loads(doc[4:-1])], COMING)

        _, text = self.reply("/nextsong?sid=1")
        self.assertEqual(text.decode(), "soon " + SCRIPT)
        self.assertEqual(self.get("/currentsong?sid=2").data,
                         b"HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n\r\n")

    def test_playlists(self):
        cases = [
            ("the request's host", "/listen.pls?sid=1", {"Host": "radio.example:80"}, "radio.example"),
            ("a host that is no host", "/listen.pls?sid=1", {"Host": "evil\"><x"}, "127.0.0.1"),
            ("no Host at all", "/listen.pls?sid=3", {}, "127.0.0.1"),
        ]
        for what, path, headers, host in cases:
            with self.subTest(what):
                _, body = self.reply(path, headers)
                lines = body.decode("utf-8", "replace").split("\n")
                suffix = ";stream.vzx" if "sid=3" in path else ""
                stream_path = "/stream/3/" if "sid=3" in path else "/"
                self.assertEqual(lines[:3], ["[playlist]", "NumberOfEntries=1",
                                             "File1=http://%s:%d%s%s" % (host, self.srv.port, stream_path, suffix)])
                self.assertTrue(lines[3].startswith("Title1=<script>"), lines)
                self.assertEqual(lines[4:], ["Length1=-1", "Version=2"])
                for line in lines:
                    self.assertFalse(re.search(r"[\x00-\x1f\x7f]", line), line)
        _, m3u = self.reply("/listen.m3u?sid=3")
        self.assertEqual(m3u.decode("utf-8", "replace").split("\n")[2],
                         "http://127.0.0.1:%d/stream/3/;stream.vzx" % self.srv.port)
        for path in ("/listen.asx?sid=1", "/listen.qtl?sid=1", "/listen.xspf?sid=1"):
            with self.subTest(path):
                _, doc = self.reply(path)
                self.xmllint(doc, "--noout")
                self.assertNotIn(b"<script", doc)
        _, xspf = self.reply("/listen.xspf?sid=1")
        location = self.xmllint(xspf, "--xpath", "string(//*[local-name()='location'])")
        self.assertEqual(location, "http://127.0.0.1:%d/" % self.srv.port)
        ex = self.get("/listen.pls?sid=1", source=BANNED)
        self.assertEqual(ex.data, b"HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n")
        self.assertLess(ex.seconds, 0.9)

    def test_pages(self):
        _, page = self.reply("/index.html?sid=1")
        for bad in (SCRIPT.encode(), b'href="javascript:', b"\x01"):
            self.assertNotIn(bad, page)
        self.assertIn(b"&lt;script&gt;window.__x=1&lt;/script&gt;", page)
        self.assertIn(b'<a target="_blank" href="http://javascript:window.__x=1//http://a">', page)
        self.assertIn(b"Stream IRC: </td><td><b>x//irc://a</b>", page)
        self.assertIn(b"listen.pls?sid=1\">Listen<img", page)
        page.decode("utf-8")  # the byte that was no UTF-8 is written as its character

        # The home redirect makes no live link of another scheme either.
        home = self.get("/home?sid=1")
        self.assertTrue(home.data.startswith(b"HTTP/1.1 302 Found\r\n"), home.data[:200])
        self.assertEqual(home.header("Location"), "http://" + JS_URL)
        self.assertNotIn(b'href="javascript:', home.data)

        _, banned = self.reply("/index.html?sid=1", source=BANNED)
        self.assertNotIn(b"listen.pls", banned)

        _, three = self.reply("/index.html?sid=3")
        self.assertIn(b"Content Type: </td><td><b>video/vzx</b>", three)
        self.assertNotIn(b"Stream ICQ", three)
        self.assertNotIn(b"Stream XMV", three)
        self.assertNotIn(SCRIPT.encode(), three)

        _, listing = self.reply("/index.html")
        rows = re.findall(rb'<a href="index.html\?sid=(\d+)" title="([^"]*)">', listing)
        self.assertEqual(rows, [(b"1", b"MP3 @ 128 kbps"), (b"3", b"VZX @ 300 kbps")])
        self.assertIn(b"Available Streams: 2<", listing)

        _, played = self.reply("/played.html?sid=1")
        self.assertEqual(len(re.findall(rb"<tr><td>\d\d:\d\d:\d\d</td><td>", played)), 2)
        self.assertIn(b"&lt;script&gt;", played)
        self.assertNotIn(SCRIPT.encode(), played)
        self.assertEqual(played.count(b"Current Song"), 1)

        _, art = self.reply("/streamart?sid=1")
        self.assertEqual(art, PNG_ART)
        _, line = self.reply("/7.html?sid=1")
        self.assertRegex(line.decode(), r"^<html><body>\d+,1,\d+,20,\d+,128,&lt;script&gt;")

    # ---- a browser ----

    def test_browser_shows_hostile_texts_as_text(self):
        browser = tool("chromium") or tool("chromium-browser")
        if not browser:
            self.skipTest("chromium is not installed (scripts/test.sh installs it); browser check skipped")
        base = "http://127.0.0.1:%d" % self.srv.port
        pages = ["/index.html?sid=1", "/index.html?sid=0", "/played.html?sid=1"]
        probe = """<!DOCTYPE html><html><body><pre id="out">pending</pre>%s<script>
var pages = document.getElementsByTagName('iframe'), report = [];
function look(i) {
  try {
    var w = pages[i].contentWindow, d = w.document, logo = d.querySelector('.logo');
    report[i] = {x: typeof w.__x, scripts: d.getElementsByTagName('script').length,
      jsLinks: d.querySelectorAll('a[href^="javascript:"]').length,
      injected: d.querySelectorAll('body script, body iframe, body object, body embed').length,
      text: d.body.innerText.indexOf('<script>window.__x=1<\\/script>') >= 0,
      weight: logo ? w.getComputedStyle(logo).fontWeight : ''};
  } catch (e) {
    report[i] = {error: String(e)};
  }
}
// Polled rather than waited for: a frame's load event may come before this runs.
var timer = setInterval(function() {
  var states = [];
  for (var i = 0; i < pages.length; i++) {
    var d = null;
    try { d = pages[i].contentDocument; } catch (e) { states.push(String(e)); continue; }
    states.push(d ? d.readyState + ' ' + d.URL : 'none');
  }
  document.getElementById('out').textContent = 'states ' + states.join(';');
  if (states.every(function(s) { return s.indexOf('complete http') == 0; })) {
    clearInterval(timer);
    for (var j = 0; j < pages.length; j++) look(j);
    document.getElementById('out').textContent = 'REP' + 'ORT:' + JSON.stringify(report) + ':END';
  }
}, 50);
</script></body></html>""" % "".join('<iframe src="%s%s"></iframe>' % (base, p) for p in pages)
        # The probe comes from an origin of its own on loopback: a browser
        # without web security may then read the frames of the server's pages.
        server = pageserver.PageServer({"/probe.html": probe}, "text/html")
        work = tempfile.mkdtemp(prefix="mv_browser_")
        try:
            args = [browser, "--headless", "--disable-gpu", "--disable-web-security",
                    "--user-data-dir=" + os.path.join(work, "profile"), "--virtual-time-budget=8000", "--dump-dom"] + \
                webdriver.quiet_flags() + ["http://%s:%d/probe.html" % (mvtest.LOOPBACK, server.port)]
            p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        finally:
            server.close()
            shutil.rmtree(work, ignore_errors=True)
        dom = p.stdout.decode("utf-8", "replace")
        m = re.search(r"REPORT:(\[.*?\]):END", dom)
        self.assertTrue(m, "no report from the browser:\n" + dom[:1500] + p.stderr.decode("utf-8", "replace")[-2000:])
        report = json.loads(m.group(1))
        for page, r in zip(pages, report):
            with self.subTest(page):
                self.assertNotIn("error", r)
                self.assertEqual(r["x"], "undefined", "a source's script ran")
                self.assertEqual(r["scripts"], 0)
                self.assertEqual(r["jsLinks"], 0)
                self.assertEqual(r["injected"], 0)
                self.assertEqual(r["weight"], "900", "the style sheet did not apply")
                if page != "/index.html?sid=0":
                    self.assertTrue(r["text"], "the hostile title is not shown as text")


class OneStream(unittest.TestCase):
    """With exactly one stream on the air, the list steps aside unless asked for."""

    def test_list_of_one(self):
        with mvtest.Server() as srv:
            srv.wait_ready()
            with V1Source(srv.port + 1) as src:
                self.assertEqual(src.login("sourcepass"), OK)
                src.send_headers(["content-type:audio/aacp", "icy-br:64"])
                src.send(b"\0" * 2000)
                self.assertTrue(mvtest.wait_until(
                    lambda: b"Stream is up" in httpclient.get(srv.port, "/index.html?sid=1").data))
                cases = [
                    ("the index names the stream", "/index.html", "302", "/index.html?sid=1"),
                    ("sid=0 asks for the list", "/index.html?sid=0", "200", None),
                    ("home with one row goes to the index", "/home", "302", "/index.html"),
                ]
                for what, path, status, location in cases:
                    with self.subTest(what):
                        ex = httpclient.get(srv.port, path)
                        self.assertTrue(ex.data.startswith(("HTTP/1.1 %s " % status).encode()), ex.data[:200])
                        self.assertEqual(ex.header("Location"), location)
                listing = httpclient.get(srv.port, "/index.html?sid=0").data
                self.assertIn(b'title="HE-AAC @ 64 kbps">Stream #1</a>', listing)
                self.assertIn(b"Available Streams: 1<", listing)


class SetupModeFiles(unittest.TestCase):
    """The images, icon and style sheet a setup-mode port serves."""

    def test_images_icon_and_style_sheet(self):
        srv = mvtest.mode_server("setup")
        try:
            srv.wait_ready()
            host = {"Host": "127.0.0.1:%d" % srv.port}
            first = {"Host": host["Host"], "If-Modified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"}
            for name, size in (("collapse", 241), ("expand", 282)):
                with self.subTest(name):
                    ex = httpclient.get(srv.port, "/%s.png" % name, dict(host, **{"Accept-Encoding": "gzip"}))
                    lines, body = split_reply(ex.data)
                    self.assertEqual(lines, ["HTTP/1.1 200 OK", "Content-Type:image/png", "Connection:close",
                                             "Content-Length:%d" % size])
                    ihdr = dict(png_chunks(body))[b"IHDR"]
                    self.assertEqual(struct.unpack(">IIBB", ihdr[:10]), (13, 13, 8, 6))
            # The first icon request of a process is answered in full, even
            # with a date; a later one with the reply's own date is not.
            lines, icon = split_reply(httpclient.get(srv.port, "/favicon.ico", first).data)
            self.assertEqual(lines[0], "HTTP/1.1 200 OK")
            self.assertEqual(len(icon), 1150)
            modified = [l for l in lines if l.startswith("Last-Modified:")][0].split(":", 1)[1]
            again = httpclient.get(srv.port, "/favicon.ico", {"Host": host["Host"], "If-Modified-Since": modified})
            self.assertEqual(again.data, b"HTTP/1.1 304 Not Modified\r\nConnection:close\r\n\r\n")
            lines, css = split_reply(httpclient.get(srv.port, "/index.css", host).data)
            self.assertEqual(lines[:2], ["HTTP/1.1 200 OK", "Content-Type:text/css"])
            self.assertEqual(len(css), 1245)
        finally:
            srv.close()


class HideSettings(unittest.TestCase):
    """Only "all", exactly, hides the status page and the list."""

    def test_hidden_pages(self):
        forbidden = b"HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n"
        cases = [
            ("all", "/index.html?sid=1", forbidden),
            ("all", "/index.html", forbidden),
            ("All", "/index.html?sid=1", b"HTTP/1.1 200 OK\r\n"),
            ("stats", "/index.html?sid=1", b"HTTP/1.1 200 OK\r\n"),
            ("stats", "/index.html", b"HTTP/1.1 200 OK\r\n"),
        ]
        for setting in ("all", "All", "stats"):
            with mvtest.Server({"hidestats": setting}) as srv:
                srv.wait_ready()
                for what, path, start in cases:
                    if what != setting:
                        continue
                    with self.subTest(setting=setting, path=path):
                        data = httpclient.get(srv.port, path).data
                        self.assertTrue(data.startswith(start), data[:200])


if __name__ == "__main__":
    mvtest.main()
