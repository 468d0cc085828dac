"""A fake directory service for end-to-end tests, on the scripted HTTP server.

It answers the listing path by the document's op ("add", "update",
"remove") and the four key paths ("/createauthhash", "/checkauthhash",
"/updateauthhash", "/removeauthhash") from a scenario table: each name maps
to a list of reply kinds, taken one per request in order, the last one
repeated. Every request is recorded.

    with FakeDirectory({"add": ["ok"], "/createauthhash": [("key", KEY)]}) as yp:
    FakeDirectory({}, station={"name": "N" * 100000})  # what an add reply says
    FakeDirectory({}, backups=("http://b.test/", ["http://b1.test/", ...]))  # add and update replies name them
        ... ypaddr=127.0.0.1, ypport=yp.port ...
        yp.wait_for(lambda r: r.op == "add")
        yp.requests()  # list of Request

Reply kinds (the listing path):
    "ok"            success document (add: id and stnid; update: updatefreq)
    "status404"     statuscode 404 with the status text "Not Found"
    "error400"      statuscode 200 and an error element, code 400, message
                    "Bad request" and detail "The detail"
    "error505"      the same with code 505 and message "Maintenance"
    "nostnid"       an add success without stnid
    "malformed"     a body that is not XML
    "http500"       HTTP status 500
    "slow"          "ok" after slow_seconds (longer than the client waits)
    "silent"        read the request, then say nothing until the client goes
A row "add:KEY" (or "update:KEY", ...) answers the stream with that
authhash before the row of its op.
Key paths take those that apply and:
    ("key", TEXT)   statusCode 200 with TEXT as data/authhash
    "status400"     statusCode 400 with a status text and detail
    ("check", {..}) statusCode 200 with the given data elements
    ("update400", KEY)  statusCode 400 carrying KEY and a station name
    ("delay", SECONDS, KIND)  KIND after SECONDS (within the client's limit)

Loopback only; every wait has a time-out.
"""

import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

from scriptedhttp import ScriptedServer

LISTING_PATH = "/yp2"
KEY_PATHS = ("/createauthhash", "/checkauthhash", "/updateauthhash", "/removeauthhash")


def _xml_reply(body, status="200 OK"):
    raw = body.encode("utf-8")
    head = "HTTP/1.1 %s\r\nContent-Type: text/xml\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
        status, len(raw))
    return head + raw.decode("latin-1")


def _esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class Request:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.method, self.path, _ = (lines[0].split(" ") + ["", "", ""])[:3]
        self.head_lines = lines
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self.op = None
        self.document = None
        self.form = {}
        if self.path in KEY_PATHS:
            self.form = dict(urllib.parse.parse_qsl(self.body.decode("latin-1"), keep_blank_values=True))
        else:
            try:
                self.document = ET.fromstring(self.body)
                cmd = self.document.find("cmd")
                self.op = cmd.get("op") if cmd is not None else None
            except ET.ParseError:
                self.document = None

    @property
    def authhash(self):
        if self.document is not None:
            return self.document.findtext("cmd/authhash")
        return self.form.get("authhash")

    @property
    def name(self):
        return self.path if self.path in KEY_PATHS else self.op

    def text(self):
        return self.body.decode("utf-8", "replace")


