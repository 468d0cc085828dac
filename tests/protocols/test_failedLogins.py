"""Password guessing against the real server: every wrong password's reply
waits a second, on v1, v2 and the administration interface alike, without
holding up a right password from elsewhere; one address learns one wrong
password a second however many connections it opens; and the failure lines
of one address are thinned."""

import base64
import threading
import time
import unittest

import httpclient
import mvtest
from v1source import INVALID_PASSWORD, OK, V1Source
from v2source import V2Source

GUESSER = "127.0.0.1"
OWNER = "127.0.0.2"
# Long enough for the answers an address has waiting (at most ten seconds).
PATIENCE = 15.0


def v1_login(port, password, source):
    with V1Source(port + 1, source=source, timeout=PATIENCE) as s:
        return s.login(password)


def v2_login(port, password, source):
    with V2Source(port, source=source, timeout=PATIENCE) as s:
        key = s.cipher()
        return s.login(1, "dj", password, key)


def admin_login(port, password, source):
    basic = base64.b64encode(("admin:%s" % password).encode()).decode()
    ex = httpclient.get(port, "/admin.cgi?mode=viewxml&sid=1",
                        {"Host": "127.0.0.1:%d" % port, "Authorization": "Basic " + basic}, source, PATIENCE)
    return ex.data.split(b"\r\n", 1)[0]


PROTOCOLS = [
    # (name, log-in, wrong reply, right reply, failure line)
    ("v1", v1_login, INVALID_PASSWORD, OK, "Marovia 1 source connection denied. Bad password."),
    ("v2", v2_login, "NAK:2.1:Deny", "ACK:2.1:Allow", "Marovia 2 source connection denied for user (dj)"),
    ("administration", admin_login, b"HTTP/1.0 401 Unauthorized", b"HTTP/1.1 200 OK",
     "Administration log-in denied. Bad password."),
]
RIGHT = {"v1": "sourcepass", "v2": "sourcepass", "administration": "adminpass"}


def timed(fn, *args):
    start = time.monotonic()
    result = fn(*args)
    return result, time.monotonic() - start


class FailedLogins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = mvtest.Server({})
        cls.srv.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def test_wrong_password_waits_a_second_and_a_right_one_does_not(self):
        for name, login, wrong, right, _ in PROTOCOLS:
            with self.subTest(name):
                owner = {}

                def owner_logs_in():
                    time.sleep(0.2)  # while the guess is held back
                    owner["reply"], owner["seconds"] = timed(login, self.srv.port, RIGHT[name], OWNER)

                t = threading.Thread(target=owner_logs_in)
                t.start()
                for _ in range(2):
                    reply, seconds = timed(login, self.srv.port, "guess", GUESSER)
                    self.assertEqual(reply, wrong)
                    self.assertGreaterEqual(seconds, 0.95)
                    self.assertLess(seconds, 3)
                t.join(10)
                self.assertEqual(owner["reply"], right)
                self.assertLess(owner["seconds"], 0.5, "a held-back refusal held up the network thread")

    def test_guesses_at_once_are_answered_one_a_second(self):
        for name, login, wrong, right, _ in PROTOCOLS:
            with self.subTest(name):
                guesser = mvtest.fresh_address()
                start = time.monotonic()
                answers = []

                def guess():
                    reply = login(self.srv.port, "guess", guesser)
                    answers.append((time.monotonic() - start, reply))

                guessers = [threading.Thread(target=guess) for _ in range(4)]
                for g in guessers:
                    g.start()
                time.sleep(0.3)  # the guesses are in
                # The right password from the guessing address waits its turn.
                late = timed(login, self.srv.port, RIGHT[name], guesser)
                for g in guessers:
                    g.join(PATIENCE + 5)
                self.assertEqual([reply for _, reply in answers], [wrong] * 4)
                # However many at once, one wrong password a second.
                for k, (seconds, _) in enumerate(sorted(answers)):
                    self.assertGreaterEqual(seconds, 0.95 * (k + 1), answers)
                self.assertEqual(late[0], right)
                self.assertGreaterEqual(late[1], 4 * 0.95 - 0.3, late)

    def test_failure_lines_of_one_address_are_thinned(self):
        for name, login, wrong, _, line in PROTOCOLS:
            with self.subTest(name):
                time.sleep(1.1)  # a second after any earlier failure line
                before = self.srv.log().count(line)
                counted = "[MAIN] 3 more failed log-ins from %s not shown" % GUESSER
                counted_before = self.srv.log().count(counted)
                replies = []
                guessers = [threading.Thread(target=lambda: replies.append(login(self.srv.port, "guess", GUESSER)))
                            for _ in range(4)]
                for g in guessers:
                    g.start()
                for g in guessers:
                    g.join(PATIENCE + 5)
                self.assertEqual(replies, [wrong] * 4)
                # All four guesses were judged within their second: one line.
                self.assertEqual(self.srv.log().count(line) - before, 1)
                # The guesser has gone quiet: the three left out are written on their own.
                self.assertTrue(mvtest.wait_until(lambda: self.srv.log().count(counted) > counted_before),
                                self.srv.describe())

    def test_a_kept_log_in_the_cross_site_rule_refuses_is_no_guess(self):
        # The Basic log-in a browser keeps goes with another site's images and
        # scripts too. What it asks of the administration is refused such a
        # log-in before it is compared, right or stale: no guess, no turn.
        # More at once than an address may have answers held are all refused
        # at once, none is written as a failed log-in.
        address = mvtest.fresh_address()
        stale = base64.b64encode(b"admin:stale").decode()
        sent = {"Host": "127.0.0.1:%d" % self.srv.port, "Authorization": "Basic " + stale,
                "Referer": "http://evil.test/", "User-Agent": "Mozilla/5.0 (made-up test browser)"}
        asks = ["/admin.cgi?mode=kicksrc&sid=1", "/admin.cgi?mode=viewjson&sid=1&callback=f",
                "/admin.cgi?mode=viewxml&sid=1"] * 5
        answers = [None] * len(asks)

        def ask(n):
            answers[n] = httpclient.get(self.srv.port, asks[n], sent, address, PATIENCE)

        askers = [threading.Thread(target=ask, args=(n,)) for n in range(len(asks))]
        for a in askers:
            a.start()
        for a in askers:
            a.join(PATIENCE + 5)
        for path, ex in zip(asks, answers):
            self.assertEqual(ex and ex.data, b"HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n", path)
        self.assertEqual([line for line in self.srv.log().splitlines() if address in line], [])


if __name__ == "__main__":
    mvtest.main()
