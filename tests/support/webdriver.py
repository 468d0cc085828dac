"""A small W3C WebDriver client over chromedriver's HTTP interface, for a
headless Chromium on loopback (standard library only).

    with webdriver.Browser() as b:          # skips when chromium is missing
        b.get("http://127.0.0.1:8000/")
        b.script("return document.title")

Every request has a time-out; the browser resolves no name but 127.0.0.1
and sends nothing of its own (see quiet_flags, for any launch of chromium);
the browser and chromedriver are ended by the context manager (or at
interpreter exit).
"""

import atexit
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

import mvtest


def quiet_flags(names=()):
    """Command-line flags for a chromium that looks up no name but loopback
    and starts no traffic of its own (updates, sync, safe browsing, metrics,
    translation, media routes): a test must not ask the network's resolver.
    Each of names (say "radio.test") resolves to 127.0.0.1, so that a page can
    come from a host name over plain http, which the browser does not trust as
    it trusts 127.0.0.1."""
    flags = ["--no-first-run", "--no-default-browser-check", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-extensions",
             "--disable-component-extensions-with-background-pages", "--disable-domain-reliability",
             "--disable-client-side-phishing-detection", "--disable-breakpad", "--metrics-recording-only",
             "--no-pings", "--disable-features=OptimizationHints,MediaRouter,Translate,DialMediaRouteProvider",
             "--host-resolver-rules=" + "".join("MAP %s 127.0.0.1, " % n for n in names) +
             "MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]
    # Its sandbox refuses to run as root.
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    return flags


def _tool(*names):
    for n in names:
        p = shutil.which(n)
        if p:
            return p
    return None


class Browser:
    """names: host names resolved to 127.0.0.1 (see quiet_flags); prefs: the
    profile's preferences, such as {"profile.cookie_controls_mode": 0}."""

    def __init__(self, timeout=20.0, names=(), prefs=None):
        driver = _tool("chromedriver")
        browser = _tool("chromium", "chromium-browser")
        if not driver or not browser:
            raise unittest.SkipTest("chromium and chromedriver are not installed (scripts/test.sh installs them)")
        self.timeout = timeout
        self.port = mvtest.free_port()
        self.profile = tempfile.mkdtemp(prefix="mv_chromium_")
        self.proc = subprocess.Popen([driver, "--port=%d" % self.port, "--allowed-ips=127.0.0.1"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        atexit.register(self.close)
        mvtest.wait_until(lambda: self._alive(), timeout=10)
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": browser, "args": [
                "--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                "--user-data-dir=" + self.profile] + quiet_flags(names),
                "prefs": prefs or {}},
            "unhandledPromptBehavior": "ignore"}}}
        self.session = self._call("POST", "/session", caps)["sessionId"]

    def _alive(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=self.timeout) as r:
                return json.loads(r.read().decode()).get("value")
        except urllib.error.HTTPError as e:
            value = json.loads(e.read().decode()).get("value", {})
            raise RuntimeError("%s %s: %s" % (method, path, value.get("message", value)))

    def _s(self, path):
        return "/session/%s%s" % (self.session, path)

    def get(self, url):
        self._call("POST", self._s("/url"), {"url": url})

    def script(self, text, *args):
        return self._call("POST", self._s("/execute/sync"), {"script": text, "args": list(args)})

    def frame(self, index):
        """Scripts run in the index-th frame of the current page from now on."""
        self._call("POST", self._s("/frame"), {"id": index})

    def top_frame(self):
        self._call("POST", self._s("/frame"), {"id": None})

    def cdp(self, command, params):
        return self._call("POST", self._s("/goog/cdp/execute"), {"cmd": command, "params": params})

    def alert_text(self):
        try:
            return self._call("GET", self._s("/alert/text"))
        except RuntimeError:
            return None

    def dismiss_alert(self):
        self._call("POST", self._s("/alert/dismiss"), {})

    def wait_for(self, text, timeout=10.0):
        """Waits until the script text returns a true value; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            v = self.script(text)
            if v or time.monotonic() > deadline:
                return v
            time.sleep(0.1)

    def close(self):
        if getattr(self, "proc", None) is None:
            return
        try:
            if getattr(self, "session", None):
                self._call("DELETE", self._s(""))
        except Exception:
            pass
        self.proc.kill()
        self.proc.wait(10)
        self.proc = None
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
