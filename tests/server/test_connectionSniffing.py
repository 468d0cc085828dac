"""What each port does with the first bytes of a connection, and that the
bytes a client sent after them reach the object that serves it."""

import socket
import time
import unittest

import mvtest
import v2source
from counterpattern import assert_counter, counter
from player import Player, head_fields
from v1source import OK, V1Source


def closed_without_reply(sock, timeout=5.0):
    """True when the server closes the connection without sending anything."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class Sniffing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = mvtest.Server({"maxheaderlinesize": "64", "microserverdebug": "1"})
        cls.srv.wait_for_log("Flash policy file server not enabled")
        cls.srv.wait_ready()
        # The probe of wait_ready closes without a byte; its line must not
        # land in a later test.
        cls.srv.wait_for_log("Remote socket closed while waiting for data.")

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def errors(self):
        return [m for (t, m) in self.srv.log_lines() if t == "ERROR"]

    def test_protocol_not_allowed_on_port_is_closed_silently(self):
        cases = [
            ("HTTP line on the legacy port", self.srv.port + 1, b"GET / HTTP/1.0\r\n\r\n"),
            ("POST line on the legacy port", self.srv.port + 1, b"POST /admin.cgi HTTP/1.0\r\n\r\n"),
            ("v1 password line on the main port", self.srv.port, b"sourcepass\r\n"),
            ("lower-case method on the main port", self.srv.port, b"get / HTTP/1.0\r\n\r\n"),
        ]
        for name, port, data in cases:
            with self.subTest(name):
                before = len(self.srv.log_lines())
                with self.srv.connect(port) as s:
                    s.sendall(data)
                    self.assertTrue(closed_without_reply(s))
                time.sleep(0.1)
                new = self.srv.log_lines()[before:]
                self.assertFalse([m for (t, m) in new if t in ("ERROR", "WARN")], new)

    def test_overlong_first_line(self):
        # Its own address: one address's errors share a line a second.
        address = mvtest.fresh_address()
        with self.srv.connect(source=address) as s:
            s.sendall(b"x" * 65)
            self.assertTrue(closed_without_reply(s))
        self.srv.wait_for_log("ERROR\t[SRC %s] Protocol header line is too large - exceeds 64 bytes" % address)

    def test_line_of_exactly_the_limit_is_read(self):
        # 63 bytes and a line feed: a complete line, not an error.
        before = len(self.errors())
        with self.srv.connect() as s:
            s.sendall(b"y" * 63 + b"\n")
            self.assertTrue(closed_without_reply(s))
        time.sleep(0.1)
        self.assertEqual(self.errors()[before:], [])

    def test_peer_closing_early_is_logged_in_debug(self):
        address = mvtest.fresh_address()
        line = "[SRC %s] Remote socket closed while waiting for data." % address
        before = self.errors().count(line)
        with self.srv.connect(source=address) as s:
            s.sendall(b"GET / HT")
        self.assertTrue(mvtest.wait_until(lambda: self.errors().count(line) > before))

    def test_burst_of_connections_is_served(self):
        socks = []
        try:
            for _ in range(60):
                s = self.srv.connect(self.srv.port + 1)
                socks.append(s)
            for s in socks:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            for s in socks:
                self.assertTrue(closed_without_reply(s))
        finally:
            for s in socks:
                s.close()


class BytesAfterTheFirstLine(unittest.TestCase):
    """Each client sends everything at once, before any reply: the server
    reads in blocks, so what came after the bytes that chose the protocol is
    in hand, not in the socket, and must still be served. A server for each,
    so that no stream keeps another test's audio."""

    def setUp(self):
        self.srv = mvtest.Server({"maroviasourcedebug": "1"})
        self.srv.wait_ready()

    def tearDown(self):
        self.srv.close()

    def test_v1_source_sends_password_headers_and_audio_in_one_piece(self):
        with V1Source(self.srv.port + 1) as src:
            src.sock.sendall(b"sourcepass\r\nicy-name:One Piece\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\n\r\n" +
                             counter(0, 8000))
            self.assertEqual(src.read_reply(), OK)
            self.srv.wait_for_log("] state_GetStreamData")
            with Player(self.srv.port, "/") as p:
                _, fields = head_fields(p.read_head())
                self.assertEqual(fields.get("icy-name"), "One Piece")
                # The source goes on where its first piece ended: the
                # listener's bytes run on without a gap across the join.
                src.send(counter(8000, 20000))
                assert_counter(self, p.read_exactly(20000))

    def test_listener_request_followed_by_nothing(self):
        src = V1Source(self.srv.port + 1)
        try:
            self.assertEqual(src.login("sourcepass"), OK)
            src.send_headers(["content-type:audio/mpeg", "icy-br:128"])
            src.send(counter(0, 4000))
            self.srv.wait_for_log("] state_GetStreamData")
            # The whole head in one piece, then silence; the idle limit is
            # far off, so an answer now means nothing waited for the socket.
            with Player(self.srv.port, "/", {"Icy-MetaData": "1"}, timeout=5.0) as p:
                status, fields = head_fields(p.read_head())
                self.assertEqual(status, "ICY 200 OK")
                self.assertIn("icy-metaint", fields)
        finally:
            src.close()

    def test_v2_source_sends_its_log_in_with_the_cipher_request(self):
        key = "quillz"  # the server's default cipher key, known to the tool
        login = "2.1:1:%s:%s" % (v2source.xtea_hex("dj", key), v2source.xtea_hex("sourcepass", key))
        with v2source.V2Source(self.srv.port) as src:
            src.send_raw(v2source.frame(v2source.CIPHER, "2.1") + v2source.frame(v2source.AUTHENTICATE, login))
            self.assertEqual(src.reply(), (v2source.CIPHER, "ACK:" + key))
            self.assertEqual(src.reply(), (v2source.AUTHENTICATE, "ACK:2.1:Allow"))
            self.assertEqual(src.standby(), "ACK:Data transfer mode")

    def test_policy_request_with_its_nul(self):
        with self.srv.connect() as s:
            s.sendall(b"<policy-file-request/>\0")
            self.assertTrue(mvtest.recv_all(s))


class SniffTimeOut(unittest.TestCase):
    def test_silent_peer_times_out(self):
        with mvtest.Server({"autodumptime": "1", "microserverdebug": "1"}) as srv:
            srv.wait_ready()
            with srv.connect() as s:
                # The port defers the accept until data comes or about a
                # second passes; then the sniffer's own second runs.
                self.assertTrue(closed_without_reply(s, 8.0))
            srv.wait_for_log("[SRC 127.0.0.1] Got timeout waiting for data (")


if __name__ == "__main__":
    mvtest.main()
