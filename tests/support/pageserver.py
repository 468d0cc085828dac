"""A web server of fixed pages on a free loopback port, in a thread of its
own: another site for a browser under test, or a stand-in for a service the
server's pages call.

    with pageserver.PageServer({"/a.html": "<html>...</html>"}) as site:
        ... "http://127.0.0.1:%d/a.html" % site.port ...
        site.asked          # the paths asked for, without their queries

A path not in the table is answered 404. headers are added to every reply.
"""

import http.server
import threading

import mvtest


class PageServer:
    def __init__(self, pages, content_type="text/html;charset=utf-8", headers=None):
        self.pages = pages
        self.asked = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?", 1)[0]
                owner.asked.append(path)
                body = owner.pages.get(path, "")
                body = body.encode() if isinstance(body, str) else body
                self.send_response(200 if path in owner.pages else 404)
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer((mvtest.LOOPBACK, 0), Handler)
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
