"""The README's shell commands, run as a newcomer would type them.

Every ```sh block of README.md runs in order, from the top of the tree, each
line its own command that must succeed. `bash scripts/run-example.sh` starts
the example server (in the background here) and a v1 source feeds its
stream, so the later commands find a station to talk to. A block marked
<!-- readme-test: server --> starts a server in the foreground: it must come
up and listen, and is then stopped. <!-- readme-test: skip (why) --> leaves
a block out, and `bash scripts/test.sh` is never run (it is what runs this).
The block marked <!-- readme-test: encoder --> is libshout's `shout` feeding
the example on the port the README gives a v1 encoder; it runs on a server
of its own, with a few seconds of MP3 frames as its file.

So that the test can run beside others, the example runs on free ports in a
folder of its own: the commands' 8000 and 8100 become those ports, and
`run/` and `../build/` that folder and the build under test. Nothing else in
a command is changed. A decoy beside it, whose command line reads like
another server's, must get none of the signals the commands send.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

import mvtest
from v1feed import Feeder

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


class ReadmeCommands(unittest.TestCase):
    def setUp(self):
        with open(README) as f:
            self.blocks = readme_blocks(f.read())
        self.build_dir = os.path.dirname(os.path.abspath(mvtest.binary()))
        self.run_dir = tempfile.mkdtemp(prefix="mv_readme_")
        # The legacy port, and the one after it, where an encoder given a
        # wrong number would connect.
        self.port = mvtest.free_port(3)
        self.setup_port = mvtest.free_port(1)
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
        shutil.rmtree(self.run_dir, ignore_errors=True)

    def localise(self, command):
        command = command.replace("127.0.0.1:8000", "127.0.0.1:%d" % self.port)
        command = command.replace("8100", str(self.setup_port))
        command = command.replace("../build/", self.build_dir + "/")
        command = re.sub(r"(?<![\w./])run/", self.run_dir + "/", command)
        command = re.sub(r"(?<![\w./])run(?=\s|$)", self.run_dir, command)
        return command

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

    def test_every_command_works_as_written(self):
        ran = []
        server = None
        feeder = None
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
                        feeder = Feeder(self.port + 1, password="changeme")
                        feeder.run_in_background(120)
                    elif marker == "server":
                        p = self.start(local, self.setup_port, "server%d" % len(ran))
                        os.killpg(p.pid, signal.SIGTERM)
                        p.wait(timeout=20)
                    else:
                        self.assertIsNotNone(server, "%r needs the example server, started above it" % command)
                        self.run_command(local)
                    ran.append(command)
                    self.assertIsNone(server.poll(), "the example server ended after %r" % command)
        finally:
            if feeder:
                feeder.close()
        self.assertIn("bash scripts/run-example.sh", ran)
        self.assertGreater(len(ran), 5)
        self.assertEqual(self.signals_of(decoy), "", "signals sent to a process the README did not start")
        self.assertTrue([c for c in ran if c.startswith("kill ")], "the README signals its server")

    def example_server(self):
        """The example's own file, as written, on this test's ports."""
        with open(os.path.join(self.run_dir, "mv_serv.conf")) as f:
            example = f.read()
        return mvtest.Server(options={"portbase": None, "password": None, "adminpassword": None,
                                      "logfile": None, "srcip": None, "destip": None, "ypaddr": None},
                             config_text=example)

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
            f.write(silent_mp3(3))
        with self.example_server() as srv:
            srv.wait_for_log("Listening for legacy source connections on port %d" % (self.port + 1))
            r = subprocess.run(["bash", "-c", local], cwd=self.run_dir, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT)
            self.assertEqual(r.returncode, 0, "%r failed:\n%s" % (local, r.stdout.decode(errors="replace")))
            srv.wait_for_log("[SRC 127.0.0.1 sid=1] Marovia 1 source connection starting.")
            srv.wait_for_log("[SRC 127.0.0.1 sid=1] Marovia 1 source disconnected.")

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
