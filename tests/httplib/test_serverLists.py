"""Allow and deny lists of the library's server: who is served, who is closed
unread, and a bad entry that stops the listener from starting."""

import socket
import time
import unittest

from httplibHarness import HarnessServer, start_failure


def ask(port, source):
    """The reply to a queued GET from that source address, b"" when closed unanswered."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(b"GET /queue HTTP/1.1\r\nHost: h\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            return b""
        data = b""
        while True:
            try:
                b = s.recv(65536)
            except ConnectionResetError:
                return data
            if not b:
                return data
            data += b
            if b"\r\n\r\n" in data and data.endswith(b"\n"):
                return data
    finally:
        s.close()


class ServerLists(unittest.TestCase):
    def test_lists(self):
        for name, options, served, refused in [
            ("black list", ["--black", "127.0.0.2"], ["127.0.0.1"], ["127.0.0.2"]),
            ("white list before a black list of all", ["--white", "127.0.0.*", "--black", "*.*.*.*"],
             ["127.0.0.1", "127.0.0.9"], ["127.0.1.1"]),
            ("no lists", [], ["127.0.0.1", "127.0.1.1"], []),
        ]:
            with self.subTest(name):
                with HarnessServer(*options) as srv:
                    for source in refused:
                        self.assertEqual(ask(srv.port, source), b"", source)
                    for source in served:
                        self.assertIn(b"HTTP/1.1 200 OK", ask(srv.port, source), source)
                    time.sleep(0.2)
                    seen = [r.split()[2] for r in srv.requests]
                    self.assertEqual(sorted(seen), sorted(served))

    def test_a_bad_entry_stops_the_listener_at_start(self):
        for options in (["--black", "10.0.0"], ["--white", "1..2.3"], ["--white", "127.0.0.1", "--black", "a.b.c.d"]):
            with self.subTest(options):
                self.assertEqual(start_failure(*options), (1, "error Bad address format in white or black list."))


if __name__ == "__main__":
    unittest.main()