class FakeDirectory:
    STATION = {"name": "Fake Station", "genre": "Misc", "url": "http://fake.test/"}

    def __init__(self, table, slow_seconds=4, update_frequency=1, station=None, backups=None):
        self._table = {k: list(v) for k, v in table.items()}
        self._station = dict(self.STATION, **(station or {}))
        self._backups = backups
        self._slow = slow_seconds
        self._update_frequency = update_frequency
        self._lock = threading.Lock()
        self._taken = {}
        self._listings = 0
        self._records = []
        self._server = ScriptedServer({"servers": [{"then": [["respond"]]}]}, responder=self._respond)
        self.port = None

    def start(self):
        self._server.start()
        self.port = self._server.ports[0]
        return self

    def stop(self):
        self._server.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ------------------------------------------------------------ results

    def requests(self, name=None):
        with self._lock:
            return [r for r in self._records if name is None or r.name == name]

    def wait_for(self, predicate, timeout=15.0):
        """The first recorded request the predicate accepts, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for r in self.requests():
                if predicate(r):
                    return r
            time.sleep(0.05)
        return None

    def set_replies(self, name, kinds):
        with self._lock:
            self._table[name] = list(kinds)
            self._taken[name] = 0

    # ------------------------------------------------------------ answering

    def _next_kind(self, name, authhash=None):
        # A per-stream row ("add:KEY") comes before the row of the op.
        if authhash and (name + ":" + authhash) in self._table:
            name = name + ":" + authhash
        kinds = self._table.get(name) or ["ok"]
        i = self._taken.get(name, 0)
        self._taken[name] = i + 1
        return kinds[min(i, len(kinds) - 1)]

    def _respond(self, _index, raw):
        r = Request(raw)
        with self._lock:
            self._records.append(r)
            kind = self._next_kind(r.name, r.authhash)
            if r.op == "add" and kind in ("ok", "slow", "nostnid"):
                self._listings += 1
            listing = self._listings
        if kind == "silent":
            return [["hold"]]
        if kind == "http500":
            return [["send", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\nConnection: close"
                              "\r\n\r\noops!"], ["close"]]
        if kind == "malformed":
            return [["send", _xml_reply("<yp><resp>not closed")], ["close"]]
        steps = []
        if isinstance(kind, (tuple, list)) and kind[0] == "delay":
            steps.append(["sleep", kind[1]])
            kind = kind[2]
        if kind == "slow":
            steps.append(["sleep", self._slow])
            kind = "ok"
        if r.path in KEY_PATHS:
            body = self._key_document(kind)
        else:
            body = self._listing_document(r.op, kind, listing)
        return steps + [["send", _xml_reply(body)], ["close"]]

    def _listing_document(self, op, kind, listing):
        head = '<?xml version="1.0" encoding="utf-8"?><yp version="2"><resp seq="1">'
        if kind == "status404":
            return head + "<status><statuscode>404</statuscode><statustext>Not Found</statustext></status></resp></yp>"
        if kind in ("error400", "error505"):
            code, message = ("400", "Bad request") if kind == "error400" else ("505", "Maintenance")
            return (head + "<status><statuscode>200</statuscode></status><error><code>%s</code>"
                    "<message>%s</message><messagedetail>The detail</messagedetail></error></resp></yp>"
                    % (code, message))
        status = "<status><statuscode>200</statuscode><statustext>OK</statustext></status>"
        if op == "add":
            stnid = "" if kind == "nostnid" else "<stnid>%d</stnid>" % (2000 + listing)
            station = "".join("<%s>%s</%s>" % (k, _esc(v), k) for k, v in self._station.items())
            return (head + status + "<updatefreq>%d</updatefreq>%s<publicip>127.0.0.1</publicip>"
                    "<station>%s</station><id>%d</id>%s</resp></yp>"
                    % (self._update_frequency, self._backup_elements(), station, 1000 + listing, stnid))
        if op == "update":
            return head + status + "<updatefreq>%d</updatefreq>%s</resp></yp>" % (
                self._update_frequency, self._backup_elements())
        return head + status + "</resp></yp>"

    def _backup_elements(self):
        if not self._backups:
            return ""
        main, listed = self._backups
        return "<backupserver>%s</backupserver><backupservers>%s</backupservers>" % (
            _esc(main), "".join("<server>%s</server>" % _esc(b) for b in listed))

    @staticmethod
    def _key_document(kind):
        if isinstance(kind, (tuple, list)):
            what, value = kind[0], kind[1]
            if what == "key":
                return ("<response><statusCode>200</statusCode><statusText>OK</statusText><data><authhash>%s"
                        "</authhash></data></response>" % _esc(value))
            if what == "check":
                data = "".join("<%s>%s</%s>" % (k, _esc(v), k) for k, v in value.items())
                return "<response><statusCode>200</statusCode><data>%s</data></response>" % data
            if what == "update400":
                return ("<response><statusCode>400</statusCode><statusText>Refused</statusText><data><authhash>%s"
                        "</authhash><stationname>Hijacked</stationname></data></response>" % _esc(value))
        if kind == "status400":
            return ("<response><statusCode>400</statusCode><statusText>Bad <b>request</b></statusText>"
                    "<statusDetailText>Station name & genre</statusDetailText></response>"
                    .replace("& genre", "&amp; genre").replace("<b>", "&lt;b&gt;").replace("</b>", "&lt;/b&gt;"))
        return "<response><statusCode>200</statusCode><statusText>OK</statusText></response>"
