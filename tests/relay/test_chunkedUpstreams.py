"""Relays whose upstream answers with Transfer-Encoding: chunked, as an
HTTP/1.1 server or a proxy in front of one does: listeners get the stream
and its titles byte for byte wherever a chunk or a read ends (inside a
metadata block or a frame head, between a CR and its LF), the last chunk
ends the relay as a close does, and a broken chunk or a coding a relay
cannot undo ends it with one line that says why."""

import json
import random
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

from counterpattern import assert_counter, counter

SEED = 4093  # printed, so that a failure can be replayed
LAST_CHUNK = b"0\r\n\r\n"
METAINT = 16

V1_HEAD = ("HTTP/1.1 200 OK\r\nContent-Type:audio/mpeg\r\nicy-br:128\r\nicy-metaint:%d\r\n"
           "Transfer-Encoding:chunked\r\n\r\n" % METAINT).encode()
V2_HEAD = ("HTTP/1.1 200 OK\r\nServer:Tessaron/2.1 Fake\r\nContent-Type:misc/tessaron\r\n"
           "Tessaron-Max-Msg:16377\r\nTessaron-Bitrate:128000\r\nTessaron-Class-Type:7000\r\n"
           "Transfer-Encoding:chunked\r\n\r\n").encode()


def block(text):
    body = text.encode("latin-1")
    units = (len(body) + 15) // 16
    return bytes([units]) + body + b"\0" * (units * 16 - len(body))


def title_frame(title, msg_id):
    xml = '<?xml version="1.0" encoding="UTF-8" ?><metadata><TIT2>%s</TIT2></metadata>' % title
    return v2source.frame(v2source.XML_METADATA, struct.pack(">HHH", msg_id, 1, 1) + xml.encode())


class Stream:
    """The bytes an upstream means to send, before chunking: a lead-in sent
    before the listener comes, the part whose chunks end at the places to
    prove (forced: offsets into it), and the audio bytes of both."""

    def __init__(self):
        self.lead, self.body, self.forced, self.audio, self.titles = b"", b"", [], 0, []


def v1_stream():
    s = Stream()
    for _ in range(64):
        s.lead += counter(s.audio, METAINT) + b"\0"
        s.audio += METAINT
    one = block("StreamTitle='T00';")
    # The j-th title block has a chunk end j bytes into it: at its length
    # byte, in its text, at its last byte and just after it.
    for j in range(len(one) + 1):
        for _ in range(2):
            s.body += counter(s.audio, METAINT) + b"\0"
            s.audio += METAINT
        s.body += counter(s.audio, METAINT)
        s.audio += METAINT
        s.forced.append(len(s.body) + j)
        s.titles.append("T%02d" % j)
        s.body += block("StreamTitle='%s';" % s.titles[-1])
    return s


def v2_stream():
    s = Stream()
    for _ in range(16):
        s.lead += v2source.frame(v2source.MP3_DATA, counter(s.audio, 200))
        s.audio += 200
    # A chunk end at every offset of an audio frame's head and of a title
    # frame's head, and before an audio frame's closing byte.
    for j in list(range(8)) + ["tail"]:
        f = v2source.frame(v2source.MP3_DATA, counter(s.audio, 150))
        s.forced.append(len(s.body) + (len(f) - 1 if j == "tail" else j))
        s.body += f
        s.audio += 150
        if j != "tail":
            s.titles.append("T%02d" % j)
            t = title_frame(s.titles[-1], j + 1)
            s.forced.append(len(s.body) + j)
            s.body += t
    return s


def chunked(data, ends, rng):
    """data in chunks ending at ends (sorted), some with an extension;
    returns the bytes and where to cut them into writes: after every CR of
    the framing, so that reads end between a CR and its LF too."""
    out, cuts, start = b"", [], 0
    for end in ends:
        ext = b";x=1" if rng.random() < 0.2 else b""
        out += b"%x%s\r" % (end - start, ext)
        cuts.append(len(out))
        out += b"\n" + data[start:end] + b"\r"
        cuts.append(len(out))
        out += b"\n"
        start = end
    return out, cuts


def random_ends(length, rng, biggest, forced=()):
    ends, at = set(forced), 0
    while at < length:
        at += rng.randint(1, biggest)
        ends.add(min(at, length))
    ends.add(length)
    return sorted(e for e in ends if e > 0)


def history(srv):
    r = httpclient.get(srv.port, "/played?sid=1&type=json", {"Host": "127.0.0.1"})
    try:
        return [e["title"] for e in json.loads(r.body.decode("utf-8"))]
    except ValueError:
        return []


