"""Reading served documents back in end-to-end tests: XML through xmllint,
JSON through jq, and the hostile source texts the statistics tests feed in.

    doccheck.need("xmllint")                  # skips the test when missing
    ok, errors = doccheck.xmllint_ok(body)
    title = doccheck.xpath(body, "/DIROVIZIZIVIV/SERVERTITLE")
    code, text = doccheck.jq(body, ".servertitle")
"""

import shutil
import subprocess
import unittest

from v1source import OK, V1Source

# Markup, a CDATA end, control bytes, bytes that are not UTF-8, and valid
# two-, three- and four-byte UTF-8.
HOSTILE = b"A<&'\"]]>\x01\x7f\xe9\xff" + "é€😀".encode()
# What a reader gets back: XML cannot carry 0x01 at all, JSON escapes it; a
# byte that is not UTF-8 is read as Latin-1.
HOSTILE_XML = "A<&'\"]]>\x7f\u00e9\u00ff" + "é€😀"
HOSTILE_JSON = "A<&'\"]]>\x01\x7f\u00e9\u00ff" + "é€😀"


def hostile_v1_source(port):
    """A v1 source logged in on port (the legacy source port) whose stream
    name, genre and URL are HOSTILE, with some audio sent; the caller closes it."""
    src = V1Source(port)
    try:
        if src.login("sourcepass") != OK:
            raise AssertionError("v1 log-in refused")
        src.sock.sendall(b"icy-name:" + HOSTILE + b"\r\nicy-genre:" + HOSTILE + b"\r\nicy-url:" + HOSTILE +
                         b"\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n")
        src.send(b"\xff\xfb" + b"\0" * 400)
    except Exception:
        src.close()
        raise
    return src


def need(tool):
    if not shutil.which(tool):
        raise unittest.SkipTest("%s is not installed (scripts/test.sh installs it)" % tool)


def xmllint_ok(body):
    """(well-formed, xmllint's complaints)."""
    r = subprocess.run(["xmllint", "--noout", "-"], input=body, capture_output=True, timeout=10)
    return r.returncode == 0, r.stderr.decode("utf-8", "replace")


def xpath(body, path):
    """The string value of the XPath expression over the document."""
    r = subprocess.run(["xmllint", "--xpath", "string(%s)" % path, "-"], input=body, capture_output=True, timeout=10)
    text = r.stdout.decode("utf-8")
    return text[:-1] if text.endswith("\n") else text  # some versions end the string with a newline


def jq(body, program):
    """(jq's exit code, its raw output without the final newline)."""
    r = subprocess.run(["jq", "-r", program], input=body, capture_output=True, timeout=10)
    text = r.stdout.decode("utf-8")
    return r.returncode, text[:-1] if text.endswith("\n") else text
