"""admin.cgi mode=viewxml and mode=viewjson through the real server: every
page stays well-formed XML and valid JSON whatever the sources send, song
metadata is rewritten rather than copied, callbacks are used only when safe,
and stream configurations with their keys go to the server administrator
alone."""

import gzip
import json
import unittest

import httpclient
import mvtest
import v2source
from v2source import V2Source, multipart
from doccheck import HOSTILE_JSON, HOSTILE_XML, hostile_v1_source, jq, need, xmllint_ok, xpath

KEY = "ABCDEFGHIJ0123456789"

XML_HEAD = '<?xml version="1.0" encoding="UTF-8" ?>'
DEEP = XML_HEAD + ('<metadata><TIT2>Deep</TIT2><extension><title seq="1">Now</title>'
                   '<more seq="2"><title seq="3">Inner &amp; &lt;b&gt;</title><x><y>z</y></x></more></extension>'
                   '</metadata>')
SCRIPT = XML_HEAD + "<metadata><TIT2>&lt;script&gt;alert(1)&lt;/script&gt;</TIT2></metadata>"
MALFORMED = XML_HEAD + "<metadata><TIT2>Broken</metadata>"
LONG_TITLE = "L" * 900 + "&<end>"
LONG = XML_HEAD + "<metadata><TIT2>%s</TIT2></metadata>" % LONG_TITLE.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")

ADMIN = "&pass=adminpass"


