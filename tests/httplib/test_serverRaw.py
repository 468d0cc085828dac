"""The library's server on raw sockets: pipelining, and the requests it must
close without a reply, while another kept-alive connection goes on."""

import os
import socket
import tempfile
import time
import unittest

from httplibHarness import HarnessServer

TEXT_REPLY = b"HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:27\r\n\r\nhello from the text handler"


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s


def read_until_closed(sock, timeout=5.0):
    """(bytes received, True when the server closed within the time-out)."""
    deadline = time.monotonic() + timeout
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return data, False
        sock.settimeout(left)
        try:
            b = sock.recv(65536)
        except socket.timeout:
            return data, False
        except ConnectionResetError:
            return data, True
        if not b:
            return data, True
        data += b


def read_reply(sock, pending=None):
    """One response with a Content-Length. Bytes that came after it are kept
    in pending (a bytearray) for the next call."""
    data = bytes(pending or b"")
    if pending is not None:
        pending.clear()
    while b"\r\n\r\n" not in data:
        b = sock.recv(65536)
        if not b:
            raise AssertionError("closed before a reply: %r" % data)
        data += b
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(body) < length:
        body += sock.recv(65536)
    if pending is not None:
        pending.extend(body[length:])
    elif len(body) > length:
        raise AssertionError("bytes after the reply: %r" % body[length:])
    return head, body[:length]


def chunked_post(size_line):
    return b"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + size_line + b"\r\nabc\r\n0\r\n\r\n"


