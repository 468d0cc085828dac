"""Relay connector against scripted upstreams: the request it sends, how it
reads a response head, follows and bounds redirects, fails and waits, that
none of it disturbs another stream of the same server, and that a stream a
reload removes takes its attempts with it."""

import signal
import threading
import time
import unittest

import fakeupstream
import mvtest
import player
import v1source

from counterpattern import assert_counter, counter

ATTEMPT_WAIT = 1  # relayreconnecttime in these tests


def answer_with(data):
    def answer(up, conn, request, n):
        conn.sendall(data)
        fakeupstream.hold(up, conn, 0.2)
    return answer


def redirect_to(location):
    return answer_with(("HTTP/1.1 302 Found\r\nLocation:%s\r\n\r\n" % location).encode("latin-1"))


def endless_header(up, conn, request, n):
    conn.sendall(b"HTTP/1.1 200 OK\r\n")
    for _ in range(5000):
        try:
            conn.sendall(b"X-Same: again\r\n")
        except OSError:
            return


def drip(up, conn, request, n):
    for c in b"HTTP/1.1 200 OK\r\n":
        if up.stopping.wait(1.0):
            return
        try:
            conn.sendall(bytes([c]))
        except OSError:
            return


def silent(up, conn, request, n):
    fakeupstream.hold(up, conn, 6)


def icy_then_hold(extra):
    def answer(up, conn, request, n):
        conn.sendall(fakeupstream.icy_head(extra))
        fakeupstream.hold(up, conn, 3)
    return answer


# name, path asked, answer, log text (after the row's prefix), connections
# seen by the end of the first attempt's wait: (at least, at most)
ROWS = [
    ("NotFound", "/s/", answer_with(b"HTTP/1.1 404 Not Found\r\n\r\n"),
     "Source responded with error [HTTP/1.1 404 Not Found]", (2, 4)),
    ("NoContent", "/s/", answer_with(b"HTTP/1.1 204 No Content\r\n\r\n"),
     "Unsupported HTTP response code [HTTP/1.1 204 No Content]", (2, 4)),
    ("GarbageHead", "/s/", answer_with(b"HELLO\r\n\r\n"), "Badly formed response line [HELLO]", (2, 4)),
    ("EmptyGreeting", "/s/", answer_with(b"\r\n"), "Empty greeting response", (2, 4)),
    ("RedirectWithoutLocation", "/s/", answer_with(b"HTTP/1.1 302 Found\r\n\r\n"),
     "Could not resolve host address", (2, 4)),
    ("LocationWithBlank", "/s/", redirect_to("/a b"), "Redirect location refused [/a b]", (2, 4)),
    ("HeaderLineTooLong", "/s/", answer_with(b"HTTP/1.1 200 OK\r\nX:" + b"y" * 5000 + b"\r\n\r\n"),
     "Protocol header line is too large - exceeds 4096 bytes", (2, 4)),
    ("HeaderRepeatedForEver", "/s/", endless_header, "Max HTTP header lines exceeded", (2, 4)),
    ("NegativeMetaint", "/s/", icy_then_hold(["icy-metaint:-5"]), "Bad icy-metaint header [-5]", (1, 3)),
]
# Rows that need the head deadline: the stream's idle limit is 2 s.
SLOW_ROWS = [
    ("ByteASecond", "/s/", drip, "Timeout waiting for the response head", (1, 2)),
    ("SilenceAfterAccept", "/s/", silent, "Timeout waiting for the response head", (1, 2)),
]


