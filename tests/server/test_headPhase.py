"""Clients that hold connections in their head phase: a head or a source's
log-in that trickles in is closed at the idle limit counted from its first
byte, and when the process has no descriptor left, the connection longest
in its head phase makes room for a new one, never a playing listener."""

import socket
import threading
import time
import unittest

import httpclient
import mvtest
import v2source
from player import Player
from v1source import OK, V1Source
from v2source import V2Source

LIMIT = 3  # autodumptime of the servers here


def drip(sock, data, stop_after):
    """Sends data a byte each 0.4 s until the server closes; the seconds
    from the first byte to the close, or None when it stays open."""
    start = time.monotonic()
    i = 0
    while time.monotonic() - start < stop_after:
        try:
            sock.sendall(data[i % len(data):i % len(data) + 1])
            sock.settimeout(0.4)
            if sock.recv(4096) == b"":
                return time.monotonic() - start
        except socket.timeout:
            pass
        except OSError:
            return time.monotonic() - start
        i += 1
    return None


class HeadDeadline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = mvtest.Server({"autodumptime": str(LIMIT)})
        cls.srv.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def test_a_head_that_trickles_in_is_closed_at_its_deadline(self):
        def sniffed_line():
            return httpclient.connect(self.srv.port), b"GET / HTTP/1.0"

        def http_head():
            s = httpclient.connect(self.srv.port)
            s.sendall(b"GET / HTTP/1.0\r\n")
            return s, b"X-Slow: abcdefgh\r\n"

        def v1_headers():
            src = V1Source(self.srv.port + 1)
            self.assertEqual(src.login("sourcepass"), OK)
            return src.sock, b"icy-name:slow\r\n"

        def v2_configuration():
            src = V2Source(self.srv.port)
            key = src.cipher()
            self.assertEqual(src.login(1, "dj", "sourcepass", key), "ACK:2.1:Allow")
            # A whole frame takes 20 bytes: every frame would come in time,
            # and be answered, but the log-in phase never ends.
            return src.sock, v2source.frame(v2source.ICY_GENRE, "slow")

        for name, start in [("request line", sniffed_line), ("request head", http_head),
                            ("v1 source headers", v1_headers), ("v2 stream configuration", v2_configuration)]:
            with self.subTest(name):
                sock, data = start()
                try:
                    seconds = drip(sock, data, LIMIT + 4)
                finally:
                    sock.close()
                self.assertIsNotNone(seconds, "a connection sending a byte now and then was never closed")
                self.assertLess(seconds, LIMIT + 1.5)


class DescriptorShortage(unittest.TestCase):
    def test_new_listener_gets_in_while_the_process_is_at_its_limit(self):
        with mvtest.limited_descriptors(64), mvtest.Server({"autodumptime": "30"}) as srv:
            srv.wait_ready()
            # A source and a listener past their heads: never made room with.
            src = V1Source(srv.port + 1)
            self.assertEqual(src.login("sourcepass"), OK)
            src.send_headers(["icy-name:Kept", "content-type:audio/mpeg"])
            src.send(b"\xff\xfb" + b"\0" * 4000)
            stop = threading.Event()

            def feed():
                while not stop.is_set():
                    if not src.send(b"\xaa" * 500):
                        return
                    time.sleep(0.02)

            feeder = threading.Thread(target=feed, daemon=True)
            feeder.start()
            listener = Player(srv.port, "/", {"User-Agent": "Kept Player"})
            held = []
            try:
                self.assertIn(b" 200 ", listener.read_head())
                # Clients that never finish their heads take every descriptor.
                for i in range(100):
                    s = httpclient.connect(srv.port)
                    s.sendall(b"GET / HTTP/1.0\r\nX-Slow: " if i % 2 else b"GET / HT")
                    held.append(s)
                srv.wait_for_log("[MICROSERVER] Out of file descriptors")
                ex = httpclient.exchange(srv.port, "GET /robots.txt HTTP/1.0\r\n\r\n", timeout=5)
                self.assertTrue(ex.closed)
                self.assertLess(ex.seconds, 3, "a new client waited behind connections that never finish")
                # The listener plays on.
                listener.read_exactly(len(listener.buf) + 2000, timeout=5)
                self.assertTrue(feeder.is_alive(), "the source was closed")
            finally:
                stop.set()
                feeder.join(5)
                for s in held:
                    s.close()
                listener.close()
                src.close()


if __name__ == "__main__":
    mvtest.main()
