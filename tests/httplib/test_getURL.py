"""httpClient_getURL against Python's own HTTP server, both protocol versions."""

import functools
import http.server
import os
import tempfile
import threading
import unittest

import mvtest
from httplibHarness import get_url


class Handler10(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass


class Handler11(Handler10):
    protocol_version = "HTTP/1.1"


class GetURL(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.content = bytes(range(256)) * 300  # every byte value, past one read
        with open(os.path.join(cls.dir.name, "file.bin"), "wb") as f:
            f.write(cls.content)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def serve(self, handler):
        srv = http.server.ThreadingHTTPServer((mvtest.LOOPBACK, 0), functools.partial(handler, directory=self.dir.name))
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.addCleanup(srv.server_close)
        self.addCleanup(srv.shutdown)
        return srv.server_address[1]

    def test_both_versions(self):
        for handler in (Handler10, Handler11):
            with self.subTest(handler.protocol_version):
                port = self.serve(handler)
                self.assertEqual(get_url("http://127.0.0.1:%d/file.bin" % port), (200, self.content))
                code, body = get_url("http://127.0.0.1:%d/missing" % port)
                self.assertEqual(code, 404)
                self.assertIn(b"404", body)

    def test_bad_urls(self):
        for url, text in [("ftp://127.0.0.1/", "Not an http url"), ("http:///x", "Address is blank"),
                          ("http://:8080/x", "Address is blank")]:
            with self.subTest(url):
                self.assertEqual(get_url(url), (None, text))


if __name__ == "__main__":
    unittest.main()
