"""A listener on the backup file gets it at the stream's pace, not as fast as
the network takes it: the burst a listener gets at its start, then the
stream's bitrate, or the file's own (by its frame heads) when the stream
has none. v1 listeners keep their metadata blocks icy-metaint bytes apart
through the change to the file and back, and hear the file from its start
after the live bytes; v2 listeners get whole frames.

Three servers side by side: a 128 kbit/s and a 320 kbit/s file on streams
whose source sent no bitrate, and the 320 kbit/s file on a 128 kbit/s
stream.

Files of every size and kind are paced too: a file of a few bytes goes out
at the pace in a send a step (not a send per file length), an Ogg file by
its granule positions, and a file whose rate nothing gives (free-format
MPEG, ADTS of no known sample rate, a single frame, bytes that are no
audio) at the stream's bitrate limit, else 320 kbit/s; never as fast as a
reader takes it. So is a file whose heads claim a rate no real audio has,
configured or sent by a v2 source."""

import os
import random
import socket
import struct
import threading
import time
import unittest

import mvtest
import player
import v2source
from v1source import OK, V1Source
from v2source import V2Source

METAINT = 8192
ON_BACKUP = 10.0  # seconds measured on the file, after its first second
V2_AGENT = "Tessaron/2.1 TestPlayer/1.0"


def mp3_frames(kbps, count):
    """MPEG 1 layer III frames at 48 kHz (no padding): 144 * rate / 48000 bytes each."""
    index = {128: 9, 320: 14}[kbps]
    length = 144 * kbps * 1000 // 48000
    out = bytearray()
    for i in range(count):
        out += bytes([0xFF, 0xFB, index << 4 | 1 << 2, 0x44]) + bytes([(i * 7 + 3) & 0x7F]) * (length - 4)
    return bytes(out)


class Reader(player.Recorder):
    """Reads a stream as fast as it can, noting when each piece came."""

    def first_arrival_after(self, size):
        with self.lock:
            for t, n in self.arrivals:
                if n > size:
                    return t
        return None


def deframe(data, interval):
    """Audio bytes and block texts of a v1 stream with blocks every interval bytes."""
    audio, texts, at = bytearray(), [], 0
    while len(data) - at > interval:
        audio += data[at:at + interval]
        at += interval
        n = data[at]
        if len(data) - at < 1 + 16 * n:
            break
        texts.append(bytes(data[at + 1:at + 1 + 16 * n]).rstrip(b"\0"))
        at += 1 + 16 * n
    return bytes(audio), texts


def frames_of(data):
    """The audio payload of whole v2 frames; fails on a byte that is no frame."""
    out, at = bytearray(), 0
    while len(data) - at >= 7:
        sync, zero, kind, length = struct.unpack_from(">BBHH", data, at)
        if sync != 0x5A or zero != 0:
            raise AssertionError("no frame head at byte %d" % at)
        if len(data) - at < length + 7:
            break
        if kind == 0x7000:
            out += data[at + 6:at + 6 + length]
        at += length + 7
    return bytes(out)


def listener(srv, path, headers):
    """A Reader on the stream once the server answers it with 200, else None."""
    def attempt():
        p = player.Player(srv.port, path, headers)
        try:
            head = p.read_head()
        except (socket.timeout, player.Closed, OSError):
            head = b""
        if b" 200 " in head.split(b"\r\n", 1)[0]:
            return Reader(p)
        p.close()
        return None
    return mvtest.wait_until(attempt, timeout=10)


