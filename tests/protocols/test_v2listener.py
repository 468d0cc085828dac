"""v2 listeners against the built server: the Tessaron head byte for byte,
then the cached metadata, stream artwork, playing artwork, intro and ring
frames in that order, every byte part of a whole frame; a v1-fed stream
heard by a v2 listener; the no-source and full replies; and the Flash policy
answered on the main, legacy and policy ports."""

import os
import socket
import unittest

import mvtest
import v2source
from v1source import OK, V1Source
from v2player import V2Player, payloads_of
from v2source import V2Source, multipart

VERSION = "2.2.1.109"
XML = '<?xml version="1.0" encoding="UTF-8" ?><metadata><TIT2>%s</TIT2></metadata>'
NOT_FOUND = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n"
FULL = "HTTP/1.1 503 Server limit reached\r\nConnection:close\r\n\r\n"
INTRO = bytes(range(200)) * 3
BACKUP = bytes(range(100, 250)) * 2


def head(title, genre, url, pub="0", sid=1, bitrate=128000, max_msg=16377):
    return ("HTTP/1.1 200 OK\r\nServer:Tessaron/2.1 Marovia v%s/posix(linux x86)\r\nContent-Type:misc/tessaron\r\n"
            "icy-pub:%s\r\nTessaron-SID:%d\r\nTessaron-Bitrate:%d\r\nTessaron-Title:%s\r\nTessaron-Genre:%s\r\n"
            "Tessaron-URL:%s\r\nTessaron-Max-Msg:%d\r\nTessaron-Class-Type:7000\r\n\r\n"
            % (VERSION, pub, sid, bitrate, title, genre, url, max_msg))


class Harness(unittest.TestCase):
    options = {}
    files = {}

    def setUp(self):
        opts = {"maxuser": "10"}
        opts.update(self.options)
        self.srv = mvtest.Server(opts, files=self.files)
        self.srv.wait_ready()
        self.closers = []

    def tearDown(self):
        for c in reversed(self.closers):
            c.close()
        self.srv.close()

    def keep(self, thing):
        self.closers.append(thing)
        return thing

    def v2_source(self, name="E2E Radio"):
        src = self.keep(V2Source(self.srv.port))
        src.connect_and_login(sid=1, config=[(v2source.MIME_TYPE, "audio/mpeg"),
                                             (v2source.BITRATE, "128000:128000"),
                                             (v2source.ICY_NAME, name),
                                             (v2source.ICY_GENRE, "Test"),
                                             (v2source.ICY_URL, "http://example.com/")])
        return src

    def player(self, **kw):
        return self.keep(V2Player(self.srv.port, "/stream/1/", **kw))


class StreamOrder(Harness):
    files = {"intro.mp3": INTRO}

    def setUp(self):
        self.options = {"introfile": "intro.mp3"}
        super().setUp()

    def test_head_then_metadata_artwork_intro_and_ring(self):
        src = self.v2_source()
        # Metadata before the first audio: in force where a new listener starts.
        for _, f in multipart(v2source.XML_METADATA, (XML % "First Song").encode(), 1):
            src.send_raw(f)
        for _, f in multipart(v2source.STREAM_ART, b"\xff\xd8stream-image", 1):
            src.send_raw(f)
        for _, f in multipart(v2source.PLAYING_ART, b"\x89PNGplaying-image", 1):
            src.send_raw(f)
        src.send(v2source.MP3_DATA, b"\xff\xfb" + b"\2" * 100)
        src.send(v2source.MP3_DATA, b"\xff\xfb" + b"\3" * 100)
        # The source handles its frames in order: the last one cached means all are.
        self.srv.wait_for_log("Playing artwork update [")

        p = self.player()
        self.assertEqual(p.head, head("E2E Radio", "Test", "http://example.com/"))
        self.assertTrue(p.read_until(lambda fr: len(fr) >= 4))
        kinds = [t for t, _ in p.frames[:4]]
        self.assertEqual(kinds, [v2source.XML_METADATA, v2source.STREAM_ART, v2source.PLAYING_ART,
                                 v2source.MP3_DATA])
        self.assertIn(b"First Song", p.frames[0][1])
        self.assertIn(b"stream-image", p.frames[1][1])
        self.assertIn(b"playing-image", p.frames[2][1])

        # The intro, whole, before anything of the ring.
        def intro_done(fr):
            return len(b"".join(payloads_of(fr[3:], v2source.MP3_DATA))) >= len(INTRO)
        self.assertTrue(p.read_until(intro_done))
        audio = b"".join(payloads_of(p.frames[3:], v2source.MP3_DATA))
        self.assertEqual(audio[:len(INTRO)], INTRO)

        # Live frames written now arrive as they were sent.
        src.send(v2source.MP3_DATA, b"\xff\xfblive-marker")
        self.assertTrue(p.read_until(lambda fr: b"\xff\xfblive-marker" in payloads_of(fr, v2source.MP3_DATA)),
                        p.frames[-3:])
        self.srv.wait_for_log("Marovia 2 client connection accepted. User-Agent: `Tessaron/2.1 TestPlayer/1.0', UID: ")

    def test_close_line_and_w3c_entry(self):
        src = self.v2_source()
        for _, f in multipart(v2source.XML_METADATA, (XML % "Logged Song").encode(), 1):
            src.send_raw(f)
        src.send(v2source.MP3_DATA, b"\xff\xfb" + b"\3" * 500)
        p = self.player()
        self.assertTrue(p.read_until(lambda fr: b"\xff\xfb" + b"\3" * 500 in payloads_of(fr, v2source.MP3_DATA)))
        p.close()
        # A caught-up listener notices the closed peer when it sends again
        # (the first send after the close may still be taken by the kernel).
        def closed():
            src.send(v2source.MP3_DATA, b"\xff\xfb" + b"\4" * 500)
            return "Marovia 2 client connection closed (" in self.srv.log()
        self.assertTrue(mvtest.wait_until(closed, 5, interval=0.1))
        w3c = os.path.join(self.srv.dir, "mv_w3c.log")
        self.assertTrue(mvtest.wait_until(lambda: "title=Logged%20Song" in _read(w3c), 3), _read(w3c))


