"""Relay and backup URLs whose passwords hold an unencoded "/", "?" or "#":
each load says which must be percent-encoded, the relays reach the hosts
their operator meant, and no character of a password reaches the log, the
console or a page other than the administrator's own list of settings."""

import base64
import signal
import time
import unittest

import fakeupstream
import mvtest

from counterpattern import counter

SECRETS = ["SE/CRET30", "SE?CRET31", "SE#CRET32"]
# Pieces that any cut of these passwords (and of the one in the upstream's
# redirect) would leave behind.
PIECES = ["CRET3", "SE/", "SE?", "SE#", "dj:", "LOC/PW", "up:"]
MUST = ("') holds \"/\", \"?\" or \"#\" in its user name or password: they must be percent-encoded there "
        "(%2F, %3F, %23). Until then everything up to its last \"@\" is taken as user name and password (an \"@\" in "
        "a path or query must be written %40)")


def plays(up, conn, request, n):
    # The second stream is sent on with a user name and password of the
    # upstream's own.
    if request.startswith(b"GET /y "):
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation:http://up:LOC/PW@127.0.0.1:%d/y2\r\n\r\n" % up.port)
        return
    conn.sendall(fakeupstream.icy_head(["content-type:audio/mpeg", "icy-br:128"]))
    pos = 0
    while not up.stopping.is_set():
        try:
            conn.sendall(counter(pos, 2048))
        except OSError:
            return
        pos += 2048
        time.sleep(0.02)


def admin():
    return {"Authorization": "Basic " + base64.b64encode(b"admin:adminpass").decode()}


class UrlPasswords(unittest.TestCase):
    def test_passwords_holding_delimiters_are_warned_of_and_never_shown(self):
        with fakeupstream.FakeUpstream(plays) as up:
            base = "127.0.0.1:%d" % up.port
            relay1 = "https://dj:%s@%s/x" % (SECRETS[0], base)
            relay2 = "http://dj:%s@%s/y" % (SECRETS[2], base)
            backup2 = "https://dj:%s@%s/b" % (SECRETS[1], base)
            encoded = "http://dj:SE%%2FCRET33@%s/z" % base
            with mvtest.Server({"streamrelayurl_1": relay1, "streamrelayurl_2": relay2,
                                "streambackupurl_2": backup2, "streambackupurl_3": encoded,
                                "relayreconnecttime": 1}) as srv:
                srv.wait_ready()
                # Each relay reaches the host after the password's last "@",
                # and so does a redirect.
                for sid, path in ((1, "/x"), (2, "/y2")):
                    srv.wait_for_log("[RELAY %s%s sid=%d] Connected to Marovia 1 source relay." % (base, path, sid),
                                     timeout=15)
                srv.wait_for_log("[RELAY %s/y sid=2] Received redirect to http://%s/y2" % (base, base))
                for path in (b"/x", b"/y", b"/y2"):
                    self.assertTrue(any(r.startswith(b"GET " + path + b" HTTP/1.1\r\nHost:127.0.0.1\r\n")
                                        for r in up.requests), up.requests)

                expected = [
                    "[CONFIG] The relay URL of stream config# 1 (`https://%s/x%s" % (base, MUST),
                    "[CONFIG] The relay URL of stream config# 2 (`http://%s/y%s" % (base, MUST),
                    "[CONFIG] The backup URL of stream config# 2 (`https://%s/b%s" % (base, MUST),
                ]

                def said():
                    return [m for t, m in srv.log_lines() if t == "WARN" and MUST in m]

                self.assertEqual(said(), expected)

                shown = {}
                for path in ("/index.html", "/index.html?sid=1", "/statistics", "/stats?sid=2",
                             "/stats?sid=2&json=1"):
                    shown[path] = srv.http_get(path)
                for path in ("/admin.cgi", "/admin.cgi?sid=1", "/admin.cgi?sid=2", "/admin.cgi?mode=sources",
                             "/admin.cgi?sid=2&mode=viewxml&page=1", "/admin.cgi?sid=2&mode=viewjson&page=1"):
                    shown[path] = srv.http_get(path, admin())
                for path, (head, body) in shown.items():
                    self.assertIn(" 200 ", head.split("\r\n")[0], path)
                    for piece in PIECES:
                        self.assertNotIn(piece.encode(), body, path)
                self.assertIn(("http://%s/y" % base).encode(), shown["/admin.cgi?sid=2&mode=viewxml&page=1"][1])
                # The server administrator's list of settings shows them as
                # configured, by design.
                _, settings = srv.http_get("/admin.cgi?sid=1&mode=viewxml&page=6", admin())
                self.assertIn(relay1.encode(), settings)

                # A reload loads the file again, and says it again.
                srv.send_signal(signal.SIGUSR1)
                srv.wait_for_log("[CONFIG] Completed stream config reload from ")
                self.assertEqual(said(), expected + expected)

                for text in (srv.log(), srv.stdout(), srv.stderr()):
                    for piece in PIECES:
                        self.assertNotIn(piece, text)


if __name__ == "__main__":
    unittest.main()
