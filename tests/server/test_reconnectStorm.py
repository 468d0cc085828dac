"""Listeners coming back all at once, on a server with several network
threads, whose listening port is then one socket per thread: the port still
refuses to be shared with another server, listeners that join while others
leave still get their burst and every byte after it, and at the descriptor
limit the excess is turned away while the rest go on playing."""

import os
import socket
import threading
import time
import unittest

import mvtest
from player import Player, head_once_served, split_by_head
from v1feed import Feeder

THREADS = "4"


def messages(srv, kind):
    return [m for (t, m) in srv.log_lines() if t == kind]


def open_at_once(port, count):
    """count players connected from as many threads at the same moment."""
    players = [None] * count
    go = threading.Event()

    def one(i):
        go.wait(5)
        try:
            players[i] = Player(port, timeout=10.0)
        except OSError:
            pass

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    go.set()
    for t in threads:
        t.join(15)
    return players


class SharedPort(unittest.TestCase):
    def test_a_held_port_still_fails_to_open(self):
        # Sockets that share a port let in any other that asks to share it:
        # another server must still be refused, as a plain socket is.
        def plain():
            port = mvtest.free_port(2)
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.listen(1)
            return s, port

        def server():
            srv = mvtest.Server({"cpucount": THREADS})
            srv.wait_ready()
            return srv, srv.port

        for name, hold in [("a plain socket", plain), ("another server", server)]:
            with self.subTest(name):
                holder, port = hold()
                try:
                    with mvtest.Server({"portbase": str(port), "cpucount": THREADS}) as srv:
                        self.assertEqual(srv.wait_exit(), 254)
                        self.assertIn("[MICROSERVER] Error opening port %d because could not bind to 127.0.0.1:%d "
                                      "because address already in use" % (port, port), messages(srv, "ERROR"))
                finally:
                    holder.close()

    def test_joins_while_others_leave_get_their_burst_and_every_byte(self):
        # A 64 KiB ring: a new listener starts a quarter of it, 16 KiB,
        # behind the newest byte.
        with mvtest.Server({"cpucount": THREADS, "buffertype": "0", "fixedbuffersize": "65536",
                            "maxuser": "1000"}) as srv:
            srv.wait_ready()
            feeder = Feeder(srv.port + 1, chunk=800, interval=0.05)
            players = []
            try:
                feeder.run_in_background(60)
                self.assertTrue(mvtest.wait_until(lambda: len(feeder.sent) > 40000, timeout=10))
                staying = [Player(srv.port) for _ in range(30)]
                leaving = [Player(srv.port) for _ in range(30)]
                players += staying + leaving
                for p in staying + leaving:
                    p.read_head()
                    self.assertIn(p.read_exactly(2000), bytes(feeder.sent))

                # Half leave while a storm joins.
                closer = threading.Thread(target=lambda: [p.close() for p in leaving])
                closer.start()
                joined = open_at_once(srv.port, 150)
                closer.join(10)
                players += [p for p in joined if p]
                self.assertTrue(all(joined), "a listener of the storm could not connect")
                for i, p in enumerate(joined):
                    self.assertTrue(p.read_head().startswith(b"ICY 200 OK"), i)
                    # The server had at most this much when it joined the
                    # listener to the stream.
                    had = len(feeder.sent)
                    got = p.read_exactly(24000)
                    sent = bytes(feeder.sent)
                    at = sent.find(got)
                    self.assertGreaterEqual(at, 0, "listener %d got bytes the source never sent in a row" % i)
                    # The burst: it began well behind the newest byte.
                    self.assertLessEqual(at, had - 12000, "listener %d got no burst" % i)
                for p in staying:
                    self.assertIn(p.read_exactly(4000), bytes(feeder.sent))
            finally:
                for p in players:
                    p.close()
                feeder.close()
            self.assertEqual(srv.stop(), 0)


class StormAtTheDescriptorLimit(unittest.TestCase):
    def setUp(self):
        self.enterContext(mvtest.limited_descriptors(128))

    def test_the_excess_is_turned_away_and_the_rest_play_on(self):
        with mvtest.Server({"cpucount": THREADS, "maxuser": "500"}) as srv:
            srv.wait_ready()
            feeder = Feeder(srv.port + 1, chunk=800, interval=0.05)
            players = []
            try:
                feeder.run_in_background(60)
                self.assertTrue(mvtest.wait_until(lambda: len(feeder.sent) > 8000, timeout=10))
                # One listener that came and went first: the sanitizer builds
                # then check its type while descriptors are still plenty.
                with Player(srv.port) as p:
                    p.read_head()
                    p.read_exactly(1000)

                storm = open_at_once(srv.port, 200)
                players += [p for p in storm if p]
                srv.wait_for_log("[MICROSERVER] Out of file descriptors")
                # Those served have their heads by now; the others wait in
                # the kernel's queue or were closed to make room.
                time.sleep(2.0)
                served, turned_away = split_by_head(players, timeout=0.05)
                self.assertTrue(served, "nobody was served")
                self.assertTrue(turned_away, "every listener was served past the limit")
                # The shortage is the process's: one warning for the port,
                # however many of its sockets met it.
                warns = [m for m in messages(srv, "WARN") if "Out of file descriptors" in m]
                self.assertEqual(warns, ["[MICROSERVER] Out of file descriptors, new connections on port %d wait "
                                         "[relates to ulimit -n]" % srv.port])
                for p in served:
                    self.assertIn(p.read_exactly(3000), bytes(feeder.sent))

                if "ASAN_OPTIONS" in os.environ:
                    # (See test_descriptorLimit: with no descriptor left the
                    # sanitizers' own checks misfire.)
                    return
                # Room again: the server serves a new listener.
                for p in turned_away + served[:5]:
                    p.close()
                head = head_once_served(srv.port, players, timeout=10.0)
                self.assertTrue(head.startswith(b"ICY 200 OK"), head)
            finally:
                for p in players:
                    p.close()
                feeder.close()
            self.assertEqual(srv.stop(), 0)


class HeadWithoutAudio(unittest.TestCase):
    def test_the_head_is_not_held_for_audio_that_does_not_come(self):
        # The head waits in the kernel for the burst behind it: a stream
        # whose source has sent nothing yet must not keep it there.
        with mvtest.Server({"cpucount": THREADS}) as srv:
            srv.wait_ready()
            feeder = Feeder(srv.port + 1)
            try:
                # Up (the second figure of the short status) with nothing sent.
                self.assertTrue(mvtest.wait_until(
                    lambda: b"<body>0,1," in srv.http_get("/7.html?sid=1")[1], timeout=10))
                with Player(srv.port) as p:
                    self.assertTrue(p.read_head(timeout=2.0).startswith(b"ICY 200 OK"))
            finally:
                feeder.close()


if __name__ == "__main__":
    mvtest.main()
