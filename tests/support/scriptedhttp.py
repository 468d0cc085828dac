"""A scripted HTTP server for testing the server's own HTTP clients.

Each server of a scenario listens on its own loopback port and plays one
script per accepted connection: the i-th connection plays connections[i],
every later one plays "then" (default: close at once). A script is a list of
steps:

    ["request"]              read one request (head, and a body by its
                             Content-Length) and record its bytes
    ["send", text]           send text (code points below 256 as bytes)
    ["drip", text, seconds]  send text one byte at a time, seconds apart
    ["sleep", seconds]
    ["hold"]                 stay silent until the client closes
    ["close"]                close now (the end of a script closes too)
    ["respond"]              read one request, record it, then play the
                             steps the server's responder returns for it
                             (Python only: ScriptedServer(..., responder=f),
                             f(server_index, request_bytes) -> steps)

In sent texts "{port0}", "{port1}", ... stand for the scenario's ports.

From Python:

    with ScriptedServer({"servers": [{"connections": [[["request"],
            ["send", "HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nhi"]]]}]}) as s:
        ... connect to s.ports[0] ...
        s.requests(0)  # list of bytes

As a program (for tests in C++): the scenario is the first argument (JSON).
It prints "ports P0 P1 ...", then "connect S C" for every connection and
"request S C HEX" for every request read, one line each, flushed (a request's
line before the steps after it); a line "sync" on its standard input is
answered "synced" after every line printed before; it ends when its
standard input closes (or after ten minutes at most).

    scriptedhttp.py --file-server DIR  serves DIR with http.server instead.

Loopback only; every socket wait has a time-out.
"""

import functools
import http.server
import json
import socket
import sys
import threading
import time

LOOPBACK = "127.0.0.1"
SOCKET_TIMEOUT = 30.0
MAX_HEAD = 1 << 20


def _bytes(text):
    return text.encode("latin-1")


class ScriptedServer:
    def __init__(self, scenario, on_event=None, responder=None):
        self._servers = scenario.get("servers", [])
        self._on_event = on_event
        self._responder = responder
        self._lock = threading.Lock()
        self._requests = [[] for _ in self._servers]
        self._connections = [0 for _ in self._servers]
        self._listeners = []
        self._threads = []
        self._stopping = threading.Event()
        self.ports = []

    # ------------------------------------------------------------ lifecycle

    def start(self):
        for _ in self._servers:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((LOOPBACK, 0))
            s.listen(16)
            s.settimeout(0.2)
            self._listeners.append(s)
            self.ports.append(s.getsockname()[1])
        for index, s in enumerate(self._listeners):
            t = threading.Thread(target=self._accept_loop, args=(index, s), daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def stop(self):
        self._stopping.set()
        for t in self._threads:
            t.join(5)
        for s in self._listeners:
            s.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ------------------------------------------------------------ results

    def requests(self, server=0):
        with self._lock:
            return list(self._requests[server])

    def connections(self, server=0):
        with self._lock:
            return self._connections[server]

    # ------------------------------------------------------------ serving

    def _event(self, text):
        if self._on_event:
            self._on_event(text)

    def _accept_loop(self, index, listener):
        while not self._stopping.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                number = self._connections[index]
                self._connections[index] += 1
            self._event("connect %d %d" % (index, number))
            plan = self._servers[index]
            scripts = plan.get("connections", [])
            script = scripts[number] if number < len(scripts) else plan.get("then", [])
            t = threading.Thread(target=self._play, args=(index, number, conn, script), daemon=True)
            t.start()

    def _substitute(self, text):
        for i, p in enumerate(self.ports):
            text = text.replace("{port%d}" % i, str(p))
        return text

    def _play(self, index, number, conn, script):
        conn.settimeout(SOCKET_TIMEOUT)
        pending = [b""]  # bytes read past the last request, per connection
        try:
            self._play_steps(index, number, conn, script, pending)
        except OSError:
            pass
        finally:
            conn.close()

    # False once the connection is over.
    def _play_steps(self, index, number, conn, script, pending):
        for step in script:
            if self._stopping.is_set():
                return False
            kind = step[0]
            if kind in ("request", "respond"):
                data, pending[0] = self._read_request(conn, pending[0])
                if data is None:
                    return False
                with self._lock:
                    self._requests[index].append(data)
                self._event("request %d %d %s" % (index, number, data.hex()))
                if kind == "respond" and self._responder:
                    if not self._play_steps(index, number, conn, self._responder(index, data), pending):
                        return False
            elif kind == "send":
                conn.sendall(_bytes(self._substitute(step[1])))
            elif kind == "drip":
                for b in _bytes(self._substitute(step[1])):
                    conn.sendall(bytes([b]))
                    if self._stopping.wait(step[2]):
                        break
            elif kind == "sleep":
                self._stopping.wait(step[1])
            elif kind == "hold":
                self._hold(conn)
                return False
            elif kind == "close":
                return False
        return True

    def _hold(self, conn):
        conn.settimeout(0.2)
        deadline = time.monotonic() + SOCKET_TIMEOUT * 4
        while not self._stopping.is_set() and time.monotonic() < deadline:
            try:
                if not conn.recv(4096):
                    return
            except socket.timeout:
                continue

    @staticmethod
    def _read_request(conn, pending):
        data = pending
        while b"\r\n\r\n" not in data:
            if len(data) > MAX_HEAD:
                return None, b""
            chunk = conn.recv(4096)
            if not chunk:
                return None, b""
            data += chunk
        head_end = data.index(b"\r\n\r\n") + 4
        length = 0
        for line in data[:head_end].split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip() or b"0")
        while len(data) < head_end + length:
            chunk = conn.recv(65536)
            if not chunk:
                return None, b""
            data += chunk
        end = head_end + length
        return data[:end], data[end:]


def _wait_for_stdin_end(emit, limit_seconds=600):
    done = threading.Event()

    def reader():
        try:
            for line in sys.stdin.buffer:
                if line.strip() == b"sync":
                    emit("synced")
        finally:
            done.set()

    threading.Thread(target=reader, daemon=True).start()
    done.wait(limit_seconds)


def _print(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def _file_server(directory):
    handler = functools.partial(_QuietHandler, directory=directory)
    httpd = http.server.ThreadingHTTPServer((LOOPBACK, 0), handler)
    httpd.timeout = SOCKET_TIMEOUT
    threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    _print("ports %d" % httpd.server_address[1])
    _wait_for_stdin_end(_print)
    httpd.shutdown()


def main(argv):
    if len(argv) >= 3 and argv[1] == "--file-server":
        _file_server(argv[2])
        return 0
    lock = threading.Lock()

    def emit(text):
        with lock:
            _print(text)

    server = ScriptedServer(json.loads(argv[1]), on_event=emit).start()
    emit("ports " + " ".join(str(p) for p in server.ports))
    _wait_for_stdin_end(emit)
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
