"""Request heads from hostile clients: a head cannot grow without bound."""

import unittest

import httpclient
import mvtest


class HeadSize(unittest.TestCase):
    def test_continuation_flood_ends_its_connection_with_bounded_memory(self):
        with mvtest.Server({}) as srv:
            srv.wait_ready()
            before = mvtest.rss_kb(srv.pid)
            line = b" " + b"c" * 4000 + b"\r\n"
            floods = []
            for _ in range(4):
                s = httpclient.connect(srv.port)
                s.sendall(b"GET / HTTP/1.1\r\nX-A: 1\r\n")
                sent, closed = 0, False
                try:
                    # 20 MB a connection if the server took it all.
                    for _ in range(5000):
                        s.sendall(line)
                        sent += 1
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                if not closed:
                    _, closed = httpclient.read_until_close(s, 5)
                s.close()
                floods.append((sent, closed))
            for sent, closed in floods:
                self.assertTrue(closed, floods)
                self.assertLess(sent, 5000, floods)
            srv.wait_for_log("[DST 127.0.0.1] Max HTTP header lines exceeded")
            mvtest.assert_memory_grew_less(self, srv.pid, before, 20 * 1024)
            # Still serving.
            ex = httpclient.exchange(srv.port, "GET /robots.txt HTTP/1.0\r\n\r\n")
            self.assertTrue(ex.closed)


if __name__ == "__main__":
    mvtest.main()