def v1_more(pos, first):
    return b"".join(counter(pos + i * METAINT, METAINT) +
                    (block("StreamTitle='Done';") if first and i == 0 else b"\0") for i in range(64))


class ChunkedUpstream(unittest.TestCase):
    def test_listeners_get_the_stream_wherever_a_chunk_ends(self):
        print("chunk sizes from seed %d" % SEED)
        rows = [
            # name, head, the stream, the next stretch of audio (from its
            # position; the first with the title "Done"), its audio bytes,
            # the version, whether it is the stream's backup URL (its relay
            # URL answering 404)
            ("V1", V1_HEAD, v1_stream(), v1_more, 64 * METAINT, "1", False),
            ("V2", V2_HEAD, v2_stream(),
             lambda pos, first: (title_frame("Done", 99) if first else b"") + b"".join(
                 v2source.frame(v2source.MP3_DATA, counter(pos + i * 200, 200)) for i in range(5)), 5 * 200, "2",
             False),
            ("V1Backup", V1_HEAD, v1_stream(), v1_more, 64 * METAINT, "1", True),
        ]
        for name, head, stream, more, more_audio, version, backup in rows:
            with self.subTest(name):
                rng = random.Random(SEED)
                go, finish = threading.Event(), threading.Event()
                path = "/b" if backup else "/"
                asked = []

                def answer(up, conn, request, n):
                    if not request.startswith(("GET %s " % path).encode()):
                        conn.sendall(b"HTTP/1.1 404 Not Found\r\n\r\n")
                        return
                    asked.append(n)
                    if len(asked) > 1:
                        fakeupstream.hold(up, conn, 30)
                        return
                    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    lead, _ = chunked(stream.lead, random_ends(len(stream.lead), rng, 3000), rng)
                    conn.sendall(head + lead)
                    go.wait(20)
                    body, cuts = chunked(stream.body, random_ends(len(stream.body), rng, 64, stream.forced), rng)
                    at = 0
                    for cut in cuts + [len(body)]:
                        conn.sendall(body[at:cut])
                        at = cut
                        time.sleep(0.002)
                    pos = stream.audio
                    while not finish.is_set() and not up.stopping.is_set():
                        tail = more(pos, pos == stream.audio)
                        pos += more_audio
                        data, _ = chunked(tail, random_ends(len(tail), rng, 3000), rng)
                        conn.sendall(data)
                        time.sleep(0.02)
                    conn.sendall(LAST_CHUNK)
                    fakeupstream.hold(up, conn, 30)

                with fakeupstream.FakeUpstream(answer) as up:
                    options = {"songhistory": 60}
                    if backup:
                        options.update({"streamrelayurl_1": "http://127.0.0.1:%d/missing" % up.port,
                                        "streambackupurl_1": "http://127.0.0.1:%d/b" % up.port})
                    kind = "backup" if backup else "relay"
                    with fakeupstream.relaying_server(up, options) as (srv, prefix):
                        if backup:
                            prefix = "[BACKUP 127.0.0.1:%d/b sid=1] " % up.port
                        srv.wait_for_log(prefix + "Connected to Marovia %s source %s." % (version, kind))
                        # The listener starts no later than the lead-in's
                        # end: lead-in and stream are both in what it reads.
                        need = stream.audio
                        if version == "1":
                            with player.Player(srv.port, "/", {"Icy-MetaData": "1"}) as p:
                                _, fields = player.head_fields(p.read_head())
                                interval = int(fields["icy-metaint"])
                                go.set()
                                audio, _ = p.read_framed(interval, need // interval + 1, timeout=20)
                        else:
                            with v2player.V2Player(srv.port, "/stream/1/") as p:
                                go.set()
                                self.assertTrue(p.read_until(lambda fs: sum(
                                    len(pl) for t, pl in fs if t == v2source.MP3_DATA) >= need, 20), srv.describe())
                                audio = b"".join(v2player.payloads_of(p.frames, v2source.MP3_DATA))
                        assert_counter(self, audio)
                        self.assertGreaterEqual(len(audio), need)
                        # Every title, each cut somewhere else, read whole.
                        self.assertTrue(mvtest.wait_until(lambda: history(srv)[:1] == ["Done"], 10),
                                        (history(srv), srv.describe()))
                        self.assertEqual(history(srv)[::-1], stream.titles + ["Done"])

                        # The last chunk ends the relay; the upstream keeps
                        # its connection open, the relay comes again.
                        finish.set()
                        srv.wait_for_log(prefix + "Disconnected from Marovia %s source %s." % (version, kind))
                        self.assertTrue(mvtest.wait_until(lambda: len(asked) >= 2, 10), srv.describe())
                        bad = [m for t, m in srv.log_lines() if t in ("ERROR", "WARN") and m.startswith(prefix)]
                        self.assertEqual(bad, [])

    def test_one_byte_chunks_at_the_real_rate_keep_up(self):
        # The audio a 128 kbit/s upstream declares, as it comes, each byte in
        # a chunk of its own: six bytes on the wire for one of audio.
        rate = 16000
        head = fakeupstream.icy_head(["icy-br:128", "content-type:audio/mpeg", "Transfer-Encoding:chunked"])
        lock = threading.Lock()
        sent = [(time.monotonic(), 0)]  # (moment, audio bytes sent by then)

        def answer(up, conn, request, n):
            if n:
                fakeupstream.hold(up, conn, 30)
                return
            conn.sendall(head)
            start, pos = time.monotonic(), 0
            while not up.stopping.is_set():
                due = int((time.monotonic() - start) * rate)
                if due > pos:
                    conn.sendall(b"".join(b"1\r\n%c\r\n" % c for c in counter(pos, due - pos)))
                    pos = due
                    with lock:
                        sent.append((time.monotonic(), pos))
                time.sleep(0.02)

        def sent_between(t0, t1):
            with lock:
                return max(n for t, n in sent if t <= t1) - max(n for t, n in sent if t <= t0)

        with fakeupstream.FakeUpstream(answer) as up, fakeupstream.relaying_server(up) as (srv, prefix):
            srv.wait_for_log(prefix + "Connected to Marovia 1 source relay.")
            p = player.Player(srv.port, "/")
            p.read_head(timeout=10)
            rec = player.Recorder(p)
            rec.start()
            try:
                # Past the first burst (the stream's ring: 128 kB, 8 s of
                # audio, 1.4 s of wire), the pace alone says how fast the
                # relay reads.
                time.sleep(6)
                t0 = time.monotonic()
                time.sleep(12)
                t1 = time.monotonic()
                got, upstream = rec.received_between(t0, t1), sent_between(t0, t1)
                assert_counter(self, rec.bytes())
            finally:
                rec.close()
            # The listener keeps up with what was sent, give or take two
            # seconds of audio; counting the wire's bytes, the pace held it to
            # two thirds (four seconds behind after these twelve).
            self.assertGreater(got, upstream - 2 * rate, (got, upstream, srv.describe()))

    def test_a_broken_chunk_or_another_coding_ends_the_relay_with_one_line(self):
        chunked_head = fakeupstream.icy_head(["content-type:audio/mpeg", "Transfer-Encoding:chunked"])
        audio = b"%x\r\n" % 100 + counter(0, 100) + b"\r\n"
        rows = [
            ("NotHexadecimal", chunked_head + audio + b"zz\r\n" + counter(0, 100),
             "Bad chunked reply: chunk size [zz] is not hexadecimal"),
            ("Overflow", chunked_head + audio + b"10000000000000000\r\n",
             "Bad chunked reply: chunk size [10000000000000000] overflows"),
            ("ControlByteInExtension", chunked_head + audio + b"5;a=\x01b\r\n",
             "Bad chunked reply: control byte in a chunk extension"),
            ("Gzip", fakeupstream.icy_head(["content-type:audio/mpeg", "Transfer-Encoding:gzip"]) + counter(0, 100),
             "Connection rejected. Transfer-Encoding [gzip] is not supported"),
            ("GzipInASecondLine", fakeupstream.icy_head(["content-type:audio/mpeg", "Transfer-Encoding:gzip",
                                                         "Transfer-Encoding:chunked"]) + audio,
             "Connection rejected. Transfer-Encoding [gzip, chunked] is not supported"),
        ]
        for name, reply, line in rows:
            with self.subTest(name):
                def answer(up, conn, request, n):
                    if n == 0:
                        conn.sendall(reply)
                    fakeupstream.hold(up, conn, 30)

                with fakeupstream.FakeUpstream(answer) as up:
                    with fakeupstream.relaying_server(up) as (srv, prefix):
                        srv.wait_for_log(prefix + line)
                        # The next attempt comes after the wait, as after any
                        # failure; the one line was all.
                        self.assertTrue(mvtest.wait_until(lambda: up.count() >= 2, 10), srv.describe())
                        bad = [(t, m[len(prefix):]) for t, m in srv.log_lines()
                               if t in ("ERROR", "WARN") and m.startswith(prefix)]
                        self.assertEqual(bad, [("ERROR", line)])


if __name__ == "__main__":
    unittest.main()