class RelayConnectorTable(unittest.TestCase):
    def test_failures_are_logged_waited_for_and_kept_to_their_stream(self):
        rows = ROWS + SLOW_ROWS
        ups = []
        try:
            for name, path, answer, _, _ in rows:
                up = fakeupstream.FakeUpstream(answer)
                up = up
                ups.append(up)
            opts = {"relayreconnecttime": ATTEMPT_WAIT}
            for i, (row, up) in enumerate(zip(rows, ups)):
                sid = i + 2
                opts["streamrelayurl_%d" % sid] = "http://127.0.0.1:%d%s" % (up.port, row[1])
                if row in SLOW_ROWS:
                    opts["streamautodumptime_%d" % sid] = 2
            with mvtest.Server(opts) as srv:
                srv.wait_ready()
                # A stream of this server fed by its own source all along.
                src = v1source.V1Source(srv.port + 1)
                self.assertEqual(src.login("sourcepass"), v1source.OK)
                src.send_headers(["icy-br:128", "content-type:audio/mpeg"])
                stop = threading.Event()

                def feed():
                    while not stop.is_set():
                        try:
                            src.send(b"\x55" * 2048)
                        except OSError:
                            return
                        time.sleep(0.02)
                feeder = threading.Thread(target=feed, daemon=True)
                feeder.start()
                try:
                    self.assertTrue(mvtest.wait_until(lambda: "Marovia 1 source connected" in srv.log() or
                                                      "[SRC 127.0.0.1" in srv.log(), 5))
                    listener = player.Player(srv.port, "/stream/1/")
                    listener.read_head()
                    for i, ((name, path, _, text, (low, high)), up) in enumerate(zip(rows, ups)):
                        with self.subTest(name):
                            # The prefix names the URL being tried, which a
                            # redirect may have changed: the stream tells.
                            srv.wait_for_log("sid=%d] %s" % (i + 2, text), timeout=15)
                    # Every row has had its first failure and its wait: count
                    # what each fake saw in a window after that.
                    time.sleep(ATTEMPT_WAIT + 1.5)
                    for (name, _, _, _, (low, high)), up in zip(rows, ups):
                        with self.subTest(name + " connections"):
                            first = up.times[0]
                            seen = sum(1 for t in up.times if t - first <= ATTEMPT_WAIT + 1.2)
                            self.assertGreaterEqual(seen, low)
                            self.assertLessEqual(seen, high)
                            if len(up.times) > 1:
                                self.assertGreaterEqual(up.times[1] - up.times[0], ATTEMPT_WAIT - 0.1)
                    # The other stream went on streaming throughout.
                    got = listener.read_exactly(8192, timeout=5)
                    self.assertEqual(set(got), {0x55})
                    listener.close()
                finally:
                    stop.set()
                    src.close()
        finally:
            for up in ups:
                up.close()

    def test_request_bytes(self):
        with fakeupstream.FakeUpstream(answer_with(b"HTTP/1.1 404 Not Found\r\n\r\n")) as up:
            with mvtest.Server({"streamrelayurl_1": "http://127.0.0.1:%d/stream/1/" % up.port,
                                "relayreconnecttime": 30}) as srv:
                srv.wait_ready()
                self.assertTrue(mvtest.wait_until(lambda: up.count() >= 1, 10))
                self.assertEqual(up.requests[0],
                                 b"GET /stream/1/ HTTP/1.1\r\nHost:127.0.0.1\r\n"
                                 b"User-Agent:Tessaron/2.1 Marovia Server 2.2.1.109 Relay\r\n"
                                 b"Tessaron transport type:TCP\r\nAccept:*/*\r\nicy-metadata:1\r\n\r\n")
                srv.wait_for_log("Connecting to source relay...")