def side_by_side(test, cases, check):
    """Runs every case's run() in its own thread, then checks each."""
    threads = [threading.Thread(target=c.run, daemon=True) for c in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    for c in cases:
        with test.subTest(c.name):
            if c.failure:
                raise c.failure
            check(c)


class Case:
    def __init__(self, name, file_kbps, stream_kbps):
        self.name, self.file_kbps, self.stream_kbps = name, file_kbps, stream_kbps
        self.rate = (stream_kbps or file_kbps) * 1000 // 8
        self.backup = mp3_frames(file_kbps, 60)
        self.live = random.Random(file_kbps + stream_kbps).randbytes(20000)
        self.live2 = random.Random(file_kbps * 7 + stream_kbps).randbytes(200000)
        self.failure = None

    def headers(self):
        h = ["icy-name:Paced", "content-type:audio/mpeg", "icy-pub:0"]
        if self.stream_kbps:
            h.append("icy-br:%d" % self.stream_kbps)
        return h

    def run(self):
        try:
            with mvtest.Server({"streambackupfile_1": "backup.mp3", "metainterval": str(METAINT)},
                               files={"backup.mp3": self.backup}) as srv:
                srv.wait_ready()
                self.play(srv)
        except Exception as e:  # reported by the test thread
            self.failure = e

    def source(self, srv, first):
        src = V1Source(srv.port + 1)
        assert src.login("sourcepass") == OK
        src.send_headers(self.headers())
        src.send(first)
        return src

    def play(self, srv):
        src = self.source(srv, self.live[:1000])
        v1 = listener(srv, "/", {"User-Agent": "Paced/1.0", "Icy-MetaData": "1"})
        v2 = listener(srv, "/stream/1/", {"User-Agent": V2_AGENT})
        assert v1 and v2, "the stream took no listener\n" + srv.describe()
        for r in (v1, v2):
            r.start()
        try:
            src.send(self.live[1000:])
            live_raw = len(self.live) + len(self.live) // METAINT
            assert mvtest.wait_until(lambda: v1.size() >= live_raw), "the live bytes did not all arrive"
            time.sleep(0.3)
            sizes = {r: r.size() for r in (v1, v2)}
            src.close()
            # On the file: the burst, then the pace.
            starts = {}
            for r in (v1, v2):
                at = mvtest.wait_until(lambda: r.first_arrival_after(sizes[r]), timeout=5)
                assert at, "no backup bytes came"
                starts[r] = at
            time.sleep(max(0.0, max(starts.values()) + 1.0 + ON_BACKUP - time.monotonic()))
            self.measured = {name: (r.received_between(starts[r], starts[r] + 1.0),
                                    r.received_between(starts[r] + 1.0, starts[r] + 1.0 + ON_BACKUP))
                             for name, r in (("v1", v1), ("v2", v2))}
            # The source comes back: the listeners go on with its bytes.
            src = self.source(srv, self.live2[:20000])
            for k in range(1, 10):
                time.sleep(0.1)
                src.send(self.live2[k * 20000:(k + 1) * 20000])
            time.sleep(0.5)
        finally:
            src.close()
            for r in (v1, v2):
                r.close()
        self.v1_data, self.v2_data = bytes(v1.data), bytes(v2.data)


class BackupPacing(unittest.TestCase):
    def test_backup_file_at_the_stream_pace(self):
        cases = [Case("128 kbit/s file, stream without bitrate", 128, 0),
                 Case("320 kbit/s file, stream without bitrate", 320, 0),
                 Case("320 kbit/s file on a 128 kbit/s stream", 320, 128)]
        side_by_side(self, cases, self.check)

    def check(self, c):
        # Rings: 1 MiB for a stream without bitrate, 128 KiB at 128 kbit/s.
        burst = (1 << 20 if not c.stream_kbps else 131072) // 4
        for name, (first, later) in c.measured.items():
            self.assertLessEqual(first, burst + 1.2 * c.rate, "%s: faster than the pace in the first second" % name)
            self.assertLess(abs(later - ON_BACKUP * c.rate), ON_BACKUP * c.rate / 10,
                            "%s: %d bytes in %.0f s at %d B/s" % (name, later, ON_BACKUP, c.rate))

        # v1: blocks every METAINT bytes all along; the live bytes, then the
        # file from its start, over and over, then the returned source's.
        audio, texts = deframe(c.v1_data, METAINT)
        for t in texts:
            self.assertTrue(t == b"" or (t.startswith(b"StreamTitle='") and t.endswith(b"';")), t)
        self.assertEqual(audio[:len(c.live)], c.live)
        rest = audio[len(c.live):]
        loop = c.backup * (len(rest) // len(c.backup) + 1)
        n = 0
        while n < len(rest) and rest[n] == loop[n]:
            n += 1
        self.assertGreater(n, ON_BACKUP * c.rate, "the file did not play from its start")
        after = rest[n:]
        self.assertGreater(len(after), 1000, "nothing of the returned source came")
        self.assertIn(after[:1000], c.live + c.live2, "after the file: bytes that are not the source's")

        # v2: whole frames; the same audio, the file from its start.
        payload = frames_of(c.v2_data)
        self.assertEqual(payload[:len(c.live)], c.live)
        self.assertEqual(payload[len(c.live):len(c.live) + len(c.backup)], c.backup)



def ogg_crc(data):
    crc = 0
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = (crc << 1 ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def ogg_page(payload, granule, sequence, first=False):
    """One page of a logical stream, its payload as one packet (or its part)."""
    lacing = bytes([255] * (len(payload) // 255) + [len(payload) % 255])
    head = struct.pack("<4sBBqIIIB", b"OggS", 0, 2 if first else 0, granule, 0x5EED, sequence, 0, len(lacing))
    page = bytearray(head + lacing + payload)
    struct.pack_into("<I", page, 22, ogg_crc(page))
    return bytes(page)


def ogg_vorbis(sample_rate, page_bytes, samples_per_page, pages):
    """An identification header (sample rate, no nominal bitrate) then audio
    pages; (file, its bytes per second by the granule positions)."""
    ident = b"\x01vorbis" + struct.pack("<IBIiiiBB", 0, 2, sample_rate, 0, 0, 0, 0xB8, 1)
    out = [ogg_page(ident, 0, 0, first=True)]
    for i in range(1, pages + 1):
        out.append(ogg_page(bytes([(i * 13 + 5) & 0x7F]) * page_bytes, i * samples_per_page, i))
    audio = sum(len(p) for p in out[1:])
    return b"".join(out), audio * sample_rate // (pages * samples_per_page)


def raw_frames(head, length, count):
    """Frames of one head, length bytes each."""
    return b"".join(head + bytes([(i * 7 + 1) & 0x7F]) * (length - len(head)) for i in range(count))


def frames_size(raw_size):
    """The v2 size of a file of raw_size bytes on a stream of full-size frames."""
    return raw_size + 7 * -(-raw_size // 16377)


class FileCase:
    """Listeners reading a stream's backup file as fast as they can, measured
    once its first burst is out: bytes each got (v1 raw, v2 framed) and the
    server's CPU seconds over the same stretch. The file is the configured
    one of a v1 source's stream, or with uploaded the one a v2 source sent
    before it left."""

    MEASURED = 4.0  # seconds

    def __init__(self, name, backup, rate, stream_kbps=0, options=None, listeners=2, bytes_per_cpu_second=None,
                 uploaded=False):
        self.name, self.backup, self.rate, self.stream_kbps = name, backup, rate, stream_kbps
        self.bytes_per_cpu_second = bytes_per_cpu_second
        self.options = dict(options or {})
        self.listeners = listeners
        self.uploaded = uploaded
        self.failure = None

    def run(self):
        try:
            opts = {} if self.uploaded else {"streambackupfile_1": "backup.bin"}
            opts.update(self.options)
            with mvtest.Server(opts, files=None if self.uploaded else {"backup.bin": self.backup}) as srv:
                srv.wait_ready()
                self.play(srv)
        except Exception as e:  # reported by the test thread
            self.failure = e

    def v1_source(self, srv):
        src = V1Source(srv.port + 1)
        assert src.login("sourcepass") == OK
        src.send_headers(["icy-name:Files", "content-type:audio/mpeg", "icy-pub:0"] +
                         (["icy-br:%d" % self.stream_kbps] if self.stream_kbps else []))
        src.send(b"\0" * 2000)
        return src

    def v2_source(self, srv):
        """A v2 source of no bitrate that has sent the file as its backup."""
        src = V2Source(srv.port)
        src.connect_and_login(config=[(v2source.MIME_TYPE, "audio/mpeg")])
        assert src.request(v2source.FILE_BEGIN, "backup:%d" % len(self.backup)) == "ACK"
        for at in range(0, len(self.backup), 16000):
            src.send(v2source.FILE_DATA, self.backup[at:at + 16000])
        srv.wait_for_log("Backup file transfer complete.")
        src.send(v2source.MP3_DATA, b"\0" * 2000)
        return src

    def play(self, srv):
        src = self.v2_source(srv) if self.uploaded else self.v1_source(srv)
        readers = []
        try:
            for i in range(self.listeners):
                v2 = i % 2 == 1
                path, headers = ("/stream/1/", {"User-Agent": V2_AGENT}) if v2 else ("/", {"User-Agent": "Files/1.0"})
                r = listener(srv, path, headers)
                assert r, "the stream took no listener\n" + srv.describe()
                r.v2 = v2
                r.start()
                readers.append(r)
            src.close()
            # The burst (a quarter of a ring) goes at once, then the pace.
            time.sleep(1.5)
            before = {r: r.size() for r in readers}
            cpu = mvtest.cpu_seconds(srv.pid)
            time.sleep(self.MEASURED)
            self.cpu = mvtest.cpu_seconds(srv.pid) - cpu
            self.got = [(r.v2, r.size() - before[r]) for r in readers]
        finally:
            src.close()
            for r in readers:
                r.close()


class FilesOfEverySize(unittest.TestCase):
    def check(self, c):
        # A share of one core, generous for a sanitizer's build: a file as
        # fast as a reader takes it costs most of a core.
        self.assertLess(c.cpu, 0.25 * c.MEASURED, "%.2f CPU seconds in %.0f s" % (c.cpu, c.MEASURED))
        if c.bytes_per_cpu_second:
            # A send per file length costs a CPU second per megabyte or so;
            # a send a pace step, a hundredth of that.
            sent = sum(got for _, got in c.got)
            spent = max(c.cpu, 1 / os.sysconf("SC_CLK_TCK"))
            self.assertGreater(sent / spent, c.bytes_per_cpu_second, "%d bytes sent for %.2f CPU seconds"
                               % (sent, c.cpu))
        for v2, got in c.got:
            size = frames_size(len(c.backup)) if v2 else len(c.backup)
            want = c.rate * size / len(c.backup) * c.MEASURED
            self.assertLess(abs(got - want), want / 2, "%s: %d bytes in %.0f s, %d wanted"
                            % ("v2" if v2 else "v1", got, c.MEASURED, want))

    def test_a_tiny_file_goes_out_at_the_pace_in_few_sends(self):
        cases = [FileCase("%s, 16 listeners" % name, data, 16000, stream_kbps=128, listeners=16,
                          bytes_per_cpu_second=10e6) for name, data in (("one byte", b"\x55"),
                                                                       ("seven bytes", b"\x55" * 7))]
        side_by_side(self, cases, self.check)

    def test_a_file_of_no_known_rate_is_paced_all_the_same(self):
        ogg, ogg_rate = ogg_vorbis(44100, 4000, 11025, 40)
        cases = [
            FileCase("Ogg by its granule positions", ogg, ogg_rate),
            FileCase("free-format MPEG", raw_frames(bytes([0xFF, 0xFB, 0x04, 0x44]), 417, 200), 40000),
            FileCase("ADTS of no known sample rate",
                     raw_frames(bytes([0xFF, 0xF1, 0x7C, 0x80, 0x2E, 0x3F, 0xFC]), 369, 200), 40000),
            FileCase("a single MPEG frame", raw_frames(bytes([0xFF, 0xFB, 0x94, 0x44]), 384, 1), 40000),
            FileCase("bytes that are no audio", random.Random(46).randbytes(50000), 40000),
            FileCase("the server's maxbitrate", random.Random(47).randbytes(50000), 12000,
                     options={"maxbitrate": 96000}),
            FileCase("the stream's maxbitrate", random.Random(48).randbytes(50000), 8000,
                     options={"maxbitrate": 96000, "streammaxbitrate_1": 64000}),
        ]
        side_by_side(self, cases, self.check)

    def test_a_file_that_claims_no_real_audio_rate_goes_at_the_default(self):
        # Believed, such a claim sends the file as fast as a reader takes it.
        files = (("an Ogg header of 4,294,967,295 Hz", ogg_vorbis(4294967295, 4000, 11025, 40)[0]),
                 ("Ogg granules stepping by 1 at 44.1 kHz", ogg_vorbis(44100, 4000, 1, 40)[0]))
        cases = [FileCase("%s, %s" % (name, how), data, 40000, uploaded=uploaded)
                 for name, data in files
                 for how, uploaded in (("the backup file", False), ("sent by a v2 source", True))]
        side_by_side(self, cases, self.check)


if __name__ == "__main__":
    mvtest.main()
