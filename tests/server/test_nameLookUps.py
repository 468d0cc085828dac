"""The servers the tests start look names up in the hosts file alone: hosts-file
names resolve, names under .invalid fail quietly, and any other name fails the
test that caused it instead of asking the network's resolver. Names whose DNS
does not answer (under slow.invalid) hold up only their own callers."""

import os
import unittest

import fakeupstream
import mvtest
from fakedirectory import FakeDirectory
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


if __name__ == "__main__":
    mvtest.main()