class Redirects(unittest.TestCase):
    def test_loops_end_at_the_sixth_redirect_of_each_attempt(self):
        def to_itself(up, conn, request, n):
            conn.sendall(("HTTP/1.1 302 Found\r\nLocation:http://127.0.0.1:%d/same\r\n\r\n" % loop.port).encode())

        def index_page(up, conn, request, n):
            conn.sendall(b"HTTP/1.1 302 Found\r\nLocation:/index.html?sid=4\r\n\r\n")

        def once_then_404(up, conn, request, n):
            if b"GET /moved " in request:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\n\r\n")
            else:
                conn.sendall(b"HTTP/1.1 302 Found\r\nLocation:/moved\r\n\r\n")

        def relative_then_404(up, conn, request, n):
            if n == 0:
                conn.sendall(b"HTTP/1.1 302 Found\r\nLocation:elsewhere/\r\n\r\n")
            else:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\n\r\n")

        with fakeupstream.FakeUpstream(to_itself) as loop, \
                fakeupstream.FakeUpstream(index_page) as index, \
                fakeupstream.FakeUpstream(once_then_404) as once, \
                fakeupstream.FakeUpstream(relative_then_404) as rel:
            with mvtest.Server({"relayreconnecttime": ATTEMPT_WAIT,
                                "streamrelayurl_2": "http://127.0.0.1:%d/start" % loop.port,
                                "streamrelayurl_4": "http://127.0.0.1:%d/stream/4" % index.port,
                                "streamrelayurl_5": "http://127.0.0.1:%d/first" % once.port,
                                "streamrelayurl_6": "http://127.0.0.1:%d/dir/page" % rel.port}) as srv:
                srv.wait_ready()
                for up in (loop, index):
                    # Six connections, then the attempt fails and waits; the
                    # next attempt follows the redirects afresh.
                    self.assertTrue(mvtest.wait_until(lambda: up.count() >= 13, 10))
                    gaps = [round(b - a, 3) for a, b in zip(up.times, up.times[1:])]
                    long_gaps = [i for i, g in enumerate(gaps) if g >= ATTEMPT_WAIT - 0.1]
                    self.assertEqual(long_gaps[:2], [5, 11], gaps)
                srv.wait_for_log("[RELAY 127.0.0.1:%d/same sid=2] Max redirects exceeded" % loop.port)
                srv.wait_for_log("Received an invalid redirect to `/index.html?sid=4' - trying "
                                 "http://127.0.0.1:%d/stream/4/" % index.port)
                # A source that always redirects once is reached on every
                # attempt, not only the first.
                self.assertTrue(mvtest.wait_until(lambda: sum(b"GET /moved " in r for r in once.requests) >= 2, 10))
                self.assertTrue(mvtest.wait_until(lambda: rel.count() >= 2, 10))
                self.assertTrue(rel.requests[1].startswith(b"GET /dir/elsewhere/ HTTP/1.1\r\n"), rel.requests[1])

    def test_index_page_fix_up_adds_one_slash_per_attempt(self):
        def index_page(up, conn, request, n):
            conn.sendall(b"HTTP/1.1 302 Found\r\nLocation:/index.html?sid=1\r\n\r\n")

        with fakeupstream.FakeUpstream(index_page) as up:
            url = "http://127.0.0.1:%d/stream/1" % up.port
            with mvtest.Server({"relayreconnecttime": ATTEMPT_WAIT, "maxhttpredirects": 1,
                                "streamrelayurl_1": url}) as srv:
                srv.wait_ready()
                srv.wait_for_log("Connecting to source relay [attempt #10]", timeout=30)
                # Each attempt asks for the stored URL, then once for the
                # fixed-up one; the second index-page answer is a redirect
                # like any other and ends the attempt.
                paths = [r.split(b" ")[1] for r in up.requests]
                self.assertEqual(set(paths), {b"/stream/1", b"/stream/1/"}, paths)
                self.assertGreaterEqual(paths.count(b"/stream/1"), 9)
                fixes = [m for _, m in srv.log_lines() if "Received an invalid redirect" in m]
                self.assertGreaterEqual(len(fixes), 9)
                self.assertEqual({m.rsplit(" - trying ", 1)[1] for m in fixes}, {url + "/"})


