"""Setup and builder mode against the running server: where it listens, the
page frames, the folder files, saving a posted configuration, the download,
and the end of the mode."""

import gzip
import os
import socket
import stat
import sys
import time
import unittest

import httpclient
import mvtest
import webdriver

EXAMPLE_SETUP = os.path.join(os.environ.get("MV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                             "examples", "setup")

SETUP_FILES = {
    "setup/setup.html": "<p id=\"body\">setup body</p>",
    "setup/setup.js": "var setupScript = 1;",
    "setup/setup.txt": "help text",
    "setup/sub/a.css": "a{}",
    "config_builder/config_builder.html": "<p>builder body</p>",
    "config_builder/config_builder.js": "var b = 1;",
    "config_builder/config_builder.css": "p{}",
    "config_builder/pic.png": "png",
    "secret.txt": "secret",
}


def request(port, method, path, headers=None, body=None, timeout=5.0, source="127.0.0.1"):
    """Sends one request and reads to the close: an httpclient.Exchange."""
    s = httpclient.connect(port, source, timeout)
    try:
        text = "%s %s HTTP/1.1\r\n" % (method, path)
        hdrs = {"Host": "127.0.0.1:%d" % port}
        hdrs.update(headers or {})
        for k, v in hdrs.items():
            if v is not None:
                text += "%s: %s\r\n" % (k, v)
        data = text.encode("latin-1") + b"\r\n"
        if body is not None:
            data += body
        t0 = time.monotonic()
        s.sendall(data)
        reply, closed = httpclient.read_until_close(s, timeout)
        return httpclient.Exchange(reply, closed, time.monotonic() - t0)
    finally:
        s.close()


def listening_addresses(port):
    """Local addresses of the sockets listening on port, from the kernel's table."""
    found = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            cols = line.split()
            addr, p = cols[1].split(":")
            if int(p, 16) == port and cols[3] == "0A":
                raw = bytes.fromhex(addr)[::-1]
                found.add(".".join(str(b) for b in raw))
    return found


def held_port(test):
    """A port pair picked for test, whose first port another program holds:
    (port, the holding socket, closed at the latest when test ends)."""
    port = mvtest.free_port(2)
    test.addCleanup(mvtest.release_ports, port, 2)
    blocker = socket.socket()
    test.addCleanup(blocker.close)
    blocker.bind(("127.0.0.1", port))
    blocker.listen(1)
    return port, blocker


class SetupModeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = mvtest.mode_server("setup", files=SETUP_FILES)
        cls.srv.wait_ready()
        cls.port = cls.srv.port

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def get(self, path, headers=None):
        return request(self.port, "GET", path, headers)

    def post(self, path, body, headers=None):
        h = {"Content-Length": str(len(body))}
        h.update(headers or {})
        return request(self.port, "POST", path, h, body)

    def test_listens_on_loopback_only(self):
        self.assertEqual(listening_addresses(self.port), {"127.0.0.1"})
        self.assertIn("Open 127.0.0.1:%d/setup" % self.port, self.srv.log())
        self.assertIn("destip=", self.srv.log())

    def test_page_frame(self):
        r = self.get("/setup")
        self.assertEqual(r.head.split("\r\n")[:3],
                         ["HTTP/1.1 200 OK", "Content-Type:text/html;charset=utf-8", "Connection:close"])
        self.assertEqual(int(r.header("Content-Length")), len(r.body))
        body = r.body.decode()
        self.assertIn("<title>Marovia VRAN Setup</title>", body)
        self.assertIn('<script type="text/javascript" language="javascript" src="setup.js"></script>', body)
        self.assertTrue(body.endswith('<p id="body">setup body</p>'))
        self.assertNotIn("http://", body.replace("http://www.w3.org/TR/html4/loose.dtd", ""))
        z = self.get("/setup", {"Accept-Encoding": "gzip"})
        self.assertEqual(z.header("Content-Encoding"), "gzip")
        self.assertEqual(int(z.header("Content-Length")), len(z.body))
        self.assertEqual(gzip.decompress(z.body), r.body)

    def test_folder_files(self):
        cases = [
            # (path, referer, status, type, body)
            ("/setup.js", "http://127.0.0.1/setup", 200, "text/javascript", b"var setupScript = 1;"),
            ("/setup.txt", None, 200, "text/plain", b"help text"),
            ("/sub/a.css", "http://127.0.0.1/setup", 200, "text/plain", b"a{}"),
            ("/config_builder.css", "http://127.0.0.1/builder", 200, "text/css", b"p{}"),
            ("/pic.png", "http://127.0.0.1/builder", 200, "image/png", b"png"),
            ("/../secret.txt", "http://127.0.0.1/setup", 404, None, b""),
            ("/%2e%2e/secret.txt", "http://127.0.0.1/setup", 404, None, b""),
            ("/setup.js%00.txt", "http://127.0.0.1/setup", 404, None, b""),
            ("/sub%5ca.css", "http://127.0.0.1/setup", 404, None, b""),
            ("/link.txt", "http://127.0.0.1/setup", 404, None, b""),
            ("/missing.js", "http://127.0.0.1/setup", 404, None, b""),
        ]
        link = self.srv.path("setup/link.txt")
        if not os.path.lexists(link):
            os.symlink(self.srv.path("secret.txt"), link)
        for path, referer, status, ctype, body in cases:
            with self.subTest(path=path):
                r = self.get(path, {"Referer": referer})
                self.assertEqual(r.head.split("\r\n")[0], "HTTP/1.1 %d %s" % (status, "OK" if status == 200 else "Not Found"))
                if status == 200:
                    self.assertIn("Access-Control-Allow-Origin:*", r.head)
                    self.assertEqual(r.header("Content-Type"), ctype)
                    self.assertEqual(r.body, body)

    def test_download(self):
        r = self.get("/configs?query=" + "fn%3Dmy%2522file%250D%250A.conf%26body%3Dportbase%253D9000%250Aa%253Db")
        self.assertEqual(r.head.split("\r\n")[:4], [
            "HTTP/1.1 200 OK", "Content-Type:text/plain",
            'Content-Disposition:attachment;filename="myfile.conf"', "Connection:close"])
        self.assertEqual(r.body, b"portbase=9000\na=b")
        r = self.get("/configs")
        self.assertIn('filename="mv_serv.conf"', r.head)
        self.assertEqual(r.body, b"")

    def test_get_of_an_action_does_nothing(self):
        for path in ("/exit", "/runserver", "/config"):
            r = self.get(path)
            self.assertNotEqual(r.head.split("\r\n")[0], "HTTP/1.1 200 OK", path)
        self.assertTrue(self.srv.running())

    def test_saving(self):
        conf = self.srv.path("mv_serv.conf")
        before = open(conf, "rb").read()
        refusals = [
            (b"nosuchkey=1\n", "nosuchkey", "Unknown option nosuchkey"),
            (b"portbase=9000&titleformat=a%0Ab\n", "titleformat", "Line break"),
            (b"titleformat=a%0Db\n", "titleformat", "Line break"),
            (b"titleformat=a%00b\n", "titleformat", "Line break"),
            (b"titleformat=a%5Cb\n", "titleformat", "Backslash"),
            (b"logfile=/etc/x\n", "logfile", "Path outside"),
            (b"banfile=../x\n", "banfile", "Path outside"),
            # Spellings that setOption or the file reader turn into a path
            # outside: empty "_" pieces in the name, blanks before the value.
            (b"_logfile=/tmp/outside.log\n", "logfile", "Path outside"),
            (b"w3clog=%20/tmp/outside.log\n", "w3clog", "Path outside"),
            (b"banfile=%09/tmp/outside.ban\n", "banfile", "Path outside"),
            (b"ripfile=%20/tmp/outside.rip\n", "ripfile", "Path outside"),
            (b"_streamw3clog_1=/tmp/outside.log\n", "streamw3clog_1", "Path outside"),
            (b"unique=/tmp&w3clog=$/outside.log\n", "w3clog", "Path outside"),
            (b"unique=%20/tmp/&w3clog=%24outside.log\n", "w3clog", "Path outside"),
            (b"unique=%09/tmp/&w3clog=%24outside.log\n", "w3clog", "Path outside"),
            (b"unique=%20..&w3clog=%24/outside.log\n", "w3clog", "Path outside"),
            # A log written into a file that the server reads.
            (b"logfile=mv_serv.conf\n", "logfile",
             "Option logfile names a file the server reads: the configuration file mv_serv.conf"),
            (b"portbase=9000&w3clog=mv_serv.ban\n", "w3clog", "the file of option banfile"),
        ]
        for body, key, reason in refusals:
            with self.subTest(body=body):
                r = self.post("/config", body)
                self.assertEqual(r.head.split("\r\n")[0], "HTTP/1.1 400 Bad Request")
                self.assertEqual(r.header("Content-Type"), "text/plain;charset=utf-8")
                self.assertIn(key, r.body.decode())
                self.assertIn(reason, r.body.decode())
                self.assertEqual(open(conf, "rb").read(), before)
                self.assertFalse(os.path.exists(conf + ".backup"))
        self.srv.wait_for_log("[SETUP] Settings not saved: ")

        page = "Open the page at http://127.0.0.1:%d/setup and try again there." % self.port
        for headers, reason in (({"Origin": "http://evil.example"}, "another site's page"),
                                ({"Sec-Fetch-Site": "cross-site"}, "another site's page"),
                                ({"Host": "rebound.example:%d" % self.port}, "not at a host name")):
            with self.subTest(headers=headers):
                r = self.post("/config", b"maxuser=5\n", headers)
                self.assertEqual(r.head.split("\r\n")[0], "HTTP/1.1 403 Service Forbidden")
                self.assertEqual(r.header("Content-Type"), "text/plain;charset=utf-8")
                self.assertIn(reason, r.body.decode())
                self.assertIn(page, r.body.decode())
                self.assertEqual(open(conf, "rb").read(), before)

        r = self.post("/config", b"maxuser=17&titleformat=Radio+One\n")
        self.assertEqual(r.data, b"HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n")
        self.srv.wait_for_log("[SETUP] Saved settings to mv_serv.conf")
        self.assertIn("[SETUP] Saving settings to mv_serv.conf", self.srv.log())
        self.assertEqual(open(conf + ".backup", "rb").read(), before)
        text = open(conf).read()
        self.assertIn("maxuser=17\n", text)
        self.assertIn("titleformat=Radio+One\n", text)

    def test_unwritable_file(self):
        # A second mode server whose mv_serv.conf is a folder that cannot be
        # moved aside either (root ignores permission bits).
        srv = mvtest.mode_server("setup", files=SETUP_FILES, start=False)
        try:
            os.remove(srv.path("mv_serv.conf"))
            os.makedirs(srv.path("mv_serv.conf"))
            os.makedirs(srv.path("mv_serv.conf.backup/full"))
            srv.start()
            srv.wait_ready()
            r = request(srv.port, "POST", "/config", {"Content-Length": "11"}, b"maxuser=17\n")
            self.assertEqual(r.head.split("\r\n")[0], "HTTP/1.1 500 Internal Server Error")
            self.assertIn("mv_serv.conf", r.body.decode())
            self.assertTrue(os.path.isdir(srv.path("mv_serv.conf")))
        finally:
            srv.close()


class ModeLifeTest(unittest.TestCase):
    def test_builder_page_and_remote_by_choice(self):
        with mvtest.mode_server("builder", ["destip=any"], files=SETUP_FILES) as srv:
            srv.wait_ready()
            self.assertEqual(listening_addresses(srv.port), {"0.0.0.0"})
            r = request(srv.port, "GET", "/builder", source="127.0.0.2")
            body = r.body.decode()
            self.assertIn("<title>Marovia Configuration Builder</title>", body)
            self.assertIn('<link href="config_builder.css" rel="stylesheet" type="text/css">', body)
            self.assertTrue(body.endswith("<p>builder body</p>"))

    def test_missing_script_gives_the_error_box(self):
        files = dict(SETUP_FILES)
        del files["setup/setup.js"]
        with mvtest.mode_server("setup", files=files) as srv:
            srv.wait_ready()
            body = request(srv.port, "GET", "/setup").body.decode()
            self.assertIn('src="setup.js"', body)
            self.assertIn("There was an error finding the files required for running setup.", body)
            self.assertNotIn("setup body", body)

    def test_other_words_are_refused(self):
        with mvtest.mode_server("setup", ["maxuser=3"], files=SETUP_FILES) as srv:
            self.assertEqual(srv.wait_exit(), 255)
            self.assertIn("Bad cmd line parameters", srv.stdout() + srv.stderr() + srv.log())

    def test_exit_and_no_desktop(self):
        bindir = mvtest.tempfile.mkdtemp(prefix="mv_fakebin_")
        self.addCleanup(mvtest.shutil.rmtree, bindir, True)
        marker = os.path.join(bindir, "ran")
        fake = os.path.join(bindir, "xdg-open")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\ntouch %s\n" % marker)
        os.chmod(fake, 0o755)
        env = dict(os.environ, PATH=bindir + ":" + os.environ.get("PATH", ""))
        srv = mvtest.mode_server("setup", files=SETUP_FILES, start=False)
        srv._env = env
        with srv:
            srv.start()
            srv.wait_ready()
            r = request(srv.port, "POST", "/exit", {"Content-Length": "5"}, b"exit\n")
            self.assertEqual(r.data, b"HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n")
            self.assertEqual(srv.wait_exit(), 0)
        time.sleep(0.3)
        self.assertFalse(os.path.exists(marker))

    def test_runserver_starts_from_the_saved_file(self):
        with mvtest.mode_server("setup", files=SETUP_FILES) as srv:
            srv.wait_ready()
            r = request(srv.port, "POST", "/runserver", {"Content-Length": "10"}, b"runserver\n")
            self.assertEqual(r.data, b"HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n")
            srv.wait_for_log("[MAIN] Stopping setup mode. Preparing for broadcasting...")
            srv.wait_for_log("[MAIN] Loaded config from mv_serv.conf")
            # Now a broadcasting server on the port the saved file names.
            def answers():
                try:
                    head, _ = srv.http_get("/stream/1/")
                    return head != ""
                except OSError:
                    return False
            self.assertTrue(mvtest.wait_until(answers, 10))
            r = request(srv.port, "GET", "/setup")
            self.assertEqual(r.head.split("\r\n")[0], "HTTP/1.1 302 Found")

    def test_a_start_on_a_held_port_is_told_and_setup_mode_stays(self):
        with mvtest.mode_server("setup", files=SETUP_FILES) as srv:
            srv.wait_ready()
            held, blocker = held_port(self)
            try:
                body = b"portbase=%d\n" % held
                r = request(srv.port, "POST", "/config", {"Content-Length": str(len(body))}, body)
                self.assertEqual(r.head.split("\r\n")[0], "HTTP/1.1 200 OK")
                r = request(srv.port, "POST", "/runserver", {"Content-Length": "10"}, b"runserver\n", timeout=30)
                self.assertEqual(r.head.split("\r\n")[0], "HTTP/1.1 500 Internal Server Error", r.data)
                self.assertEqual(r.header("Content-Type"), "text/plain;charset=utf-8")
                self.assertEqual(r.body.decode(), "Error opening port %d because could not bind to 127.0.0.1:%d "
                                 "because address already in use. Setup mode is still running: change the "
                                 "settings, save them and start broadcasting again." % (held, held))
                # Setup mode answers again at once, on its own port.
                self.assertTrue(srv.running())
                self.assertIn(b"setup body", request(srv.port, "GET", "/setup").body)
                self.assertIn("[MAIN] Broadcasting did not start, setup mode continues: [MICROSERVER] Error opening "
                              "port %d" % held, srv.log())
            finally:
                blocker.close()
            # Freed, the same start goes through and is said only then.
            r = request(srv.port, "POST", "/runserver", {"Content-Length": "10"}, b"runserver\n", timeout=30)
            self.assertEqual(r.data, b"HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n")
            self.assertTrue(mvtest._listening(held, srv.pid), "answered before the port was open")
            head, _ = srv.http_get("/stream/1/", port=held)
            self.assertNotEqual(head, "")
            self.assertTrue(srv.running())

    def test_the_started_server_logs_where_the_saved_file_says(self):
        # Started as the README starts it, with a log of its own in this
        # test's folder: the fallback file other runs share is never touched.
        srv = mvtest.Server(options={"logfile": None}, files=SETUP_FILES, start=False, args=[])
        srv.args = ["setup", "portbase=%d" % srv.port, "destip=127.0.0.1", "logfile=" + srv.path("setup.log")]
        with srv:
            srv.start()
            srv.wait_ready()
            # What the setup page posts, with its log field as it comes.
            body = b"portbase=%d&password=sourcepass&adminpassword=adminpass&maxuser=32&logfile=mv_serv.log\n" % srv.port
            r = request(srv.port, "POST", "/config", {"Content-Length": str(len(body))}, body)
            self.assertEqual(r.head.split("\r\n")[0], "HTTP/1.1 200 OK")
            self.assertIn("logfile=mv_serv.log\n", srv.file("mv_serv.conf"))
            request(srv.port, "POST", "/runserver", {"Content-Length": "10"}, b"runserver\n")
            # srv.log() reads mv_serv.log in the server's folder.
            srv.wait_for_log("[MAIN] Loaded config from mv_serv.conf")
            srv.wait_for_log("[MICROSERVER] Listening for legacy source connections on port %d" % (srv.port + 1))
            setup = srv.file("setup.log")
            self.assertIn("[MAIN] Stopping setup mode. Preparing for broadcasting...", setup)
            self.assertIn("[MAIN] Logging continues in `mv_serv.log'", setup)
            self.assertNotIn("[MAIN] Loaded config", setup)
            self.assertNotIn("Could not open log file", setup + srv.log())


class SetupPageInBrowser(unittest.TestCase):
    """The setup page the server comes with, in a headless chromium."""

    STATUS = "return document.getElementById('status') ? document.getElementById('status').textContent : ''"

    def save(self, b, url):
        b.get(url)
        self.assertTrue(b.wait_for("return typeof saveSettings == 'function'"), url)
        b.script("document.querySelector('input[value=\"Save\"]').click()")
        # The status line once the answer is in: more than its first words.
        return b.wait_for("var t = (function () { %s })(); return t.length > 'Not saved: '.length ? t : ''" %
                          self.STATUS)

    @staticmethod
    def example_files():
        files = {}
        for name in os.listdir(EXAMPLE_SETUP):
            with open(os.path.join(EXAMPLE_SETUP, name)) as f:
                files["setup/" + name] = f.read()
        return files

    def test_a_start_on_a_held_port_says_so_on_the_page(self):
        with mvtest.mode_server("setup", files=self.example_files()) as srv:
            srv.wait_ready()
            held, blocker = held_port(self)
            with webdriver.Browser() as b:
                b.get("http://127.0.0.1:%d/setup" % srv.port)
                self.assertTrue(b.wait_for("return typeof saveAndRun == 'function'"))
                b.script("document.getElementById('portbase').value = arguments[0];"
                         "document.getElementById('password').value = 'sourcepass';"
                         "document.getElementById('adminpassword').value = 'adminpass';"
                         "document.querySelector('input[value=\"Save and start broadcasting\"]').click()", str(held))
                started = "var t = (function () { %s })(); return /^(Not started|Broadcasting)/.test(t) ? t : ''" % \
                    self.STATUS
                self.assertEqual(b.wait_for(started, 30),
                                 "Not started: Error opening port %d because could not bind to 127.0.0.1:%d because "
                                 "address already in use. Setup mode is still running: change the settings, save "
                                 "them and start broadcasting again." % (held, held))
                blocker.close()
                b.script("document.querySelector('input[value=\"Save and start broadcasting\"]').click()")
                self.assertEqual(b.wait_for(started.replace("Not started|", ""), 30),
                                 "Broadcasting has started: reload this page on the new port.")
            self.assertTrue(mvtest._listening(held, srv.pid))

    def test_a_refused_save_says_why_and_where_to_open_the_page(self):
        files = self.example_files()
        with mvtest.mode_server("setup", files=files) as srv:
            srv.wait_ready()
            with open(srv.path("mv_serv.conf")) as f:
                before = f.read()
            page = "http://127.0.0.1:%d/setup" % srv.port
            with webdriver.Browser(names=("radio.test",)) as b:
                # A name that maps to loopback loads the page, but saves nothing.
                shown = self.save(b, "http://radio.test:%d/setup" % srv.port)
                self.assertTrue(shown.startswith("Not saved: Refused: "), shown)
                self.assertIn("not at a host name", shown)
                self.assertIn("Open the page at %s " % page, shown)
                with open(srv.path("mv_serv.conf")) as f:
                    self.assertEqual(f.read(), before)
                # At the address it names, the same Save is taken.
                self.assertEqual(self.save(b, page), "Saved to mv_serv.conf.")
            with open(srv.path("mv_serv.conf")) as f:
                self.assertIn("logfile=mv_serv.log\n", f.read())


if __name__ == "__main__":
    unittest.main()
