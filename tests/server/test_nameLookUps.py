"""The servers the tests start look names up in the hosts file alone: hosts-file
names resolve, names under .invalid fail quietly, and any other name fails the
test that caused it instead of asking the network's resolver. Names whose DNS
does not answer (under slow.invalid) hold up only their own callers."""

import os
import socket
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import fakeupstream
import httpclient
import mvtest
from fakedirectory import FakeDirectory
from player import Player
from v1feed import Feeder

KEY = "abcdefghij0123456789"
PUBLIC = ["icy-name:Named", "icy-genre:Test", "icy-pub:1", "icy-br:128", "content-type:audio/mpeg"]


class HostsFileOnly(unittest.TestCase):
    def test_hosts_file_names_resolve_and_invalid_ones_fail_quietly(self):
        with mvtest.Server(files={"mv_serv.rip": "localhost\nno-such-host.invalid\n"}) as srv:
            srv.wait_for_log("[RIP] Reserved 1 IP from global rip file")
            self.assertIn("[RIP] Line 2 of global rip list has been ignored (bad IP)", srv.log())
            self.assertEqual(srv.refused_lookups(), [])

    def test_any_other_name_fails_the_test(self):
        srv = mvtest.Server({"ypaddr": "yp.marovia.example"})
        try:
            srv.wait_ready()
            self.assertTrue(mvtest.wait_until(lambda: srv.refused_lookups()), "the look-up was not seen")
            self.assertEqual(srv.refused_lookups(), ["yp.marovia.example"])
        finally:
            with self.assertRaisesRegex(AssertionError, "outside /etc/hosts.*'yp.marovia.example'"):
                srv.close()



class SlowNames(unittest.TestCase):
    def test_names_whose_dns_does_not_answer_hold_up_only_their_own_callers(self):
        # Eight relays to names that take a minute to fail, as with a dead DNS
        # server; then a relay and the directory at localhost.
        slow = dict(os.environ, MV_SLOW_LOOKUP_SECONDS="60")
        relays = "".join("streamid_%d=%d\nstreamrelayurl_%d=http://relay%d.slow.invalid:8000/\n" % (n, n, n, n)
                         for n in range(2, 10))

        def not_found(_up, conn, _request, _n):
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")

        with FakeDirectory({}) as yp, fakeupstream.FakeUpstream(not_found) as up:
            relays += "streamid_10=10\nstreamrelayurl_10=http://localhost:%d/\n" % up.port
            with mvtest.Server({"ypaddr": "localhost", "ypport": yp.port, "yptimeout": 2, "streamauthhash_1": KEY},
                               config_text=relays, env=slow) as srv:
                srv.wait_ready()
                feed = Feeder(srv.port + 1, headers=PUBLIC)
                feed.run_in_background(30)
                try:
                    self.assertIsNotNone(yp.wait_for(lambda r: r.op == "add", 20), srv.describe())
                    self.assertTrue(mvtest.wait_until(lambda: up.requests, 20), srv.describe())
                finally:
                    feed.close()



class OneOffVisitors(unittest.TestCase):
    VISITORS = 300

    def test_answered_look_ups_hold_no_descriptor(self):
        with mvtest.Server({"namelookups": "1"}) as srv:
            srv.wait_ready()

            def descriptors():
                found = []
                for fd in os.listdir("/proc/%d/fd" % srv.pid):
                    try:
                        found.append(os.readlink("/proc/%d/fd/%s" % (srv.pid, fd)))
                    except OSError:
                        pass
                return found

            before = len(descriptors())
            # Each from an address of its own, never seen again; each named
            # (none, from the hosts file) at once.
            for _ in range(self.VISITORS):
                r = httpclient.get(srv.port, "/index.html", source=mvtest.fresh_address(), timeout=10)
                self.assertIn(" 200 ", r.head.split("\r\n")[0], r.head)
            held = mvtest.wait_until(lambda: len(descriptors()) <= before + 5, 30)
            now = descriptors()
            self.assertTrue(held, "%d descriptors before, %d after (%d eventfds)" %
                            (before, len(now), sum("eventfd" in d for d in now)))


