"""A v2 source feeding v1 listeners through the real server: listeners hear
exactly the audio payloads, without frame heads, and its titles in-band."""

import re
import socket
import time
import unittest

import mvtest
import v2source
from v2source import V2Source, multipart

XML = '<?xml version="1.0" encoding="UTF-8" ?><metadata><TIT2>%s</TIT2></metadata>'


class Listener:
    def __init__(self, port, metadata=False):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        req = "GET /stream/1/ HTTP/1.0\r\nUser-Agent: VLC\r\n"
        if metadata:
            req += "Icy-MetaData: 1\r\n"
        self.sock.sendall((req + "\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("closed before the head: %r" % data)
            data += chunk
        head, self.body = data.split(b"\r\n\r\n", 1)
        self.head = head.decode("latin-1")
        m = re.search(r"icy-metaint:\s*(\d+)", self.head, re.I)
        self.metaint = int(m.group(1)) if m else 0

    def read_until(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not predicate(self.body) and time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            self.body += chunk
        return predicate(self.body)

    def audio_and_titles(self):
        """The audio bytes with the metadata blocks taken out, and the blocks' texts."""
        audio, titles, data = b"", [], self.body
        while data:
            audio += data[:self.metaint]
            data = data[self.metaint:]
            if not data:
                break
            n = data[0] * 16
            if len(data) < 1 + n:
                break
            if n:
                titles.append(data[1:1 + n].rstrip(b"\0").decode("utf-8", "replace"))
            data = data[1 + n:]
        return audio, titles

    def close(self):
        self.sock.close()


class V2SourceToV1Listeners(unittest.TestCase):
    def test_listener_hears_exactly_the_payload_bytes(self):
        with mvtest.Server({"metainterval": "1024"}) as srv:
            srv.wait_ready()
            with V2Source(srv.port) as src:
                src.connect_and_login(sid=1, config=[(v2source.MIME_TYPE, "audio/mpeg"),
                                                     (v2source.BITRATE, "128000:128000")])
                sent = b""
                warm = b"\xff\xfb" + bytes(range(256)) * 4
                src.send(v2source.MP3_DATA, warm)
                sent += warm
                listener = Listener(srv.port)
                try:
                    self.assertIn("200", listener.head.split("\r\n")[0])
                    for i in range(40):
                        payload = (b"<frame %03d>" % i) + bytes([i]) * 300 + b"\x00\x5a\x00"
                        src.send(v2source.MP3_DATA, payload)
                        sent += payload
                    end = b"<frame 039>"
                    self.assertTrue(listener.read_until(lambda b: b.endswith(sent[-20:])), srv.describe())
                    body = listener.body
                    self.assertGreater(len(body), 40 * 300)
                    # What the listener got is one unbroken run of the payloads.
                    self.assertEqual(body, sent[-len(body):])
                    self.assertIn(end, body)
                finally:
                    listener.close()

    def test_line_breaks_in_the_announced_texts_stay_out_of_the_listener_head(self):
        # The tool's texts are stored as sent; only the head they go into
        # must not gain lines of the tool's making.
        with mvtest.Server() as srv:
            srv.wait_ready()
            with V2Source(srv.port) as src:
                src.connect_and_login(sid=1, config=[
                    (v2source.MIME_TYPE, "audio/mpeg"),
                    (v2source.ICY_NAME, "Evil\r\nX-Injected: name"),
                    (v2source.ICY_GENRE, "Rock\rX-Injected: genre"),
                    (v2source.ICY_URL, "http://127.0.0.1/\nX-Injected: url"),
                ])
                src.send(v2source.MP3_DATA, b"\xff\xfb" + b"a" * 500)
                listener = Listener(srv.port)
                try:
                    lines = listener.head.split("\r\n")
                    self.assertIn("200", lines[0])
                    for line in lines:
                        self.assertNotIn("\r", line)
                        self.assertNotIn("\n", line)
                        self.assertFalse(line.lower().startswith("x-injected"), listener.head)
                    name = [l for l in lines if l.lower().startswith("icy-name:")]
                    self.assertEqual(len(name), 1, listener.head)
                    self.assertIn("Evil", name[0])
                finally:
                    listener.close()

    def test_listener_hears_the_title_in_band(self):
        with mvtest.Server({"metainterval": "256"}) as srv:
            srv.wait_ready()
            with V2Source(srv.port) as src:
                src.connect_and_login(sid=1, config=[(v2source.MIME_TYPE, "audio/mpeg")])
                src.send(v2source.MP3_DATA, b"\xff\xfb" + b"a" * 500)
                listener = Listener(srv.port, metadata=True)
                try:
                    self.assertEqual(listener.metaint, 256)
                    for idx, f in multipart(v2source.XML_METADATA, (XML % "Over The Wire").encode(), 3):
                        src.send_raw(f)
                    srv.wait_for_log("Title update [Over The Wire]")
                    for _ in range(20):
                        src.send(v2source.MP3_DATA, b"b" * 200)

                    def titled(_):
                        return any("Over The Wire" in t for t in listener.audio_and_titles()[1])
                    self.assertTrue(listener.read_until(titled), listener.audio_and_titles()[1])
                    self.assertIn("StreamTitle='Over The Wire';", listener.audio_and_titles()[1][-1])
                finally:
                    listener.close()


if __name__ == "__main__":
    unittest.main()
