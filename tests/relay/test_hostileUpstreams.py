"""Relays against upstreams that misbehave on purpose: bad frames and blocks
by the ten thousand cost a log line, not one each; an absurd declared
bitrate does not hold the network thread; a page is never relayed as a
stream, and a stream's content type in a listener's head is never one a
browser shows as a page."""

import socket
import struct
import threading
import time
import unittest

import fakeupstream
import httpclient
import mvtest
import player
import v2player
import v2source
from v1feed import Feeder

from counterpattern import assert_counter, counter

V2_HEAD = ("HTTP/1.1 200 OK\r\nServer:Tessaron/2.1 Fake\r\nContent-Type:misc/tessaron\r\n"
           "Tessaron-Max-Msg:16377\r\nTessaron-Bitrate:%d\r\nTessaron-Class-Type:7000\r\n\r\n")


def v2_head(bitrate=128000):
    return (V2_HEAD % bitrate).encode()


def title_message(title, msg_id):
    xml = '<?xml version="1.0" encoding="UTF-8" ?><metadata><TIT2>%s</TIT2></metadata>' % title
    return v2source.frame(v2source.XML_METADATA, struct.pack(">HHH", msg_id, 1, 1) + xml.encode())


def current_song(srv, sid):
    r = httpclient.get(srv.port, "/currentsong?sid=%d" % sid, {"Host": "127.0.0.1"})
    return r.body


BAD = 10000  # bad frames or blocks of each kind an upstream sends


def v2_flood():
    out = [v2_head(), v2source.frame(v2source.MP3_DATA, counter(0, 500))]
    for i in range(BAD):
        out.append(v2source.frame(0x2000, b"u"))  # unknown type, not answered
        out.append(v2source.frame(v2source.XML_METADATA, b"abc"))  # too small for its part head
        out.append(v2source.frame(v2source.XML_METADATA, struct.pack(">HHH", 1, 40, 1) + b"x"))  # span 40
    out.append(title_message("Done", 7))
    return b"".join(out)


def v1_flood():
    out = [fakeupstream.icy_head(["icy-metaint:16", "content-type:audio/mpeg", "icy-br:128"])]
    for _ in range(BAD):
        out.append(counter(0, 16) + b"\x01" + b"garbage".ljust(16, b"\0"))
    out.append(counter(0, 16) + b"\x02" + b"StreamTitle='Done';".ljust(32, b"\0"))
    return b"".join(out)


def send_then_hold(data):
    def answer(up, conn, request, n):
        conn.sendall(data)
        fakeupstream.hold(up, conn, 30)
    return answer


class LogFloods(unittest.TestCase):
    def test_bad_frames_and_blocks_log_their_first_line(self):
        rows = [
            # name, what the upstream sends, each reason's line as first
            # written (the two kinds of bad metadata frame share a reason)
            ("V2Frames", v2_flood(), ["Unknown or out of sequence packet 8192",
                                      "Badly formed metadata packet type=14594 content of packet is too small "
                                      "payloadsize=3"]),
            ("V1Blocks", v1_flood(), ["Bad metadata string [garbage]"]),
        ]
        for name, data, lines in rows:
            with self.subTest(name):
                with fakeupstream.FakeUpstream(send_then_hold(data)) as up:
                    with mvtest.Server({"streamrelayurl_1": "http://127.0.0.1:%d/" % up.port,
                                        "relayreconnecttime": 1}) as srv:
                        srv.wait_ready()
                        # The marker after the flood: every bad one was read.
                        self.assertTrue(mvtest.wait_until(lambda: current_song(srv, 1) == b"Done", 20),
                                        srv.describe())
                        prefix = "[RELAY 127.0.0.1:%d sid=1] " % up.port
                        bad = [m[len(prefix):] for t, m in srv.log_lines()
                               if t in ("ERROR", "WARN") and m.startswith(prefix)]
                        # Within ten seconds of the first, nothing more.
                        self.assertEqual(bad, lines)