class UserInfo(unittest.TestCase):
    def test_url_with_user_and_password_reaches_its_host_and_plays(self):
        secret = "s3cretPW"

        def plays(up, conn, request, n):
            # A failed attempt, then one that is sent to the stream's path
            # with its slash (the URL rewritten with the password in it),
            # then audio.
            if n == 0:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\n\r\n")
                return
            if n == 1:
                conn.sendall(b"HTTP/1.1 302 Found\r\nLocation:/index.html?sid=1\r\n\r\n")
                return
            conn.sendall(fakeupstream.icy_head(["content-type:audio/mpeg", "icy-br:128"]))
            pos = 0
            while not up.stopping.is_set():
                conn.sendall(counter(pos, 2048))
                pos += 2048
                time.sleep(0.02)

        with fakeupstream.FakeUpstream(plays) as up:
            url = "http://dj:%s@127.0.0.1:%d/stream/1" % (secret, up.port)
            with mvtest.Server({"streamrelayurl_1": url, "relayreconnecttime": ATTEMPT_WAIT}) as srv:
                srv.wait_ready()
                prefix = "[RELAY 127.0.0.1:%d/stream/1/ sid=1] " % up.port
                srv.wait_for_log(prefix + "Connected to Marovia 1 source relay.", timeout=15)
                with player.Player(srv.port, "/") as p:
                    status, _ = player.head_fields(p.read_head())
                    self.assertIn("200", status)
                    assert_counter(self, p.read_exactly(8192, timeout=10))
                paths = [b"/stream/1", b"/stream/1", b"/stream/1/"]
                self.assertEqual(len(up.requests), 3)
                for request, path in zip(up.requests, paths):
                    self.assertTrue(request.startswith(b"GET " + path + b" HTTP/1.1\r\nHost:127.0.0.1\r\n"), request)
                    self.assertNotIn(secret.encode(), request)
                    self.assertNotIn(b"dj", request)
                srv.wait_for_log("' - trying http://127.0.0.1:%d/stream/1/" % up.port)
                # Once an attempt, the redirect within the second one aside.
                self.assertEqual(srv.log().count("The user name and password of the URL are not sent"), 2)
                self.assertNotIn(secret, srv.log())


class TlsUrls(unittest.TestCase):
    def test_an_https_url_is_said_to_go_as_plain_http_once_a_load(self):
        secret = "s3cretTLS"
        with fakeupstream.FakeUpstream(answer_with(b"HTTP/1.1 404 Not Found\r\n\r\n")) as up:
            relay = "https://dj:%s@127.0.0.1:%d/stream/1/" % (secret, up.port)
            backup = "HTTPS://127.0.0.1:%d/b" % up.port
            with mvtest.Server({"streamrelayurl_1": relay, "streambackupurl_1": backup,
                                "streamrelayurl_2": "http://127.0.0.1:%d/two" % up.port,
                                "streambackupurl_3": "https://127.0.0.1/three",
                                "relayreconnecttime": ATTEMPT_WAIT}) as srv:
                srv.wait_ready()
                plain = ("') asks for TLS, which this server does not speak: it is fetched as plain HTTP from "
                         "127.0.0.1:")
                expected = [
                    "[CONFIG] The relay URL of stream config# 1 (`https://127.0.0.1:%d/stream/1/%s%d" %
                    (up.port, plain, up.port),
                    "[CONFIG] The backup URL of stream config# 1 (`%s%s%d" % (backup, plain, up.port),
                    "[CONFIG] The backup URL of stream config# 3 (`https://127.0.0.1/three%s80" % plain,
                ]

                def said():
                    return [m for t, m in srv.log_lines() if t == "WARN" and "asks for TLS" in m]

                # Fetched as today, in plain HTTP, attempt after attempt,
                # relay and backup in turns: said once all the same.
                self.assertTrue(mvtest.wait_until(lambda: up.count() >= 5, 15), srv.describe())
                self.assertTrue(any(r.startswith(b"GET /b HTTP/1.1\r\n") for r in up.requests), up.requests)
                self.assertTrue(any(r.startswith(b"GET /stream/1/ HTTP/1.1\r\n") for r in up.requests))
                self.assertEqual(said(), expected)
                # A reload loads the file again, and says it again.
                srv.send_signal(signal.SIGUSR1)
                srv.wait_for_log("[CONFIG] Completed stream config reload from ")
                self.assertEqual(said(), expected + expected)
                self.assertNotIn(secret, srv.log())


def held_until(release, data):
    """Reads the request, answers nothing until release is set, then data."""
    def answer(up, conn, request, n):
        while not release.is_set() and not up.stopping.is_set():
            release.wait(0.05)
        try:
            conn.sendall(data)
        except OSError:
            return
        fakeupstream.hold(up, conn, 5)
    return answer


