"""Passwords tried on the public pages, against the real server: every page
that looks at a pass= or a Basic log-in counts it as a log-in, like
admin.cgi and the sources do. Many wrong guesses from one address at once
are answered one a second, a right password from elsewhere and a request
without any from the guessing address itself are not held up, and the
failure lines are written, thinned."""

import base64
import re
import threading
import time
import unittest

import httpclient
import mvtest
import v2source
from v2source import V2Source

# Long enough for the answers an address has waiting (at most ten seconds).
PATIENCE = 15.0
GUESSES = 6


def by_pass(path):
    return lambda password: (path + "&pass=" + password, {})


def by_basic(path):
    def request(password):
        token = base64.b64encode(("admin:%s" % password).encode()).decode()
        return path, {"Authorization": "Basic " + token}
    return request


def shows_source(ex):
    return b"<STREAMSOURCE>" in ex.body


def opens(ex):
    return ex.data.startswith(b"HTTP/1.1 200 ")


# (door, request for a password, the right password, whether a reply is the
# one the right password gets). Stream 1 is public with a source on it (the
# password shows the source's address); stream 2 hides everything.
DOORS = [
    ("all statistics by pass", by_pass("/statistics?x=1"), "adminpass", shows_source),
    ("statistics by pass", by_pass("/stats?sid=1"), "sourcepass", shows_source),
    ("hidden statistics by pass", by_pass("/stats?sid=2"), "sourcepass", opens),
    ("hidden statistics by Basic", by_basic("/stats?sid=2"), "adminpass", opens),
    ("hidden status line by pass", by_pass("/7.html?sid=2"), "sourcepass", opens),
    ("hidden status line by Basic", by_basic("/7.html?sid=2"), "adminpass", opens),
    ("hidden current song by pass", by_pass("/currentsong?sid=2"), "sourcepass", opens),
    ("hidden coming songs by Basic", by_basic("/nextsongs?sid=2"), "adminpass", opens),
    ("hidden history by pass", by_pass("/played.html?sid=2&type=xml"), "sourcepass", opens),
    ("hidden artwork by Basic", by_basic("/streamart?sid=2"), "adminpass", opens),
]


class PageLogins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = mvtest.Server(config_text="streamid_1=1\nstreamid_2=2\nstreamhidestats_2=all\n")
        cls.srv.wait_ready()
        cls.source = V2Source(cls.srv.port)
        try:
            cls.source.connect_and_login(sid=1, config=[(v2source.MIME_TYPE, "audio/mpeg")])
            cls.source.send(v2source.MP3_DATA, b"\xff\xfb" + b"\0" * 400)
            if not mvtest.wait_until(lambda: b"<STREAMSTATUS>1</STREAMSTATUS>" in
                                     httpclient.get(cls.srv.port, "/stats?sid=1").body):
                raise AssertionError("stream 1 not up\n" + cls.srv.describe())
        except BaseException:
            cls.source.close()
            cls.srv.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.source.close()
        cls.srv.close()

    def get(self, request, source):
        path, headers = request
        return httpclient.get(self.srv.port, path, headers, source, PATIENCE)

    def failure_lines(self, address):
        pattern = re.compile(r"\[DST %s\] (Log-in for .* denied\. Bad password\.|Request for .* closed unanswered)" %
                             re.escape(address))
        return [line for line in self.srv.log().splitlines() if pattern.search(line)]

    def test_guesses_at_once_are_answered_one_a_second(self):
        for door, request, right, is_right in DOORS:
            with self.subTest(door):
                guesser, owner = mvtest.fresh_address(), mvtest.fresh_address()
                answers = []  # (seconds after the start, exchange)
                start = time.monotonic()

                def guess(n):
                    ex = self.get(request("guess%d" % n), guesser)
                    answers.append((time.monotonic() - start, ex))

                guessers = [threading.Thread(target=guess, args=(n,)) for n in range(GUESSES)]
                for g in guessers:
                    g.start()
                # The guesses are in once the first is judged (asserted below).
                mvtest.wait_until(lambda: self.failure_lines(guesser), 5)
                # Neither a right password from elsewhere nor the guessing
                # address asking without one waits behind the guesses.
                mine = self.get(request(right), owner)
                answered_before_mine = len(answers)
                anonymous = self.get((re.sub(r"[?&]pass=.*", "", request("")[0]), {}), guesser)
                answered_before_anonymous = len(answers)
                for g in guessers:
                    g.join(PATIENCE + 5)
                elapsed = time.monotonic() - start

                self.assertTrue(is_right(mine), mine.data[:300])
                times = sorted(round(seconds, 2) for seconds, _ in answers)
                self.assertLessEqual(answered_before_mine, 3, times)
                self.assertTrue(anonymous.data.startswith(b"HTTP/1.1 "), anonymous.data[:300])
                self.assertFalse(is_right(anonymous), anonymous.data[:300])
                self.assertLessEqual(answered_before_anonymous, 3, times)
                replies = sorted(((seconds, ex) for seconds, ex in answers if ex.data), key=lambda a: a[0])
                self.assertTrue(replies, times)
                for seconds, ex in replies:
                    self.assertFalse(is_right(ex), ex.data[:300])
                # However many at once, about one wrong password a second:
                # within s seconds no more than s + 1 answers (a late answer
                # on a busy machine only makes the count smaller).
                for k, (seconds, _) in enumerate(replies, 1):
                    self.assertLessEqual(k, seconds + 1.5, times)
                # One failure line a second for the address, at least one.
                lines = self.failure_lines(guesser)
                self.assertGreaterEqual(len(lines), 1)
                self.assertLessEqual(len(lines), elapsed + 1, lines)
                self.assertTrue(all("guess" not in line for line in lines), lines)

    def test_a_kept_log_in_on_a_page_nothing_hides_is_no_guess(self):
        # A browser sends the Basic log-in it keeps for the server with every
        # request: a stale one, or one for another stream's administration;
        # a bookmark may keep a stale pass. On stream 1, which hides nothing,
        # they open nothing (but a stream's statistics, where a pass shows
        # the source), so they are not judged: more requests at once than an
        # address may have guesses in flight are all answered, and no failure
        # is written.
        address = mvtest.fresh_address()
        doors = ["/currentsong?sid=1", "/nextsongs?sid=1", "/stats?sid=1", "/7.html?sid=1",
                 "/played.html?sid=1&type=xml", "/streamart?sid=1"]
        requests = [by_basic(door)("stale") for door in doors] * 2
        requests += [by_pass(door)("stale") for door in doors if not door.startswith("/stats")]
        answers = [None] * len(requests)

        def ask(n):
            answers[n] = self.get(requests[n], address)

        askers = [threading.Thread(target=ask, args=(n,)) for n in range(len(requests))]
        for a in askers:
            a.start()
        for a in askers:
            a.join(PATIENCE + 5)
        for (path, _), ex in zip(requests, answers):
            self.assertTrue(ex is not None and ex.data.startswith(b"HTTP/1.1 "), (path, ex and ex.data[:100]))
        self.assertEqual(self.failure_lines(address), [])


if __name__ == "__main__":
    mvtest.main()
