"""A console nobody reads (a stalled supervisor, a paused terminal) holds up
neither the log file nor the server, and costs no memory."""

import threading
import unittest

import httpclient
import mvtest

SAVER = "GET /stream/1/ HTTP/1.0\r\nUser-Agent: streamripper\r\n\r\n"
FORBIDDEN = b"HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n"


class BlockedConsole(unittest.TestCase):
    def test_file_log_stays_complete_and_memory_bounded(self):
        with mvtest.Server({}, stdout_pipe=True) as srv:
            srv.wait_ready()
            srv.wait_for_log("[MICROSERVER] Listening for")
            before = mvtest.rss_kb(srv.pid)
            count = 3000  # each an INFO line: far more than a pipe holds
            failures = []

            def clients(n):
                for _ in range(n):
                    # Each from its own address: one address gets a line a second.
                    ex = httpclient.exchange(srv.port, SAVER, source=mvtest.fresh_address())
                    if ex.data != FORBIDDEN:
                        failures.append(ex.data)

            threads = [threading.Thread(target=clients, args=(count // 4,)) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            self.assertEqual(failures, [])
            ok = mvtest.wait_until(lambda: srv.log().count("Stream savers not allowed.") >= count, 10)
            self.assertTrue(ok, "the file log stopped at %d lines" % srv.log().count("Stream savers not allowed."))
            # The lines the console lost are reported once, not one by one.
            self.assertEqual(srv.log().count("Console is not taking lines"), 1)
            mvtest.assert_memory_grew_less(self, srv.pid, before, 20 * 1024)
            self.assertEqual(srv.stop(), 0)


if __name__ == "__main__":
    mvtest.main()
