"""Process entry, daemon mode, signals and shutdown, against the built binary."""

import os
import signal
import socket
import tempfile
import time
import shutil
import unittest

import mvtest

VERSION_LINE = "Marovia VRAN/posix(linux x86) v2.2.1.109 (Nov 29 2013)\n"


class CommandLine(unittest.TestCase):
    def test_version_words(self):
        for args in (["--version"], ["--VERSION"], ["--Version", "extra", "args"]):
            code, out, err = mvtest.run_once(args)
            self.assertEqual(code, 0, args)
            self.assertEqual(out, VERSION_LINE, args)
            self.assertEqual(err, "", args)

    def test_service_manager_words_are_refused(self):
        for word in ("install", "UNINSTALL"):
            code, out, err = mvtest.run_once([word])
            self.assertEqual(code, 255)
            self.assertEqual(err, "%s is not supported on this platform\n" % word.lower())
            self.assertEqual(out, "")

    def test_left_over_arguments_fail_before_the_server_starts(self):
        with mvtest.Server(args=None, start=False) as srv:
            code, out, err = mvtest.run_once(["RUN", srv.config_path, "extra"], cwd=srv.dir)
            self.assertEqual(code, 255)
            console = out + err
            self.assertIn("<***> Bad cmd line parameters: `extra '", console)
            self.assertEqual(console.count("<***>"), 1, "the marker is shown once")
            self.assertNotIn("[MAIN] PID:", console)

    def test_missing_configuration_ends_with_254(self):
        empty = tempfile.mkdtemp(prefix="mv_e2e_")
        try:
            code, out, err = mvtest.run_once([os.path.join(empty, "nothere.conf")], cwd=empty, timeout=20)
            self.assertEqual(code, 254, out + err)
            self.assertIn("ERROR\t[MAIN] ", err)
            self.assertIn("[MAIN] Shutdown", out)
        finally:
            shutil.rmtree(empty, ignore_errors=True)


class ForegroundRun(unittest.TestCase):
    def test_stop_signals_end_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
            with mvtest.Server() as srv:
                srv.wait_for_log("[MAIN] Loaded config from ")
                code = srv.stop(sig)
                self.assertEqual(code, 0, srv.describe())
                log = srv.log()
                self.assertIn("INFO\t[MAIN] Exiting threads...", log)
                last = [m for _, m in srv.log_lines()][-1]
                self.assertRegex(last, r"^\[MAIN\] Shutdown( after .* running)?$")
                # Nothing moved and nothing is connected: no such lines.
                self.assertNotIn("[MAIN] Terminating sources", log)
                self.assertNotIn("[MAIN] Waiting for final YP actions", log)
                self.assertNotIn("[BANDWIDTH]", log)
                self.assertEqual(srv.stderr(), "")

    def test_hup_rotates_once_per_burst_and_keeps_running(self):
        with mvtest.Server() as srv:
            srv.wait_for_log("[MAIN] Loaded config from ")
            # Two hang-ups in one burst give one rotation. They are sent while
            # every thread is stopped, so the burst cannot be split by the
            # scheduler into two rotations on a loaded machine.
            srv.send_signal(signal.SIGSTOP)
            self.assertTrue(mvtest.wait_until(lambda: mvtest.all_threads_stopped(srv.pid), 5),
                            "server did not stop on SIGSTOP")
            srv.send_signal(signal.SIGHUP)
            srv.send_signal(signal.SIGHUP)
            srv.send_signal(signal.SIGCONT)
            srv.wait_for_log("[MAIN] Rotated log and W3C files")
            # Ignored or not yet wired: the server keeps running.
            for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGPIPE, signal.SIGCHLD):
                srv.send_signal(sig)
            srv.send_signal(signal.SIGWINCH)
            code = srv.stop()
            self.assertEqual(code, 0)
            console = srv.stdout()
            self.assertEqual(console.count("[MAIN] Rotating log and W3C files"), 1, console)
            self.assertEqual(console.count("[MAIN] Rotated log and W3C files"), 1, console)
            # The rotation started a new file: the start-up lines are no longer in it.
            self.assertNotIn("[MAIN] Loaded config from ", srv.log())
            self.assertIn("[MAIN] Rotated log and W3C files", srv.log())

    def test_log_off_writes_no_file_and_no_console(self):
        with mvtest.Server({"log": "0"}) as srv:
            self.assertTrue(mvtest.wait_until(lambda: srv.running(), 2))
            time.sleep(0.5)  # no output to wait for: let the start-up run
            self.assertEqual(srv.stop(), 0)
            self.assertFalse(os.path.exists(srv.log_path))
            self.assertEqual(srv.stdout(), "")

    def test_screenlog_off_logs_to_the_file_only(self):
        with mvtest.Server({"screenlog": "0"}) as srv:
            srv.wait_for_log("[MAIN] Loaded config from ")
            self.assertEqual(srv.stop(), 0)
            self.assertNotIn("[MAIN]", srv.stdout())


