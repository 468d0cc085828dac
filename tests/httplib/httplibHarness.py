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
