"""The library's HTTP client against scripted replies: what each reply gives
(or the exact failure), and how many connections it took."""

import time
import unittest

import mvtest
import replyServer
from httplibHarness import run_client

OK5 = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"


def chunked(body_lines):
    return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body_lines


BAD = "Badly formed server response"
TOO_LARGE = "Response too large"
PREMATURE = "Premature end of stream"

# name, script, client options, expected replies (bodies) or error text,
# connections, and the error of the second request where it has one
ROWS = [
    ("content length, kept alive", [(OK5, "keep"), (OK5, "keep")], {"requests": 2}, [b"hello", b"hello"], 1),
    ("content length 0", [(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "keep")] * 2, {"requests": 2},
     [b"", b""], 1),
    ("no length: body until close", [(b"HTTP/1.1 200 OK\r\n\r\nabc", "close")] * 2, {"requests": 2},
     [b"abc", b"abc"], 2),
    ("chunked with extension and trailer",
     [(chunked(b"4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n"), "keep")] * 2, {"requests": 2},
     [b"Wikipedia", b"Wikipedia"], 1),
    ("chunk size ffffffff", [(chunked(b"ffffffff\r\nab"), "keep")], {}, TOO_LARGE, 1),
    ("chunk size -1", [(chunked(b"-1\r\nab"), "keep")], {}, BAD, 1),
    ("chunk size of 17 digits", [(chunked(b"00000000000000001\r\na\r\n0\r\n\r\n"), "keep")], {}, BAD, 1),
    ("chunk size zz", [(chunked(b"zz\r\nab"), "keep")], {}, BAD, 1),
    ("chunk data without its CR LF", [(chunked(b"4\r\nWikiXX0\r\n\r\n"), "keep")], {}, BAD, 1),
    ("chunks summed past the body limit",
     [(chunked(b"f00000\r\n" + b"a" * 0xF00000 + b"\r\n200000\r\n"), "keep")], {}, TOO_LARGE, 1),
    ("body cut short", [(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "close")], {}, PREMATURE, 1),
    ("bytes after the body: not reused", [(OK5 + b"EXTRA", "keep"), (OK5, "keep")], {"requests": 2},
     [b"hello", b"hello"], 2),
    ("header line over the limit", [(b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n", "keep")], {},
     TOO_LARGE, 1),
    ("status line over the limit", [(b"HTTP/1.1 200 " + b"a" * 9000, "keep")], {}, TOO_LARGE, 1),
    ("100 header lines", [(b"HTTP/1.1 200 OK\r\n" + b"X-H: v\r\n" * 99 + b"Content-Length: 2\r\n\r\nok", "keep")],
     {}, [b"ok"], 1),
    ("101 header lines", [(b"HTTP/1.1 200 OK\r\n" + b"X-H: v\r\n" * 100 + b"Content-Length: 2\r\n\r\nok", "keep")],
     {}, TOO_LARGE, 1),
    ("Content-Length over the body limit", [(b"HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n", "keep")],
     {}, TOO_LARGE, 1),
    ("body until close past the limit", [(b"HTTP/1.1 200 OK\r\n\r\n" + b"a" * (16 * 1024 * 1024 + 1), "close")], {},
     TOO_LARGE, 1),
    ("Content-Length with a sign", [(b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "keep")], {}, BAD, 1),
    ("Content-Length junk", [(b"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", "keep")], {}, BAD, 1),
    ("Content-Length duplicates that differ",
     [(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\nhello!", "keep")], {}, BAD, 1),
    ("Content-Length duplicates that agree",
     [(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello", "keep")], {}, [b"hello"], 1),
    ("status code not three digits", [(b"HTTP/1.1 20x OK\r\nContent-Length: 0\r\n\r\n", "keep")], {}, BAD, 1),
    ("status line without a reason", [(b"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", "keep")], {}, BAD, 1),
    ("header line without a colon", [(b"HTTP/1.1 200 OK\r\nnocolon\r\n\r\n", "keep")], {}, BAD, 1),
    ("two transfer codings", [(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "keep")], {},
     "Unsupported transfer encoding (gzip, chunked)", 1),
    ("Connection: CLOSE", [(b"HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 5\r\n\r\nhello", "keep")] * 2,
     {"requests": 2}, [b"hello", b"hello"], 2),
    ("Connection token list naming close",
     [(b"HTTP/1.1 200 OK\r\nconnection: Upgrade, Close\r\nContent-Length: 5\r\n\r\nhello", "keep")] * 2,
     {"requests": 2}, [b"hello", b"hello"], 2),
    ("HTTP/1.0 reply", [(b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", "keep")] * 2, {"requests": 2},
     [b"hello", b"hello"], 2),
    ("HTTP/1.0 reply with keep-alive",
     [(b"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n\r\nhello", "keep")] * 2,
     {"requests": 2}, [b"hello", b"hello"], 1),
    ("kept socket closed by the server before the second GET", [(OK5, "close"), (OK5, "keep")],
     {"requests": 2, "gap": 200}, [b"hello", b"hello"], 2),
    ("kept socket closed at once after the reply", [(OK5, "close"), (OK5, "keep")], {"requests": 2},
     [b"hello", b"hello"], 2),
    # The server reads the second request on the kept socket and closes
    # without a byte: a GET goes once more on a fresh socket...
    ("kept socket closed under a GET", [(OK5, "keep"), (b"", "close"), (OK5, "keep")], {"requests": 2},
     [b"hello", b"hello"], 2),
    # ...any other method fails as usual.
    ("kept socket closed under a POST", [(OK5, "keep"), (b"", "close"), (OK5, "keep")],
     {"requests": 2, "method": "POST"}, [b"hello"], 1, PREMATURE),
    ("HEAD reply carries no body",
     [(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "keep"), (OK5, "keep")],
     {"requests": 1, "method": "HEAD"}, [b""], 1),
    # Interim replies are skipped: the final one follows.
    ("100 Continue before the reply", [(b"HTTP/1.1 100 Continue\r\n\r\n" + OK5, "keep")] * 2, {"requests": 2},
     [b"hello", b"hello"], 1),
    ("1xx replies with headers before the reply",
     [(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + OK5, "keep")], {},
     [b"hello"], 1),
    ("1xx then a close", [(b"HTTP/1.1 100 Continue\r\n\r\n", "close")], {}, PREMATURE, 1),
    # 3 MiB of body in 18 MiB of one-byte chunks.
    ("one-byte chunks whose framing passes the body limit",
     [(chunked(b"1\r\na\r\n" * (3 << 20) + b"0\r\n\r\n"), "keep")], {}, TOO_LARGE, 1),
    ("a server that drips", [(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 100, "drip")],
     {"timeout": 1500}, "Timeout", 1),
    ("a silent server", [(b"", "silent")], {"timeout": 1500}, "Timeout", 1),
]


class ClientReplies(unittest.TestCase):
    def test_rows(self):
        for name, script, options, expected, connections, *second_error in ROWS:
            with self.subTest(name):
                with replyServer.ReplyServer(script) as srv:
                    started = time.monotonic()
                    result = run_client(srv.port, "/p", **options)
                    if isinstance(expected, str):
                        self.assertEqual(result.errors.get(0), expected, result.replies)
                        self.assertEqual(result.replies, {})
                    else:
                        self.assertEqual(result.errors, {1: second_error[0]} if second_error else {})
                        self.assertEqual([result.replies[i][2] for i in range(len(expected))], expected)
                    if expected == "Timeout":  # at the request's limit, not the default 30 s
                        self.assertLess(time.monotonic() - started, 10.0)
                    self.assertEqual(srv.connections, connections)

    def test_chunked_trailer_lands_in_the_headers(self):
        body = chunked(b"4\r\nWiki\r\n0\r\nX-Trailer: t\r\n\r\n")
        with replyServer.ReplyServer([(body, "keep")]) as srv:
            result = run_client(srv.port)
        self.assertEqual(result.headers[0].get("X-Trailer"), "t")
        self.assertEqual(result.replies[0][:2], (200, "HTTP/1.1"))

    def test_interim_replies_leave_nothing_in_the_reply(self):
        body = b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + OK5
        with replyServer.ReplyServer([(body, "keep")]) as srv:
            result = run_client(srv.port)
        self.assertEqual(result.replies[0], (200, "HTTP/1.1", b"hello"))
        self.assertNotIn("Link", result.headers[0])

    def test_endless_interim_replies_fail_the_request_having_read_little(self):
        # No final reply ever comes; the request's time limit is far off.
        with replyServer.ReplyServer([(b"HTTP/1.1 100 Continue\r\n\r\n", "endless")]) as srv:
            result = run_client(srv.port, timeout=20000)
        self.assertEqual(result.errors.get(0), "Too many interim replies")
        self.assertEqual(result.replies, {})
        # What the client took before it gave up, with what the socket
        # buffers held: a bound of the client's, not of the time limit.
        self.assertLess(srv.sent_bytes, 32 << 20)

    def test_an_unasked_101_is_the_reply_and_ends_the_connection(self):
        switch = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\nnot http"
        with replyServer.ReplyServer([(switch, "keep"), (OK5, "keep")]) as srv:
            result = run_client(srv.port, requests=2)
        self.assertEqual(result.errors, {})
        self.assertEqual(result.replies[0], (101, "HTTP/1.1", b""))
        self.assertEqual(result.replies[1][2], b"hello")
        self.assertEqual(srv.connections, 2)

    def test_refused_connects_use_every_attempt(self):
        port = mvtest.free_port()
        result = run_client(port, attempts=3)
        refused = "Connection refused"
        self.assertEqual(result.progress[0],
                         ["Connecting", refused, "Connecting", refused, "Connecting"])
        self.assertEqual(result.errors[0], refused)

    def test_second_request_on_a_kept_socket_does_not_connect_again(self):
        with replyServer.ReplyServer([(OK5, "keep"), (OK5, "keep")]) as srv:
            result = run_client(srv.port, requests=2)
        self.assertIn("Connecting", result.progress[0])
        self.assertNotIn("Connecting", result.progress[1])
        self.assertIn("Sending request", result.progress[1])

    def test_request_text_names_the_port_in_its_host(self):
        with replyServer.ReplyServer([(OK5, "keep")]) as srv:
            run_client(srv.port, "/p?q")
            head = srv.requests[0].decode("latin-1")
        expected = "GET /p%%3Fq HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1:%d\r\nContent-Length:0" % srv.port
        self.assertEqual(head, expected)


if __name__ == "__main__":
    unittest.main()
