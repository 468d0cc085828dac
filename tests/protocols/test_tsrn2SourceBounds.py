"""What a hostile v2 source can make the server hold and write: titles and
images sent without audio between them keep memory bounded, and a huge title
gives short log and access lines."""

import unittest

import mvtest
import v2source
from player import Player
from v2source import V2Source, multipart

XML = '<?xml version="1.0" encoding="UTF-8" ?><metadata><TIT2>%s</TIT2></metadata>'


class Bounds(unittest.TestCase):
    def test_titles_and_images_without_audio_keep_memory_bounded(self):
        with mvtest.Server({}) as srv:
            srv.wait_ready()
            with V2Source(srv.port) as s:
                s.connect_and_login(sid=1, config=[(v2source.MIME_TYPE, "audio/mpeg")])
                s.send(v2source.MP3_DATA, b"\xff\xfb" + b"\0" * 100)
                self.assertEqual(s.request(v2source.FLUSH_METADATA, ""), "ACK")
                before = mvtest.rss_kb(srv.pid)
                filler = "x" * 4000
                batch = []
                for i in range(10000):
                    doc = (XML % ("%05d %s" % (i, filler))).encode()
                    batch += [f for _, f in multipart(v2source.XML_METADATA, doc, 1)]
                    if i % 4 == 0:
                        batch += [f for _, f in multipart(0x4000, b"\xff\xd8" + bytes([i % 256]) * 4000, 1)]
                    if len(batch) >= 200:
                        s.send_raw(b"".join(batch))
                        batch = []
                s.send_raw(b"".join(batch))
                # Frames are handled in order, so this reply comes after all of
                # them (a request that, unlike a flush, clears nothing).
                self.assertEqual(s.request(v2source.ICY_NAME, "late"), "NAK:Unsupported packet type")
                # 10,000 titles and 2,500 images of 4 KB each, every one
                # stamped twice, would be well above 100 MB if kept.
                mvtest.assert_memory_grew_less(self, srv.pid, before, 40 * 1024)

    def test_huge_title_gives_short_lines(self):
        title = "\u00e9" * 150000  # 300 KB, two bytes a character
        with mvtest.Server({"metainterval": "256"}) as srv:
            srv.wait_ready()
            with V2Source(srv.port) as s:
                s.connect_and_login(sid=1, config=[(v2source.MIME_TYPE, "audio/mpeg")])
                s.send(v2source.MP3_DATA, b"\xff\xfb" + b"\0" * 500)
                for _, f in multipart(v2source.XML_METADATA, (XML % title).encode(), 32):
                    s.send_raw(f)
                srv.wait_for_log("Title update [")
                s.send(v2source.MP3_DATA, b"\xff\xfb" + b"\0" * 500)
                p = Player(srv.port, "/stream/1/", {"User-Agent": "VLC", "Icy-MetaData": "1"})
                try:
                    p.read_head()
                    for _ in range(10):
                        s.send(v2source.MP3_DATA, b"\xff\xfb" + b"\0" * 500)
                    _, blocks = p.read_framed(256, 8)
                finally:
                    p.close()
                # The listener learns of the hang-up at its next send: the
                # source goes on as a live one would.
                def closed_line():
                    s.send(v2source.MP3_DATA, b"\xff\xfb" + b"\0" * 500)
                    return "title=" in srv.file("mv_w3c.log") and srv.file("mv_w3c.log")
                w3c = mvtest.wait_until(closed_line, interval=0.05)
                self.assertTrue(w3c, srv.describe())
            # The in-band title is as long as a metadata block carries, cut
            # between two characters.
            block, length = [b for b in blocks if b[0]][0]
            self.assertLessEqual(length, 1 + 4080)
            text = block.decode("utf-8")
            self.assertTrue(text.startswith("StreamTitle='\u00e9") and text.endswith("';"), text[-20:])
            lines = srv.log().splitlines() + w3c.splitlines()
            longest = max(len(l.encode("utf-8")) for l in lines)
            # 1024 bytes of title, percent-encoded in the access line.
            self.assertLess(longest, 3 * 1024 + 300)
            update = [l for l in srv.log().splitlines() if "Title update [" in l][0]
            self.assertIn("\u00e9" * 512 + "]", update)
            self.assertNotIn("\u00e9" * 513, update)


if __name__ == "__main__":
    mvtest.main()
