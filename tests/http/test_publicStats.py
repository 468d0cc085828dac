"""/stats and /statistics through the real server: hostile source texts come
out as well-formed XML and valid JSON, callbacks are used only when safe,
directory keys never show, sources show only to the right passwords, and
gzip replies carry their compressed length."""

import gzip
import json
import re
import unittest

import httpclient
import mvtest
from doccheck import HOSTILE_JSON, HOSTILE_XML, hostile_v1_source, jq, need, xmllint_ok, xpath
import v2source
from v2source import V2Source

KEY = "ABCDEFGHIJ0123456789"
V2_TITLE = "<&'\"]]>"
V2_METADATA = ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>&lt;&amp;&apos;&quot;]]&gt;</TIT2>"
               "</metadata>")


def without_uptime(text):
    return re.sub(rb"<STREAMUPTIME>\d+</STREAMUPTIME>|\"streamuptime\":\d+", b"", text)


class PublicStatistics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need("xmllint")
        need("jq")
        cls.srv = mvtest.Server({
            "streamauthhash_1": KEY,
            "streamadminpassword_1": "stream1admin",
            "streampassword_2": "source2pass",
            "streamauthhash_2": KEY,
        })
        cls.srv.wait_ready()
        try:
            cls.v1 = hostile_v1_source(cls.srv.port + 1)
            cls.v2 = V2Source(cls.srv.port)
            cls.v2.connect_and_login(sid=2, password="source2pass", config=[(v2source.MIME_TYPE, "audio/mpeg")])
            cls.v2.send(v2source.MP3_DATA, b"\xff\xfb" + b"\0" * 400)
            cls.v2.send(v2source.XML_METADATA, b"\0\1\0\1\0\1" + V2_METADATA.encode())
        except Exception:
            cls.tearDownClass()
            raise
        for sid, needle in ((1, b"<STREAMSTATUS>1</STREAMSTATUS>"), (2, b"&lt;&amp;&apos;&quot;]]&gt;</SONGTITLE>")):
            if not mvtest.wait_until(lambda: needle in cls.get("/stats?sid=%d" % sid).body):
                raise AssertionError("stream %d did not come up: %r" % (sid, cls.get("/stats?sid=%d" % sid).body))

    @classmethod
    def tearDownClass(cls):
        for name in ("v1", "v2"):
            if hasattr(cls, name):
                getattr(cls, name).close()
        cls.srv.close()

    @classmethod
    def get(cls, path, headers=None):
        return httpclient.get(cls.srv.port, path, headers)

    def ok(self, path, content_type, headers=None):
        r = self.get(path, headers)
        self.assertTrue(r.head.startswith("HTTP/1.1 200 OK\r\n"), (path, r.head))
        self.assertEqual(r.header("Content-Type"), content_type, path)
        self.assertEqual(int(r.header("Content-Length")), len(r.body), path)
        return r

    def xml(self, path):
        body = self.ok(path, "text/xml").body
        good, errors = xmllint_ok(body)
        self.assertTrue(good, (path, errors, body))
        return body

    def json(self, path):
        body = self.ok(path, "application/json;charset=utf-8").body
        code, _ = jq(body, ".")
        self.assertEqual(code, 0, (path, body))
        return json.loads(body.decode("utf-8"))

    def test_xml_documents_are_well_formed_and_read_back(self):
        for suffix in ("", "&pass=sourcepass", "&pass=adminpass"):
            with self.subTest(suffix=suffix):
                one = self.xml("/stats?sid=1" + suffix)
                for element in ("SERVERTITLE", "SERVERGENRE", "SERVERURL"):
                    self.assertEqual(xpath(one, "/DIROVIZIZIVIV/" + element), HOSTILE_XML, element)
                two = self.xml("/stats?sid=2" + suffix)
                self.assertEqual(xpath(two, "/DIROVIZIZIVIV/SONGTITLE"), V2_TITLE)
                every = self.xml("/statistics?json=0" + suffix)
                self.assertEqual(xpath(every, "/DIROVIZIZIVIV/STREAMSTATS/STREAM[@id='1']/SERVERTITLE"), HOSTILE_XML)
                self.assertEqual(xpath(every, "/DIROVIZIZIVIV/STREAMSTATS/STREAM[@id='2']/SONGTITLE"), V2_TITLE)
                self.assertEqual(xpath(every, "/DIROVIZIZIVIV/STREAMSTATS/TOTALSTREAMS"), "2")

    def test_json_documents_parse_and_read_back(self):
        one = self.json("/stats?sid=1&json=1")
        self.assertEqual(one["servertitle"], HOSTILE_JSON)
        self.assertEqual(one["servergenre"], HOSTILE_JSON)
        self.assertEqual(one["bitrate"], "128")
        self.assertEqual(self.json("/stats?sid=2&json=1")["songtitle"], V2_TITLE)
        every = self.json("/statistics?json=1")
        self.assertEqual([s["id"] for s in every["streams"]], [1, 2])
        self.assertEqual(every["streams"][0]["servertitle"], HOSTILE_JSON)
        self.assertEqual(every["streams"][0]["bitrate"], 128)
        _, text = jq(self.get("/stats?sid=1&json=1").body, ".servertitle")
        self.assertEqual(text, HOSTILE_JSON)

    def test_callback_is_used_only_when_safe(self):
        wrapped = ["cb", "jQuery1234_5678", "a.b$c"]
        unwrapped = ["%3Cscript%3E", "x(alert(1))//", "x" * 200, ""]
        for path in ("/stats?sid=1&json=1", "/statistics?json=1"):
            for name in wrapped + unwrapped:
                with self.subTest(path=path, callback=name[:20]):
                    body = self.ok(path + "&callback=" + name, "application/json;charset=utf-8").body
                    if name in wrapped:
                        self.assertTrue(body.startswith(name.encode() + b"({"), body[:40])
                        self.assertTrue(body.endswith(b"})"))
                        body = body[len(name) + 1:-1]
                    else:
                        self.assertTrue(body.startswith(b"{"), body[:40])
                    self.assertIn("servertitle", json.dumps(json.loads(body.decode("utf-8"))))
                    self.assertNotIn(b"alert", body)
                    self.assertNotIn(b"script", body)

    def test_directory_keys_never_show(self):
        for path in ("/stats?sid=1", "/stats?sid=2", "/statistics?x=1"):
            for suffix in ("", "&pass=sourcepass", "&pass=source2pass", "&pass=stream1admin", "&pass=adminpass"):
                for form in ("", "&json=1"):
                    with self.subTest(path=path, suffix=suffix, form=form):
                        self.assertNotIn(KEY.encode(), self.get(path + suffix + form).body)

    def test_sources_show_only_to_the_right_password(self):
        cases = [
            ("/stats?sid=1", "", False),
            ("/stats?sid=1", "&pass=wrong", False),
            ("/stats?sid=1", "&pass=sourcepass", True),
            ("/stats?sid=1", "&pass=stream1admin", True),
            ("/stats?sid=1", "&pass=adminpass", True),
            ("/stats?sid=2", "&pass=source2pass", True),
            ("/statistics?x=1", "", False),
            ("/statistics?x=1", "&pass=sourcepass", False),
            ("/statistics?sid=2", "&pass=source2pass", False),
            # One stream's administrator may not see every stream's source.
            ("/statistics?sid=1", "&pass=stream1admin", False),
            ("/statistics?x=1", "&pass=adminpass", True),
        ]
        for path, suffix, shown in cases:
            for form in ("", "&json=1"):
                with self.subTest(path=path, suffix=suffix, form=form):
                    body = self.get(path + suffix + form).body
                    self.assertEqual(b"127.0.0.1" in body, shown, body)

    def test_gzip_reply_carries_the_compressed_length(self):
        for path, content_type in (("/statistics?x=1", "text/xml"), ("/stats?sid=1&json=1&callback=cb",
                                                                       "application/json;charset=utf-8")):
            with self.subTest(path=path):
                r = self.ok(path, content_type, {"Accept-Encoding": "gzip"})
                self.assertEqual(r.header("Content-Encoding"), "gzip")
                plain = self.ok(path, content_type).body
                self.assertIsNone(self.get(path).header("Content-Encoding"))
                self.assertEqual(without_uptime(gzip.decompress(r.body)), without_uptime(plain))

    def test_missing_stream_still_answers(self):
        body = self.xml("/stats?sid=9")
        self.assertEqual(xpath(body, "/DIROVIZIZIVIV/STREAMSTATUS"), "0")
        self.assertEqual(xpath(body, "/DIROVIZIZIVIV/STREAMPATH"), "/stream/9/")
        self.assertEqual(xpath(body, "/DIROVIZIZIVIV/MAXLISTENERS"), "32")
        self.assertEqual(self.json("/stats?sid=9&json=1")["streamstatus"], 0)


