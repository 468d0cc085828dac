"""A listener that runs out of file descriptors warns once, does not spin,
and serves new connections again once descriptors are free."""

import os
import time
import unittest

import mvtest


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
                before = cpu_seconds(srv.pid)
                time.sleep(1.5)
                # A listener polling a full queue would burn a whole CPU.
                self.assertLess(cpu_seconds(srv.pid) - before, 0.75)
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
            with srv.connect() as s:
                s.sendall(b"123456789")
                self.assertEqual(mvtest.recv_all(s, 5.0), b"")
            srv.wait_for_log("Protocol header line is too large - exceeds 8 bytes")
            self.assertEqual(srv.stop(), 0)


if __name__ == "__main__":
    mvtest.main()