class BackupFile(Harness):
    files = {"backup.mp3": BACKUP}

    def setUp(self):
        self.options = {"backupfile": "backup.mp3"}
        super().setUp()

    def test_caught_up_listener_plays_backup_when_source_leaves(self):
        src = self.v2_source()
        src.send(v2source.MP3_DATA, b"\xff\xfblive")
        p = self.player()
        self.assertTrue(p.read_until(lambda fr: b"\xff\xfblive" in payloads_of(fr, v2source.MP3_DATA)))
        src.close()
        # Asleep on its pipe, it still notices within a second or two.
        twice = BACKUP * 2
        self.assertTrue(p.read_until(lambda fr: twice in b"".join(payloads_of(fr, v2source.MP3_DATA)), 5))


class V1FedStream(Harness):
    def test_v1_source_heard_as_frames(self):
        src = self.keep(V1Source(self.srv.port + 1))
        self.assertEqual(src.login("sourcepass"), OK)
        src.send_headers(["icy-name:V1 Radio", "icy-genre:Old", "icy-url:http://v1.example/", "content-type:audio/mpeg",
                          "icy-pub:0", "icy-br:128"])
        src.send(b"\xff\xfb" * 2000)

        def playing():
            p = V2Player(self.srv.port, "/stream/1/")
            if p.head.startswith("HTTP/1.1 200 OK\r\n"):
                return self.keep(p)
            p.close()
            return None
        p = mvtest.wait_until(playing, 3, interval=0.1)
        self.assertIsNotNone(p)
        self.assertEqual(p.header("Tessaron-Title"), "V1 Radio")
        self.assertEqual(p.header("Tessaron-Class-Type"), "7000")
        marker = bytes(range(256)) * 8
        src.send(marker)

        def heard(fr):
            return marker in b"".join(payloads_of(fr, v2source.MP3_DATA))
        self.assertTrue(p.read_until(heard))
        self.assertEqual({t for t, _ in p.frames} - {v2source.XML_METADATA}, {v2source.MP3_DATA})


class Refusals(Harness):
    options = {"maxuser": "0"}

    def test_no_source_and_full(self):
        p = self.player()
        self.assertEqual(p.head, NOT_FOUND)
        self.assertTrue(p.read_to_close())
        self.assertTrue(self.srv.wait_for_log(
            "Marovia 2 client connection rejected. Stream not available as there is no source connected. "
            "Agent: `Tessaron/2.1 TestPlayer/1.0'"))
        self.v2_source()
        p = self.player()
        self.assertEqual(p.head, FULL)
        self.assertTrue(p.read_to_close())
        self.assertTrue(self.srv.wait_for_log(
            "Marovia 2 client connection rejected. Max users reached. Agent: `Tessaron/2.1 TestPlayer/1.0'"))
        self.assertNotIn("Marovia 2 client connection closed", self.srv.log())


POLICY = '<?xml version="1.0"?><cross-domain-policy><allow-access-from domain="*" to-ports="*"/></cross-domain-policy>'


class FlashPolicy(unittest.TestCase):
    def test_policy_on_main_legacy_and_policy_ports(self):
        policy_port = mvtest.free_port()
        with mvtest.Server({"flashpolicyserverport": str(policy_port), "flashpolicyfile": "policy.xml"},
                           files={"policy.xml": POLICY}) as srv:
            srv.wait_ready()
            self.assertTrue(mvtest.wait_until(lambda: _accepts(policy_port), 5))
            for port in (srv.port, srv.port + 1, policy_port, srv.port):
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    s.sendall(b"<policy-file-request/>\0")
                    self.assertEqual(mvtest.recv_all(s, timeout=5), POLICY.encode(), port)
            # With no debug option on, the exchanges leave no line.
            self.assertNotIn("FlashPolicy", srv.log())
            self.assertNotIn("ERROR", srv.log())


def _read(path):
    with open(path) as f:
        return f.read()


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
