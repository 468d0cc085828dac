"""The library's server as curl sees it: exact responses, connection reuse,
uploads plain and chunked."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from httplibHarness import HarnessServer

NOT_FOUND_PAGE = b"<html><head><title>Not Found</title></head><body>Resource Not Found (Tarrow)</body></html>"


def curl(*args):
    if not shutil.which("curl"):
        raise unittest.SkipTest("curl is not installed")
    p = subprocess.run(["curl", "-s", "--max-time", "20"] + list(args), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=30)
    return p.stdout, p.stderr.decode("utf-8", "replace")


class ServerCurl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.upload = os.path.join(cls.dir.name, "upload.bin")
        with open(cls.upload, "wb") as f:
            f.write(bytes(range(256)) * 800)  # 200 KiB, every byte value
        cls.served = os.path.join(cls.dir.name, "served.bin")
        with open(cls.served, "wb") as f:
            f.write(b"\x00served file\xff")
        cls.server = HarnessServer("--file", cls.served)
        cls.base = "http://127.0.0.1:%d" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        if code != 0:
            raise AssertionError("harness server ended with status %d: %s" % (code, cls.server.stderr_text))
        cls.dir.cleanup()

    def test_text_handler_response_byte_for_byte(self):
        out, _ = curl("-i", self.base + "/text")
        self.assertEqual(out, b"HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:27\r\n\r\n"
                              b"hello from the text handler")

    def test_unknown_path_is_not_found(self):
        out, _ = curl("-i", self.base + "/nothing/here")
        self.assertEqual(out, b"HTTP/1.0 404 Resource Not Found\r\nContent-Type:text/html;charset=utf-8\r\n"
                              b"Content-Length:90\r\n\r\n" + NOT_FOUND_PAGE)
        self.assertEqual(len(NOT_FOUND_PAGE), 90)

    def test_handler_kinds(self):
        for path, expected in [("/file", b"\x00served file\xff"), ("/missing", NOT_FOUND_PAGE),
                               ("/callback", b"answered on call 4"), ("/socket", b"socket")]:
            with self.subTest(path):
                out, _ = curl(self.base + path)
                self.assertEqual(out, expected)

    def test_two_urls_share_a_connection_unless_http_1_0(self):
        for extra, expected in [([], 1), (["--http1.0"], 2)]:
            with self.subTest(extra or "HTTP/1.1"):
                _, log = curl("-v", *extra, self.base + "/text", self.base + "/text")
                self.assertEqual(len(re.findall(r"Connected to ", log)), expected, log)

    def test_uploads_come_back_byte_for_byte(self):
        with open(self.upload, "rb") as f:
            content = f.read()
        for name, extra in [("plain", []), ("chunked", ["-H", "Transfer-Encoding: chunked"])]:
            with self.subTest(name):
                out, _ = curl("-H", "Expect:", *extra, "--data-binary", "@" + self.upload, self.base + "/echo")
                self.assertEqual(out, content)


if __name__ == "__main__":
    unittest.main()
