"""Broken framing from a v2 source, as v2 listeners see it: a frame that does
not end in its zero byte never reaches them, and a stray byte between frames
costs nothing but itself."""

import struct
import unittest

import mvtest
import v2source
from v2player import V2Player, payloads_of
from v2source import V2Source


def numbered(i, size):
    """A payload that carries its number and has no sync byte in it."""
    return (b"<%05d>" % i).ljust(size, b"a")


def bad_tail(msg_type, payload):
    return struct.pack(">BBHH", v2source.SYNC, 0, msg_type, len(payload)) + payload + b"\x01"


class Framing(unittest.TestCase):
    def setUp(self):
        self.srv = mvtest.Server({})
        self.srv.wait_ready()
        self.src = V2Source(self.srv.port)
        self.src.connect_and_login(sid=1, config=[(v2source.MIME_TYPE, "audio/mpeg")])
        self.src.send(v2source.MP3_DATA, b"\xff\xfb" + b"\0" * 200)
        self.player = mvtest.wait_until(self._playing, 3, interval=0.1)
        self.assertIsNotNone(self.player, self.srv.describe())

    def tearDown(self):
        if self.player:
            self.player.close()
        self.src.close()
        self.srv.close()

    def _playing(self):
        p = V2Player(self.srv.port, "/stream/1/")
        if p.head.startswith("HTTP/1.1 200 OK\r\n"):
            return p
        p.close()
        return None

    def heard(self, last):
        """The numbered audio payloads the player got, once the last one is in."""
        ok = self.player.read_until(lambda fr: any(last in p for p in payloads_of(fr, v2source.MP3_DATA)))
        self.assertTrue(ok, self.srv.describe())
        return [p for p in payloads_of(self.player.frames, v2source.MP3_DATA) if p.startswith(b"<")]

    def test_frame_without_its_zero_byte_is_dropped_with_one_warning(self):
        for msg_type in (v2source.MP3_DATA, v2source.PASS_THROUGH):
            with self.subTest(type=hex(msg_type)):
                self.src.send_raw(bad_tail(msg_type, b"<bad>" + b"x" * 50))
                self.src.send_raw(bad_tail(msg_type, b"<bad>" + b"y" * 50))
        self.src.send(v2source.MP3_DATA, numbered(1, 64))
        # The player itself fails on a frame with a wrong last byte.
        got = self.heard(b"<00001>")
        self.assertEqual(got, [numbered(1, 64)])
        self.assertFalse(any(b"<bad>" in p for _, p in self.player.frames))
        # The logger writes on its own thread: the line may follow the audio.
        self.srv.wait_for_log("whose last byte is not 0")
        warns = [m for t, m in self.srv.log_lines() if t == "WARN" and "whose last byte is not 0" in m]
        self.assertEqual(len(warns), 1, warns)

    def test_one_stray_byte_costs_only_itself(self):
        # Frames of a size that is a multiple of seven, which a reader that
        # skips several bytes at a time may never line up with again.
        size = 7 * 20 - 7
        self.src.send_raw(b"\x33")
        for i in range(200):
            self.src.send(v2source.MP3_DATA, numbered(i, size))
        got = self.heard(b"<00199>")
        self.assertEqual(got, [numbered(i, size) for i in range(200)])

    def test_stray_byte_inside_a_frame_costs_that_frame(self):
        size = 100
        self.src.send(v2source.MP3_DATA, numbered(0, size))
        broken = v2source.frame(v2source.MP3_DATA, numbered(1, size))
        self.src.send_raw(broken[:50] + b"\x33" + broken[50:])
        for i in range(2, 50):
            self.src.send(v2source.MP3_DATA, numbered(i, size))
        got = self.heard(b"<00049>")
        self.assertEqual(got, [numbered(i, size) for i in range(50) if i != 1])

    def test_cut_head_read_with_an_impossible_length_costs_only_itself(self):
        # Cut after its type, the head takes the next frame's sync and zero
        # bytes for a length past any frame: a bad head, not a huge frame.
        size = 100
        self.src.send(v2source.MP3_DATA, numbered(0, size))
        cut = v2source.frame(v2source.MP3_DATA, numbered(1, size))[:4]
        self.src.send_raw(cut + b"".join(v2source.frame(v2source.MP3_DATA, numbered(i, size)) for i in range(2, 50)))
        got = self.heard(b"<00049>")
        self.assertEqual(got, [numbered(i, size) for i in range(50) if i != 1])
        self.assertNotIn("too large", self.srv.log())
        self.assertNotIn("Marovia 2 source disconnected.", self.srv.log())


if __name__ == "__main__":
    mvtest.main()
