"""v1 and v2 relay pumps fed by scripted upstreams: audio byte for byte,
titles from metadata blocks and messages, frames cut however the bytes
arrive, the replies (NAK frames) a pump sends, bounded reassembly, and the
refusals that end a relay until a reload starts it again."""

import signal
import socket
import struct
import threading
import time
import unittest

import fakeupstream
import mvtest
import player
import v2player
import v2source

from counterpattern import assert_counter, counter


def block(text):
    body = text.encode("latin-1")
    units = (len(body) + 15) // 16
    return bytes([units]) + body + b"\0" * (units * 16 - len(body))


class V1Pump(unittest.TestCase):
    def test_audio_and_titles_pass_through(self):
        go = threading.Event()
        blocks = [
            block(""),  # length 0: nothing changes, audio follows
            block("StreamTitle='First';StreamUrl='http://a/';"),
            bytes([255]) + ("StreamTitle='%s';" % ("L" * 4000)).encode().ljust(255 * 16, b"\0"),  # 4080 bytes
            block("StreamUrl='http://only/';"),
            block("garbage"),
            block("StreamTitle='Last';"),
        ]

        def answer(up, conn, request, n):
            conn.sendall(fakeupstream.icy_head(["icy-metaint:16", "content-type:audio/mpeg", "icy-br:128",
                                                "icy-name:Fake"]))
            pos = 0
            conn.sendall(counter(pos, 16) + blocks[0])
            pos += 16
            go.wait(10)
            for b in blocks[1:]:
                conn.sendall(counter(pos, 16) + b)
                pos += 16
            # Then audio without titles, until the test ends.
            while not up.stopping.is_set():
                for _ in range(64):
                    conn.sendall(counter(pos, 16) + b"\0")
                    pos += 16
                time.sleep(0.02)

        with fakeupstream.FakeUpstream(answer) as up:
            with mvtest.Server({"streamrelayurl_1": "http://127.0.0.1:%d/" % up.port, "relayreconnecttime": 1}) as srv:
                srv.wait_ready()
                prefix = "[RELAY 127.0.0.1:%d sid=1] " % up.port
                srv.wait_for_log(prefix + "Connected to Marovia 1 source relay.")
                with player.Player(srv.port, "/", {"Icy-MetaData": "1"}) as p:
                    status, fields = player.head_fields(p.read_head())
                    self.assertIn("200", status)
                    interval = int(fields["icy-metaint"])
                    go.set()
                    srv.wait_for_log(prefix + "Bad metadata string [garbage]")
                    audio, got = p.read_framed(interval, 12, timeout=10)
                    assert_counter(self, audio)
                    titles = b"".join(t for t, _ in got)
                    self.assertIn(b"StreamTitle='Last';", titles)
                # The 4080-byte block was read whole (the audio after it is
                # intact, checked above), and the URL-only block is no bad one.
                self.assertNotIn("Bad metadata string [StreamUrl", srv.log())
                self.assertEqual(srv.log().count("Bad metadata string ["), 1)


V2_HEAD = ("HTTP/1.1 200 OK\r\nServer:Tessaron/2.1 Fake\r\nContent-Type:misc/tessaron\r\n"
           "Tessaron-Max-Msg:4096\r\nTessaron-Bitrate:128000\r\nTessaron-Class-Type:7000\r\n"
           "Tessaron-Title:FakeTwo\r\n\r\n").encode()


def nak(text, msg_type):
    return v2source.frame(msg_type, text)


class Reader(threading.Thread):
    """Collects what the pump sends back on the upstream connection."""

    def __init__(self, conn, up):
        super().__init__(daemon=True)
        self.conn, self.up, self.data = conn, up, b""

    def run(self):
        self.conn.settimeout(0.1)
        while not self.up.stopping.is_set():
            try:
                b = self.conn.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if not b:
                return
            self.data += b