def misframed(kind, payload):
    """An audio frame gone wrong: its last byte not 0, or a length field
    that falls short of its payload or runs past it into the next frame."""
    good = v2source.frame(v2source.MP3_DATA, payload)
    if kind == "tail":
        return good[:-1] + b"\x01"
    length = len(payload) + {"short": -3, "past1": 1, "past3": 3}[kind]
    return good[:4] + struct.pack(">H", length) + good[6:]


class MisframedAudio(unittest.TestCase):
    def test_listeners_get_only_whole_good_frames(self):
        # Good frames carry the counter on and on; bad ones between them,
        # bytes of no counter (and no sync byte), must reach no listener.
        kinds = ["tail", "short", "past1", "past3"]
        pos, good = 0, []
        for _ in range(30):
            good.append(counter(pos, 500))
            pos += 500
        mixture = []
        for i in range(200):
            mixture.append(v2source.frame(v2source.MP3_DATA, counter(pos, 400)))
            pos += 400
            mixture.append(misframed(kinds[i % len(kinds)], b"\x11" * 300))
        mixture.append(v2source.frame(v2source.MP3_DATA, counter(pos, 400)))
        mixture.append(v2source.frame(v2source.PASS_THROUGH, b"end"))
        go = threading.Event()

        def answer(up, conn, request, n):
            conn.sendall(v2_head() + b"".join(v2source.frame(v2source.MP3_DATA, g) for g in good))
            go.wait(20)
            conn.sendall(b"".join(mixture))
            fakeupstream.hold(up, conn, 30)

        with fakeupstream.FakeUpstream(answer) as up:
            with mvtest.Server({"streamrelayurl_1": "http://127.0.0.1:%d/" % up.port,
                                "relayreconnecttime": 1}) as srv:
                srv.wait_ready()
                prefix = "[RELAY 127.0.0.1:%d sid=1] " % up.port
                srv.wait_for_log(prefix + "Connected to Marovia 2 source relay.")
                v2 = v2player.V2Player(srv.port, "/stream/1/")
                v1 = mvtest.wait_until(lambda: playing(srv.port, "/stream/1/"), 10)
                self.assertIsNotNone(v1, srv.describe())
                with v1, v2:
                    go.set()
                    # A frame the player cannot take fails the test here.
                    self.assertTrue(v2.read_until(lambda f: (v2source.PASS_THROUGH, b"end") in f, 20),
                                    srv.describe())
                    audio = b"".join(v2player.payloads_of(v2.frames, v2source.MP3_DATA))
                    assert_counter(self, audio)
                    self.assertGreater(len(audio), 200 * 400)
                    raw = v1.read_exactly(len(v1.buf) + 200 * 400, timeout=20)
                    assert_counter(self, raw)
                bad = [m for t, m in srv.log_lines() if m.startswith(prefix) and "whose last byte is not 0" in m]
                self.assertEqual(len(bad), 1, bad)


