#!/usr/bin/env python3
"""Draws the server's built-in images and writes them as C++ sources.

    python3 scripts/drawBuiltinImages.py > http/builtinImages.cpp
    python3 scripts/drawBuiltinImages.py --admin > admin/pages/adminIcons.cpp

The pixels are ours, drawn here from simple shapes: the site icon (a 16x16,
32 bits a pixel Windows icon, 1150 bytes by its layout), the collapse and
expand buttons (13x13 RGBA PNGs of 241 and 282 bytes) and the listen icon
(a 22x13 grey-alpha PNG of 265 bytes, kept as base64 text for a data URI).
Each PNG is padded to its size with a tEXt chunk, so the replies that
declare those sizes stay true.

With --admin: the administration pages' pictures, base64 text for data
URIs: eight 16x16 listener-kind badges (a coloured disc with a letter or a
digit; the HTML5 one a Windows icon, as its data URI always carried one)
and two 13x14 framed pictures for the artwork links. Those pages use the
listen icon above.
"""

import base64
import struct
import sys
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, colour_type, rows, size=None):
    """rows: one bytes object a row, pixels packed for the colour type;
    size: the exact length to pad to, or None for no padding."""
    raw = b"".join(b"\0" + r for r in rows)
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
    body = chunk(b"IDAT", zlib.compress(raw, 9))
    end = chunk(b"IEND", b"")
    if size is None:
        return head + body + end
    pad = size - len(head) - len(body) - len(end)
    keyword = b"Comment\0"
    if pad < 12 + len(keyword):
        raise SystemExit("image too large for %d bytes" % size)
    text = keyword + b"." * (pad - 12 - len(keyword))
    out = head + chunk(b"tEXt", text) + body + end
    assert len(out) == size
    return out


def button(plus):
    """A grey square frame with a minus, and a plus when asked."""
    frame, fill, mark, clear = (0x80, 0x80, 0x80, 0xFF), (0xF4, 0xF4, 0xF4, 0xFF), (0x23, 0x50, 0xA5, 0xFF), \
        (0, 0, 0, 0)
    rows = []
    for y in range(13):
        row = b""
        for x in range(13):
            if x in (0, 12) or y in (0, 12):
                p = frame if 0 < x < 12 or 0 < y < 12 else clear
            elif y == 6 and 2 < x < 10:
                p = mark
            elif plus and x == 6 and 2 < y < 10:
                p = mark
            else:
                p = fill
            row += bytes(p)
        rows.append(row)
    return rows


def listen_rows():
    """A loudspeaker and two sound arcs, grey on transparent."""
    rows = []
    for y in range(13):
        row = b""
        for x in range(22):
            dy = abs(y - 6)
            on = False
            if 2 <= x <= 4 and dy <= 2:
                on = True  # the magnet
            elif 5 <= x <= 9 and dy <= x - 3:
                on = True  # the cone
            else:
                for r in (4, 7):
                    d = ((x - 9) ** 2 + (y - 6) ** 2) ** 0.5
                    if x > 10 and abs(d - r) < 0.8:
                        on = True
            row += bytes((0x63, 0xFF if on else 0))
        rows.append(row)
    return rows


def icon():
    """A 16x16 icon: a blue disc with a white play mark, as a Windows icon."""
    pixels = []  # top row first, BGRA
    for y in range(16):
        for x in range(16):
            dx, dy = x - 7.5, y - 7.5
            inside = dx * dx + dy * dy <= 7.6 * 7.6
            play = 5 <= x <= 11 and abs(dy) <= (11 - x) * 0.6 + 0.3
            if not inside:
                pixels.append((0, 0, 0, 0))
            elif play:
                pixels.append((0xFF, 0xFF, 0xFF, 0xFF))
            else:
                pixels.append((0xAE, 0x62, 0x27, 0xFF))
    out = windows_icon(pixels)
    assert len(out) == 1150
    return out


def windows_icon(pixels):
    """A 16x16, 32 bits a pixel Windows icon of 256 BGRA pixels, top row first."""
    xor = b""
    for y in reversed(range(16)):
        for x in range(16):
            xor += bytes(pixels[y * 16 + x])
    mask = b""
    for y in reversed(range(16)):
        bits = 0
        for x in range(16):
            if pixels[y * 16 + x][3] == 0:
                bits |= 0x8000 >> x
        mask += struct.pack(">H", bits) + b"\0\0"
    info = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = info + xor + mask
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(image), 22) + image


# 3x5 letters of the badges, one string a row.
GLYPHS = {
    "1": ["010", "110", "010", "010", "111"],
    "2": ["110", "001", "010", "100", "111"],
    "H": ["101", "101", "111", "101", "101"],
    "R": ["110", "101", "110", "101", "101"],
    "P": ["110", "101", "110", "100", "100"],
    "I": ["111", "010", "010", "010", "111"],
    "V": ["101", "101", "101", "101", "010"],
    "F": ["111", "100", "110", "100", "100"],
}


