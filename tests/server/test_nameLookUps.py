"""The servers the tests start look names up in the hosts file alone: hosts-file
names resolve, names under .invalid fail quietly, and any other name fails the
test that caused it instead of asking the network's resolver."""

import unittest

import mvtest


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


if __name__ == "__main__":
    mvtest.main()