class OversizedFrames(unittest.TestCase):
    def test_frames_above_the_announced_size_are_dropped_and_the_relay_stays(self):
        # Announced: 4096-byte payloads. Between good frames: one of 5000
        # bytes, and a corrupt one (last byte not 0) whose payload holds what
        # looks like the head of a 5120-byte frame, found while resynchronising.
        head = v2_head().replace(b"Tessaron-Max-Msg:16377", b"Tessaron-Max-Msg:4096")
        false_head = struct.pack(">BBHH", 0x5A, 0, v2source.MP3_DATA, 5120)
        corrupt = v2source.frame(v2source.MP3_DATA, b"\x11" * 10 + false_head + b"\x11" * 100)[:-1] + b"\x01"
        pos, mixture = 0, []
        for i in range(40):
            mixture.append(v2source.frame(v2source.MP3_DATA, counter(pos, 400)))
            pos += 400
            mixture.append(v2source.frame(v2source.MP3_DATA, b"\x11" * 5000) if i % 2 else corrupt)
        mixture.append(v2source.frame(v2source.MP3_DATA, counter(pos, 400)))
        mixture.append(v2source.frame(v2source.PASS_THROUGH, b"end"))
        go = threading.Event()

        def answer(up, conn, request, n):
            conn.sendall(head)
            if n == 0:
                go.wait(20)
                conn.sendall(b"".join(mixture))
            fakeupstream.hold(up, conn, 30)

        with fakeupstream.FakeUpstream(answer) as up, fakeupstream.relaying_server(up) as (srv, prefix):
            srv.wait_for_log(prefix + "Connected to Marovia 2 source relay.")
            with v2player.V2Player(srv.port, "/stream/1/") as v2:
                go.set()
                self.assertTrue(v2.read_until(lambda f: (v2source.PASS_THROUGH, b"end") in f, 20),
                                srv.describe())
                audio = b"".join(v2player.payloads_of(v2.frames, v2source.MP3_DATA))
                self.assertEqual(audio, counter(0, pos + 400))
            # Still up, on its first connection: a newcomer is served.
            late = playing(srv.port, "/stream/1/")
            self.assertIsNotNone(late, srv.describe())
            late.close()
            self.assertEqual(up.count(), 1)
            lines = [m[len(prefix):] for t, m in srv.log_lines() if t in ("ERROR", "WARN") and m.startswith(prefix)]
            # The first of each reason; the rest within ten seconds only counted.
            self.assertEqual(lines, ["Dropped a frame of type 0x7000 whose last byte is not 0",
                                     "TSRN packet is too large [got: 5127 bytes, max: 4103 bytes] - dropped"])


def playing(port, path):
    """A player whose stream plays, else None."""
    p = player.Player(port, path)
    try:
        if b" 200 " in p.read_head(timeout=5).split(b"\r\n")[0]:
            return p
    except (socket.timeout, player.Closed, OSError):
        pass
    p.close()
    return None


class HugeBitrate(unittest.TestCase):
    def test_an_absurd_bitrate_does_not_hold_the_thread(self):
        # Audio as fast as the upstream can send it, under a bitrate no
        # stream has, in the smallest pieces (a frame or a metadata block
        # a byte), so the pump has more to do than the upstream.
        rows = [
            ("V2", v2_head(2000000000), v2source.frame(v2source.MP3_DATA, b"\xff") * (1 << 17)),
            ("V1", fakeupstream.icy_head(["icy-br:2000000", "icy-metaint:1", "content-type:audio/mpeg"]),
             b"\xff\0" * (1 << 19)),
        ]
        for name, head, data in rows:
            with self.subTest(name):
                go = threading.Event()

                def answer(up, conn, request, n):
                    go.wait(20)
                    conn.sendall(head)
                    while not up.stopping.is_set():
                        conn.sendall(data)

                with fakeupstream.FakeUpstream(answer) as up:
                    # One network thread: the relay and the listener of
                    # stream 1 share it.
                    with mvtest.Server({"streamrelayurl_2": "http://127.0.0.1:%d/" % up.port,
                                        "relayreconnecttime": 1, "cpucount": 1}) as srv:
                        srv.wait_ready()
                        feed = Feeder(srv.port + 1)
                        feed.run_in_background(30)
                        try:
                            p = mvtest.wait_until(lambda: playing(srv.port, "/stream/1/"), 10)
                            self.assertIsNotNone(p, srv.describe())
                            with p:
                                go.set()
                                srv.wait_for_log("sid=2] Connected to Marovia %s source relay." % name[1])
                                last = time.monotonic()
                                end = last + 6
                                longest = 0.0
                                while time.monotonic() < end:
                                    try:
                                        p.read_exactly(len(p.buf) + 1, timeout=10)
                                    except socket.timeout:
                                        pass
                                    p.buf = b""
                                    now = time.monotonic()
                                    longest = max(longest, now - last)
                                    last = now
                        finally:
                            feed.close()
                        # A 100 kB/s stream reaches its listener in ticks of
                        # a tenth of a second; the fault held it for seconds.
                        self.assertLess(longest, 2.0, srv.describe())


