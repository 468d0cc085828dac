"""End-to-end test harness: runs the built server in a temporary directory.

Everything stays on loopback and every wait has a time-out. A server started
here is always killed at the end (context manager exit, or at interpreter exit
as a last resort), daemon children included.

    import mvtest
    with mvtest.Server({"streamtitle_1": "x"}) as srv:
        srv.wait_for_log("[MAIN] PID: ")
        srv.send_signal(signal.SIGHUP)
        code = srv.stop()

The binary comes from $MV_SERV. Its name look-ups are answered from the
hosts file alone (the preloaded library the build makes, $MV_HOSTS_ONLY or
beside the binary): names under .invalid fail as they should, and a server
that looks up any other name outside /etc/hosts fails its test when closed.
A name under slow.invalid fails too, but only after $MV_SLOW_LOOKUP_SECONDS
(pass it in env), as a name whose DNS server does not answer; the addresses
in $MV_SLOW_REVERSE_NAMES ("address=name ...") get their names as late.
"""

import atexit
import errno
import fcntl
import itertools
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

DEFAULT_TIMEOUT = 10.0
LOOPBACK = "127.0.0.1"

_live = set()  # Server objects whose processes may still run


def binary():
    path = os.environ.get("MV_SERV")
    if not path:
        raise unittest.SkipTest("MV_SERV is not set")
    return path


# Ports are picked below the system's ephemeral range: a port from inside it
# can be handed to some other client socket on the machine between the check
# here and the server's bind, and the server then fails with "port in use".
_PICK_LOW = 20000


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# A port handed out here is reserved against every other test process on the
# machine that picks its ports here (other test runs included) until it is
# released or its process ends: between the pick and the server's bind,
# and while a stopped server waits to start again, another test could
# otherwise take it. A reservation is a lock on the byte of that number in
# one shared file, which the system drops when the process goes.
_RESERVATIONS = os.path.join(tempfile.gettempdir(), "mv_test_ports.lock")
_reservation_fd = None
_reserved = set()  # this process's reservations
_reservation_guard = threading.Lock()


