"""Start-up of the server: banner, start-up lines and the listening ports,
and the test harness keeping the ports it picks to its own servers."""

import os
import re
import signal
import socket
import subprocess
import sys
import unittest

import mvtest


def messages(srv, level=None):
    return [m for (t, m) in srv.log_lines() if level is None or t == level]


class BannerAndStartupLines(unittest.TestCase):
    def test_banner_and_startup_lines(self):
        with mvtest.Server() as srv:
            srv.wait_ready()
            srv.wait_for_log("[MICROSERVER] Flash policy file server not enabled")
            info = messages(srv, "INFO")
            frame = [m for m in info if m.startswith("*")]
            self.assertEqual(frame[0], "*" * 63)
            self.assertEqual(frame[-1], "*" * 63)
            self.assertIn("[MAIN] Marovia VRAN/posix(linux x86) v2.2.1.109 (Nov 29 2013)", info)
            self.assertIn("[MAIN] PID: %d" % srv.pid, info)
            self.assertIn("[MAIN] Loaded config from " + srv.config_path, info)
            self.assertFalse(any("to specify a config file" in m for m in info))
            cpus = [m for m in info if m.startswith("[MAIN] Calculated CPU count is ")]
            self.assertEqual(len(cpus), 1)
            n = os.cpu_count()
            tail = "using the available CPU" if n == 1 else "1 CPU specified to be used"
            self.assertEqual(cpus[0], "[MAIN] Calculated CPU count is %d -> %s" % (n, tail))
            self.assertTrue(any(re.fullmatch(r"\[MAIN\] Limited to \d+ file descriptors \[relates to ulimit -n\]", m)
                                for m in info))
            self.assertIn("[MAIN] Starting 1 network thread", info)
            p = srv.port
            order = ["[MICROSERVER] Listening for source and client connections on port %d" % p,
                     "[MICROSERVER] Listening for legacy source connections on port %d" % (p + 1),
                     "[MICROSERVER] Flash policy file server not enabled"]
            self.assertEqual([m for m in info if m in order], order)
            # The banner comes first, then the configuration and the threads.
            self.assertLess(info.index(frame[0]), info.index("[MAIN] Loaded config from " + srv.config_path))
            self.assertLess(info.index("[MAIN] Starting 1 network thread"), info.index(order[0]))
            self.assertEqual(srv.stop(), 0)

    def test_thread_count_below_one_starts_one_thread(self):
        with mvtest.Server({"cpucount": "-3"}) as srv:
            srv.wait_for_log("[MAIN] Starting 1 network thread")
            srv.wait_ready()

    def test_several_threads(self):
        with mvtest.Server({"cpucount": "3"}) as srv:
            srv.wait_for_log("[MAIN] Starting 3 network threads")
            srv.wait_for_log("CPUs specified to be used" if os.cpu_count() != 3 else "using all available CPUs")