def answer_by_path(rows):
    """An upstream that answers /<name> with the row's head and body."""
    def answer(up, conn, request, n):
        path = request.split(b" ", 2)[1].decode()
        head, body = rows[path.strip("/")]
        conn.sendall(head + body)
        if body:
            fakeupstream.hold(up, conn, 30)
            return
        pos = 0
        while not up.stopping.is_set():
            conn.sendall(counter(pos, 2000))
            pos += 2000
            time.sleep(0.05)
    return answer


def icy(content_type):
    return fakeupstream.icy_head(["icy-br:128"] + ([] if content_type is None else ["content-type:" + content_type]))


PAGE = b"<html><body><script>alert(document.cookie)</script></body></html>"


class ContentTypes(unittest.TestCase):
    def test_pages_are_refused_and_every_other_type_relayed(self):
        # name, the upstream's content-type header (None: none), the type a
        # listener's head then carries (None: refused)
        rows = [
            ("html", "text/html", None),
            ("htmlcharset", "text/html;charset=utf-8", None),
            ("svg", "image/svg+xml", None),
            ("typelist", "audio/mpeg, text/html", None),
            ("plain", "text/plain", None),
            ("mpeg", "audio/mpeg", "audio/mpeg"),
            ("aacp", "audio/aacp", "audio/aacp"),
            ("aac", "audio/aac", "audio/aacp"),
            ("ogg", "application/ogg", "application/ogg"),
            ("video", "video/nsv", "video/nsv"),
            ("params", "audio/aac; codecs=mp4a.40.2", "audio/aac; codecs=mp4a.40.2"),
            ("mp3", "mp3", "audio/mpeg"),
            ("none", None, "audio/mpeg"),
            # Read as HTTP reads it; relayed unless a browser shows it, and
            # shown to listeners as octets unless it is a stream's type.
            ("tab", "audio/mpeg;\tcharset=UTF-8", "audio/mpeg;charset=UTF-8"),
            ("twice", "audio/mpeg, audio/mpeg", "audio/mpeg"),
            ("octets", "application/octet-stream", "application/octet-stream"),
            ("xogg", "application/x-ogg", "application/octet-stream"),
            ("bareaac", "aac", "application/octet-stream"),
            ("script", "application/javascript", None),
        ]
        answers = {name: (icy(ct), PAGE if want is None else b"") for name, ct, want in rows}
        with fakeupstream.FakeUpstream(answer_by_path(answers)) as up:
            opts = {"relayreconnecttime": 1}
            for sid, (name, _, _) in enumerate(rows, start=2):
                opts["streamrelayurl_%d" % sid] = "http://127.0.0.1:%d/%s" % (up.port, name)
            with mvtest.Server(opts) as srv:
                srv.wait_ready()
                # A local source that says it sends a page.
                feed = Feeder(srv.port + 1, headers=["icy-br:128", "content-type:text/html"])
                feed.run_in_background(30)
                try:
                    for sid, (name, ct, want) in enumerate(rows, start=2):
                        prefix = "[RELAY 127.0.0.1:%d/%s sid=%d] " % (up.port, name, sid)
                        if want is None:
                            srv.wait_for_log(prefix + "Connection rejected. Content type [%s] is not an audio or "
                                             "video stream" % ct)
                            continue
                        srv.wait_for_log(prefix + "Connected to Marovia 1 source relay.")
                        head, _ = httpclient.stream_head(srv.port, "/stream/%d/" % sid)
                        self.assertIn("\r\ncontent-type:%s\r\n" % want, head, name)
                    # A refused attempt is retried after the wait, and never
                    # serves the page.
                    self.assertTrue(mvtest.wait_until(
                        lambda: sum(r.startswith(b"GET /html ") for r in up.requests) >= 2, 10))
                    for sid, (name, _, want) in enumerate(rows, start=2):
                        if want is None:
                            head, body = httpclient.stream_head(srv.port, "/stream/%d/" % sid)
                            self.assertNotIn("200", head.split("\r\n")[0], name)
                            self.assertNotIn(b"<script>", body, name)
                    head, _ = httpclient.stream_head(srv.port, "/stream/1/")
                    self.assertIn("\r\ncontent-type:application/octet-stream\r\n", head)
                finally:
                    feed.close()


if __name__ == "__main__":
    unittest.main()
