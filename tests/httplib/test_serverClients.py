"""The library's server as Python's http.client sees it: keep-alive over one
socket, and the HTTP/1.0 rules."""

import http.client
import socket
import unittest

from httplibHarness import HarnessServer


def peer_line(body):
    return [line for line in body.decode("latin-1").split("\n") if line.startswith("peer ")][0]


class ServerClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = HarnessServer()

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        if code != 0:
            raise AssertionError("harness server ended with status %d: %s" % (code, cls.server.stderr_text))

    def connect(self, version):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        if version == 10:
            conn._http_vsn, conn._http_vsn_str = 10, "HTTP/1.0"
        self.addCleanup(conn.close)
        return conn

    def test_twenty_requests_over_one_socket(self):
        conn = self.connect(11)
        peers = set()
        sockets = set()
        for i in range(20):
            conn.request("POST", "/queue?i=%d" % i, body=b"b" * i)
            resp = conn.getresponse()
            body = resp.read()
            self.assertEqual(resp.status, 200)
            self.assertIn(b"query i=%d\n" % i, body)
            self.assertTrue(body.endswith(b"body %d\n" % i + b"b" * i))
            peers.add(peer_line(body))
            sockets.add(id(conn.sock))
        self.assertEqual(len(peers), 1, peers)
        self.assertEqual(len(sockets), 1)

    def closed_after(self, conn):
        conn.sock.settimeout(2)
        try:
            return conn.sock.recv(1) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def test_http_1_0_closes_unless_asked_to_keep_alive(self):
        for headers, closes in [({}, True), ({"Connection": "Keep-Alive"}, False)]:
            with self.subTest(headers):
                conn = self.connect(10)
                conn.request("GET", "/text", headers=headers)
                resp = conn.getresponse()
                self.assertEqual(resp.read(), b"hello from the text handler")
                if closes:
                    self.assertTrue(self.closed_after(conn))
                else:
                    conn.request("GET", "/queue", headers=headers)
                    resp = conn.getresponse()
                    self.assertIn(b"version HTTP/1.0\n", resp.read())


if __name__ == "__main__":
    unittest.main()
