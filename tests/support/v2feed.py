"""A v2 source that keeps a stream fed in its own thread: counter-pattern
audio (step +1 or -1, so two feeders can be told apart in what a player
gets) at about 40 kB/s, and an XML title now and then."""

import threading
import time

import v2source
from counterpattern import PATTERN


def xml_title(title):
    return ('<?xml version="1.0" encoding="UTF-8" ?><metadata><TIT2>%s</TIT2></metadata>' % title).encode()


def stepped(start, n, step):
    return bytes((start + step * i) % PATTERN for i in range(n))


class Feeder(threading.Thread):
    def __init__(self, port, title, step=1, sid=1):
        super().__init__(daemon=True)
        self.src = v2source.V2Source(port)
        self.src.connect_and_login(sid=sid, config=[(v2source.MIME_TYPE, "audio/mpeg"),
                                                    (v2source.BITRATE, "128000:128000")])
        self.title = title
        self.step = step
        self.halt = threading.Event()
        self.pos = 0

    def run(self):
        n = 0
        try:
            while not self.halt.is_set():
                if n % 25 == 0:
                    frames = v2source.multipart(v2source.XML_METADATA, xml_title(self.title), 1, msg_id=n & 0xFFFF)
                    self.src.send_raw(b"".join(f for _, f in frames))
                self.src.send(v2source.MP3_DATA, stepped(self.pos * self.step, 800, self.step))
                self.pos += 800
                n += 1
                time.sleep(0.02)
        except OSError:
            pass

    def close(self):
        self.halt.set()
        if self.is_alive():
            self.join(5)
        self.src.close()