def _reserve(port):
    """True when this process now holds port; False when another process holds it."""
    global _reservation_fd
    with _reservation_guard:
        if port in _reserved:
            return False
        if _reservation_fd is None:
            try:
                # Every process opens it once and never closes it: closing any
                # descriptor of the file would drop all of its locks.
                _reservation_fd = os.open(_RESERVATIONS, os.O_RDWR | os.O_CREAT, 0o666)
            except OSError:
                _reservation_fd = -1  # not shared here: picks are checked by binding alone
        if _reservation_fd >= 0:
            try:
                fcntl.lockf(_reservation_fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
            except OSError as e:
                if e.errno in (errno.EACCES, errno.EAGAIN):
                    return False
        _reserved.add(port)
        return True


def release_ports(base, count=1):
    """Gives up ports this process reserved (free_port), for other tests to pick."""
    with _reservation_guard:
        for port in range(base, base + count):
            if port not in _reserved:
                continue
            _reserved.discard(port)
            if _reservation_fd >= 0:
                try:
                    fcntl.lockf(_reservation_fd, fcntl.LOCK_UN, 1, port)
                except OSError:
                    pass


def _reserve_range(base, count):
    for i in range(count):
        if not _reserve(base + i):
            release_ports(base, i)
            return False
    return True


def free_port(count=1):
    """A loopback port p such that p .. p+count-1 were all free just now,
    reserved for this process (see release_ports)."""
    high = _ephemeral_low() - count
    rng = random.Random()  # seeded from the system, so parallel runs differ
    for attempt in range(400):
        holders = []
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            holders.append(s)
            if attempt < 300 and high > _PICK_LOW:
                try:
                    s.bind((LOOPBACK, rng.randrange(_PICK_LOW, high)))
                except OSError:
                    continue
            else:
                s.bind((LOOPBACK, 0))
            base = s.getsockname()[1]
            if base + count > 65535:
                continue
            ok = True
            for i in range(1, count):
                t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                holders.append(t)
                try:
                    t.bind((LOOPBACK, base + i))
                except OSError:
                    ok = False
                    break
            if ok and _reserve_range(base, count):
                return base
        finally:
            for h in holders:
                h.close()
    raise RuntimeError("no free loopback port range of %d" % count)


_fresh_addresses = itertools.count(1)


def fresh_address():
    """A loopback address (127.1.x.y) that no earlier call gave out. The server
    writes a peer's refusal lines once a second per address and kind, so a
    test that reads one such line per connection gives each its own address."""
    n = next(_fresh_addresses)
    return "127.1.%d.%d" % (n // 250 % 250, n % 250 + 1)


def wait_until(predicate, timeout=DEFAULT_TIMEOUT, interval=0.02):
    """Polls predicate until it returns a true value (returned) or time runs out (None)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def _legacy_ports(portbase, opts, config_text):
    """The legacy source ports a server of these options opens after its main port."""
    values = dict((k, v) for k, v in opts.items() if v is not None)
    for line in config_text.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            values[k.strip()] = v.strip()
    ports = []
    try:
        legacy = int(values.get("portlegacy", portbase + 1))
    except ValueError:
        legacy = 0
    if legacy > 0:
        ports.append(legacy)
    for k, v in values.items():
        if re.fullmatch(r"streamportlegacy_\d+", k) and v.isdigit() and int(v) > 0:
            ports.append(int(v))
    return ports


def _listening(port, pid=None):
    """True when some socket listens on the TCP port (IPv4 or IPv6); with pid,
    only a socket of that process counts."""
    inodes = set()
    tables = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
            tables += 1
        except (OSError, StopIteration, IndexError, ValueError):
            pass
    if not tables:
        return True  # no table to look at: nothing to wait for
    if pid is None or not inodes:
        return bool(inodes)
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:[") and link[8:-1] in inodes:
                return True
    except OSError:
        pass
    return False


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie still answers signal 0; look at its state.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def all_threads_stopped(pid):
    """True when every thread of pid is in the stopped state (after SIGSTOP)."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
        for t in tasks:
            with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "T":
                    return False
    except OSError:
        return False
    return bool(tasks)


class limited_descriptors:
    """Servers started inside run under a shell that lowers their limit of
    open descriptors to n:

        with mvtest.limited_descriptors(64):
            with mvtest.Server() as srv: ...
    """

    def __init__(self, n):
        self.n = n

    def __enter__(self):
        self.real = binary()
        self.dir = tempfile.mkdtemp(prefix="mv_fdlimit_")
        wrapper = os.path.join(self.dir, "limited")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nulimit -n %d || exit 99\nexec "%s" "$@"\n' % (self.n, self.real))
        os.chmod(wrapper, 0o700)
        os.environ["MV_SERV"] = wrapper
        return self

    def __exit__(self, *exc):
        os.environ["MV_SERV"] = self.real
        shutil.rmtree(self.dir, ignore_errors=True)
        return False


def hosts_only_env(base=None, refused_path=None):
    """The environment for a server under test: base (default: ours) with the
    look-ups of the hosts file alone preloaded, the names refused that are not
    meant to fail noted in refused_path."""
    env = dict(os.environ if base is None else base)
    library = os.environ.get("MV_HOSTS_ONLY") or os.path.join(os.path.dirname(binary()), "libmv_hostsonly.so")
    if not os.path.exists(library):
        return env
    env["LD_PRELOAD"] = " ".join(p for p in (library, env.get("LD_PRELOAD")) if p)
    # A sanitizer runtime wants to be first; the library needs no checks.
    env["ASAN_OPTIONS"] = ":".join(p for p in (env.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if p)
    if refused_path:
        env["MV_REFUSED_LOOKUPS"] = refused_path
    return env


def run_once(args, cwd=None, timeout=DEFAULT_TIMEOUT, stdin_text=None):
    """Runs the binary to completion: (exit code, stdout, stderr) as text."""
    p = subprocess.run([binary()] + list(args), cwd=cwd, input=(stdin_text or "").encode(),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, env=hosts_only_env())
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class Server:
    """One server process in a fresh temporary directory.

    options: dict of configuration keys written to mv_serv.conf in that
    directory (portbase, passwords, log and list files default to safe values
    inside it; pass a key with value None to leave it out). config_text is
    appended verbatim. args: command line; by default the config file path.
    daemon=True runs "daemon <config>" and follows the daemon child.
    stdout_pipe=True gives the server a pipe as standard output that nobody
    reads (a stalled supervisor); stdout() is then empty.
    """

    def __init__(self, options=None, config_text="", args=None, daemon=False, start=True, files=None,
                 env=None, stdin_text=None, stdout_pipe=False):
        self.dir = tempfile.mkdtemp(prefix="mv_e2e_")
        self.port = free_port(2)  # portbase and the legacy port after it
        self._reserved_port = self.port
        self.config_path = os.path.join(self.dir, "mv_serv.conf")
        self.log_path = os.path.join(self.dir, "mv_serv.log")
        self.stdout_path = os.path.join(self.dir, "stdout.txt")
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        self.refused_path = os.path.join(self.dir, "refused-lookups.txt")
        self.daemon = daemon
        self.proc = None
        self.pid = None  # the server's pid (the daemon child in daemon mode)
        self.exit_code = None
        self._keep = os.environ.get("MV_KEEP_TMP") == "1"
        self._env = env
        self._stdin_text = stdin_text
        self._stdout_pipe = stdout_pipe
        self._stdout_reader = None

        opts = {
            "portbase": str(self.port),
            "password": "sourcepass",
            "adminpassword": "adminpass",
            "logfile": self.log_path,
            "w3clog": os.path.join(self.dir, "mv_w3c.log"),
            "banfile": os.path.join(self.dir, "mv_serv.ban"),
            "ripfile": os.path.join(self.dir, "mv_serv.rip"),
            "srcip": LOOPBACK,
            "destip": LOOPBACK,
            # Every start looks the directory's host up; a dotted address
            # keeps that look-up off the network.
            "ypaddr": LOOPBACK,
            "cpucount": "1",
        }
        for k, v in (options or {}).items():
            opts[k] = None if v is None else str(v)
        self._legacy_ports = _legacy_ports(self.port, opts, config_text) if args is None else []
        # Only ports picked here may be picked again when another test took them first.
        self._picked = args is None and "portbase" not in (options or {}) and "portlegacy" not in (options or {}) \
            and "portbase" not in config_text and "portlegacy" not in config_text
        self._opts, self._config_text = opts, config_text
        lines = ["%s=%s" % (k, v) for k, v in opts.items() if v is not None]
        with open(self.config_path, "w") as f:
            f.write("\n".join(lines) + "\n" + config_text)
        for name, content in (files or {}).items():
            path = os.path.join(self.dir, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb" if isinstance(content, bytes) else "w") as f:
                f.write(content)

        if args is None:
            args = [self.config_path]
        self.args = (["daemon"] if daemon else []) + list(args)
        _live.add(self)
        if start:
            self.start()

    # ---- life ----
    def start(self):
        out = open(self.stdout_path, "wb")
        err = open(self.stderr_path, "wb")
        stdout = out
        if self._stdout_pipe:
            self._close_stdout_reader()
            self._stdout_reader, stdout = os.pipe()
        try:
            self.proc = subprocess.Popen([binary()] + self.args, cwd=self.dir, stdout=stdout, stderr=err,
                                         stdin=subprocess.PIPE if self._stdin_text is not None else subprocess.DEVNULL,
                                         env=hosts_only_env(self._env, self.refused_path))
        finally:
            out.close()
            err.close()
            if self._stdout_pipe:
                os.close(stdout)
        if self._stdin_text is not None:
            try:
                self.proc.stdin.write(self._stdin_text.encode())
                self.proc.stdin.close()
            except OSError:
                pass
        if self.daemon:
            # The parent ends once the child serves or has failed, and names
            # the child either way (on stderr when it failed).
            try:
                self.proc.wait(timeout=DEFAULT_TIMEOUT)
            except subprocess.TimeoutExpired:
                raise AssertionError("daemon parent did not exit")
            m = wait_until(lambda: re.search(r"PID \[(\d+)\]", self.stdout() + self.stderr()), 2)
            if m:
                self.pid = int(m.group(1))
        else:
            self.pid = self.proc.pid
        return self

    def running(self):
        if self.pid is None:
            return False
        if not self.daemon:
            return self.proc.poll() is None
        return pid_alive(self.pid)

    def send_signal(self, sig):
        if self.pid is not None and self.running():
            os.kill(self.pid, sig)

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the server to end; its exit code (None for a daemon child, or on time-out)."""
        if self.pid is None:
            return None
        if not self.daemon:
            try:
                self.exit_code = self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                return None
            return self.exit_code
        wait_until(lambda: not pid_alive(self.pid), timeout)
        return None

    def stop(self, sig=signal.SIGTERM, timeout=DEFAULT_TIMEOUT):
        """Asks the server to end with sig; returns the exit code (see wait_exit)."""
        self.send_signal(sig)
        code = self.wait_exit(timeout)
        if self.running():
            raise AssertionError("server did not stop within %.1f s after signal %d" % (timeout, sig))
        return code

    def kill(self):
        if self.pid is not None and self.running():
            try:
                os.kill(self.pid, signal.SIGKILL)
            except OSError:
                pass
        if self.proc is not None:
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass

    def _close_stdout_reader(self):
        if self._stdout_reader is not None:
            os.close(self._stdout_reader)
            self._stdout_reader = None

    def close(self, check=True):
        """Ends the server; with check, fails when it looked up names the
        network would have had to answer."""
        self.kill()
        self._close_stdout_reader()
        _live.discard(self)
        release_ports(self._reserved_port, 2)
        refused = self.refused_lookups()
        if not self._keep:
            shutil.rmtree(self.dir, ignore_errors=True)
        if check and refused:
            raise AssertionError("the server looked up names outside /etc/hosts, which would ask the network's "
                                 "resolver (use a dotted address, a name from /etc/hosts, or a name under .invalid "
                                 "where the look-up must fail): %s" % ", ".join(map(repr, refused)))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is not None:
            sys.stderr.write(self.describe())
        self.close(check=exc[0] is None)
        return False

    # ---- output ----
    @staticmethod
    def _read(path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stdout(self):
        return self._read(self.stdout_path)

    def stderr(self):
        return self._read(self.stderr_path)

    def log(self):
        return self._read(self.log_path)

    def file(self, name):
        return self._read(os.path.join(self.dir, name))

    def path(self, name):
        return os.path.join(self.dir, name)

    def log_lines(self):
        """The log file as (type name, message) pairs."""
        out = []
        for line in self.log().splitlines():
            parts = line.split("\t", 2)
            if len(parts) == 3:
                out.append((parts[1], parts[2]))
        return out

    def _wait_text(self, source, needle, timeout):
        def found():
            text = source()
            if isinstance(needle, re.Pattern):
                return needle.search(text)
            return needle in text
        return wait_until(found, timeout)

    def wait_for_log(self, needle, timeout=DEFAULT_TIMEOUT):
        """Waits until the log file holds needle (text or compiled regex); fails the test otherwise."""
        r = self._wait_text(self.log, needle, timeout)
        if not r:
            raise AssertionError("log line %r not seen within %.1f s\n%s" % (needle, timeout, self.describe()))
        return r

    def wait_for_stdout(self, needle, timeout=DEFAULT_TIMEOUT):
        r = self._wait_text(self.stdout, needle, timeout)
        if not r:
            raise AssertionError("console line %r not seen within %.1f s\n%s" % (needle, timeout, self.describe()))
        return r

    def wait_ready(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the main port accepts connections."""
        def accepting():
            # Another test's socket may have taken the port picked here: only
            # our own server's counts, or the test would talk to a stranger.
            if not _listening(self.port, self.pid):
                return False
            try:
                with socket.create_connection((LOOPBACK, self.port), timeout=0.5):
                    return True
            except OSError:
                return False
        state = None
        for attempt in range(3):
            state = wait_until(lambda: "up" if accepting() else (None if self.running() else "down"), timeout)
            if state == "up":
                self._wait_legacy_ports(timeout)
            # A legacy port lost to another socket ends the server after its
            # main port was seen accepting.
            if attempt < 2 and self._lost_port_race():
                self._repick()
                self.start()
                continue
            break
        if state != "up":
            raise AssertionError("port %d not accepting within %.1f s\n%s" % (self.port, timeout, self.describe()))

    def _wait_legacy_ports(self, timeout):
        # The legacy source ports open after the main one. Watched in the
        # kernel's socket table, so the server sees no probe; a port the
        # server could not open is not waited for.
        for port in self._legacy_ports:
            wait_until(lambda: _listening(port, self.pid) or not self.running() or
                       ("[MICROSERVER] Error opening port %d " % port) in self.log(), timeout)

    def _lost_port_race(self):
        if not self._picked or self.running():
            return False
        text = self.stderr() + self.log()
        return any(("Error opening port %d because" % p) in text and "address already in use" in text
                   for p in (self.port, self.port + 1))

    def _repick(self):
        """Another test's server bound a port picked here first: new ports, fresh files."""
        release_ports(self._reserved_port, 2)
        self.port = self._reserved_port = free_port(2)
        self._opts["portbase"] = str(self.port)
        self._legacy_ports = _legacy_ports(self.port, self._opts, self._config_text)
        lines = ["%s=%s" % (k, v) for k, v in self._opts.items() if v is not None]
        with open(self.config_path, "w") as f:
            f.write("\n".join(lines) + "\n" + self._config_text)
        for path in (self.log_path, self.stdout_path, self.stderr_path):
            open(path, "w").close()

    def refused_lookups(self):
        """The names looked up outside /etc/hosts that are not meant to fail."""
        return self._read(self.refused_path).splitlines()

    def describe(self):
        return ("--- server in %s, args %r, pid %r\n--- stdout:\n%s\n--- stderr:\n%s\n--- log:\n%s\n"
                "--- names refused outside /etc/hosts: %s\n" %
                (self.dir, self.args, self.pid, self.stdout()[-4000:], self.stderr()[-4000:], self.log()[-4000:],
                 ", ".join(map(repr, self.refused_lookups())) or "none"))

    # ---- network ----
    def connect(self, port=None, timeout=5.0, source=None):
        """A socket connected to the server on loopback (from the loopback address
        source when given), with a time-out on every operation."""
        s = socket.create_connection((LOOPBACK, port or self.port), timeout=timeout,
                                     source_address=(source, 0) if source else None)
        s.settimeout(timeout)
        return s

    def http_get(self, path, headers=None, port=None, timeout=5.0):
        """Sends one GET and reads until the server closes: (head text, body bytes)."""
        s = self.connect(port, timeout)
        try:
            req = "GET %s HTTP/1.0\r\nHost: %s\r\n" % (path, LOOPBACK)
            for k, v in (headers or {}).items():
                req += "%s: %s\r\n" % (k, v)
            s.sendall((req + "\r\n").encode("latin-1"))
            data = recv_all(s, timeout)
        finally:
            s.close()
        head, _, body = data.partition(b"\r\n\r\n")
        return head.decode("latin-1"), body


def mode_server(mode, words=(), files=None, options=None, start=True):
    """A server in setup or builder mode ("setup" or "builder") in a fresh
    directory holding files (setup/ and config_builder/ fixtures among them),
    on its own port and log file, with the extra command-line words given
    (for example "destip=any"). mv_serv.conf is written as for Server, for
    "/config" and "/runserver" to read."""
    srv = Server(options=options, files=files, start=False, args=[])
    srv.args = [mode, "portbase=%d" % srv.port, "logfile=%s" % srv.log_path] + list(words)
    if start:
        srv.start()
    return srv


def recv_all(sock, timeout=5.0, limit=1 << 24):
    """Reads until the peer closes, the limit is reached or timeout seconds pass."""
    deadline = time.monotonic() + timeout
    chunks = []
    size = 0
    while size < limit:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            b = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            break
        if not b:
            break
        chunks.append(b)
        size += len(b)
    return b"".join(chunks)


def read_proc_status(pid):
    """/proc/<pid>/status as a dict."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k.strip()] = v.strip()
    return out


def rss_kb(pid):
    """The resident memory of pid in kB."""
    return int(read_proc_status(pid)["VmRSS"].split()[0])


def cpu_seconds(pid):
    """User and system CPU time of pid so far (from clock ticks, a count)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sanitized(pid):
    """True when pid runs under a sanitizer runtime, whose quarantine keeps
    freed memory resident: its memory figures say nothing about the server."""
    try:
        with open("/proc/%d/maps" % pid) as f:
            return any(name in f.read() for name in ("libasan", "libtsan", "libmsan"))
    except OSError:
        return False


def assert_memory_grew_less(test, pid, before_kb, limit_kb):
    """Fails test when pid's resident memory grew by limit_kb or more since
    before_kb (not judged under a sanitizer)."""
    if sanitized(pid):
        return
    grown = rss_kb(pid) - before_kb
    test.assertLess(grown, limit_kb, "resident memory grew by %d kB" % grown)


@atexit.register
def _kill_leftovers():
    for s in list(_live):
        s.close(check=False)


def main():
    unittest.main(verbosity=2)
