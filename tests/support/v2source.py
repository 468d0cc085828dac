"""A test v2 broadcasting tool: Tessaron frames, the XTEA encipher of the
log-in fields, and the exchange of a source that logs in, configures its
stream and sends data. Loopback only; every read has a time-out.

    src = v2source.V2Source(port)
    key = src.cipher()                       # "ACK:" + key -> key
    src.login(1, "dj", "sourcepass", key)   # "ACK:2.1:Allow"
    src.request(v2source.MIME_TYPE, "audio/mpeg")
    src.standby()                            # "ACK:Data transfer mode"
    src.send(v2source.MP3_DATA, b"...")
"""

import socket
import struct
import time

SYNC = 0x5A

AUTHENTICATE = 0x1001
BITRATE = 0x1002
BUFFER_SIZE = 0x1003
STANDBY = 0x1004
TERMINATE = 0x1005
FLUSH_METADATA = 0x1006
LISTENER_AUTH = 0x1007
MAX_PAYLOAD = 0x1008
CIPHER = 0x1009
MIME_TYPE = 0x1040
FILE_BEGIN = 0x1050
FILE_DATA = 0x1051
ICY_NAME = 0x1100
ICY_GENRE = 0x1101
ICY_URL = 0x1102
ICY_PUB = 0x1103
XML_METADATA = 0x3902
STREAM_ART = 0x4000
PLAYING_ART = 0x4100
PASS_THROUGH = 0x5001
MP3_DATA = 0x7000

DEFAULT_TIMEOUT = 5.0


def frame(msg_type, payload):
    """One frame; a str payload is sent as UTF-8 followed by its NUL."""
    if isinstance(payload, str):
        payload = payload.encode("utf-8") + b"\0"
    return struct.pack(">BBHH", SYNC, 0, msg_type, len(payload)) + payload + b"\0"


def parse_frame(data):
    """(type, payload, rest) of the first whole frame in data, or None."""
    if len(data) < 7:
        return None
    sync, zero, msg_type, length = struct.unpack(">BBHH", data[:6])
    if sync != SYNC or zero != 0:
        raise ValueError("not a frame: %r" % data[:8])
    if len(data) < 7 + length:
        return None
    return msg_type, data[6:6 + length], data[7 + length:]


def frames_in(data):
    """Every whole frame in data as (type, payload)."""
    out = []
    while True:
        f = parse_frame(data)
        if f is None:
            return out
        out.append((f[0], f[1]))
        data = f[2]


def text_of(payload):
    return payload.split(b"\0", 1)[0].decode("utf-8", "replace")


def multipart(msg_type, data, parts, msg_id=1):
    """The frames of data split into `parts` pieces, as (index, frame), index from 1."""
    size = -(-len(data) // parts) if data else 0
    out = []
    for i in range(parts):
        piece = data[i * size:(i + 1) * size]
        out.append((i + 1, frame(msg_type, struct.pack(">HHH", msg_id, parts, i + 1) + piece)))
    return out


def _xtea_encipher(v0, v1, k):
    delta, mask, total = 0x9E3779B9, 0xFFFFFFFF, 0
    for _ in range(32):
        v0 = (v0 + ((((v1 << 4) ^ (v1 >> 5)) + v1) ^ (total + k[total & 3]))) & mask
        total = (total + delta) & mask
        v1 = (v1 + ((((v0 << 4) ^ (v0 >> 5)) + v0) ^ (total + k[(total >> 11) & 3]))) & mask
    return v0, v1


def xtea_hex(text, key):
    """text enciphered under key as hexadecimal digits, 16 per 8-byte block
    (the text padded with zero bytes); the empty text gives ""."""
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    kb = (key.encode("utf-8") if isinstance(key, str) else bytes(key))[:16].ljust(16, b"\0")
    k = struct.unpack(">4I", kb)
    if len(data) % 8:
        data += b"\0" * (8 - len(data) % 8)
    out = []
    for i in range(0, len(data), 8):
        v0, v1 = struct.unpack(">2I", data[i:i + 8])
        out.append("%08x%08x" % _xtea_encipher(v0, v1, k))
    return "".join(out)


class V2Source:
    def __init__(self, port, host="127.0.0.1", timeout=DEFAULT_TIMEOUT, source=None):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.settimeout(timeout)
        self.timeout = timeout
        self._buf = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, msg_type, payload):
        self.sock.sendall(frame(msg_type, payload))

    def read_frame(self, timeout=None):
        """(type, payload) of the next frame; None when the server closed."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            f = parse_frame(self._buf)
            if f is not None:
                self._buf = f[2]
                return f[0], f[1]
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no whole frame within the time-out")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return None
            self._buf += chunk

    def reply(self, timeout=None):
        """(type, text) of the next reply frame; None when the server closed."""
        f = self.read_frame(timeout)
        return None if f is None else (f[0], text_of(f[1]))

    def request(self, msg_type, payload):
        """Sends one frame and returns the reply text (None when closed);
        the reply must carry the request's type."""
        self.send(msg_type, payload)
        r = self.reply()
        if r is None:
            return None
        if r[0] != msg_type:
            raise AssertionError("reply of type 0x%x to a request of type 0x%x" % (r[0], msg_type))
        return r[1]

    def closed(self, timeout=None):
        """True when the server closes the connection (nothing more arrives)."""
        try:
            return self.read_frame(timeout) is None
        except TimeoutError:
            return False

    def cipher(self, version="2.1"):
        """The cipher key from the server's "ACK:" reply; the whole reply
        when it is not an ACK."""
        r = self.request(CIPHER, version)
        return r[4:] if r and r.startswith("ACK:") else r

    def login(self, sid, user, password, key, version="2.1"):
        return self.request(AUTHENTICATE, "%s:%s:%s:%s" % (version, sid, xtea_hex(user, key), xtea_hex(password, key)))

    def standby(self):
        return self.request(STANDBY, "")

    def connect_and_login(self, sid=1, user="dj", password="sourcepass", config=()):
        """Cipher exchange, log-in, the given (type, text) configuration
        messages and standby; fails unless each step is accepted."""
        key = self.cipher()
        r = self.login(sid, user, password, key)
        if r != "ACK:2.1:Allow":
            raise AssertionError("log-in refused: %r" % r)
        for t, text in config:
            r = self.request(t, text)
            if not r or not r.startswith("ACK"):
                raise AssertionError("configuration 0x%x refused: %r" % (t, r))
        r = self.standby()
        if r != "ACK:Data transfer mode":
            raise AssertionError("standby refused: %r" % r)
