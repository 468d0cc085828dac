"""The README's shell commands, run as a newcomer would type them.

Every ```sh block of README.md runs in order, from the top of the tree, each
line its own command that must succeed. `bash scripts/run-example.sh` starts
the example server (in the background here) and a v1 source feeds its
stream, so the later commands find a station to talk to. A block marked
<!-- readme-test: server --> starts a server in the foreground: it must come
up and listen, and is then stopped. <!-- readme-test: skip (why) --> leaves
a block out, and `bash scripts/test.sh` is never run (it is what runs this).
Each server block starts in a folder of its own (`cd run-NAME && ...`),
and what the README says it does there is checked: setup mode saves where it
runs and leaves the example's file alone, the second server relays the
example's stream. The kick and ban commands must kick and ban.
The block marked <!-- readme-test: encoder --> is libshout's `shout` feeding
the example on the port the README gives a v1 encoder; it runs on a server
of its own, with a few seconds of MP3 frames as its file.

So that the test can run beside others, the example runs on free ports in a
temporary tree: the commands' 8000, 8100 and 8200 become free ports, `run/`
and each `run-NAME/` folders of that tree, and `../build/` the build under
test. Nothing else in a command is changed. A decoy beside it, whose command
line reads like another server's, must get none of the signals the commands
send.
"""

import base64
import contextlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.request

import httpclient
import mvtest
from v1feed import Feeder
from v1source import OK as V1_OK, V1Source

SOURCE_DIR = os.environ.get("MV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(SOURCE_DIR, "README.md")
COMMAND_TIMEOUT = 30


def readme_blocks(text):
    """(marker, lines) for each ```sh block; marker is the readme-test word
    of an HTML comment just before the block, or ""."""
    blocks = []
    marker = ""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"\s*<!--\s*readme-test:\s*(\w+)", line)
        if m:
            marker = m.group(1)
        elif line.startswith("```"):
            kind = line[3:].strip()
            body = []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            if kind == "sh":
                blocks.append((marker, body))
            marker = ""
        elif line.strip():
            marker = ""
        i += 1
    return blocks


def commands(body):
    """The block's commands: continuation lines joined, a trailing comment
    (set off by two blanks) dropped."""
    out, pending = [], ""
    for line in body:
        if line.rstrip().endswith("\\"):
            pending += line.rstrip()[:-1].rstrip() + " "
            continue
        line = pending + (line.lstrip() if pending else line)
        pending = ""
        line = re.sub(r"\s{2,}#.*$", "", line).strip()
        if line and not line.startswith("#"):
            out.append(line)
    return out

# Notes every signal that would reload, rotate or stop a server, one number
# a line, in the file named by its first argument, and "end" for the test's
# own SIGIO; the rest of its command line is only there to look like a
# server's. Python runs the handlers of signals pending together lowest
# number first, and SIGIO is above the others: once "end" is in the file,
# so is every signal sent before it.
DECOY = r"""
import signal, sys, time
path = sys.argv[1]
def note(sig, frame):
    with open(path, "a") as f:
        f.write("end\n" if sig == signal.SIGIO else "%d\n" % sig)
for s in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP, signal.SIGWINCH, signal.SIGTERM, signal.SIGINT,
          signal.SIGIO):
    signal.signal(s, note)
open(path + ".ready", "w").close()
while True:
    time.sleep(1)
"""


def silent_mp3(seconds):
    """MPEG-1 layer III frames of silence, 128 kbit/s at 44.1 kHz: what a
    broadcasting tool reads from a file and paces by its frame heads."""
    frame = b"\xff\xfb\x90\x64" + bytes(413)
    return frame * int(seconds * 44100 / 1152)


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def listening(port):
    try:
        socket.create_connection((mvtest.LOOPBACK, port), timeout=1).close()
        return True
    except OSError:
        return False


def post(port, path, body):
    """What the setup page posts: one line; the status of the answer."""
    r = urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body.encode()),
                               timeout=60)
    with r:
        r.read()
        return r.status


def open_listener(port):
    """A listener of stream 1: its socket and the audio that came with the head."""
    s = httpclient.connect(port, timeout=10)
    s.sendall(b"GET /stream/1/ HTTP/1.0\r\n\r\n")
    head, rest = httpclient.read_head(s)
    if not head.startswith(b"ICY 200 OK"):
        s.close()
        raise AssertionError("the stream answered %r" % head[:80])
    return s, rest