class ListeningPorts(unittest.TestCase):
    """One case per port kind: which lines appear, and that the ports answer."""

    def test_port_kinds(self):
        flash = mvtest.free_port()
        stream_legacy = mvtest.free_port()
        cases = [
            ("combined listener on all addresses", {"srcip": "ANY", "destip": "any"}, "",
             ["Listening for source and client connections on port {p}"]),
            ("split client and source listeners", {"srcip": "127.0.0.2", "destip": "127.0.0.1"}, "",
             ["Listening for client connections on port {p}", "Listening for legacy source connections on port {p}"]),
            ("legacy sources off", {"portlegacy": "0"}, "",
             ["Legacy v1 source support not enabled"]),
            ("own legacy port", {"portlegacy": str(stream_legacy)}, "",
             ["Listening for legacy source connections on port %d" % stream_legacy]),
            ("stream legacy port", {}, "streamid_1=1\nstreamportlegacy_1=%d\n" % stream_legacy,
             ["Listening for legacy source connections on port {l}",
              "Listening for legacy source connections on port %d" % stream_legacy]),
            ("flash policy port", {"flashpolicyserverport": str(flash)}, "",
             ["Listening for flash policy server connection on port %d" % flash]),
        ]
        for name, options, extra, expected in cases:
            with self.subTest(name), mvtest.Server(options, config_text=extra) as srv:
                srv.wait_ready()
                srv.wait_for_log("Flash policy file server not enabled" if "flash" not in name else "flash policy")
                info = messages(srv, "INFO")
                for line in expected:
                    self.assertIn("[MICROSERVER] " + line.format(p=srv.port, l=srv.port + 1), info)
                self.assertEqual(messages(srv, "ERROR"), [])

    def test_port_in_use_ends_startup(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        port = mvtest.free_port(2)
        blocker.bind(("127.0.0.1", port))
        blocker.listen(1)
        try:
            with mvtest.Server({"portbase": str(port)}) as srv:
                code = srv.wait_exit()
                self.assertEqual(code, 254)
                errors = messages(srv, "ERROR")
                self.assertIn("[MICROSERVER] Error opening port %d because could not bind to 127.0.0.1:%d because "
                              "address already in use" % (port, port), errors)
                # Nothing was loaded, so nothing may be saved over the lists.
                self.assertFalse(os.path.exists(srv.path("mv_serv.ban")))
                self.assertTrue(any(m.startswith("[MAIN] Shutdown") for m in messages(srv, "INFO")))
        finally:
            blocker.close()

    def test_harness_leaves_a_port_another_socket_took(self):
        # Another test's socket may bind a port picked for a server before the
        # server does: the harness moves the server to new ports instead of
        # taking that socket for it.
        real = mvtest.free_port
        for name, offset in (("main port", 0), ("legacy port", 1)):
            with self.subTest(name):
                taken = real(2)
                stranger = socket.socket()
                stranger.bind(("127.0.0.1", taken + offset))
                stranger.listen(1)
                picks = [taken]
                mvtest.free_port = lambda count=1: picks.pop() if picks else real(count)
                try:
                    with mvtest.Server() as srv:
                        srv.wait_ready()
                        self.assertNotEqual(srv.port, taken)
                        self.assertTrue(srv.running())
                        srv.wait_for_log("[MICROSERVER] Listening for legacy source connections on port %d" %
                                         (srv.port + 1))
                finally:
                    mvtest.free_port = real
                    stranger.close()

    def test_harness_keeps_a_picked_port_from_other_test_processes(self):
        # Between the pick and the server's bind (or a stopped server's start
        # again) another test process must not pick the same port.
        def picked_elsewhere(port):
            code = "import mvtest, sys; sys.exit(0 if mvtest._reserve(%d) else 1)" % port
            return subprocess.run([sys.executable, "-c", code], timeout=30).returncode == 0

        port = mvtest.free_port(2)
        self.assertFalse(picked_elsewhere(port))
        self.assertFalse(picked_elsewhere(port + 1))
        mvtest.release_ports(port, 2)
        self.assertTrue(picked_elsewhere(port))
        with mvtest.Server() as srv:
            srv.wait_ready()
            self.assertFalse(picked_elsewhere(srv.port))
        self.assertTrue(picked_elsewhere(srv.port))

    def test_split_listener_fallbacks(self):
        # A busy address on the main port: the other listener takes over
        # what the missing one would have served.
        cases = [
            ("client address busy", "127.0.0.1", True,
             ["Listening for source and client connections on port {p}"]),
            ("source address busy", "127.0.0.2", False,
             ["Listening for client connections on port {p}", "Listening for source connections on port {p}"]),
        ]
        for name, busy, warned, expected in cases:
            with self.subTest(name):
                port = mvtest.free_port(2)
                blocker = socket.socket()
                blocker.bind((busy, port))
                blocker.listen(1)
                try:
                    with mvtest.Server({"portbase": str(port), "srcip": "127.0.0.2", "destip": "127.0.0.1"}) as srv:
                        srv.wait_for_log("Flash policy file server not enabled")
                        info = messages(srv, "INFO")
                        for line in expected:
                            self.assertIn("[MICROSERVER] " + line.format(p=port), info)
                        busy_text = ("[MICROSERVER] Error opening port %d because could not bind to %s:%d because "
                                     "address already in use" % (port, busy, port))
                        self.assertEqual(busy_text in messages(srv, "WARN"), warned)
                        self.assertEqual(messages(srv, "ERROR"), [])
                        self.assertEqual(srv.stop(), 0)
                finally:
                    blocker.close()

    def test_stream_legacy_port_in_use_only_warns(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        busy = blocker.getsockname()[1]
        try:
            with mvtest.Server({}, config_text="streamid_2=2\nstreamportlegacy_2=%d\n" % busy) as srv:
                srv.wait_for_log("Flash policy file server not enabled")
                warns = messages(srv, "WARN")
                self.assertIn("[MICROSERVER] Legacy source connections on port %d for stream #2 will not work." % busy,
                              warns)
                self.assertTrue(any(m.startswith("[MICROSERVER] Error opening port %d because" % busy) for m in warns))
                srv.wait_ready()
        finally:
            blocker.close()

    def test_equal_passwords_stop_startup(self):
        with mvtest.Server({"password": "same", "adminpassword": "same"}) as srv:
            self.assertEqual(srv.wait_exit(), 254)
            self.assertIn("[CONFIG] You need to specify different passwords for `adminpassword' and `password'.",
                          messages(srv, "ERROR"))
            self.assertFalse(any("Listening for" in m for m in messages(srv)))


if __name__ == "__main__":
    mvtest.main()