class DaemonRun(unittest.TestCase):
    def test_daemon_detaches_into_the_executable_directory(self):
        with mvtest.Server(daemon=True) as srv:
            self.assertEqual(srv.proc.returncode, 0)
            self.assertRegex(srv.stdout(), r"^mv_rive2 going daemon with PID \[\d+\]\n")
            self.assertIsNotNone(srv.pid)
            # Success is said once the child serves: its ports are open by
            # the time the parent has ended.
            self.assertTrue(mvtest._listening(srv.port, srv.pid), "the parent ended before the port was open")
            srv.wait_for_log("[MAIN] Loaded config from ")

            status = mvtest.read_proc_status(srv.pid)
            self.assertEqual(status["Umask"], "0027")
            cwd = os.readlink("/proc/%d/cwd" % srv.pid)
            self.assertEqual(cwd, os.path.dirname(os.path.realpath(mvtest.binary())))
            with open("/proc/%d/stat" % srv.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            self.assertEqual(int(fields[3]), srv.pid, "a session leader after setsid")

            srv.stop()
            self.assertFalse(srv.running())
            self.assertRegex([m for _, m in srv.log_lines()][-1], r"^\[MAIN\] Shutdown")
            # Console output is off in daemon mode.
            self.assertNotIn("[MAIN] PID:", srv.stdout())

    def test_a_configuration_is_named_from_the_executable_directory(self):
        """The child reads its file from the executable's folder: a name it
        cannot open there is said on the terminal before any success."""
        build = os.path.dirname(os.path.realpath(mvtest.binary()))
        with mvtest.Server(start=False) as srv:
            # A name that is there in the folder the start is typed in, and
            # nowhere in the build's.
            here = os.path.basename(srv.dir) + ".conf"
            shutil.copy(srv.config_path, srv.path(here))
            code, out, err = mvtest.run_once(["daemon", here], cwd=srv.dir)
            self.assertNotEqual(code, 0)
            self.assertEqual(out, "", "no success reported")
            self.assertIn("`%s' cannot be opened (No such file or directory)" % os.path.join(build, here), err)
            self.assertIn("folder (%s)" % build, err)
            self.assertNotIn("going daemon with PID", out + err)

            # The same file named from the executable's folder starts; the
            # child is followed, stopped (or killed) by the PID it reports.
            there = os.path.relpath(srv.config_path, build)
            srv.daemon, srv.args = True, ["daemon", there]
            srv.start()
            self.assertEqual(srv.proc.returncode, 0)
            self.assertRegex(srv.stdout(), r"^mv_rive2 going daemon with PID \[\d+\]\n$")
            srv.wait_for_log("[MAIN] Loaded config from " + there)
            srv.stop()

    def test_a_start_that_fails_is_reported_by_the_parent(self):
        """The parent says success only once the child serves; a child that
        stops first has its fatal line shown by the parent, which fails."""
        port = mvtest.free_port()
        blocker = socket.socket()
        blocker.bind((mvtest.LOOPBACK, port))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        self.addCleanup(mvtest.release_ports, port)
        cases = [
            # name, options, the configuration's text instead of the options, extra words, fatal line
            ("port held by another program", {"portbase": port}, None, [],
             "[MICROSERVER] Error opening port %d because could not bind to 127.0.0.1:%d because address already in "
             "use" % (port, port)),
            # Its log is the fallback file that every such run shares.
            ("empty configuration file", {}, "", [],
             "[CONFIG] You must specify a password for `adminpassword' and `password'."),
            ("word left over", {}, None, ["extra"], "<***> Bad cmd line parameters: `extra '"),
        ]
        for name, options, text, extra, fatal in cases:
            with self.subTest(name), mvtest.Server(options, daemon=True, start=False) as srv:
                if text is not None:
                    with open(srv.config_path, "w") as f:
                        f.write(text)
                srv.args += extra
                srv.start()
                self.assertEqual(srv.proc.returncode, 1, srv.describe())
                self.assertEqual(srv.stdout(), "", "no success reported")
                self.assertIsNotNone(srv.pid, srv.describe())
                self.assertEqual(srv.stderr(), "mv_rive2 not going daemon: the server (PID [%d]) stopped while "
                                 "starting: %s\n" % (srv.pid, fatal))
                # The child ends on its own; the harness kills it by PID otherwise.
                self.assertTrue(mvtest.wait_until(lambda: not srv.running(), 20), "the daemon child still runs")

    def test_a_configuration_that_is_no_regular_file_is_refused(self):
        for name, reason in (("fifo.conf", "a FIFO, not a regular file"), ("/dev/null", "a device, not a regular file"),
                             ("", "Is a directory")):
            # A child that went daemon all the same is followed by its PID.
            with self.subTest(name), mvtest.Server(daemon=True, start=False) as srv:
                path = srv.path(name).rstrip("/")
                if name == "fifo.conf":
                    os.mkfifo(path)
                srv.args = ["daemon", path]
                srv.start()
                self.assertEqual(srv.proc.returncode, 1)
                self.assertIsNone(srv.pid, "no child")
                self.assertEqual(srv.stdout(), "")
                # Named absolutely: the executable's folder is no news.
                self.assertEqual(srv.stderr(), "mv_rive2 not going daemon: the configuration file `%s' cannot be "
                                 "opened (%s).\n" % (path, reason))


if __name__ == "__main__":
    mvtest.main()
