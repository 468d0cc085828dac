"""A listener that runs out of file descriptors warns once, does not spin,
and serves new connections again once descriptors are free; stream
listeners hold one descriptor each, and those already playing go on playing
while new ones wait or are turned away at the limit."""

import os
import time
import unittest

import mvtest
from player import Player, head_once_served, split_by_head
from v1feed import Feeder, pattern


class DescriptorLimit(unittest.TestCase):
    def setUp(self):
        # The server runs under a shell that lowers its descriptor limit.
        self.limit = mvtest.limited_descriptors(64)
        self.limit.__enter__()

    def tearDown(self):
        self.limit.__exit__(None, None, None)

    def test_out_of_descriptors(self):
        with mvtest.Server({"maxheaderlinesize": "8", "microserverdebug": "1"}) as srv:
            srv.wait_ready()
            # The probe's descriptor must be free before the flood: freed in
            # the middle of it, it lets one accept through, and the warning
            # that follows is rightly a second one. (A sniffer that has ended
            # once also keeps the sanitizer builds from checking an exception
            # type for the first time while no descriptor is left.)
            srv.wait_for_log("[SRC 127.0.0.1] Remote socket closed while waiting for data.")
            held = []
            try:
                # Each client sends one byte and waits, so its sniffer keeps
                # the descriptor until the time-out, 30 s away.
                for _ in range(80):
                    s = srv.connect()
                    s.sendall(b"x")
                    held.append(s)
                srv.wait_for_log("[MICROSERVER] Out of file descriptors")
                before = mvtest.cpu_seconds(srv.pid)
                time.sleep(1.5)
                # A listener polling a full queue would burn a whole CPU.
                self.assertLess(mvtest.cpu_seconds(srv.pid) - before, 0.75)
                # One warning a port (accept() fails for want of a descriptor
                # on every port of the process, waiting clients or not).
                warns = [m for (t, m) in srv.log_lines() if t == "WARN" and "Out of file descriptors" in m]
                self.assertEqual(len(warns), len(set(warns)))
                self.assertIn("[MICROSERVER] Out of file descriptors, new connections on port %d wait "
                              "[relates to ulimit -n]" % srv.port, warns)
            finally:
                for s in held:
                    s.close()
            # Freed descriptors: the port serves again, queued clients first.
            with srv.connect(source=mvtest.fresh_address()) as s:
                s.sendall(b"123456789")
                self.assertEqual(mvtest.recv_all(s, 5.0), b"")
            srv.wait_for_log("Protocol header line is too large - exceeds 8 bytes")
            self.assertEqual(srv.stop(), 0)

    def test_listeners_at_the_limit(self):
        with mvtest.Server({"cpucount": "1", "maxuser": "200", "maroviasourcedebug": "1"}) as srv:
            srv.wait_ready()
            feeder = Feeder(srv.port + 1)
            players = []
            try:
                feeder.send(pattern(4000, 1))
                srv.wait_for_log("] state_GetStreamData")

                # One listener that has come and gone: the sanitizer builds
                # then check its type while descriptors are still plenty.
                with Player(srv.port) as p:
                    p.read_head()
                deadline = time.monotonic() + 5.0
                while "Marovia 1 client connection closed" not in srv.log() and time.monotonic() < deadline:
                    feeder.send(pattern(500, 3))
                    time.sleep(0.05)

                def descriptors():
                    return len(os.listdir("/proc/%d/fd" % srv.pid))

                before = descriptors()
                first = [Player(srv.port) for _ in range(8)]
                players += first
                for p in first:
                    p.read_head()
                self.assertEqual(descriptors() - before, len(first), "one descriptor per listener")

                # Fill the process up: the listeners past the limit wait, or
                # are closed to make room for later ones; none is served
                # halfway.
                waiting = []
                for _ in range(80):
                    waiting.append(Player(srv.port))
                    if any("Out of file descriptors" in m for (t, m) in srv.log_lines() if t == "WARN"):
                        break
                players += waiting
                srv.wait_for_log("[MICROSERVER] Out of file descriptors")
                served, turned_away = split_by_head(waiting, timeout=0.5)
                self.assertTrue(turned_away, "every listener was served past the limit")

                # Those playing go on playing, every byte as the source sent it.
                before = mvtest.cpu_seconds(srv.pid)
                for i in range(10):
                    feeder.send(pattern(2000, 100 + i))
                    time.sleep(0.05)
                for p in first + served:
                    got = p.read_exactly(2000)
                    self.assertIn(got, bytes(feeder.sent))
                self.assertLess(mvtest.cpu_seconds(srv.pid) - before, 0.75)

                # The sanitizers' own checks take a pipe whenever a type check
                # misses their small cache: with no descriptor left they
                # misfire on listeners the server deletes at the limit, so
                # their builds stop here.
                if "ASAN_OPTIONS" in os.environ:
                    return
                # Free descriptors (a listener finds its player gone on its
                # next send): a new listener is served again.
                for p in turned_away + first[:3]:
                    p.close()
                head = head_once_served(srv.port, players, between=lambda: feeder.send(pattern(500, 7)))
                self.assertTrue(head.startswith(b"ICY 200 OK"), head)
            finally:
                for p in players:
                    p.close()
                feeder.close()
            self.assertEqual(srv.stop(), 0)


if __name__ == "__main__":
    mvtest.main()
