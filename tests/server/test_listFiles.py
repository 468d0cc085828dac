"""Ban and reserved-address list files: loaded at start-up, reloaded on
SIGWINCH, saved at shutdown."""

import os
import signal
import stat
import unittest

import mvtest


def messages(srv, level):
    return [m for (t, m) in srv.log_lines() if t == level]


BAN = ("\ufeff10.0.0.1;255;first\r\n"
       "\n"
       "10.0.1.0;300;bad mask\n"
       "  10.0.2.0;0;whole net;with semicolon  \n")
RIP = "10.1.0.1\n\nlocalhost\n10.1.0.1\n"
STREAM_BAN = "10.5.0.1;255;\n"
STREAM_RIP = "10.6.0.1\n10.6.0.2\n"


class ListFiles(unittest.TestCase):
    def server(self, options=None, extra="", start=True):
        files = {"mv_serv.ban": BAN, "mv_serv.rip": RIP, "s1.ban": STREAM_BAN, "s1.rip": STREAM_RIP}
        text = "streamid_1=1\nstreambanfile_1=s1.ban\nstreamripfile_1=s1.rip\n" + extra
        return mvtest.Server(options or {}, config_text=text, files=files, start=start)

    def test_load_at_startup_and_save_at_shutdown(self):
        with self.server() as srv:
            srv.wait_for_log("[MICROSERVER] Flash policy file server not enabled")
            info = messages(srv, "INFO")
            self.assertIn("[BAN] Banned 2 IP's from global ban file", info)
            self.assertIn("[BAN] Banned 1 IP from sid=1 ban file", info)
            self.assertIn("[RIP] Reserved 2 IP's from global rip file", info)
            self.assertIn("[RIP] Reserved 2 IP's from sid=1 rip file", info)
            self.assertIn("[BAN] Line 3 of global ban list has been ignored (bad MASK)", messages(srv, "WARN"))
            # The lists come before the ports.
            self.assertLess(info.index("[BAN] Banned 2 IP's from global ban file"),
                            next(i for i, m in enumerate(info) if "Listening for" in m))
            self.assertEqual(srv.stop(), 0)
            self.assertEqual(srv.file("mv_serv.ban"), "10.0.0.1;255;first\n10.0.2.0;0;whole net;with semicolon\n")
            self.assertEqual(srv.file("mv_serv.rip"), "10.1.0.1\nlocalhost\n")
            self.assertEqual(srv.file("s1.ban"), STREAM_BAN)
            self.assertEqual(srv.file("s1.rip"), STREAM_RIP)

    def test_a_fifo_is_refused_and_the_start_up_goes_on(self):
        cases = [
            # the file that is a FIFO, its refusal, a line of another list that still loads
            ("mv_serv.ban", "[BAN] Could not open global ban file `{}' for reading (not a regular file)",
             "[RIP] Reserved 2 IP's from global rip file"),
            ("mv_serv.rip", "[RIP] Could not open global rip file `{}' for reading (not a regular file)",
             "[BAN] Banned 2 IP's from global ban file"),
            ("s1.ban", "[BAN] Could not open sid=1 ban file `{}' for reading (not a regular file)",
             "[RIP] Reserved 2 IP's from sid=1 rip file"),
            ("s1.rip", "[RIP] Could not open sid=1 rip file `{}' for reading (not a regular file)",
             "[BAN] Banned 1 IP from sid=1 ban file"),
        ]
        for name, refusal, other in cases:
            with self.subTest(name):
                with self.server(start=False) as srv:
                    os.remove(srv.path(name))
                    os.mkfifo(srv.path(name))
                    srv.start()
                    srv.wait_ready()
                    srv.wait_for_log("[MICROSERVER] Flash policy file server not enabled")
                    # Named as opened, a relative name joined with the working folder.
                    self.assertIn(refusal.format(os.path.realpath(srv.path(name))), messages(srv, "ERROR"))
                    self.assertIn(other, messages(srv, "INFO"))
                    self.assertEqual(srv.stop(), 0)
                    self.assertTrue(stat.S_ISFIFO(os.stat(srv.path(name)).st_mode))

    def test_no_save_when_switched_off(self):
        with self.server({"savebanlistonexit": "0", "saveriplistonexit": "0"}) as srv:
            srv.wait_for_log("[MICROSERVER] Flash policy file server not enabled")
            self.assertEqual(srv.stop(), 0)
            self.assertEqual(srv.file("mv_serv.ban"), BAN)
            self.assertEqual(srv.file("mv_serv.rip"), RIP)

    def test_failed_startup_leaves_files_alone(self):
        with self.server({"password": "x", "adminpassword": "x"}) as srv:
            srv.wait_exit()
            self.assertEqual(srv.file("mv_serv.ban"), BAN)
            self.assertEqual(srv.file("mv_serv.rip"), RIP)

    def test_sigwinch_reloads_reserved_lists(self):
        with self.server() as srv:
            srv.wait_for_log("[MICROSERVER] Flash policy file server not enabled")
            with open(srv.path("mv_serv.rip"), "w") as f:
                f.write("10.2.0.1\n10.2.0.2\n10.2.0.3\n")
            with open(srv.path("s1.rip"), "w") as f:
                f.write("10.7.0.1\n")
            srv.send_signal(signal.SIGWINCH)
            srv.wait_for_log("[RIP] Reloaded all reserved list(s).")
            info = messages(srv, "INFO")
            self.assertIn("[RIP] Reloaded 3 Reserved IP's from global rip file", info)
            self.assertIn("[RIP] Reloaded 1 Reserved IP from sid=1 rip file", info)
            self.assertEqual(srv.stop(), 0)
            self.assertEqual(srv.file("mv_serv.rip"), "10.2.0.1\n10.2.0.2\n10.2.0.3\n")

    def test_sigwinch_with_missing_stream_file(self):
        with self.server() as srv:
            srv.wait_for_log("[MICROSERVER] Flash policy file server not enabled")
            os.unlink(srv.path("s1.rip"))
            srv.send_signal(signal.SIGWINCH)
            srv.wait_for_log("[RIP] Partially reloaded reserved list(s) - check error messages above.")


if __name__ == "__main__":
    mvtest.main()