class V2Pump(unittest.TestCase):
    def test_frames_metadata_and_replies(self):
        go = threading.Event()
        readers = []
        xml = '<?xml version="1.0" encoding="UTF-8" ?><metadata><TIT2>Relayed Title</TIT2></metadata>'

        def answer(up, conn, request, n):
            r = Reader(conn.dup(), up)
            r.start()
            readers.append(r)
            out = V2_HEAD + b"\x01\x02garbage"
            pos = 0
            out += v2source.frame(v2source.MP3_DATA, counter(pos, 1000))
            pos += 1000
            conn.sendall(out)
            go.wait(10)
            body = xml.encode()
            parts = [body[:30], body[30:60], body[60:]]
            meta = [struct.pack(">HHH", 7, 3, i + 1) + parts[i] for i in range(3)]
            seq = [
                v2source.frame(0x3902, meta[1]),
                v2source.frame(0x3902, meta[0]),
                v2source.frame(0x3902, meta[0]),  # repeated index: starts the message afresh
                v2source.frame(0x3902, meta[1]),
                v2source.frame(0x3902, meta[2]),
                v2source.frame(0x1051, b"x"),
                v2source.frame(0x1002, b"y"),
                v2source.frame(0x2000, b"z"),
            ]
            # Many unfinished messages: memory stays bounded.
            seq += [v2source.frame(0x3902, struct.pack(">HHH", 1000 + i, 2, 1) + b"p" * 50) for i in range(10000)]
            for k in range(40):
                if k == 20:
                    # A head cut after its type: with the next frame's first
                    # bytes for its length it is no frame, and is skipped.
                    seq.append(v2source.frame(v2source.MP3_DATA, b"")[:4])
                seq.append(v2source.frame(v2source.MP3_DATA, counter(pos, 1000)))
                pos += 1000
            data = b"".join(seq)
            # Split anyhow: 1 byte, 7 bytes, 4000 bytes ...
            sizes = [1, 7, 4000, 3, 999]
            i = k = 0
            while i < len(data):
                conn.sendall(data[i:i + sizes[k % len(sizes)]])
                i += sizes[k % len(sizes)]
                k += 1
            # Then about 50 kB/s, below the pace a 128 kbit/s relay may read.
            while not up.stopping.is_set():
                conn.sendall(v2source.frame(v2source.MP3_DATA, counter(pos, 1000)))
                pos += 1000
                if done.wait(0.02):
                    break
            # A frame above the announced size is dropped; the close that
            # follows ends the pump.
            conn.sendall(struct.pack(">BBHH", 0x5A, 0, 0x7000, 5000) + b"\0" * 5001)
            fakeupstream.hold(up, conn, 3)

        done = threading.Event()
        with fakeupstream.FakeUpstream(answer) as up:
            with mvtest.Server({"streamrelayurl_1": "http://127.0.0.1:%d/stream/1/" % up.port,
                                "relayreconnecttime": 1}) as srv:
                srv.wait_ready()
                prefix = "[RELAY 127.0.0.1:%d/stream/1/ sid=1] " % up.port
                srv.wait_for_log(prefix + "Connected to Marovia 2 source relay.")
                with player.Player(srv.port, "/stream/1/", {"Icy-MetaData": "1"}) as p1, \
                        v2player.V2Player(srv.port, "/stream/1/") as p2:
                    _, fields = player.head_fields(p1.read_head())
                    interval = int(fields["icy-metaint"])
                    go.set()
                    srv.wait_for_log(prefix + "Title update [Relayed Title]")
                    audio, blocks = p1.read_framed(interval, 4, timeout=10)
                    assert_counter(self, audio)
                    self.assertIn(b"Relayed Title", b"".join(t for t, _ in blocks))
                    p2.read_until(lambda fs: sum(1 for t, _ in fs if t == v2source.MP3_DATA) >= 20, timeout=10)
                    frames_audio = b"".join(pl for t, pl in p2.frames if t == v2source.MP3_DATA)
                    assert_counter(self, frames_audio)
                srv.wait_for_log(prefix + "Too much metadata in progress: dropped ")
                # The first unknown type is logged; the two after it, a
                # moment later, only counted.
                self.assertIn(prefix + "Unknown or out of sequence packet %d" % 0x1051, srv.log())
                self.assertEqual(srv.log().count("Unknown or out of sequence packet"), 1)
                done.set()
                srv.wait_for_log(prefix + "TSRN packet is too large [got: 5007 bytes, max: 4103 bytes] - dropped")
                # Only 0x1002 got an answer, and exactly the protocol's bytes.
                self.assertTrue(mvtest.wait_until(lambda: readers and readers[0].data, 5))
                self.assertEqual(readers[0].data, nak("NAK:Unsupported packet type", 0x1002))
                # After the upstream's close a new connector comes, after the wait.
                self.assertTrue(mvtest.wait_until(lambda: up.count() >= 2, 10))
                self.assertGreaterEqual(up.times[1] - up.times[0], 1.0)
                self.assertEqual(srv.log().count("Got complete metadata"), 0)


class Refusals(unittest.TestCase):
    def test_a_refused_relay_ends_until_a_reload(self):
        rows = [
            ("V1AboveStreamLimit", fakeupstream.icy_head(["icy-br:256", "content-type:audio/mpeg"]),
             {"streammaxbitrate_1": 128000}, "detected 256000bps.", b""),
            ("V2AboveServerLimit", V2_HEAD.replace(b"Tessaron-Bitrate:128000", b"Tessaron-Bitrate:320000"),
             {"maxbitrate": 128000}, "detected 320000bps.",
             b"\x5a\x00\x10\x02\x00\x13NAK:Bit Rate Error\x00\x00"),
        ]
        for name, head, opts, detected, reply in rows:
            with self.subTest(name):
                readers = []

                def answer(up, conn, request, n):
                    r = Reader(conn.dup(), up)
                    r.start()
                    readers.append(r)
                    conn.sendall(head)
                    fakeupstream.hold(up, conn, 2)

                with fakeupstream.FakeUpstream(answer) as up:
                    options = {"streamrelayurl_1": "http://127.0.0.1:%d/" % up.port, "relayreconnecttime": 1}
                    options.update(opts)
                    with mvtest.Server(options) as srv:
                        srv.wait_ready()
                        srv.wait_for_log("[RELAY 127.0.0.1:%d sid=1] Relay source rejected. Only bitrates up to "
                                         "128000bps are allowed - %s" % (up.port, detected))
                        time.sleep(2.5)
                        self.assertEqual(readers[0].data, reply)
                        self.assertEqual(up.count(), 1)  # no retry: the relay state is 0
                        srv.send_signal(signal.SIGUSR2)
                        self.assertTrue(mvtest.wait_until(lambda: up.count() >= 2, 10))


if __name__ == "__main__":
    unittest.main()
