"""The backup connector against scripted upstreams: which target each
attempt goes to, what it sends, the lines it logs and the waits between
attempts; the one restoring connector a flapping backup leaves; and backups
refused for being the relay source itself."""

import re
import socket
import time
import unittest

import fakeupstream
import mvtest

WAIT = 1


def not_found(up, conn, request, n):
    conn.sendall(b"HTTP/1.1 404 Not Found\r\n\r\n")


def long_line(up, conn, request, n):
    conn.sendall(b"HTTP/1.1 200 OK\r\nX:" + b"y" * 5000 + b"\r\n\r\n")


def empty_greeting(up, conn, request, n):
    conn.sendall(b"\r\n")


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def agent(request):
    m = re.search(rb"\r\nUser-Agent:([^\r]*)\r\n", request)
    return m.group(1).decode() if m else None


# name, the backup's answer (None: nothing listens), whether its failure
# sends the next attempt to the relay URL, the line the backup's failure logs
ROWS = [
    ("ClosedPort", None, True, "Connection refused"),
    ("NotFound", not_found, True, "Source responded with error [HTTP/1.1 404 Not Found]"),
    ("HeadLineTooLong", long_line, False, "Protocol header line is too large - exceeds 4096 bytes"),
    ("EmptyGreeting", empty_greeting, False, "Empty greeting response"),
]


class Alternation(unittest.TestCase):
    def test_next_target_agent_lines_and_waits(self):
        relays, backups, opts = [], [], {"relayreconnecttime": WAIT}
        try:
            for i, (name, answer, _, _) in enumerate(ROWS):
                sid = i + 2
                r = fakeupstream.FakeUpstream(not_found)
                relays.append(r)
                if answer:
                    b = fakeupstream.FakeUpstream(answer)
                    backups.append(b)
                    bport = b.port
                else:
                    backups.append(None)
                    bport = closed_port()
                opts["streamrelayurl_%d" % sid] = "http://127.0.0.1:%d/relay" % r.port
                opts["streambackupurl_%d" % sid] = "http://127.0.0.1:%d/backup" % bport
            with mvtest.Server(opts) as srv:
                srv.wait_ready()
                for i, (name, _, flips, text) in enumerate(ROWS):
                    sid = i + 2
                    r, b = relays[i], backups[i]
                    with self.subTest(name):
                        # The relay's 404 starts the backup.
                        srv.wait_for_log("[RELAY 127.0.0.1:%d/relay sid=%d] Source responded with error" % (r.port, sid))
                        srv.wait_for_log("[BACKUP 127.0.0.1:")
                        srv.wait_for_log("sid=%d] %s" % (sid, text))
                        if b:
                            self.assertTrue(mvtest.wait_until(lambda: b.count() >= 1, 5))
                            self.assertTrue(agent(b.requests[0]).endswith(" Relay Backup"), b.requests[0])
                        if flips:
                            srv.wait_for_log("sid=%d] Trying to restore connection to source relay as backup source "
                                             "did not work." % sid)
                            self.assertTrue(mvtest.wait_until(lambda: r.count() >= 2, 5))
                            self.assertTrue(agent(r.requests[1]).endswith(" Relay"), r.requests[1])
                            self.assertNotIn("Backup", agent(r.requests[1]))
                            if b:
                                self.assertGreaterEqual(r.times[1] - b.times[0], WAIT - 0.1)
                        else:
                            srv.wait_for_log("sid=%d] Connecting to source backup [attempt #2]" % sid)
                            self.assertTrue(mvtest.wait_until(lambda: b.count() >= 2, 5))
                            self.assertGreaterEqual(b.times[1] - b.times[0], WAIT - 0.1)
                            self.assertEqual(r.count(), 1)  # the relay URL was not tried meanwhile
        finally:
            for u in relays + [b for b in backups if b]:
                u.close()

    def test_a_flapping_backup_leaves_one_restoring_connector(self):
        def flapping(up, conn, request, n):
            conn.sendall(fakeupstream.icy_head(["icy-br:128", "content-type:audio/mpeg"]) + b"\0" * 4000)
            time.sleep(0.2)
            # then the connection closes: the pump fails

        with fakeupstream.FakeUpstream(not_found) as r, fakeupstream.FakeUpstream(flapping) as b:
            with mvtest.Server({"relayreconnecttime": WAIT,
                                "streamrelayurl_1": "http://127.0.0.1:%d/relay" % r.port,
                                "streambackupurl_1": "http://127.0.0.1:%d/backup" % b.port}) as srv:
                srv.wait_ready()
                self.assertTrue(mvtest.wait_until(lambda: b.count() >= 5, 30))
                time.sleep(WAIT + 0.5)
                gaps = [y - x for x, y in zip(r.times, r.times[1:])]
                self.assertTrue(gaps)
                # Never two connections to the relay URL within one wait.
                self.assertGreater(min(gaps), WAIT - 0.2, gaps)

    def test_retry_limit_counts_attempts_to_both_targets(self):
        with fakeupstream.FakeUpstream(not_found) as r:
            with mvtest.Server({"relayreconnecttime": WAIT, "relayconnectretries": 3,
                                "streamrelayurl_1": "http://127.0.0.1:%d/relay" % r.port,
                                "streambackupurl_1": "http://127.0.0.1:%d/backup" % closed_port()}) as srv:
                srv.wait_ready()
                # backup (refused), relay URL (404), backup again: the third
                # failure is the limit, and nothing of the stream runs on.
                srv.wait_for_log("sid=1] Trying to restore connection to source relay as backup source did not work.")
                self.assertTrue(mvtest.wait_until(
                    lambda: srv.log().count("[BACKUP 127.0.0.1:") >= 1 and "Connection refused" in
                    srv.log().split("as backup source did not work.")[-1], 10))
                time.sleep(3 * WAIT + 0.5)
                self.assertEqual(r.count(), 2)  # the relay's own attempt and the backup's one
                self.assertNotIn("[attempt #4]", srv.log())

    def test_backup_that_is_the_relay_itself_is_refused(self):
        with fakeupstream.FakeUpstream(not_found) as r:
            relay = "http://127.0.0.1:%d" % r.port
            rows = [("Exact", relay + "/stream/2/", relay + "/stream/2/"),
                    ("SameStreamNumber", relay + "/stream/2/", relay + "/stream/2/listen")]
            opts = {"relayreconnecttime": WAIT}
            for i, (_, rel, bak) in enumerate(rows):
                opts["streamrelayurl_%d" % (i + 2)] = rel
                opts["streambackupurl_%d" % (i + 2)] = bak
            with mvtest.Server(opts) as srv:
                srv.wait_ready()
                for i, (name, _, _) in enumerate(rows):
                    with self.subTest(name):
                        srv.wait_for_log("sid=%d] Backup source rejected. The backup cannot be the same as the "
                                         "original relay source." % (i + 2))
                # Nothing was connected for the backup: every request the
                # fake saw came from a relay connector.
                self.assertTrue(all(agent(q).endswith(" Relay") for q in r.requests), r.requests)
                # and the relay is tried again after the wait.
                self.assertTrue(mvtest.wait_until(lambda: r.count() >= 4, 10))


if __name__ == "__main__":
    unittest.main()