NOT_FOUND = answer_with(b"HTTP/1.1 404 Not Found\r\n\r\n")
PLAYABLE = fakeupstream.icy_head(["content-type:audio/mpeg", "icy-br:128"]) + b"\x55" * 4096


class RemovedByReload(unittest.TestCase):
    """Stream 4 retries for ever (relayconnectretries=0) until a reload
    removes it: then its connectors end, whatever they were doing."""

    def check_removal(self, options, ups, first_attempts, release=None):
        options = dict(options, relayconnectretries=0, relayreconnecttime=ATTEMPT_WAIT)
        with mvtest.Server(options, config_text="streampath_1=/one\n") as srv:
            srv.wait_ready()
            self.assertTrue(mvtest.wait_until(first_attempts, 10), srv.describe())
            with open(srv.config_path) as f:
                kept = [line for line in f.read().splitlines(True) if "_4=" not in line]
            with open(srv.config_path, "w") as f:
                f.writelines(kept)
            done = ("INFO", "[CONFIG] Completed stream config reload from `%s'." % srv.config_path)
            srv.send_signal(signal.SIGUSR1)
            self.assertTrue(mvtest.wait_until(lambda: done in srv.log_lines(), 5), srv.describe())
            if release:
                release.set()  # the attempt under way gets its answer only now
            srv.wait_for_log("sid=4] Aborting trying to ")
            # Every connection made so far reached the fake before its
            # connector could see an answer and end.
            seen = [up.count() for up in ups]
            # Two attempt periods more: nothing of stream 4 may come back.
            time.sleep(2 * ATTEMPT_WAIT + 0.5)
            lines = [t for _, t in srv.log_lines()]
            after = lines[lines.index(done[1]) + 1:]
            aborted = [i for i, t in enumerate(after) if "sid=4] Aborting trying to " in t]
            self.assertEqual(len(aborted), 1, srv.describe())
            self.assertEqual([t for t in after[aborted[0] + 1:] if "sid=4]" in t], [], srv.describe())
            self.assertEqual([up.count() for up in ups], seen)
            head, _ = srv.http_get("/stream/4/")
            self.assertNotIn(" 200 ", head.split("\r\n")[0])

    def test_a_relay_waiting_for_its_next_attempt(self):
        with fakeupstream.FakeUpstream(NOT_FOUND) as up:
            self.check_removal({"streamrelayurl_4": "http://127.0.0.1:%d/" % up.port}, [up],
                               lambda: up.count() >= 2)

    def test_a_relay_half_way_through_connecting(self):
        release = threading.Event()
        with fakeupstream.FakeUpstream(held_until(release, PLAYABLE)) as up:
            try:
                self.check_removal({"streamrelayurl_4": "http://127.0.0.1:%d/" % up.port}, [up],
                                   lambda: up.count() >= 1, release)
            finally:
                release.set()

    def test_a_backup_taking_turns_with_the_relay(self):
        with fakeupstream.FakeUpstream(NOT_FOUND) as relay, \
                fakeupstream.FakeUpstream(NOT_FOUND) as backup:
            self.check_removal({"streamrelayurl_4": "http://127.0.0.1:%d/" % relay.port,
                                "streambackupurl_4": "http://127.0.0.1:%d/" % backup.port},
                               [relay, backup], lambda: backup.count() >= 1 and relay.count() >= 2)

    def test_a_backup_half_way_through_connecting(self):
        release = threading.Event()
        with fakeupstream.FakeUpstream(NOT_FOUND) as relay, \
                fakeupstream.FakeUpstream(held_until(release, PLAYABLE)) as backup:
            try:
                self.check_removal({"streamrelayurl_4": "http://127.0.0.1:%d/" % relay.port,
                                    "streambackupurl_4": "http://127.0.0.1:%d/" % backup.port},
                                   [relay, backup], lambda: backup.count() >= 1, release)
            finally:
                release.set()


if __name__ == "__main__":
    unittest.main()
