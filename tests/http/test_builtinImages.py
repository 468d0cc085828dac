"""The built-in images: the committed source is the drawing script's output,
and each image is what its reply declares (sizes, formats, valid chunks)."""

import base64
import os
import re
import struct
import subprocess
import sys
import unittest
import zlib

ROOT = os.environ.get("MV_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")


def png_header(data):
    """(width, height, colour type) of a PNG whose every chunk has a good CRC."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, kinds, ihdr = 8, [], None
    while pos < len(data):
        length, = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        crc, = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) & 0xFFFFFFFF == crc, kind
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBB", body[:10])
        kinds.append(kind)
        pos += 12 + length
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND" and pos == len(data)
    return ihdr[0], ihdr[1], ihdr[3]


class BuiltinImages(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(ROOT, "http", "builtinImages.cpp")) as f:
            self.source = f.read()

    def test_source_is_the_scripts_output(self):
        out = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "drawBuiltinImages.py")],
                             stdout=subprocess.PIPE, check=True, timeout=30).stdout.decode()
        self.assertEqual(out, self.source)

    def array(self, name):
        m = re.search(r"%s\[(\d+)\] = \{(.*?)\};" % name, self.source, re.S)
        data = bytes(int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", m.group(2)))
        self.assertEqual(len(data), int(m.group(1)))
        return data

    def test_images(self):
        self.assertEqual(png_header(self.array("collapsePng")), (13, 13, 6))
        self.assertEqual(len(self.array("collapsePng")), 241)
        self.assertEqual(png_header(self.array("expandPng")), (13, 13, 6))
        self.assertEqual(len(self.array("expandPng")), 282)
        text = "".join(re.findall(r'"([A-Za-z0-9+/=]+)"', self.source.split("listenIconBase64[] =")[1]))
        listen = base64.b64decode(text)
        self.assertEqual(len(listen), 265)
        self.assertEqual(png_header(listen), (22, 13, 4))
        icon = self.array("siteIcon")
        self.assertEqual(len(icon), 1150)
        self.assertEqual(struct.unpack("<HHH", icon[:6]), (0, 1, 1))
        self.assertEqual(struct.unpack("<BBBBHHII", icon[6:22]), (16, 16, 0, 0, 1, 32, 1128, 22))
        self.assertEqual(struct.unpack("<IiiHH", icon[22:38]), (40, 16, 32, 1, 32))


class AdminIcons(unittest.TestCase):
    """The administration pages' pictures, drawn by the same script."""

    def setUp(self):
        with open(os.path.join(ROOT, "admin", "pages", "adminIcons.cpp")) as f:
            self.source = f.read()

    def test_source_is_the_scripts_output(self):
        out = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "drawBuiltinImages.py"), "--admin"],
                             stdout=subprocess.PIPE, check=True, timeout=30).stdout.decode()
        self.assertEqual(out, self.source)

    def test_images(self):
        found = dict((name, base64.b64decode("".join(re.findall(r'"([A-Za-z0-9+/=]+)"', body))))
                     for name, body in re.findall(r"const char (\w+)\[\] =(.*?);", self.source, re.S))
        sizes = {"streamArtwork": (13, 14), "playingArtwork": (13, 14)}
        self.assertEqual(len(found), 10)
        for name, data in found.items():
            with self.subTest(name=name):
                if name == "clientHTML5":
                    self.assertEqual(struct.unpack("<HHH", data[:6]), (0, 1, 1))
                    self.assertEqual(data[6:8], bytes((16, 16)))
                    self.assertEqual(len(data), 1150)
                else:
                    self.assertEqual(png_header(data), sizes.get(name, (16, 16)) + (6,))
        self.assertEqual(len(set(found.values())), 10, "two pictures alike")


if __name__ == "__main__":
    unittest.main(verbosity=2)