def badge(colour, letter):
    """16x16 RGBA pixels, top row first: a disc of colour with a white letter."""
    pixels = []
    for y in range(16):
        for x in range(16):
            dx, dy = x - 7.5, y - 7.5
            gx, gy = x - 6, y - 5
            mark = 0 <= gx < 3 and 0 <= gy < 5 and GLYPHS[letter][gy][gx] == "1"
            if dx * dx + dy * dy > 7.6 * 7.6:
                pixels.append((0, 0, 0, 0))
            else:
                pixels.append((0xFF, 0xFF, 0xFF, 0xFF) if mark else colour)
    return pixels


def rgba_rows(pixels, width):
    return [b"".join(bytes(p) for p in pixels[i:i + width]) for i in range(0, len(pixels), width)]


def picture(playing):
    """13x14 RGBA pixels: a framed picture of a hill under a sun, a note on the playing one."""
    frame, sky, hill, mark = (0x55, 0x55, 0x55, 0xFF), (0xBF, 0xDD, 0xF5, 0xFF), (0x3C, 0x8D, 0x2F, 0xFF), \
        (0xE0, 0xA0, 0x10, 0xFF)
    pixels = []
    for y in range(14):
        for x in range(13):
            if y in (0, 13) or x in (0, 12):
                p = frame if 0 < x < 12 or 0 < y < 13 else (0, 0, 0, 0)
            elif y > 7 and y > 9 - abs(x - 4) // 2:
                p = hill
            elif playing and (x == 9 and 2 <= y <= 7 or 7 <= x <= 9 and y == 7):
                p = mark
            elif not playing and (x - 9) ** 2 + (y - 3) ** 2 <= 2:
                p = mark
            else:
                p = sky
            pixels.append(p)
    return pixels


def badge_png(colour, letter):
    return png(16, 16, 6, rgba_rows(badge(colour, letter), 16))


def admin_icons():
    """(C++ name, file bytes) of the administration pages' pictures."""
    bgra = lambda pixels: [(b, g, r, a) for (r, g, b, a) in pixels]
    return [
        ("clientV1", badge_png((0x6B, 0x6B, 0x6B, 0xFF), "1")),
        ("clientV2", badge_png((0x23, 0x50, 0xA5, 0xFF), "2")),
        ("clientHTML5", windows_icon(bgra(badge((0xE3, 0x4F, 0x26, 0xFF), "H")))),
        ("clientRelay", badge_png((0x2E, 0x8B, 0x57, 0xFF), "R")),
        ("clientPlyora", badge_png((0x8E, 0x44, 0xAD, 0xFF), "P")),
        ("clientIcecast", badge_png((0x1F, 0x9B, 0xC4, 0xFF), "I")),
        ("clientVLC", badge_png((0xF2, 0x8C, 0x00, 0xFF), "V")),
        ("clientFoobar2000", badge_png((0x40, 0x40, 0x40, 0xFF), "F")),
        ("streamArtwork", png(13, 14, 6, rgba_rows(picture(False), 13))),
        ("playingArtwork", png(13, 14, 6, rgba_rows(picture(True), 13))),
    ]


def cpp_bytes(name, data):
    lines = ["extern const unsigned char %s[%d] = {" % (name, len(data))]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)


def base64_text(name, data):
    """A C++ definition of name as the base64 text of data."""
    out = ["extern const char %s[] =" % name]
    text = base64.b64encode(data).decode()
    for i in range(0, len(text), 96):
        out.append("    \"%s\"" % text[i:i + 96])
    out[-1] += ";"
    return out


def admin_main():
    out = ["// Generated by scripts/drawBuiltinImages.py --admin; edit the script, not this file.", "",
           "#include \"admin/pages/adminIcons.h\"", "", "namespace adminIcons {"]
    for name, data in admin_icons():
        out += [""] + base64_text(name, data)
    out += ["", "}  // namespace adminIcons", ""]
    sys.stdout.write("\n".join(out))


def main():
    if sys.argv[1:] == ["--admin"]:
        admin_main()
        return
    collapse = png(13, 13, 6, button(False), 241)
    expand = png(13, 13, 6, button(True), 282)
    listen = png(22, 13, 4, listen_rows(), 265)
    out = [
        "// Generated by scripts/drawBuiltinImages.py; edit the script, not this file.",
        "",
        "#include \"http/builtinImages.h\"",
        "",
        "namespace builtinImages {",
        "",
        cpp_bytes("siteIcon", icon()),
        "",
        cpp_bytes("collapsePng", collapse),
        "",
        cpp_bytes("expandPng", expand),
        "",
    ] + base64_text("listenIconBase64", listen)
    out += ["", "}  // namespace builtinImages", ""]
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