# name, bytes sent; each is closed without any reply
CLOSED = [
    ("chunk size ffffffff", chunked_post(b"ffffffff")),
    ("chunk size -1", chunked_post(b"-1")),
    ("chunk size of 17 digits", chunked_post(b"00000000000000003")),
    ("chunk size zz", chunked_post(b"zz")),
    ("chunk data without its CR LF",
     b"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXX0\r\n\r\n"),
    ("header line over the limit", b"GET /text HTTP/1.1\r\nHost: h\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n"),
    ("request line over the limit", b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("101 header lines", b"GET /text HTTP/1.1\r\nHost: h\r\n" + b"X-H: v\r\n" * 100 + b"\r\n"),
    ("body over the limit", b"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n" + b"a" * 1000),
    ("chunks summed past the limit",
     b"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
     + (b"80000\r\n" + b"a" * 0x80000 + b"\r\n") * 3),
    ("Content-Length beside Transfer-Encoding",
     b"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("negative Content-Length", b"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: -3\r\n\r\nabc"),
    ("Content-Length duplicates that differ",
     b"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\nabcd"),
    ("Content-Length junk", b"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3x\r\n\r\nabc"),
    ("URI neither a path nor absolute", b"GET text HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("absolute URI without a host", b"GET http:// HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("absolute URI without a path", b"GET http://h:1 HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("header line without a colon", b"GET /text HTTP/1.1\r\nHost: h\r\nnocolon\r\n\r\n"),
    ("unsupported transfer coding", b"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"),
]

BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\nContent-Type:text/html;charset=utf-8\r\nContent-Length:76\r\n"
               b"Connection:close\r\n\r\n<html><head><title>Bad Request</title></head><body>Bad Request</body></html>")

# name, bytes sent; what HTTP/1.1 says must be refused, because a proxy in
# front could read it another way: each gets 400, then the close
REFUSED = [
    ("a folded header line", b"GET /queue HTTP/1.1\r\nHost: h\r\nX-A: a\r\n b: c\r\n\r\n"),
    ("white space before the first header line", b"GET /queue HTTP/1.1\r\n Host: h\r\n\r\n"),
    ("a blank between name and colon",
     b"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n"),
    ("a tab between name and colon", b"GET /queue HTTP/1.1\r\nHost\t: h\r\n\r\n"),
    ("an empty header name", b"GET /queue HTTP/1.1\r\nHost: h\r\n: v\r\n\r\n"),
    ("a bare CR hiding a request",
     b"GET /queue HTTP/1.1\r\nHost: h\r\nX-A: a\rGET /echo HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("a bare CR before the line end", b"GET /queue HTTP/1.1\r\nHost: h\r\nX-A: a\r\r\n\r\n"),
    ("a bare LF ending a header line", b"GET /queue HTTP/1.1\r\nHost: h\nX-A: a\r\n\r\n"),
    ("a LF inside the request line", b"GET /queue\nX: HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("a control byte in the request line", b"GET /queue\x0b HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("a vertical tab in a header value", b"GET /queue HTTP/1.1\r\nHost: h\r\nX-A: a\x0bb\r\n\r\n"),
    ("a vertical tab before the colon", b"GET /queue HTTP/1.1\r\nHost: h\r\nX-A\x0b: a\r\n\r\n"),
    ("a NUL in a header value", b"GET /queue HTTP/1.1\r\nHost: h\r\nX-A: a\x00b\r\n\r\n"),
    ("a repeated Transfer-Encoding",
     b"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n"),
    ("a repeated Host", b"GET /queue HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n"),
    ("a Host among the trailers",
     b"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nHost: b\r\n\r\n"),
    ("a LF inside a chunk extension",
     b"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;a=\nb\r\nabc\r\n0\r\n\r\n"),
    ("a CR inside a chunk extension",
     b"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;a=\rb\r\nabc\r\n0\r\n\r\n"),
    ("HTTP/1.1 without a Host", b"GET /queue HTTP/1.1\r\nX-A: a\r\n\r\n"),
    ("a NUL inside a chunk extension",
     b"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;a=\x00b\r\nabc\r\n0\r\n\r\n"),
    # The request line: a token, one blank, the target, one blank, the
    # version exactly.
    ("empty method and version", b" / \r\n\r\n"),
    ("a method that is not a token", b"G(T /text HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("request line with one blank", b"GET /text\r\n\r\n"),
    ("two blanks before the target", b"GET  /text HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("empty request URI", b"GET  HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("a blank inside the target", b"GET /a b HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("a blank after the version", b"GET /text HTTP/1.1 \r\nHost: h\r\n\r\n"),
    ("HTTP/1.2", b"GET /text HTTP/1.2\r\nHost: h\r\n\r\n"),
    ("a lower-case version", b"GET /text http/1.1\r\nHost: h\r\n\r\n"),
    ("a version without its minor", b"GET /text HTTP/1\r\nHost: h\r\n\r\n"),
    ("a version of two-digit numbers", b"GET /text HTTP/11.1\r\nHost: h\r\n\r\n"),
]

VERSION_NOT_SUPPORTED = (
    b"HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type:text/html;charset=utf-8\r\nContent-Length:106\r\n"
    b"Connection:close\r\n\r\n<html><head><title>HTTP Version Not Supported</title></head>"
    b"<body>HTTP Version Not Supported</body></html>")

# name, bytes sent; a version of another major number gets 505, then the close
UNSUPPORTED_VERSIONS = [
    ("HTTP/2.0", b"GET /text HTTP/2.0\r\nHost: h\r\n\r\n"),
    ("HTTP/3.1", b"GET /text HTTP/3.1\r\nHost: h\r\n\r\n"),
    ("HTTP/0.9", b"GET /text HTTP/0.9\r\n\r\n"),
]

# name, bytes sent (two requests); the first is answered, then the close:
# RFC 9112 section 6.1 has an HTTP/1.0 message with a transfer coding closed
# after its response, whatever its Connection header says
ANSWERED_THEN_CLOSED = [
    ("HTTP/1.0 chunked asking to keep alive",
     b"POST /text HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
     b"GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"),
    ("HTTP/1.0 identity coding asking to keep alive",
     b"POST /text HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: identity\r\n\r\n"
     b"GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"),
]


class ServerRaw(unittest.TestCase):
    def test_pipelined_requests_are_answered_in_order(self):
        with HarnessServer() as srv:
            s = connect(srv.port)
            s.sendall(b"GET /queue?n=1&y=%41 HTTP/1.1\r\nHost: h\r\n\r\n"
                      b"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                      b"GET /text HTTP/1.1\r\nHost: h\r\n\r\n")
            pending = bytearray()
            _, first = read_reply(s, pending)
            _, second = read_reply(s, pending)
            head, third = read_reply(s, pending)
            self.assertIn(b"path /queue\nversion HTTP/1.1\n", first)
            self.assertIn(b"query n=1\nquery y=A\n", first)
            self.assertEqual(second, b"abc")
            self.assertEqual(head + b"\r\n\r\n" + third, TEXT_REPLY)
            s.close()

    def each_ends_with(self, rows, reply):
        """Each row on its own connection gets exactly reply and the close,
        while a kept-alive connection goes on being served."""
        with HarnessServer() as srv:
            kept = connect(srv.port)
            for name, data in rows:
                with self.subTest(name):
                    s = connect(srv.port)
                    try:
                        s.sendall(data)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # closed while we still sent: that is the point
                    got, closed = read_until_closed(s)
                    s.close()
                    self.assertEqual(got, reply)
                    self.assertTrue(closed)
                    kept.sendall(b"GET /text HTTP/1.1\r\nHost: h\r\n\r\n")
                    head, body = read_reply(kept)
                    self.assertEqual(head + b"\r\n\r\n" + body, TEXT_REPLY)
            self.assertEqual(srv.requests, [], "the application saw a bad request")
            kept.close()

    def test_bad_requests_are_closed_without_reply_while_others_go_on(self):
        self.each_ends_with(CLOSED, b"")

    def test_what_http_1_1_refuses_gets_400_and_the_close(self):
        self.each_ends_with(REFUSED, BAD_REQUEST)

    def test_another_major_version_gets_505_and_the_close(self):
        self.each_ends_with(UNSUPPORTED_VERSIONS, VERSION_NOT_SUPPORTED)

    def test_http_1_0_with_a_transfer_coding_is_closed_after_its_response(self):
        self.each_ends_with(ANSWERED_THEN_CLOSED, TEXT_REPLY)

    def test_trailer_fields_stay_apart_from_the_headers(self):
        with HarnessServer() as srv:
            s = connect(srv.port)
            s.sendall(b"POST /queue HTTP/1.1\r\nHost: h\r\nX-A: header\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"3\r\nabc\r\n0\r\nX-A: trailer\r\nContent-Length: 99\r\nX-T: t\r\n\r\n")
            _, echo = read_reply(s)
            s.close()
            fields = [l for l in echo.split(b"\n") if l.startswith((b"header ", b"trailer "))]
            self.assertEqual(fields, [b"header host: h", b"header transfer-encoding: chunked", b"header x-a: header",
                                      b"trailer content-length: 99", b"trailer x-a: trailer", b"trailer x-t: t"])
            self.assertIn(b"\nbody 3\nabc", echo)

    def test_boundaries_are_still_served(self):
        with HarnessServer() as srv:
            for name, data, half_close, expected in [
                ("100 header lines", b"GET /text HTTP/1.1\r\nHost: h\r\n" + b"X-H: v\r\n" * 99 + b"\r\n", False, None),
                ("an absolute URI", b"GET http://h:1/text HTTP/1.1\r\nHost: h\r\n\r\n", False,
                 b"hello from the text handler"),
                ("HTTP/1.0 without a Host", b"GET /text HTTP/1.0\r\n\r\n", False, b"hello from the text handler"),
                ("a method of any token", b"M-SEARCH /text HTTP/1.1\r\nHost: h\r\n\r\n", False,
                 b"hello from the text handler"),
                ("a tab and a blank around a chunk extension",
                 b"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\t; x=\ty\r\nabc\r\n0\r\n\r\n",
                 False, b"abc"),
                ("a tab and bytes above 0x7f in a value",
                 b"GET /text HTTP/1.1\r\nHost: h\r\nX-A: a\tb \xe9\r\n\r\n", False, b"hello from the text handler"),
                ("a body of exactly the limit",
                 b"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" + b"a" * 1048576,
                 False, b"a" * 1048576),
                # The chunk data is looked at before the close.
                ("a half-close after the last chunk",
                 b"POST /text HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\n",
                 True, None),
            ]:
                with self.subTest(name):
                    s = connect(srv.port)
                    s.sendall(data)
                    if half_close:
                        s.shutdown(socket.SHUT_WR)
                    head, body = read_reply(s)
                    self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
                    if expected is not None:
                        self.assertEqual(body, expected)
                    s.close()

    def test_a_client_that_leaves_ends_its_waiting_request(self):
        with HarnessServer() as srv:
            s = connect(srv.port)
            s.sendall(b"GET /queue HTTP/1.1\r\nHost: h\r\n\r\n")
            s.close()
            # Answered later by the application, which is harmless; the
            # listener goes on serving.
            fresh = connect(srv.port)
            fresh.sendall(b"GET /text HTTP/1.1\r\nHost: h\r\n\r\n")
            head, body = read_reply(fresh)
            self.assertEqual(head + b"\r\n\r\n" + body, TEXT_REPLY)
            fresh.close()

    def test_time_limit_closes_idle_and_slow_connections(self):
        with HarnessServer("--limit-ms", "1000") as srv:
            idle = connect(srv.port)
            started = time.monotonic()
            got, closed = read_until_closed(idle, timeout=5)
            self.assertEqual((got, closed), (b"", True))
            self.assertGreaterEqual(time.monotonic() - started, 0.9)

            slow = connect(srv.port)
            head = b"GET /text HTTP/1.1\r\nHost: h\r\nX-A: b\r\n\r\n"
            sent = 0
            closed = False
            for i in range(len(head)):
                try:
                    slow.sendall(head[i:i + 1])
                    sent += 1
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
                time.sleep(0.4)
                got, closed = read_until_closed(slow, timeout=0.01)
                if closed:
                    break
            self.assertTrue(closed)
            self.assertEqual(got, b"")
            self.assertLess(sent, len(head))

            fresh = connect(srv.port)
            fresh.sendall(b"GET /text HTTP/1.1\r\nHost: h\r\n\r\n")
            h, body = read_reply(fresh)
            self.assertEqual(h + b"\r\n\r\n" + body, TEXT_REPLY)
            for s in (idle, slow, fresh):
                s.close()

    def test_time_limit_closes_a_client_that_takes_no_response_byte(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "big.bin")
            size = 8 << 20  # far more than both socket buffers hold
            with open(path, "wb") as f:
                f.write(b"z" * size)
            with HarnessServer("--limit-ms", "1000", "--file", path) as srv:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", srv.port))
                s.sendall(b"GET /file HTTP/1.1\r\nHost: h\r\n\r\n")
                time.sleep(2.5)  # takes nothing for past the limit
                got, closed = read_until_closed(s, timeout=10)
                s.close()
                self.assertTrue(closed)
                self.assertLess(len(got), size)


if __name__ == "__main__":
    unittest.main()
