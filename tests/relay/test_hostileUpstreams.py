"""Relays against upstreams that misbehave on purpose: bad frames and blocks
by the ten thousand cost a log line, not one each."""

import struct
import unittest

import fakeupstream
import httpclient
import mvtest
import v2source

from counterpattern import counter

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


if __name__ == "__main__":
    unittest.main()