class AdminStatistics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need("xmllint")
        need("jq")
        cls.srv = mvtest.Server({
            "streamauthhash_1": KEY,
            "streamadminpassword_1": "stream1admin",
            "namelookups": "0",
        })
        cls.sources = []
        try:
            cls.srv.wait_ready()
            cls.sources.append(hostile_v1_source(cls.srv.port + 1))
            for sid, doc, parts, config in ((2, DEEP, 1, ()), (3, SCRIPT, 1, ()), (4, MALFORMED, 1, ()),
                                            (5, LONG, 5, ((v2source.MAX_PAYLOAD, "256:256"),))):
                s = V2Source(cls.srv.port)
                cls.sources.append(s)
                s.connect_and_login(sid=sid, config=((v2source.MIME_TYPE, "audio/mpeg"),) + config)
                s.send(v2source.MP3_DATA, b"\xff\xfb" + b"\0" * 200)
                for _, f in multipart(v2source.XML_METADATA, doc.encode(), parts):
                    s.send_raw(f)
            for sid in (2, 3, 5):
                if not mvtest.wait_until(lambda: cls.get(sid, "viewjson", 5).body not in (b"", b"{}")):
                    raise AssertionError("no metadata for stream %d" % sid)
            if not cls.srv.wait_for_log("[XML] "):
                raise AssertionError("the malformed metadata was not refused")
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for s in cls.sources:
            s.close()
        cls.srv.close()

    @classmethod
    def get(cls, sid, mode, page, extra=ADMIN, headers=None):
        return httpclient.get(cls.srv.port, "/admin.cgi?sid=%d&mode=%s&page=%d%s" % (sid, mode, page, extra), headers)

    def xml(self, sid, page, extra=ADMIN):
        r = self.get(sid, "viewxml", page, extra)
        self.assertTrue(r.head.startswith("HTTP/1.1 200 OK\r\n"), (page, r.head))
        self.assertEqual(r.header("Content-Type"), "text/xml")
        self.assertEqual(int(r.header("Content-Length")), len(r.body))
        good, errors = xmllint_ok(r.body)
        self.assertTrue(good, (sid, page, extra, errors, r.body))
        return r.body

    def json(self, sid, page, extra=ADMIN):
        r = self.get(sid, "viewjson", page, extra)
        self.assertTrue(r.head.startswith("HTTP/1.1 200 OK\r\n"), (page, r.head))
        self.assertEqual(r.header("Content-Type"), "application/json;charset=utf-8")
        self.assertEqual(int(r.header("Content-Length")), len(r.body))
        code, _ = jq(r.body, ".")
        self.assertEqual(code, 0, (sid, page, r.body))
        return json.loads(r.body.decode("utf-8"))

    def test_every_page_is_well_formed_and_reads_back(self):
        for page in (0, 1, 3, 4, 5, 6):
            for extra in (ADMIN, ADMIN + "&iponly=1"):
                with self.subTest(page=page, extra=extra):
                    for sid in (1, 2):
                        body = self.xml(sid, page, extra)
                        doc = self.json(sid, page, extra)
                    if page in (0, 1):
                        self.assertEqual(xpath(self.xml(1, page, extra), "/DIROVIZIZIVIV/SERVERTITLE"), HOSTILE_XML)
                        self.assertEqual(self.json(1, page, extra)["servertitle"], HOSTILE_JSON)
                        _, text = jq(self.get(1, "viewjson", page).body, ".servertitle")
                        self.assertEqual(text, HOSTILE_JSON)

    def test_page_two_is_the_head_alone(self):
        framed = "HTTP/1.1 200 OK\r\n" + httpclient.FRAMING_REFUSED
        self.assertEqual(self.get(1, "viewxml", 2).data, (framed + "Content-Type:text/xml\r\n\r\n").encode())
        self.assertEqual(self.get(1, "viewjson", 2, ADMIN + "&callback=cb").data,
                         (framed + "Content-Type:application/json;charset=utf-8\r\n\r\n").encode())

    def test_song_metadata_is_rewritten(self):
        deep = self.xml(2, 5)
        self.assertEqual(xpath(deep, "/DIROVIZIZIVIV/SONGMETADATA/extension/more/title"), "Inner & <b>")
        self.assertEqual(xpath(deep, "/DIROVIZIZIVIV/SONGMETADATA/extension/more/x/y"), "z")
        self.assertEqual(self.json(2, 5), {
            "tit2": "Deep",
            "extension": [{"title1": "Now"}, {"more2": [{"title3": "Inner & <b>"}, {"x": [{"y": "z"}]}]}],
        })

        script = self.xml(3, 5)
        self.assertNotIn(b"<script", script)
        self.assertEqual(xpath(script, "/DIROVIZIZIVIV/SONGMETADATA/TIT2"), "<script>alert(1)</script>")
        self.assertEqual(self.json(3, 5), {"tit2": "<script>alert(1)</script>"})
        self.assertNotIn(b"</script", self.get(3, "viewjson", 5).body)  # "\/" keeps it out of a page's script

        self.assertIn(b"<SONGMETADATA></SONGMETADATA>", self.xml(4, 5))
        self.assertEqual(self.get(4, "viewjson", 5).body, b"{}")

        # Sent in five parts, cached by the server in frames of 256 bytes.
        self.assertEqual(xpath(self.xml(5, 5), "/DIROVIZIZIVIV/SONGMETADATA/TIT2"), LONG_TITLE)
        self.assertEqual(self.json(5, 5), {"tit2": LONG_TITLE})

    def test_callback_is_used_only_when_safe(self):
        wrapped = ["cb", "jQuery1234_5678", "a.b$c"]
        unwrapped = ["%3Cscript%3E", "x(alert(1))//", "x" * 200, ""]
        for page, opener in ((0, b"{"), (3, b"["), (5, b"{")):
            for name in wrapped + unwrapped:
                with self.subTest(page=page, callback=name[:20]):
                    body = self.get(1, "viewjson", page, ADMIN + "&callback=" + name).body
                    if name in wrapped:
                        self.assertTrue(body.startswith(name.encode() + b"(" + opener), body[:40])
                        self.assertTrue(body.endswith(b")"))
                        body = body[len(name) + 1:-1]
                    else:
                        self.assertTrue(body.startswith(opener), body[:40])
                    json.loads(body.decode("utf-8"))
                    self.assertNotIn(b"alert", body)

    def test_stream_configurations_and_keys_go_to_the_server_administrator_only(self):
        body = self.xml(1, 6)
        self.assertEqual(xpath(body, "/DIROVIZIZIVIV/STREAMCONFIGS/STREAMCONFIG[@id='1']/STREAMAUTHHASH"), KEY)
        self.assertEqual(self.json(1, 6)["streams"][0]["authhash"], KEY)
        for extra in ("", "&pass=sourcepass", "&pass=stream1admin", "&pass=wrong"):
            for mode in ("viewxml", "viewjson"):
                for page in (0, 1, 3, 4, 5, 6, 7, -1):
                    with self.subTest(extra=extra, mode=mode, page=page):
                        r = self.get(1, mode, page, extra)
                        self.assertNotIn(KEY.encode(), r.data)
                        if page == 6:
                            self.assertNotIn(b"STREAMCONFIG", r.data)
                            self.assertNotIn(b"requireconfigs", r.data)
        # The administrator's pages other than 6 hold no key either.
        for page in (0, 1, 3, 4, 5):
            self.assertNotIn(KEY.encode(), self.get(1, "viewxml", page).data)

    def test_gzip_reply_carries_the_compressed_length(self):
        r = self.get(1, "viewxml", 6, ADMIN, {"Accept-Encoding": "gzip"})
        self.assertEqual(r.header("Content-Encoding"), "gzip")
        self.assertEqual(int(r.header("Content-Length")), len(r.body))
        self.assertEqual(gzip.decompress(r.body), self.get(1, "viewxml", 6).body)


if __name__ == "__main__":
    unittest.main()
