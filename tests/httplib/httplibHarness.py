"""Runs the HTTP library's harness program (tests/httplib/harness) and reads
what it prints."""

import os
import subprocess
import unittest


def binary():
    path = os.environ.get("MV_HTTPLIB_HARNESS")
    if not path:
        raise unittest.SkipTest("MV_HTTPLIB_HARNESS is not set")
    return path


class ClientResult:
    """What one client run printed, by request index."""

    def __init__(self, text):
        self.progress = {}
        self.errors = {}
        self.replies = {}  # index -> (code, version, body bytes)
        self.headers = {}  # index -> {name: value}
        for line in text.splitlines():
            kind, _, rest = line.partition(" ")
            index, _, rest = rest.partition(" ")
            if not index.isdigit():
                continue
            i = int(index)
            if kind == "progress":
                self.progress.setdefault(i, []).append(rest)
            elif kind == "error":
                self.errors[i] = rest
            elif kind == "reply":
                code, version, body = (rest.split(" ") + ["", "", ""])[:3]
                self.replies[i] = (int(code), version, bytes.fromhex(body))
            elif kind == "header":
                name, _, value = rest.partition(": ")
                self.headers.setdefault(i, {})[name] = value


def run_client(port, path="/", run_seconds=60, **options):
    args = [binary(), "client", str(port), path]
    for name, value in options.items():
        args += ["--" + name, str(value)]
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=run_seconds)
    if p.returncode != 0:
        raise AssertionError("harness failed (%d): %s" % (p.returncode, p.stderr.decode("utf-8", "replace")))
    return ClientResult(p.stdout.decode("utf-8", "replace"))


def get_url(url, timeout=30):
    """(status code, body) or raises AssertionError with the error text."""
    p = subprocess.run([binary(), "geturl", url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    out = p.stdout.decode("utf-8", "replace").strip()
    if p.returncode != 0:
        raise AssertionError("harness failed (%d): %s" % (p.returncode, p.stderr.decode("utf-8", "replace")))
    if out.startswith("status "):
        parts = out.split(" ")
        return int(parts[1]), bytes.fromhex(parts[2] if len(parts) > 2 else "")
    return None, out[len("error "):]


class HarnessServer:
    """The harness in server mode; .port once it listens, .requests the
    requests its application thread saw ("METHOD PATH PEER")."""

    def __init__(self, *options):
        import threading
        self._proc = subprocess.Popen([binary(), "server"] + list(options), stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = self._proc.stdout.readline().decode("utf-8", "replace").strip()
        if not first.startswith("port "):
            self._proc.stdin.close()
            self._proc.wait(10)
            raise AssertionError("harness did not listen: %r" % first)
        self.port = int(first.split()[1])
        self.requests = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self._proc.stdout:
            line = line.decode("utf-8", "replace").strip()
            if line.startswith("request "):
                self.requests.append(line[len("request "):])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        code = self.stop()
        if exc[0] is None and code != 0:
            raise AssertionError("harness server ended with status %d: %s" % (code, self.stderr_text))

    def stop(self):
        """Ends the harness; its exit status (0 unless it failed)."""
        if self._proc.poll() is None:
            self._proc.stdin.close()
            try:
                self._proc.wait(20)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait(5)
        self._reader.join(5)
        self.stderr_text = self._proc.stderr.read().decode("utf-8", "replace")[-4000:]
        self._proc.stdout.close()
        self._proc.stderr.close()
        return self._proc.returncode


def start_failure(*options):
    """What a harness server that must not start printed: (exit status, line)."""
    p = subprocess.run([binary(), "server"] + list(options), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=20)
    return p.returncode, p.stdout.decode("utf-8", "replace").strip()