class HiddenStreams(unittest.TestCase):
    """A stream hidden by its own setting is refused at its own doors, and
    the documents and pages of all streams leave it out too."""

    NAMES = {1: "shown-one", 2: "hidden-all", 3: "hidden-stats"}

    @classmethod
    def setUpClass(cls):
        cls.srv = mvtest.Server(config_text="streamid_1=1\nstreamid_2=2\nstreamid_3=3\n"
                                            "streamhidestats_2=all\nstreamhidestats_3=stats\n")
        cls.srv.wait_ready()
        cls.sources = []
        try:
            for sid, name in cls.NAMES.items():
                src = V2Source(cls.srv.port)
                cls.sources.append(src)
                src.connect_and_login(sid=sid, config=[(v2source.MIME_TYPE, "audio/mpeg"), (v2source.ICY_NAME, name)])
                src.send(v2source.MP3_DATA, b"\xff\xfb" + b"\0" * 400)
            for sid in cls.NAMES:
                needle = b"<STREAMSTATUS>1</STREAMSTATUS>"
                if not mvtest.wait_until(lambda: needle in cls.get("/stats?sid=%d&pass=adminpass" % sid).body):
                    raise AssertionError("stream %d did not come up" % sid)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for src in cls.sources:
            src.close()
        cls.srv.close()

    @classmethod
    def get(cls, path):
        return httpclient.get(cls.srv.port, path)

    @staticmethod
    def xml_ids(body):
        return [int(i) for i in re.findall(rb'<STREAM id="(\d+)">', body)]

    @staticmethod
    def json_ids(body):
        if body.startswith(b"cb("):
            body = body[3:-1]
        return [s["id"] for s in json.loads(body.decode("utf-8")).get("streams", [])]

    @staticmethod
    def list_ids(body):
        return [int(i) for i in re.findall(rb"Stream #(\d+)<", body)]

    def test_every_listing_of_all_streams(self):
        cases = [
            # document, path, the IDs it lists, as read from it
            ("XML statistics", "/statistics", [1], self.xml_ids),
            ("JSON statistics", "/statistics?json=1", [1], self.json_ids),
            ("JSON-P statistics", "/statistics?json=1&callback=cb", [1], self.json_ids),
            # The list names each stream's status page, which only "all" hides.
            ("stream list", "/index.html", [1, 3], self.list_ids),
            ("stream list, asked for", "/index.html?sid=0", [1, 3], self.list_ids),
            # The server administrator's password still opens everything.
            ("XML statistics with the password", "/statistics?pass=adminpass", [1, 2, 3], self.xml_ids),
            ("JSON statistics with the password", "/statistics?json=1&pass=adminpass", [1, 2, 3], self.json_ids),
        ]
        for what, path, ids, read in cases:
            with self.subTest(what):
                r = self.get(path)
                self.assertTrue(r.head.startswith("HTTP/1.1 200 OK"), r.head)
                self.assertEqual(read(r.body), ids, r.body[:600])
                for sid, name in self.NAMES.items():
                    if sid not in ids:
                        self.assertNotIn(name.encode(), r.body)
        every = self.get("/statistics").body
        self.assertIn(b"<TOTALSTREAMS>1</TOTALSTREAMS>", every)
        self.assertIn(b"<SERVERTITLE>shown-one</SERVERTITLE>", every)
        self.assertEqual(self.json_ids(self.get("/statistics?json=1").body), [1])

    def test_their_own_doors_refuse_them(self):
        for path in ("/stats?sid=2", "/stats?sid=3", "/stats?sid=2&json=1", "/index.html?sid=2"):
            with self.subTest(path):
                r = self.get(path)
                self.assertFalse(r.head.startswith("HTTP/1.1 200"), r.head)
                self.assertNotIn(b"hidden-", r.body)


if __name__ == "__main__":
    unittest.main()
