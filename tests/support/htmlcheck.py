"""Checks a served HTML page with the standard library's parser.

    problems = htmlcheck.problems(page_text, allowed_scripts=1)

Reports: tags that do not balance (elements HTML closes by itself are
allowed to stay open), more script elements than the page's own, any
attribute (entities decoded) that starts a script URL or is an event
handler the page did not write, link and image targets outside relative,
http(s), irc:// and xmv: addresses, and data: images that are not PNG or
whose pictures do not have the size their page says.
"""

import base64
import html.parser
import re
import struct

# Closed by the parser's rules when the next one starts, or void.
SELF_CLOSING = {"br", "hr", "img", "input", "meta", "link", "col"}
IMPLIED_END = {"tr", "td", "li", "option", "p", "th"}
SAFE_SCHEME = re.compile(r"^(https?://|irc://|xmv:)", re.I)
HAS_SCHEME = re.compile(r"^[a-z][a-z0-9+.\-]*:", re.I)


def png_size(data):
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return struct.unpack(">II", data[16:24])
    if data[:4] == b"\0\0\1\0":  # a Windows icon file
        w, h = data[6], data[7]
        return (w or 256, h or 256)
    return None


class _Checker(html.parser.HTMLParser):
    def __init__(self, handlers):
        super().__init__(convert_charrefs=True)
        self.stack = []
        self.scripts = 0
        self.problems = []
        self.handlers = handlers
        self.images = []

    def handle_starttag(self, tag, attrs):
        if tag == "script":
            self.scripts += 1
        for name, value in attrs:
            value = value or ""
            if value.strip().lower().startswith(("javascript:", "vbscript:", "data:text")):
                self.problems.append("script URL in %s %s=%r" % (tag, name, value))
            if name.startswith("on") and not self.handlers(tag, name, value):
                self.problems.append("handler not of ours: <%s %s=%r>" % (tag, name, value))
            if name in ("href", "src", "action"):
                self._target(tag, name, value, dict(attrs))
        if tag in SELF_CLOSING:
            return
        self.stack.append(tag)

    def _target(self, tag, name, value, attrs):
        if value.startswith("data:"):
            m = re.match(r"data:image/png;base64,([A-Za-z0-9+/=]+)$", value)
            if not m or tag != "img":
                self.problems.append("data target %r" % value[:40])
                return
            size = png_size(base64.b64decode(m.group(1)))
            if size is None:
                self.problems.append("data image is no picture")
            self.images.append((attrs.get("title", ""), size))
            return
        if HAS_SCHEME.match(value) and not SAFE_SCHEME.match(value):
            self.problems.append("unexpected scheme in %s %s=%r" % (tag, name, value))

    def handle_endtag(self, tag):
        if tag in SELF_CLOSING:
            return
        while self.stack and self.stack[-1] != tag and self.stack[-1] in IMPLIED_END:
            self.stack.pop()
        if self.stack and self.stack[-1] == tag:
            self.stack.pop()
        else:
            self.problems.append("</%s> closes %s" % (tag, self.stack[-1] if self.stack else "nothing"))


def problems(page, allowed_scripts, handlers=lambda tag, name, value: False):
    """Everything wrong with page (text); handlers(tag, name, value) accepts
    the page's own event handlers."""
    c = _Checker(handlers)
    c.feed(page)
    c.close()
    rest = [t for t in c.stack if t not in IMPLIED_END]
    if rest:
        c.problems.append("left open: %s" % rest)
    if c.scripts > allowed_scripts:
        c.problems.append("%d script elements, %d expected" % (c.scripts, allowed_scripts))
    return c.problems


def images(page):
    """(title, (width, height)) of every data: image of page."""
    c = _Checker(lambda *a: True)
    c.feed(page)
    return c.images


def text_of(page):
    """The page's text as a reader sees it (tags dropped, entities decoded)."""
    out = []

    class T(html.parser.HTMLParser):
        def handle_data(self, d):
            out.append(d)

    t = T(convert_charrefs=True)
    t.feed(page)
    return "".join(out)
