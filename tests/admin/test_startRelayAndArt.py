"""admin.cgi modes startrelay and art on a running server: which relay
states start a connector, the page each redirects to, the rights they need,
and the exact replies that carry a stream's artwork."""

import base64
import time
import unittest

import fakeupstream
import httpclient
import mvtest
import v2source

ADMIN = "adminpass"
SOURCE = "sourcepass"


def basic(password, user="admin"):
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}


def not_found(up, conn, request, n):
    conn.sendall(b"HTTP/1.1 404 Not Found\r\n\r\n")


class StartRelay(unittest.TestCase):
    def get(self, srv, query, headers=None):
        hs = {"Host": "127.0.0.1:%d" % srv.port}
        hs.update(headers if headers is not None else basic(ADMIN))
        return httpclient.get(srv.port, "/admin.cgi" + query, hs)

    def test_states_and_rights(self):
        with fakeupstream.FakeUpstream(not_found) as waiting, fakeupstream.FakeUpstream(not_found) as moved:
            srv = mvtest.Server({"relayreconnecttime": 30,
                                 "streamrelayurl_3": "http://127.0.0.1:%d/" % waiting.port,
                                 "streamrelayurl_4": "http://127.0.0.1:%d/" % moved.port,
                                 "streammovedurl_4": "http://elsewhere.invalid/"},
                                config_text="streamid_3=3\nstreamid_4=4\nstreamid_5=5\n")
            with srv:
                srv.wait_ready()
                # Stream 3's connector failed once and waits 30 s.
                self.assertTrue(mvtest.wait_until(lambda: waiting.count() >= 1, 10))

                # State 1, a connector waiting: nothing more starts.
                ex = self.get(srv, "?mode=startrelay&sid=3")
                self.assertEqual(ex.header("Location"), "/admin.cgi?sid=3")
                time.sleep(1)
                self.assertEqual(waiting.count(), 1)

                # State 2 with the connector still alive: back to 1, no second one.
                self.get(srv, "?mode=kicksrc&sid=3")
                ex = self.get(srv, "?mode=startrelay&sid=3")
                self.assertEqual(ex.header("Location"), "/admin.cgi?sid=3&refresh=1")
                time.sleep(1)
                self.assertEqual(waiting.count(), 1)

                # A moved stream: the redirect says refresh, nothing connects.
                ex = self.get(srv, "?mode=startrelay&sid=4")
                self.assertEqual(ex.header("Location"), "/admin.cgi?sid=4&refresh=1")
                # No relay URL: nothing starts.
                ex = self.get(srv, "?mode=startrelay&sid=5")
                self.assertEqual(ex.header("Location"), "/admin.cgi?sid=5")
                # From the summary page back to it.
                summary = "http://127.0.0.1:%d/admin.cgi?sid=0" % srv.port
                ex = self.get(srv, "?mode=startrelay&sid=5", dict(basic(ADMIN), Referer=summary))
                self.assertEqual(ex.header("Location"), "/admin.cgi?sid=0")
                # A source password does not start relays.
                ex = self.get(srv, "?mode=startrelay&sid=3", basic(SOURCE))
                self.assertTrue(ex.data.startswith(b"HTTP/1.0 401 Unauthorized\r\n"), ex.data[:60])
                time.sleep(0.5)
                self.assertEqual(moved.count(), 0)

    def test_a_relay_that_gave_up_starts_again(self):
        with fakeupstream.FakeUpstream(not_found) as up:
            with mvtest.Server({"relayreconnecttime": 1, "relayconnectretries": 1,
                                "streamrelayurl_2": "http://127.0.0.1:%d/" % up.port},
                               config_text="streamid_2=2\n") as srv:
                srv.wait_ready()
                srv.wait_for_log("sid=2] Source responded with error [HTTP/1.1 404 Not Found]")
                time.sleep(1.5)
                self.assertEqual(up.count(), 1)  # gave up: the state is 0
                ex = self.get(srv, "?mode=startrelay&sid=2")
                self.assertEqual(ex.header("Location"), "/admin.cgi?sid=2&refresh=1")
                self.assertTrue(mvtest.wait_until(lambda: up.count() >= 2, 5))


PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
PLAYING_PNG = b"\x89PNG\r\n\x1a\n" + b"p" * 3000
ODD = b"<html><script>alert(1)</script></html>"


class Artwork(unittest.TestCase):
    def test_artwork_replies(self):
        with mvtest.Server({}) as srv:
            srv.wait_ready()

            def get(query, gzip=False, password=ADMIN):
                hs = dict(basic(password), Host="127.0.0.1:%d" % srv.port)
                if gzip:
                    hs["Accept-Encoding"] = "gzip"
                return httpclient.get(srv.port, "/admin.cgi?sid=1&mode=art" + query, hs)

            empty = ("HTTP/1.1 200 OK\r\n" + httpclient.FRAMING_REFUSED + "Content-Length:0\r\n\r\n").encode()
            self.assertEqual(get("").data, empty)  # no stream at all
            src = v2source.V2Source(srv.port)
            src.connect_and_login(config=[(v2source.MIME_TYPE, "audio/mpeg")])
            src.send(v2source.MP3_DATA, b"\0" * 1000)
            self.assertTrue(mvtest.wait_until(lambda: get("&art=playing").data == empty, 5), get("&art=playing").data)
            for t, data in ((0x4001, PNG), (0x4101, PLAYING_PNG)):
                for _, f in v2source.multipart(t, data, 3):
                    src.send_raw(f)
            src.send(v2source.MP3_DATA, b"\0" * 1000)
            rows = [
                ("", PNG, "image/png"),
                ("&art=playing", PLAYING_PNG, "image/png"),
                ("&art=anything", PNG, "image/png"),
            ]
            for query, data, kind in rows:
                for gz in (False, True):
                    with self.subTest(query=query, gzip=gz):
                        expect = ("HTTP/1.1 200 OK\r\n" + httpclient.FRAMING_REFUSED +
                                  "Content-Type:%s\r\nX-Content-Type-Options:nosniff\r\n"
                                  "Content-Length:%d\r\n\r\n" % (kind, len(data))).encode() + data
                        self.assertTrue(mvtest.wait_until(lambda: get(query, gz).data == expect, 5),
                                        get(query, gz).data[:120])
            # A kind the server does not know is sent as opaque bytes.
            for _, f in v2source.multipart(0x4004, ODD, 1):
                src.send_raw(f)
            src.send(v2source.MP3_DATA, b"\0" * 1000)
            expect = ("HTTP/1.1 200 OK\r\n" + httpclient.FRAMING_REFUSED + "Content-Type:application/octet-stream\r\n"
                      "X-Content-Type-Options:nosniff\r\nContent-Length:%d\r\n\r\n" % len(ODD)).encode() + ODD
            self.assertTrue(mvtest.wait_until(lambda: get("").data == expect, 5), get("").data[:120])
            # The source password may fetch artwork.
            self.assertEqual(get("", password=SOURCE).data, expect)
            src.close()


if __name__ == "__main__":
    unittest.main()