def numbered(i, size):
    """Piece i of a source's bytes: each 4-byte word holds its own position / 4."""
    return b"".join(struct.pack(">I", (i * size + k) // 4) for k in range(0, size, 4))


def joined_at(first):
    """Where in the source's numbered bytes the bytes first begin."""
    for skip in range(4):
        a, b = struct.unpack(">II", first[skip:skip + 8])
        if b == a + 1:
            return a * 4 - skip
    raise AssertionError("not the source's numbered bytes: %r" % first)


def played(port, seconds):
    """What stream 1 played in that time, after its head; None when it does not play."""
    try:
        s, rest = open_listener(port)
    except (OSError, AssertionError):
        return None
    with s:
        data, _ = httpclient.read_until_close(s, timeout=seconds)
    return rest + data or None


class ReadmeCommands(unittest.TestCase):
    def setUp(self):
        with open(README) as f:
            self.blocks = readme_blocks(f.read())
        self.build_dir = os.path.dirname(os.path.abspath(mvtest.binary()))
        self.tree = tempfile.mkdtemp(prefix="mv_readme_")
        self.run_dir = os.path.join(self.tree, "run")
        os.mkdir(self.run_dir)
        # The legacy port, and the one after it, where an encoder given a
        # wrong number would connect.
        self.port = mvtest.free_port(3)
        # Each with its legacy port after it.
        self.setup_port = mvtest.free_port(2)
        self.relay_port = mvtest.free_port(2)
        # The example's own file, on this test's ports; run-example.sh
        # copies the example only where no configuration is yet.
        with open(os.path.join(SOURCE_DIR, "examples", "mv_serv.conf")) as f:
            conf = f.read()
        self.assertIn("portbase=8000\n", conf)
        with open(os.path.join(self.run_dir, "mv_serv.conf"), "w") as f:
            f.write(conf.replace("portbase=8000\n", "portbase=%d\n" % self.port))
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        shutil.rmtree(self.tree, ignore_errors=True)

    def localise(self, command):
        command = command.replace("127.0.0.1:8000", "127.0.0.1:%d" % self.port)
        command = command.replace("8100", str(self.setup_port))
        command = command.replace("8200", str(self.relay_port))
        command = command.replace("../build/", self.build_dir + "/")
        return re.sub(r"(?<![\w./-])run(-\w+)?(?=/|\s|$)", lambda m: os.path.join(self.tree, m.group(0)), command)

    def folder(self, name):
        return os.path.join(self.tree, name)

    def env(self):
        return dict(os.environ, BUILD_DIR=self.build_dir, RUN_DIR=self.run_dir)

    def start(self, command, port, what):
        out = open(os.path.join(self.run_dir, "%s.out" % what), "wb")
        p = subprocess.Popen(["bash", "-c", command], cwd=SOURCE_DIR, env=self.env(), stdout=out,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        out.close()
        self.procs.append(p)
        up = mvtest.wait_until(lambda: listening(port) or p.poll() is not None, timeout=240, interval=0.1)
        with open(os.path.join(self.run_dir, "%s.out" % what), errors="replace") as f:
            log = f.read()
        self.assertTrue(up and p.poll() is None, "%r did not come up:\n%s" % (command, log[-3000:]))
        return p

    def run_command(self, command):
        r = subprocess.run(["bash", "-c", command], cwd=SOURCE_DIR, env=self.env(), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT)
        self.assertEqual(r.returncode, 0, "%r failed:\n%s" % (command, r.stdout.decode(errors="replace")[-3000:]))
        return r.stdout.decode(errors="replace")

    def start_decoy(self):
        """A process whose command line holds `mv_serv mv_serv.conf`, as
        another server's on this machine would; the file it writes its
        signals to."""
        record = os.path.join(self.run_dir, "decoy.signals")
        p = subprocess.Popen([sys.executable, "-c", DECOY, record, "mv_serv", "mv_serv.conf"],
                             stdin=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(p)
        self.assertTrue(mvtest.wait_until(lambda: os.path.exists(record + ".ready") or p.poll() is not None),
                        "the decoy did not start")
        self.assertIsNone(p.poll())
        return p, record

    def signals_of(self, decoy):
        """What the decoy was sent before now, other than by this test."""
        p, record = decoy
        os.kill(p.pid, signal.SIGIO)
        self.assertTrue(mvtest.wait_until(lambda: read_text(record).endswith("end\n")), "the decoy did not answer")
        return read_text(record)[:-len("end\n")]

    def feed(self):
        """The example's source, logged in again as an encoder would after a kick."""
        def logged_in():
            try:
                return Feeder(self.port + 1, password="changeme")
            except (OSError, AssertionError):
                return None
        feeder = mvtest.wait_until(logged_in, timeout=20, interval=0.5)
        self.assertIsNotNone(feeder, "the example takes no source")
        feeder.run_in_background(120)
        return feeder

    def example_log(self):
        return read_text(os.path.join(self.run_dir, "mv_serv.log"))

    def run_admin_command(self, command, local):
        """A kick or ban line of the README: it must do what the README says."""
        if "mode=kickdst" in command:
            login = {"Authorization": "Basic " + base64.b64encode(b"admin:changeme-admin").decode()}

            def offers_no_ban():
                page = httpclient.get(self.port, "/admin.cgi?sid=1", login).data
                return b"Kick</a></td><td>N/A</td><td>N/A</td><td>N/A</td>" in page

            listener, _ = open_listener(self.port)
            with listener:
                # A loopback listener's address cells offer no ban or reserve.
                self.assertTrue(mvtest.wait_until(offers_no_ban, interval=0.5), "no N/A cells for a loopback listener")
                self.run_command(local)
                _, closed = httpclient.read_until_close(listener, timeout=20)
                self.assertTrue(closed, "%r kicked no listener" % command)
        elif "mode=kicksrc" in command:
            gone = self.example_log().count("Marovia 1 source disconnected.")
            self.run_command(local)
            self.assertTrue(mvtest.wait_until(
                lambda: self.example_log().count("Marovia 1 source disconnected.") > gone, timeout=20),
                "%r kicked no source" % command)
            self.feeder.close()
            self.feeder = self.feed()
        elif "mode=bandst" in command:
            self.run_command(local)
            entry = re.search(r"bandst=([\d.]+)&banmsk=(\d+)", command)
            self.assertIn("%s;%s;" % entry.groups(), read_text(os.path.join(self.run_dir, "mv_serv.ban")).splitlines())
        else:
            self.run_command(local)

    def check_setup_mode(self, folder, example):
        """What the README says a save and "Save and start broadcasting" do:
        the page's posts, with the form's port set to the mode's own."""
        conf = os.path.join(folder, "mv_serv.conf")
        form = "portbase=%d&password=readme-source&adminpassword=readme-admin&maxuser=32&logfile=mv_serv.log\n"
        self.assertEqual(post(self.setup_port, "/config", form % self.setup_port), 200)
        saved = read_text(conf).splitlines()
        for line in ("portbase=%d" % self.setup_port, "password=readme-source", "logfile=mv_serv.log"):
            self.assertIn(line, saved)
        self.assertFalse(os.path.exists(conf + ".backup"), "the first save in a folder of its own replaced a file")
        # Added by hand, then kept by the next save, whose file it replaced
        # stays as the backup.
        with open(conf, "a") as f:
            f.write("\nsrcip=127.0.0.1\ndestip=127.0.0.1\n")
        first = read_text(conf)
        self.assertEqual(post(self.setup_port, "/config", form % self.setup_port), 200)
        self.assertEqual(post(self.setup_port, "/runserver", "runserver\n"), 200)
        self.assertEqual(read_text(conf + ".backup"), first)
        saved = read_text(conf).splitlines()
        self.assertIn("srcip=127.0.0.1", saved)
        self.assertIn("destip=127.0.0.1", saved)
        self.assertTrue(mvtest.wait_until(
            lambda: "Listening for legacy source connections on port %d" % (self.setup_port + 1)
            in read_text(os.path.join(folder, "mv_serv.log")), timeout=60), "the saved file's server did not start")
        with open(os.path.join(self.run_dir, "mv_serv.conf"), "rb") as f:
            self.assertEqual(f.read(), example, "setup mode changed the example's file")
        self.assertFalse(os.path.exists(os.path.join(self.run_dir, "mv_serv.conf.backup")))

    def check_relay(self, folder, example):
        """The second server plays the example's stream, and logs in its own folder."""
        got = mvtest.wait_until(lambda: played(self.relay_port, 3), timeout=60, interval=0.5)
        self.assertIsNotNone(got, "the second server does not relay the example's stream")
        self.assertGreater(len(got), 4096)
        # The last bytes are the example's current source's.
        self.assertIn(got[-1024:], bytes(self.feeder.sent))
        line = "Listening for source and client connections on port %d" % self.relay_port
        self.assertIn(line, read_text(os.path.join(folder, "mv_serv.log")))
        self.assertNotIn(line, self.example_log())

    def test_every_command_works_as_written(self):
        ran = []
        server = None
        self.feeder = None
        servers = {"run-setup": (self.setup_port, self.check_setup_mode),
                   "run-relay": (self.relay_port, self.check_relay)}
        decoy = self.start_decoy()
        try:
            for marker, body in self.blocks:
                if marker in ("skip", "encoder"):
                    continue
                for command in commands(body):
                    if command == "bash scripts/test.sh":
                        continue
                    local = self.localise(command)
                    if command == "bash scripts/run-example.sh":
                        server = self.start(local, self.port, "example")
                        self.assertTrue(mvtest.wait_until(lambda: listening(self.port + 1), timeout=10))
                        # The commands that signal the server name it by this file.
                        with open(os.path.join(self.run_dir, "mv_serv.pid")) as f:
                            self.assertEqual(f.read().strip(), str(server.pid))
                        self.feeder = self.feed()
                    elif marker == "server":
                        self.assertIsNotNone(server, "%r runs beside the example server, started above it" % command)
                        where = re.match(r"cd (run-\w+) && ", command)
                        self.assertIn(where and where.group(1), servers, "%r: a server of its own folder" % command)
                        port, check = servers[where.group(1)]
                        with open(os.path.join(self.run_dir, "mv_serv.conf"), "rb") as f:
                            example = f.read()
                        p = self.start(local, port, "server%d" % len(ran))
                        check(self.folder(where.group(1)), example)
                        os.killpg(p.pid, signal.SIGTERM)
                        p.wait(timeout=20)
                    else:
                        self.assertIsNotNone(server, "%r needs the example server, started above it" % command)
                        self.run_admin_command(command, local)
                    ran.append(command)
                    self.assertIsNone(server.poll(), "the example server ended after %r" % command)
        finally:
            if self.feeder:
                self.feeder.close()
        self.assertIn("bash scripts/run-example.sh", ran)
        self.assertGreater(len(ran), 5)
        for mode in ("kickdst", "kicksrc", "bandst"):
            self.assertTrue([c for c in ran if re.search(r"mode=%s\b" % mode, c)], "the README gives a %s command" % mode)
        self.assertEqual(set(c.split(" && ")[0] for c in ran if c.startswith("cd run-")),
                         set("cd " + name for name in servers), "every server folder is run")
        self.assertEqual(self.signals_of(decoy), "", "signals sent to a process the README did not start")
        self.assertTrue([c for c in ran if c.startswith("kill ")], "the README signals its server")

    def test_a_daemon_is_signalled_by_the_pid_it_prints(self):
        """The README's daemon start, from the top of a tree: no PID file, the
        PID on its line and in its log, and signals by that PID act."""
        with open(README) as f:
            text = f.read()
        start = re.search(r"`(build/mv_serv daemon [^`]+)`", text)
        self.assertIsNotNone(start, "the README starts a daemon")
        for said in ("`mv_rive2 going daemon with PID [N]`", "`[MAIN] PID:`", "`kill -USR1 N`", "`kill N`"):
            self.assertTrue(said in text, "the README says %s" % said)
        # The daemon writes its log beside the executable: a link of it in
        # this tree keeps the build folder clean.
        build = self.folder("build")
        os.mkdir(build)
        try:
            os.link(mvtest.binary(), os.path.join(build, "mv_serv"))
        except OSError:
            shutil.copy2(mvtest.binary(), os.path.join(build, "mv_serv"))
        log = os.path.join(build, "mv_serv.log")
        terminal = os.path.join(self.tree, "daemon.out")
        # A file, not a pipe: the daemon keeps the terminal it was started from.
        with open(terminal, "wb") as out:
            code = subprocess.run(["bash", "-c", start.group(1)], cwd=self.tree, stdout=out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT).returncode
        said = read_text(terminal)
        printed = re.search(r"mv_rive2 going daemon with PID \[(\d+)\]", said)
        if printed:
            pid = int(printed.group(1))
            self.addCleanup(lambda: mvtest.pid_alive(pid) and os.kill(pid, signal.SIGKILL))
        self.assertEqual(code, 0, said)
        self.assertIsNotNone(printed, said)
        self.assertTrue(mvtest.wait_until(lambda: "[MAIN] PID: %d\n" % pid in read_text(log)), read_text(log)[-2000:])
        self.assertFalse(os.path.exists(os.path.join(self.run_dir, "mv_serv.pid")))
        os.kill(pid, signal.SIGUSR1)
        self.assertTrue(mvtest.wait_until(lambda: "[CONFIG] Starting stream config reload" in read_text(log)))
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(mvtest.wait_until(lambda: not mvtest.pid_alive(pid), timeout=20), "kill N did not stop it")

    def example_server(self, added=""):
        """The example's own file, as written, on this test's ports, with added lines."""
        with open(os.path.join(self.run_dir, "mv_serv.conf")) as f:
            example = f.read()
        return mvtest.Server(options={"portbase": None, "password": None, "adminpassword": None,
                                      "logfile": None, "srcip": None, "destip": None, "ypaddr": None},
                             config_text=example + added)

    def bitrate_shown(self):
        """The stream's bitrate as its statistics and a listener's head give it."""
        stats = httpclient.get(self.port, "/stats?sid=1&json=1").body
        head, _ = httpclient.stream_head(self.port, "/stream/1/")
        br = re.search(r"\r\nicy-br:(\d+)\r\n", head + "\r\n")
        return re.search(rb'"bitrate":"(\d+)"', stats).group(1).decode(), br and br.group(1)

    def test_the_v1_encoder_command_feeds_the_example(self):
        """libshout, given the port the README tells a v1 encoder, feeds stream 1."""
        if not shutil.which("shout"):
            self.skipTest("libshout's shout is not installed (scripts/test.sh installs libshout-tools)")
        with open(README) as f:
            text = f.read()
        told = re.search(r"\*\*v1 \(ICY\) encoders\*\*.*?port = (\d+), password = `([^`]+)`", text, re.S)
        self.assertIsNotNone(told, "the README tells what to give a v1 encoder")
        encoder = [commands(body) for marker, body in self.blocks if marker == "encoder"]
        self.assertEqual(len(encoder), 1, "one encoder block")
        self.assertEqual(len(encoder[0]), 1)
        command = encoder[0][0]
        given = re.search(r" -P (\d+) ", command)
        self.assertIsNotNone(given, command)
        self.assertEqual(given.group(1), told.group(1), "the command gives the port the text says")
        self.assertIn(" --pass %s " % told.group(2), command)
        # The README's 8000 is this test's port, as in the other commands.
        local = command.replace(" -P %s " % given.group(1), " -P %d " % (self.port + int(given.group(1)) - 8000))
        with open(os.path.join(self.run_dir, "song.mp3"), "wb") as f:
            f.write(silent_mp3(8))
        with self.example_server() as srv:
            srv.wait_for_log("Listening for legacy source connections on port %d" % (self.port + 1))
            out = open(os.path.join(self.run_dir, "shout.out"), "wb")
            with out:
                shout = subprocess.Popen(["bash", "-c", local], cwd=self.run_dir, stdout=out,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            self.procs.append(shout)
            srv.wait_for_log("[SRC 127.0.0.1 sid=1] Marovia 1 source connection starting.")
            # It gives no bitrate, as the README says.
            self.assertEqual(self.bitrate_shown(), ("0", "0"))
            self.assertEqual(shout.wait(timeout=COMMAND_TIMEOUT), 0,
                             "%r failed:\n%s" % (local, read_text(os.path.join(self.run_dir, "shout.out"))))
            srv.wait_for_log("[SRC 127.0.0.1 sid=1] Marovia 1 source disconnected.")

    def test_the_bitrate_sets_how_far_behind_live_a_listener_starts(self):
        """The README's figures at 128 kbit/s: with icy-br:128, without a
        bitrate, and without one but with its fixedbuffersize. The source
        sends numbered bytes, each piece only once the last is out, so every
        piece is a point a listener may join at; where a new listener starts
        is read from the bytes it gets first."""
        with open(README) as f:
            text = " ".join(f.read().split())
        said = re.search(r"at 128 kbit/s, about (\d+) s with `icy-br:128` and about (\d+) s without", text)
        self.assertIsNotNone(said, "the README says how far behind live a listener starts")
        fixed = re.search(r"`fixedbuffersize=(\d+)` in `run/mv_serv.conf` \(and a restart\) brings it to about (\d+) s",
                          text)
        self.assertIsNotNone(fixed, "the README says what fixedbuffersize does for an encoder without a bitrate")
        # A piece of the source's is a point to join at: the larger, the
        # fewer sends to wait for, but the coarser the start.
        piece = 4000
        cases = [
            # (what, source's icy-br, added setting, bitrate shown, pieces sent (a good deal more than a
            # quarter of the buffer), seconds the README gives)
            ("icy-br:128", "128", "", "128", 30, int(said.group(1))),
            ("no bitrate", "0", "", "0", 110, int(said.group(2))),
            ("no bitrate, a smaller fixed buffer", "0", "fixedbuffersize=%s\n" % fixed.group(1), "0", 30,
             int(fixed.group(2))),
        ]
        for what, br, added, shown, pieces, seconds in cases:
            with self.subTest(what), self.example_server(added) as srv:
                srv.wait_for_log("Listening for legacy source connections on port %d" % (self.port + 1))
                src = V1Source(self.port + 1)
                with contextlib.closing(src):
                    self.assertEqual(src.login("changeme"), V1_OK)
                    src.send_headers(["icy-name:Readme", "content-type:audio/mpeg", "icy-br:%s" % br])
                    src.send(numbered(0, piece))
                    pacer = mvtest.wait_until(self.try_listener, timeout=20, interval=0.2)
                    self.assertIsNotNone(pacer, "the stream does not play")
                    pacer, got = pacer[0], len(pacer[1])
                    with pacer:
                        for i in range(1, pieces):
                            src.send(numbered(i, piece))
                            while got < (i + 1) * piece:
                                data = pacer.recv(65536)
                                self.assertTrue(data, "the listener was dropped")
                                got += len(data)
                    self.assertEqual(self.bitrate_shown(), (shown, shown))
                    first = self.first_bytes()
                    behind = pieces * piece - joined_at(first)
                    self.assertAlmostEqual(behind / 16000.0, seconds, delta=1.0,
                                           msg="%s: %d bytes behind live" % (what, behind))

    def try_listener(self):
        try:
            return open_listener(self.port)
        except (OSError, AssertionError):
            return None

    def first_bytes(self):
        s, data = open_listener(self.port)
        with s:
            while len(data) < 12:
                more = s.recv(12 - len(data))
                self.assertTrue(more, "no audio after the head")
                data += more
        return data

    def test_the_example_starts_without_warnings(self):
        """The example's own settings cause no WARN or ERROR line."""
        with self.example_server() as srv:
            srv.wait_for_log("Listening for legacy source")
            srv.stop()
            with open(os.path.join(srv.dir, "mv_serv.log"), errors="replace") as f:
                lines = [l for l in f if "\tWARN\t" in l or "\tERROR\t" in l]
        self.assertEqual(lines, [])


class ReadmeParsing(unittest.TestCase):
    def test_blocks_and_markers(self):
        text = "intro\n<!-- readme-test: skip (why) -->\n```sh\na  # c\n```\n\n```ini\nk=v\n```\n" \
               "<!-- readme-test: server -->\n```sh\nb \\\n  c\n```\n```sh\n# only\nd\n```\n"
        blocks = readme_blocks(text)
        self.assertEqual([(m, commands(b)) for m, b in blocks],
                         [("skip", ["a"]), ("server", ["b c"]), ("", ["d"])])


if __name__ == "__main__":
    unittest.main()
