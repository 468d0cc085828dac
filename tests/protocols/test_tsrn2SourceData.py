"""The v2 source through the real server: data mode, metadata, artwork and
special files, and the end of the source."""

import unittest

import mvtest
import v2source
from v2source import V2Source, frame, multipart

XML = '<?xml version="1.0" encoding="UTF-8" ?><metadata><TIT2>%s</TIT2></metadata>'


def in_data_mode(port, sid, config=()):
    s = V2Source(port)
    try:
        s.connect_and_login(sid=sid, config=config)
    except Exception:
        s.close()
        raise
    return s


class DataMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = mvtest.Server({"maxspecialfilesize": "1000"})
        cls.srv.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def test_title_in_three_parts_in_any_order(self):
        orders = [("in order", [1, 2, 3], "First Song"), ("out of order", [3, 1, 2], "Second Song")]
        with in_data_mode(self.srv.port, 1) as s:
            s.send(v2source.MP3_DATA, b"\xff\xfb" + b"\0" * 100)
            for name, order, title in orders:
                with self.subTest(name):
                    parts = dict(multipart(v2source.XML_METADATA, (XML % title).encode(), 3))
                    for i in order[:2]:
                        s.send_raw(parts[i])
                    s.send_raw(parts[order[2]])
                    self.srv.wait_for_log("[SRC 127.0.0.1 sid=1] Title update [%s]" % title)
            # Nothing is replied to metadata: the next reply is the flush's ACK.
            self.assertEqual(s.request(v2source.FLUSH_METADATA, ""), "ACK")
        self.assertEqual(self.srv.log().count("Title update [First Song]"), 1)

    def test_refused_document_shows_nothing_of_the_previous_title(self):
        with in_data_mode(self.srv.port, 9) as s:
            for _, f in multipart(v2source.XML_METADATA, (XML % "Earlier Song").encode(), 1):
                s.send_raw(f)
            self.srv.wait_for_log("[SRC 127.0.0.1 sid=9] Title update [Earlier Song]")
            for _, f in multipart(v2source.XML_METADATA, b"<metadata><TIT2>unclosed", 1):
                s.send_raw(f)
            self.srv.wait_for_log("[SRC 127.0.0.1 sid=9] Title update []")
        self.assertEqual(self.srv.log().count("Title update [Earlier Song]"), 1)

    def test_repeated_part_and_span_change_restart_the_message(self):
        with in_data_mode(self.srv.port, 2) as s:
            doc = (XML % "Kept").encode()
            p3 = dict(multipart(v2source.XML_METADATA, doc, 3, msg_id=7))
            p2 = dict(multipart(v2source.XML_METADATA, doc, 2, msg_id=8))
            # Part 2 of 3, then a span change to 2 restarts with part 1 of 2;
            # that part again restarts once more; then the message completes.
            for f in (p3[2], p2[1], p2[1], p2[2]):
                s.send_raw(f)
            self.srv.wait_for_log("[SRC 127.0.0.1 sid=2] Title update [Kept]")
            self.assertEqual(s.request(v2source.FLUSH_METADATA, ""), "ACK")
        self.assertEqual(self.srv.log().count("Title update [Kept]"), 1)

    def test_badly_formed_parts_are_dropped(self):
        head = lambda span, index: bytes([0, 1, 0, span, 0, index])
        cases = [
            ("index 0", head(3, 0), "id=1 span=3 index=0"),
            ("index above the span", head(2, 3), "id=1 span=2 index=3"),
            ("span 0", head(0, 1), "id=1 span=0 index=1"),
            ("span 33", head(33, 1), "id=1 span=33 index=1"),
        ]
        with in_data_mode(self.srv.port, 3) as s:
            for name, payload, log in cases:
                with self.subTest(name):
                    s.send(v2source.XML_METADATA, payload + b"x")
                    self.srv.wait_for_log("Badly formed metadata packet type=0x3902 " + log)
            s.send(v2source.XML_METADATA, b"\0\1\0\1\0")
            self.srv.wait_for_log("Badly formed metadata packet type=0x3902 content of packet is too small "
                                  "payloadsize=5")

    def test_artwork_updates_and_clears(self):
        with in_data_mode(self.srv.port, 4) as s:
            for _, f in multipart(0x4001, b"\x89PNG" + b"i" * 96, 2):
                s.send_raw(f)
            self.srv.wait_for_log("Stream artwork update [mime=image/png, 100 bytes]")
            s.send_raw(frame(v2source.PLAYING_ART, bytes([0, 2, 0, 1, 0, 1])))
            self.srv.wait_for_log("Playing artwork cleared")
            # A low byte past the known image types is named, never read past.
            for _, f in multipart(0x4107, b"q" * 10, 1):
                s.send_raw(f)
            self.srv.wait_for_log("Playing artwork update [mime=image/unknown, 10 bytes]")

    def test_special_files(self):
        cases = [
            # (name, frames to send, reply to the header, log text)
            ("intro in capitals", [(v2source.FILE_BEGIN, "INTRO:10")], "ACK",
             "Beginning intro file transfer of size 10 bytes."),
            ("too many bytes are cut", [(v2source.FILE_DATA, b"0123456789abcde")], None,
             "Received too many bytes during special file transfer for intro. Data will be truncated"),
            ("unknown kind", [(v2source.FILE_BEGIN, "outro:10")], "NAK:Type Error",
             "Bad tsrn packet 4176 Special file type (outro) is not supported"),
            ("no colon", [(v2source.FILE_BEGIN, "intro")], "NAK:Parse Error", "Bad tsrn packet 4176. Parse error."),
            ("above the size limit", [(v2source.FILE_BEGIN, "backup:1001")], "NAK:Size Error",
             "Bad special file size 1001. Parse error."),
            ("negative size is huge", [(v2source.FILE_BEGIN, "backup:-1")], "NAK:Size Error",
             "Bad special file size 4294967295. Parse error."),
            ("size 0 clears", [(v2source.FILE_BEGIN, "backup:0")], "ACK", "Clearing backup file."),
        ]
        with in_data_mode(self.srv.port, 5) as s:
            # Data without a header is ignored.
            s.send(v2source.FILE_DATA, b"stray")
            for name, frames, reply, log in cases:
                with self.subTest(name):
                    for t, payload in frames:
                        s.send(t, payload)
                    if reply is not None:
                        self.assertEqual(s.reply()[1], reply)
                    self.srv.wait_for_log(log)
            self.srv.wait_for_log("Intro file transfer complete.")
            # A second header drops the bytes of the transfer in progress.
            self.assertEqual(s.request(v2source.FILE_BEGIN, "backup:6"), "ACK")
            s.send(v2source.FILE_DATA, b"abc")
            self.assertEqual(s.request(v2source.FILE_BEGIN, "backup:4"), "ACK")
            s.send(v2source.FILE_DATA, b"wxyz")
            self.srv.wait_for_log("Backup file transfer complete.")
        self.assertEqual(self.srv.log().count("Intro file transfer complete."), 1)
        self.assertEqual(self.srv.log().count("Backup file transfer complete."), 1)

    def test_unknown_types_in_data_mode(self):
        with in_data_mode(self.srv.port, 6) as s:
            s.send(0x2001, b"")  # logged, not answered
            self.assertEqual(s.request(0x1100, "late name"), "NAK:Unsupported packet type")
            s.send(0x5001, b"pass")  # pass-through, not answered
            s.send(0x7777, b"audio")
            self.assertEqual(s.request(v2source.FLUSH_METADATA, ""), "ACK")
        self.srv.wait_for_log("Unknown or out of sequence packet 8193")
        self.srv.wait_for_log("Unknown or out of sequence packet 4352")

    def test_terminate_gives_the_stream_back(self):
        with in_data_mode(self.srv.port, 11) as s:
            s.send(v2source.MP3_DATA, b"abc")
            s.send(v2source.TERMINATE, "")
            self.assertTrue(s.closed())
        self.srv.wait_for_log("[SRC 127.0.0.1 sid=11] Terminate")
        self.srv.wait_for_log("[SRC 127.0.0.1 sid=11] Marovia 2 source disconnected.")
        # The stream has no source any more: another tool may take it.
        with in_data_mode(self.srv.port, 11):
            pass

    def test_many_unfinished_messages_stay_bounded(self):
        with in_data_mode(self.srv.port, 12) as s:
            # One unfinished part in each of 40 types, then one whole title:
            # the oldest unfinished ones are dropped with a warning.
            for t in range(0x3000, 0x3028):
                s.send(t, bytes([0, 1, 0, 2, 0, 1]) + b"x" * 1000)
            for _, f in multipart(v2source.XML_METADATA, (XML % "Still Works").encode(), 2):
                s.send_raw(f)
            self.srv.wait_for_log("Title update [Still Works]")
        self.assertIn("Too much metadata in progress: dropped 1 unfinished message(s)", self.srv.log())


class SourceDrop(unittest.TestCase):
    def test_drop_with_backup_url(self):
        with mvtest.Server({"streambackupurl_1": "http://127.0.0.1:9/backup"}) as srv:
            srv.wait_ready()
            with in_data_mode(srv.port, 1, config=[(v2source.BITRATE, "96000:128000")]) as s:
                s.send(v2source.MP3_DATA, b"abc")
            srv.wait_for_log("[SRC 127.0.0.1 sid=1] Marovia 2 source disconnected - trying source backup.")
            self.assertNotIn("Marovia 2 source disconnected.", srv.log())
            # The stream was given back: a new tool gets it.
            with in_data_mode(srv.port, 1):
                pass

    def test_drop_before_log_in_starts_no_backup(self):
        with mvtest.Server({"streambackupurl_1": "http://127.0.0.1:9/backup"}) as srv:
            srv.wait_ready()
            with V2Source(srv.port) as s:
                s.cipher()
            srv.wait_for_log("[SRC 127.0.0.1] Marovia 2 source disconnected.")
            self.assertNotIn("trying source backup", srv.log())


if __name__ == "__main__":
    unittest.main()