class GapWatch:
    """Reads a playing listener in its own thread and notes the longest
    stretch between two received blocks while watching."""

    def __init__(self, player):
        self.player = player
        self.watching = False
        self.longest = 0.0
        self.closed = False
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        last = time.monotonic()
        self.player.sock.settimeout(0.25)
        while not self.stop.is_set():
            try:
                got = self.player.sock.recv(65536)
            except socket.timeout:
                got = None
            if got == b"":
                self.closed = True
                return
            now = time.monotonic()
            # A stretch still going on counts too.
            if self.watching:
                self.longest = max(self.longest, now - last)
            if got:
                last = now

    def close(self):
        self.stop.set()
        self.thread.join(5)


class SlowReverseNames(unittest.TestCase):
    DELAY = 5  # seconds each slow peer's PTR look-up takes

    def doc(self, srv):
        r = httpclient.get(srv.port, "/admin.cgi?sid=1&mode=viewxml&page=0&pass=adminpass", timeout=20)
        self.assertIn(" 200 ", r.head.split("\r\n")[0], r.head)
        return r, ET.fromstring(r.body)

    def test_a_peer_whose_name_is_slow_stalls_no_one_and_is_named_once_known(self):
        studio, late = mvtest.fresh_address(), mvtest.fresh_address()
        env = dict(os.environ, MV_SLOW_LOOKUP_SECONDS=str(self.DELAY),
                   MV_SLOW_REVERSE_NAMES="%s=studio.slow.invalid %s=late-listener.slow.invalid" % (studio, late))
        with mvtest.Server({"namelookups": "1"}, env=env) as srv:
            srv.wait_ready()
            # The source's own address is slow to name: the status documents
            # show it, and must not wait for its name.
            fed = time.monotonic()
            feed = Feeder(srv.port + 1, source=studio, timeout=3 * self.DELAY)
            feed.run_in_background(60)
            watched = Player(srv.port, "/", headers={"User-Agent": "gapwatch/1.0"})
            newcomer = None
            watch = None
            try:
                watched.read_head(timeout=3 * self.DELAY)
                watch = GapWatch(watched)
                time.sleep(0.5)
                watch.watching = True
                # One GET from a peer whose name takes DELAY seconds, then a
                # page on the same (only) network thread.
                began = time.monotonic()
                newcomer = Player(srv.port, "/", source_address=late, headers={"User-Agent": "latecomer/1.0"},
                                  timeout=3 * self.DELAY)
                page, doc = self.doc(srv)
                self.assertLess(page.seconds, 2.5, "the page waited for a peer's name")
                head = newcomer.read_head()
                self.assertIn(b"200", head.split(b"\r\n")[0])
                _, doc = self.doc(srv)
                # Until its name comes a peer is shown under its address (both
                # look-ups began after fed; a slow machine may miss the moment).
                if time.monotonic() < fed + self.DELAY - 0.2:
                    self.assertIn(late, [h.text for h in doc.iter("HOSTNAME")])
                    self.assertEqual(doc.findtext(".//STREAMSOURCE"), studio)
                time.sleep(max(0, began + 2.5 - time.monotonic()))
                watch.watching = False
                self.assertFalse(watch.closed)
                self.assertLess(watch.longest, 2.0, "a listener got nothing while a peer's name was looked up")

                def named():
                    _, d = self.doc(srv)
                    return ("late-listener.slow.invalid" in [h.text for h in d.iter("HOSTNAME")] and
                            d.findtext(".//STREAMSOURCE") == "studio.slow.invalid (%s)" % studio)
                self.assertTrue(mvtest.wait_until(named, 4 * self.DELAY), self.doc(srv)[0].body)
                # The access log names the listener that came under its address.
                newcomer.close()
                self.assertTrue(mvtest.wait_until(
                    lambda: "\n%s late-listener.slow.invalid " % late in "\n" + srv.file("mv_w3c.log")),
                    srv.file("mv_w3c.log"))
            finally:
                if watch:
                    watch.close()
                watched.close()
                if newcomer:
                    newcomer.close()
                feed.close()


if __name__ == "__main__":
    mvtest.main()
