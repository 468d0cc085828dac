"""What request heads cost the server. Heads are read in blocks, never a
byte a receive call: a flood of anonymous head bytes costs little CPU per
byte, and the network thread it arrives on stays free for everyone else.

The CPU figures come from the server's own CPU time in /proc (clock ticks,
a count), never from wall time; the bounds are generous: a byte-a-call
reader costs about a microsecond a byte, a block reader a few nanoseconds.
"""

import os
import socket
import threading
import time
import unittest

import httpclient
import mvtest

LINE = 4096    # maxheaderlinesize, the server's default
LINES = 100    # maxheaderlinecount, likewise

# Bytes of head per CPU second the server must at least manage. A byte a
# receive call gives 1.5 MB at the most; blocks give some hundreds, and some
# tens even under a sanitizer.
HEAD_BYTES_BOUND = 8e6


def maximal_head(path="/robots.txt"):
    """A request line and as many of the longest header lines as a request
    may have (the blank line is one of them)."""
    lines = []
    for i in range(LINES - 2):
        start = "X-Pad-%d: " % i
        lines.append(start + "p" * (LINE - len(start) - 2) + "\r\n")
    return ("GET %s HTTP/1.0\r\n" % path + "".join(lines) + "\r\n").encode("latin-1")


def send_and_wait(port, data, timeout=30.0):
    """Sends data on a new connection and reads until the server closes:
    what it answered."""
    s = httpclient.connect(port, timeout=timeout)
    try:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        reply, _ = httpclient.read_until_close(s, timeout)
        return reply
    finally:
        s.close()


class HeadCost(unittest.TestCase):
    def test_maximal_heads_cost_little_cpu_per_byte(self):
        with mvtest.Server() as srv:
            srv.wait_ready()
            head = maximal_head()
            count = 40
            before = mvtest.cpu_seconds(srv.pid)
            for _ in range(count):
                reply = send_and_wait(srv.port, head)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply[:80])
            self.assert_rate(count * len(head), mvtest.cpu_seconds(srv.pid) - before, "%d heads" % count)

    def test_first_lines_cost_little_cpu_per_byte(self):
        # Long first lines, so that the bytes and not the connections are
        # what the figure counts; of no protocol the main port serves, they
        # are closed without a reply or a log line.
        size = 65536
        with mvtest.Server({"maxheaderlinesize": str(size)}) as srv:
            srv.wait_ready()
            line = b"x" * (size - 1) + b"\n"
            count = 200
            before = mvtest.cpu_seconds(srv.pid)
            for _ in range(count):
                self.assertEqual(send_and_wait(srv.port, line), b"")
            self.assert_rate(count * len(line), mvtest.cpu_seconds(srv.pid) - before, "%d first lines" % count)

    def assert_rate(self, size, spent, what):
        spent = max(spent, 1 / os.sysconf("SC_CLK_TCK"))
        rate = size / spent
        self.assertGreater(rate, HEAD_BYTES_BOUND, "%s of %d bytes took %.2f CPU seconds (%.1f MB per CPU second)"
                           % (what, size, spent, rate / 1e6))


class FloodOfHeads(unittest.TestCase):
    def test_other_requests_are_answered_during_a_flood(self):
        # One network thread for everything, so the flood and the requests
        # share it. Four clients each send a maximal head every tenth of a
        # second, flat out on a new connection, and hang up without waiting
        # for the reply: 16 MB a second, ten times what a byte-a-call reader
        # gets through and a few hundredths of what blocks take.
        with mvtest.Server({"cpucount": "1"}) as srv:
            srv.wait_ready()
            stop = threading.Event()
            sent = [0]
            lock = threading.Lock()

            def flood():
                head = maximal_head("/nothing-here")
                due = time.monotonic()
                while not stop.is_set():
                    try:
                        with socket.create_connection((mvtest.LOOPBACK, srv.port), timeout=10.0) as s:
                            s.sendall(head)
                    except OSError:
                        pass
                    with lock:
                        sent[0] += 1
                    due += 0.1
                    stop.wait(max(0.0, due - time.monotonic()))

            threads = [threading.Thread(target=flood, daemon=True) for _ in range(4)]
            for t in threads:
                t.start()
            try:
                # Heads enough to keep a byte-a-call reader busy for ten seconds.
                self.assertTrue(mvtest.wait_until(lambda: sent[0] >= 40, 30), "the flood did not get going")
                for i in range(5):
                    with self.subTest(request=i):
                        got = httpclient.get(srv.port, "/robots.txt", timeout=10.0)
                        self.assertTrue(got.data.startswith(b"HTTP/1.1 200 OK"),
                                        "no answer within 10 s after %d heads" % sent[0])
                        self.assertIn(b"User-agent:*", got.body)
            finally:
                stop.set()
                for t in threads:
                    t.join(15)


if __name__ == "__main__":
    mvtest.main()
