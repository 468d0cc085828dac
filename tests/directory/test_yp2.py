"""The directory client against a fake directory of our own: a public v1
stream is added, updated and removed; the directory's refusals show in the
log and in the directory status document, one stream's refusal never on
another; keys are created, checked and typed in; no key reaches the log;
shutdown does not wait for a silent directory."""

import base64
import contextlib
import json
import os
import re
import signal
import time
import unittest
import xml.etree.ElementTree as ET

import doccheck
import fakeupstream
import httpclient
import mvtest
from fakedirectory import FakeDirectory
from v1feed import Feeder
import v2source
from v2source import V2Source, multipart

KEY = "abcdefghij0123456789"
CLIENT_KEY = "Zz0123456789abcd"
PUBLIC = ["icy-name:R&D Radio", "icy-genre:Test", "icy-pub:1", "icy-br:128", "content-type:audio/mpeg"]
# The answer to a directory-key action handed over to the directory.
FORWARDED = b"HTTP/1.1 200 OK\r\n" + httpclient.FRAMING_REFUSED.encode() + b"Connection:close\r\n\r\n"


def auth():
    return {"Authorization": "Basic " + base64.b64encode(b"admin:adminpass").decode()}


def admin_get(srv, query):
    h = {"Host": "127.0.0.1:%d" % srv.port}
    h.update(auth())
    return httpclient.get(srv.port, "/admin.cgi?" + query, h)


def admin_post(srv, query, body):
    # The front door reads the body as one line.
    body += "\r\n"
    raw = ("POST /admin.cgi?%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s"
           % (query, srv.port, auth()["Authorization"], len(body), body))
    return httpclient.exchange(srv.port, raw.encode())


def poll(srv, tempid, limit=10):
    """The first answer of mode processing other than 666, or None after limit seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        body = admin_get(srv, "mode=processing&sid=1&tempid=%s" % tempid).body
        if not body.startswith(b"666"):
            return body
        time.sleep(0.2)
    return None


def directory_options(yp, **more):
    opts = {"ypaddr": "127.0.0.1", "ypport": yp.port, "yptimeout": 2, "ypmaxretries": 3,
            "ypminreportinterval": 1, "directoryclientkey": CLIENT_KEY}
    opts.update(more)
    return opts


def ypstatus(srv):
    body = admin_get(srv, "mode=ypstatus").body
    ok, errors = doccheck.xmllint_ok(body)
    assert ok, errors
    root = ET.fromstring(body)
    return {int(s.get("id")): (s.findtext("STATUS"), s.findtext("STNID") or s.findtext("CODE"))
            for s in root.findall("STREAM")}


def version_of(srv):
    return re.search(r"Marovia VRAN/posix\(linux x86\) v(\S+) ", srv.log()).group(1)


class Harness(unittest.TestCase):
    def wait_log(self, srv, text, timeout=15):
        if not mvtest.wait_until(lambda: text in srv.log(), timeout):
            self.fail("not in the log: %r\n%s" % (text, srv.log()[-4000:]))

    @contextlib.contextmanager
    def listed(self, yp):
        """A server whose public stream 1 is fed and listed with yp."""
        with mvtest.Server(directory_options(yp, streamauthhash_1=KEY)) as srv:
            srv.wait_ready()
            feed = Feeder(srv.port + 1, headers=PUBLIC)
            feed.run_in_background(20)
            try:
                self.wait_log(srv, "[YP] Stream #1 will be listed in the Directory.")
                yield srv
            finally:
                feed.close()

    def assert_documents_parse(self, yp):
        doccheck.need("xmllint")
        for r in yp.requests():
            if r.path == "/yp2":
                ok, errors = doccheck.xmllint_ok(r.body)
                self.assertTrue(ok, "%s\n%r" % (errors, r.body))


class Listing(Harness):
    """One public stream through its whole listing, with every debug switch on."""

    def test_add_update_remove(self):
        doccheck.need("jq")
        with FakeDirectory({}) as yp:
            with mvtest.Server(directory_options(yp, streamauthhash_1=KEY, yp2debug=1, webclientdebug=1,
                                                 httpstyledebug=1)) as srv:
                srv.wait_ready()
                feed = Feeder(srv.port + 1, headers=PUBLIC)
                feed.run_in_background(20)
                try:
                    add = yp.wait_for(lambda r: r.op == "add")
                    self.assertIsNotNone(add, srv.log())
                    doc = ('<?xml version="1.0" encoding="utf-8"?><yp version="2"><cmd op="add" seq="1"><url>'
                           "<protocol>http</protocol><port>%d</port><path>/</path></url><bitrate>128000</bitrate>"
                           "<mimetype>audio/mpeg</mimetype><maxclients>32</maxclients><authhash>%s</authhash>"
                           "<source>Legacy / Unknown</source><vran>%s/posix(linux x86)</vran></cmd></yp>"
                           % (srv.port, KEY, version_of(srv)))
                    self.assertEqual(add.body.decode(), doc)
                    self.assertEqual(add.head_lines, [
                        "POST /yp2 HTTP/1.1", "Host:127.0.0.1:%d" % yp.port,
                        "User-Agent:Tessaron/2.1 Marovia Server %s " % version_of(srv),
                        "X-Forwarded-For:127.0.0.1 ", "Accept:*/*", "Content-Type:text/xml; charset=utf-8",
                        "Content-Length:%d" % len(doc)])
                    self.wait_log(srv, "[YP] Stream #1 will be listed in the Directory.")
                    self.assertEqual(ypstatus(srv), {1: ("PUBLIC", "2001")})
                    code, text = doccheck.jq(admin_get(srv, "mode=ypstatus&type=json").body, ".streams[0].stnid")
                    self.assertEqual((code, text), (0, "2001"))
                    wrapped = admin_get(srv, "mode=ypstatus&type=json&callback=my.cb_1$").body
                    self.assertEqual(wrapped, b'my.cb_1$({"streams":[{"id":1,"status":"public","stnid":2001}]})')
                    unsafe = admin_get(srv, "mode=ypstatus&type=json&callback=alert(1)//").body
                    self.assertEqual(json.loads(unsafe)["streams"][0]["status"], "public")

                    self.assertTrue(admin_get(srv, "mode=updinfo&song=Song%20%26%20Co").head.startswith("HTTP/1.1 200"))
                    update = yp.wait_for(lambda r: r.op == "update" and b"Song" in r.body)
                    self.assertIsNotNone(update, srv.log())
                    self.assertIn(b"<id>1001</id><authhash>" + KEY.encode() + b"</authhash><source>Legacy / Unknown"
                                  b"</source><stats><listeners>0</listeners><avglistentime>0</avglistentime>"
                                  b"<newsessions>0</newsessions><connects>0</connects></stats><metadata>"
                                  b'<title seq="1">Song &amp; Co</title></metadata></cmd></yp>', update.body)
                    # The directory asks for a report every second: unchanged titles go again.
                    self.assertIsNotNone(yp.wait_for(lambda r: len(yp.requests("update")) >= 3))
                finally:
                    feed.close()
                remove = yp.wait_for(lambda r: r.op == "remove")
                self.assertIsNotNone(remove, srv.log())
                self.assertEqual(remove.body.decode(),
                                 '<?xml version="1.0" encoding="utf-8"?><yp version="2"><cmd op="remove" seq="1">'
                                 "<url><port>%d</port></url><id>1001</id><authhash>%s</authhash></cmd></yp>"
                                 % (srv.port, KEY))
                self.wait_log(srv, "[YP] Stream #1 should now be de-listed from the Directory.")
                self.assertEqual(ypstatus(srv), {1: ("NOSOURCE", None)})
                admin_get(srv, "mode=manualauthhash&sid=1&authhash=" + KEY)
                srv.stop()
                log = srv.log()
            self.assert_documents_parse(yp)
            # Neither the stream's key nor the client key, in any dump.
            self.assertNotIn(KEY, log)
            self.assertNotIn(CLIENT_KEY, log)
            self.assertIn("<authhash>***</authhash>", log)


class RelayedListing(Harness):
    def test_the_relay_url_goes_without_its_user_name_and_password(self):
        secret = "s3cretPW"

        def plays(up, conn, request, n):
            conn.sendall(fakeupstream.icy_head(["icy-name:Relayed", "icy-genre:Test", "icy-pub:1", "icy-br:128",
                                                "content-type:audio/mpeg"]))
            while not up.stopping.is_set():
                conn.sendall(b"\x55" * 2048)
                time.sleep(0.02)

        with fakeupstream.FakeUpstream(plays) as up, FakeDirectory({}) as yp:
            relay = "http://dj:%s@127.0.0.1:%d/stream/1/" % (secret, up.port)
            with mvtest.Server(directory_options(yp, streamauthhash_1=KEY, streamrelayurl_1=relay,
                                                 yp2debug=1)) as srv:
                srv.wait_ready()
                add = yp.wait_for(lambda r: r.op == "add")
                self.assertIsNotNone(add, srv.log())
                self.assertIn(b"<relayurl>http://127.0.0.1:%d/stream/1/</relayurl>" % up.port, add.body)
                srv.stop()
                log = srv.log()
            for r in yp.requests():
                self.assertNotIn(secret.encode(), r.body)
                self.assertNotIn(b"dj:", r.body)
            self.assertNotIn(secret, log)


class Refusals(Harness):
    """Six public streams at once, each answered its own way."""

    CASES = [
        # stream, reply, ypstatus, log lines
        (1, "ok", ("PUBLIC", "stnid"), ["[YP] Stream #1 will be listed in the Directory."]),
        (2, "status404", ("ERROR", "400"),
         ["[YP] Add error. key=%d code=404 text=Not Found", "[YP] Stream #2 connection attempt failed. "
          "YP2 error code is 400 []"]),
        (3, "error400", ("ERROR", "400"),
         ["[YP] Stream #3 connection attempt failed. YP2 error code is 400 [Bad request]", "[YP] The detail"]),
        (4, "error505", ("YP_MAINTENANCE", None),
         ["[YP] Stream #4 connection attempt ignored. YP2 error code is 505 [Maintenance]"]),
        (5, "nostnid", ("ERROR", "400"), ["[YP] Stream #5 connection attempt failed. YP2 error code is 400 []"]),
        (6, "malformed", ("ERROR", "400"), ["[YP] Stream #6 connection attempt failed. YP2 error code is 400 []"]),
        (7, "http500", ("YP_NOT_FOUND", None), ["generated unknown HTTP response code (500)"]),
        # Slower than yptimeout: given up and sent again, then answered in time.
        (8, ["slow", "ok"], ("PUBLIC", "stnid"), ["Retrying in 2 seconds.",
                                                  "[YP] Stream #8 will be listed in the Directory."]),
    ]

    def test_each_stream_reads_its_own_answer(self):
        keys = {sid: ("%02d" % sid) * 10 for sid, *_ in self.CASES}
        table = {"add:" + keys[sid]: reply if isinstance(reply, list) else [reply] for sid, reply, *_ in self.CASES}
        ports = {sid: mvtest.free_port() for sid, *_ in self.CASES}
        config = "".join("streamid_%d=%d\nstreamauthhash_%d=%s\nstreamportlegacy_%d=%d\n"
                         % (sid, sid, sid, keys[sid], sid, ports[sid]) for sid, *_ in self.CASES)
        # A configured stream that never started, and one that moved.
        config += "streamid_20=20\nstreamid_21=21\nstreammovedurl_21=http://elsewhere.invalid/\n"
        with FakeDirectory(table) as yp:
            with mvtest.Server(directory_options(yp, ypreportinterval=300), config_text=config) as srv:
                srv.wait_ready()
                feeds = [Feeder(ports[sid], headers=PUBLIC) for sid, *_ in self.CASES]
                for f in feeds:
                    f.run_in_background(30)
                try:
                    for sid, reply, status, lines in self.CASES:
                        with self.subTest(str(reply)):
                            for line in lines:
                                if "%d" in line:
                                    key = mvtest.wait_until(lambda: re.search(
                                        r"Add error\. key=(\d+) code=404", srv.log()), 15)
                                    line = line % int(key.group(1))
                                self.wait_log(srv, line)
                    want = {sid: status for sid, _, status, _ in self.CASES}
                    want.update({20: ("NOSOURCE", None), 21: ("MOVED", None)})

                    def seen():
                        # The station number is the fake's, handed out in the order the adds came.
                        return {sid: (w, "stnid" if w == "PUBLIC" and v.isdigit() else v)
                                for sid, (w, v) in ypstatus(srv).items()}
                    self.assertTrue(mvtest.wait_until(lambda: seen() == want, 15),
                                    "%r\n%s" % (seen(), srv.log()[-3000:]))
                    code, text = doccheck.jq(admin_get(srv, "mode=ypstatus&type=json").body,
                                             '[.streams[] | "\\(.id):\\(.status):\\(.code // (.stnid | type))"]'
                                             ' | join(",")')
                    self.assertEqual(code, 0)
                    self.assertEqual(text, "1:public:number,2:error:400,3:error:400,4:yp_maintenance:null,5:error:400,"
                                           "6:error:400,7:yp_not_found:null,8:public:number,20:nosource:null,21:moved:null")
                finally:
                    for f in feeds:
                        f.close()
            self.assert_documents_parse(yp)


class HostileMetadata(Harness):
    """A v2 source whose metadata hides markup meant to end the directory's element early."""

    def test_every_document_has_one_maxclients(self):
        hidden = "<extension></metadata><maxclients>9999</maxclients>"
        docs = [
            # The fragment is well-formed with the comment: it travels whole.
            '<?xml version="1.0"?><metadata><TIT2>A</TIT2><extension><title seq="1">A</title><!-- %s -->'
            "</extension></metadata>" % hidden,
            # The comment hides the end of the extension: the title element goes instead.
            '<?xml version="1.0"?><metadata><TIT2>B &amp; C</TIT2><extension><!-- </extension>%s --></extension>'
            "</metadata>" % hidden,
        ]
        with FakeDirectory({}) as yp:
            with mvtest.Server(directory_options(yp, streamauthhash_1=KEY, ypreportinterval=1)) as srv:
                srv.wait_ready()
                with V2Source(srv.port) as src:
                    src.connect_and_login(sid=1, config=[(v2source.MIME_TYPE, "audio/mpeg"),
                                                         (v2source.ICY_PUB, "1")])
                    for n, doc in enumerate(docs, 1):
                        for _, f in multipart(v2source.XML_METADATA, doc.encode(), 1, msg_id=n):
                            src.send_raw(f)
                        # Fed until the directory has heard of this title.
                        deadline = time.monotonic() + 10
                        while time.monotonic() < deadline and len(yp.requests()) < n + 1:
                            src.send(v2source.MP3_DATA, b"\xff\xfb" + b"\0" * 400)
                            time.sleep(0.05)
            self.assertTrue(yp.requests(), srv.log()[-3000:])
            self.assert_documents_parse(yp)
            for r in yp.requests():
                self.assertEqual(len(r.document.findall(".//maxclients")), 1 if r.op == "add" else 0, r.body)
            bodies = [r.body for r in yp.requests()]
            self.assertTrue(any(b"<!-- " + hidden.encode() + b" -->" in b for b in bodies), bodies)
            self.assertTrue(any(b'<metadata><title seq="1">B &amp; C</title></metadata>' in b for b in bodies),
                            bodies)


class HostileStation(Harness):
    """A directory whose add reply names the station at hundreds of kilobytes."""

    def test_station_texts_are_bounded_before_they_are_stored(self):
        station = {"name": "\u00e9" * 150000, "genre": "G" * 100000, "url": "http://long.test/" + "u" * 100000}
        with FakeDirectory({}, station=station) as yp, self.listed(yp) as srv:
            # A page takes the directory's texts into the stream's description.
            page = httpclient.get(srv.port, "/index.html?sid=1", {"Host": "127.0.0.1"})
            head, _ = httpclient.stream_head(srv.port, "/stream/1/")
            fields = dict(line.split(":", 1) for line in head.split("\r\n")[1:] if ":" in line)
            # At most what a source's own header line may carry, cut between
            # characters.
            for key, full in (("icy-name", station["name"]), ("icy-genre", station["genre"]),
                              ("icy-url", station["url"])):
                value = fields[key].encode("latin-1")
                self.assertTrue(0 < len(value) <= 4096, (key, len(value)))
                self.assertTrue(full.encode().startswith(value), key)
                value.decode("utf-8")
            self.assertLess(len(page.data), 64 * 1024)

    def test_a_long_backup_server_list_is_cut_to_sixteen_once(self):
        listed = ["http://b%d.test/" % i for i in range(5000)]
        with FakeDirectory({}, backups=("http://main.test/", listed)) as yp, self.listed(yp) as srv:
            # Update replies name the whole list again: a title starts them,
            # then the directory asks for one every second.
            admin_get(srv, "mode=updinfo&song=Song")
            updated = "[YP] Updating listing details for stream #1 succeeded."
            self.assertTrue(mvtest.wait_until(lambda: srv.log().count(updated) >= 2, 15), srv.describe())

            def playlist():
                return httpclient.get(srv.port, "/listen.pls", {"Host": "127.0.0.1"}).body.decode()
            self.assertTrue(mvtest.wait_until(lambda: "main.test" in playlist(), 5), playlist())
            pls = playlist()
            log = srv.log_lines()
        lines = pls.split("\n")
        self.assertIn("NumberOfEntries=18", lines)
        files = [line.split("=", 1)[1] for line in lines if line.startswith("File")]
        self.assertEqual(files[1:], ["http://main.test/"] + listed[:16])
        cut = [line for line in log if "backup servers" in line[1]]
        self.assertEqual(cut, [("WARN", "[YP] The directory named 5000 backup servers; only the first 16 are kept")])


class DirectoryMoves(Harness):
    def test_a_reload_to_another_host_drops_what_waits_for_the_old_one(self):
        # The old host's DNS does not answer: each attempt waits for its name
        # and ten of them would hold the queue for most of a minute.
        slow = dict(os.environ, MV_SLOW_LOOKUP_SECONDS="60")
        with FakeDirectory({}) as yp:
            with mvtest.Server(directory_options(yp, ypaddr="yp.slow.invalid", ypmaxretries=10,
                                                 streamauthhash_1=KEY), env=slow) as srv:
                srv.wait_ready()
                feed = Feeder(srv.port + 1, headers=PUBLIC)
                feed.run_in_background(40)
                try:
                    self.wait_log(srv, "[YP] Could not resolve host address yp.slow.invalid")
                    with open(srv.config_path) as f:
                        text = f.read()
                    with open(srv.config_path, "w") as f:
                        f.write(text.replace("ypaddr=yp.slow.invalid", "ypaddr=127.0.0.1"))
                    srv.send_signal(signal.SIGUSR1)
                    self.wait_log(srv, "Changing YP details from http://yp.slow.invalid:")
                    self.assertIsNotNone(yp.wait_for(lambda r: r.op == "add", 20), srv.describe())
                    self.wait_log(srv, "[YP] Stream #1 will be listed in the Directory.")
                finally:
                    feed.close()
                dropped = [line for line in srv.log_lines() if "Its server is no longer the one configured" in line[1]]
                self.assertTrue(dropped, srv.describe())
                self.assertEqual(dropped[0], ("ERROR", "[YP] Request [http://yp.slow.invalid:%d/yp2] failed. Its "
                                                       "server is no longer the one configured." % yp.port))


class Keys(Harness):
    def test_automatic_creation_is_saved_then_used(self):
        new_key = "NewKey0123456789abcd"
        with FakeDirectory({"/createauthhash": [("key", new_key)]}) as yp:
            with mvtest.Server(directory_options(yp, yp2debug=1, webclientdebug=1)) as srv:
                srv.wait_ready()
                feed = Feeder(srv.port + 1, headers=PUBLIC)
                feed.run_in_background(15)
                try:
                    add = yp.wait_for(lambda r: r.op == "add")
                    self.assertIsNotNone(add, srv.log()[-3000:])
                finally:
                    feed.close()
                create = yp.requests("/createauthhash")
                self.assertEqual(len(create), 1)
                self.assertEqual(create[0].form, {"vran": "1", "k": CLIENT_KEY, "stationname": "R&D Radio",
                                                  "genre": "Test", "website": ""})
                self.assertEqual(add.authhash, new_key)
                self.assertIn("streamauthhash_1=" + new_key, srv.file("mv_serv.conf"))
                self.wait_log(srv, "[CONFIG] Created authhash for stream #1 (saved to the configuration file)")
                self.assertNotIn(new_key, srv.log())
                self.assertNotIn(CLIENT_KEY, srv.log())

    def test_malformed_created_keys_never_reach_the_file(self):
        for bad in ["abcdefghij\n123456789", "abcdefghij012345678"]:
            with self.subTest(repr(bad)):
                with FakeDirectory({"/createauthhash": [("key", bad)]}) as yp:
                    with mvtest.Server(directory_options(yp)) as srv:
                        srv.wait_ready()
                        feed = Feeder(srv.port + 1, headers=PUBLIC)
                        feed.run_in_background(10)
                        try:
                            self.wait_log(srv, "[YP] The directory's reply holds no usable authhash")
                            self.wait_log(srv, "[YP] Manual authhash creation for stream #1 is required")
                        finally:
                            feed.close()
                        self.assertNotIn("streamauthhash", srv.file("mv_serv.conf"))
                        self.assertEqual(yp.requests("add"), [])

    def test_page_actions(self):
        created = "Created0123456789abc"
        table = {"/createauthhash": [("delay", 1, ("key", created)), "http500", "silent", ("key", "bad key")],
                 "/updateauthhash": [("update400", KEY)]}
        with FakeDirectory(table) as yp:
            with mvtest.Server(directory_options(yp, autoauthhash=0, streamauthhash_1=KEY, yp2debug=1,
                                                 webclientdebug=1, httpstyledebug=1)) as srv:
                srv.wait_ready()
                feed = Feeder(srv.port + 1, headers=PUBLIC)
                feed.run_in_background(60)
                try:
                    self.wait_log(srv, "[YP] Stream #1 will be listed in the Directory.")
                    # Created, answered 666 while pending, then 200 and saved.
                    ex = admin_post(srv, "mode=createauthhash&sid=1&tempid=11", "stationname=A%26B&genre=Rock")
                    self.assertEqual(ex.data, FORWARDED)
                    self.assertEqual(admin_get(srv, "mode=processing&sid=1&tempid=11").data,
                                     b"HTTP/1.1 200 OK\r\n" + httpclient.FRAMING_REFUSED.encode() +
                                     b"Content-Type:text/plain\r\nContent-Length:5\r\n"
                                     b"Cache-Control:no-cache\r\nAccess-Control-Allow-Origin:*\r\n"
                                     b"Connection:close\r\n\r\n666\r\n")
                    self.assertEqual(poll(srv, 11, 10), b"200\r\n")
                    self.assertEqual(yp.requests("/createauthhash")[0].form,
                                     {"stationname": "A&B", "genre": "Rock", "vran": "1", "k": CLIENT_KEY})
                    self.assertIn("streamauthhash_1=" + created, srv.file("mv_serv.conf"))
                    self.assertEqual(admin_get(srv, "mode=processing&sid=1&tempid=11").body, b"200\r\n")
                    # The new key re-lists the stream.
                    self.assertIsNotNone(yp.wait_for(lambda r: r.op == "add" and r.authhash == created))

                    # A 500 and a silent directory end the poll, each request sent once.
                    for tempid, want in [(12, b"500\r\n"), (13, b"503\r\nNo reply from the directory service")]:
                        before = len(yp.requests("/createauthhash"))
                        admin_post(srv, "mode=createauthhash&sid=1&tempid=%d" % tempid, "stationname=x")
                        start = time.monotonic()
                        body = poll(srv, tempid, 5 * 2)
                        self.assertEqual(body, want)
                        self.assertLess(time.monotonic() - start, 5 * 2)
                        time.sleep(0.5)
                        self.assertEqual(len(yp.requests("/createauthhash")), before + 1)

                    # A key of another form in a create reply is an error, not applied.
                    admin_post(srv, "mode=createauthhash&sid=1&tempid=14", "stationname=x")
                    body = poll(srv, 14, 10)
                    self.assertTrue(body.startswith(b"502\r\n"), body)
                    self.assertIn("streamauthhash_1=" + created, srv.file("mv_serv.conf"))

                    # An update refused with statusCode 400 is no success.
                    admin_post(srv, "mode=updateauthhash&sid=1&tempid=15", "stationname=x")
                    body = poll(srv, 15, 10)
                    self.assertTrue(body.startswith(b"400\r\nRefused"), body)
                    self.assertEqual(yp.requests("/updateauthhash")[0].form["authhash"], created)

                    # Keys typed in: checked before anything happens.
                    for typed in ["short", "abcdefghij012345678-", "abcdefghij%0A123456789"]:
                        body = admin_get(srv, "mode=manualauthhash&sid=1&authhash=" + typed).body
                        self.assertTrue(body.startswith(b"400\r\n"), body)
                    self.assertIn("streamauthhash_1=" + created, srv.file("mv_serv.conf"))
                    self.assertEqual(admin_get(srv, "mode=manualauthhash&sid=1&authhash=" + KEY).body, b"200\r\n")
                    self.assertIn("streamauthhash_1=" + KEY, srv.file("mv_serv.conf"))
                    self.wait_log(srv, "[CONFIG] Changed authhash for stream #1")
                    # Without a source the typed key still gets an answer.
                    self.assertTrue(admin_get(srv, "mode=manualauthhash&sid=2&authhash=" + KEY).body
                                    .startswith(b"404\r\n"))
                    self.assertEqual(admin_get(srv, "mode=processing&sid=1&tempid=99").body, b"200\r\n")
                finally:
                    feed.close()
                log = srv.log()
            for key in (KEY, created, CLIENT_KEY):
                self.assertNotIn(key, log)

    def test_a_stream_administrator_reaches_only_its_own_key_actions(self):
        # Stream 1's automatic request is kept under temp ID "1"; stream 2's
        # administrator names that ID to poll and to forward a form.
        key_one, key_two = "KeyForStreamOne01234", "KeyForStreamTwo01234"
        table = {"/createauthhash": [("delay", 3, ("key", key_one)), ("key", key_two)]}
        admin2 = {"Authorization": "Basic " + base64.b64encode(b"admin:adm-two").decode()}
        with FakeDirectory(table) as yp:
            with mvtest.Server(directory_options(yp, yptimeout=10),
                               config_text="streamid_2=2\nstreamadminpassword_2=adm-two\n") as srv:
                srv.wait_ready()

                def as_stream_2(query, body=None):
                    h = {"Host": "127.0.0.1:%d" % srv.port}
                    h.update(admin2)
                    if body is None:
                        return httpclient.get(srv.port, "/admin.cgi?" + query, h)
                    body += "\r\n"
                    raw = ("POST /admin.cgi?%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\n"
                           "Content-Length: %d\r\n\r\n%s" % (query, srv.port, admin2["Authorization"], len(body), body))
                    return httpclient.exchange(srv.port, raw.encode())

                feed = Feeder(srv.port + 1, headers=PUBLIC)
                feed.run_in_background(30)
                try:
                    self.assertIsNotNone(yp.wait_for(lambda r: r.path == "/createauthhash"), srv.log()[-3000:])
                    # Pending for stream 1, unknown to stream 2.
                    for tempid in ("1", "01"):
                        self.assertEqual(as_stream_2("mode=processing&sid=2&tempid=" + tempid).body, b"200\r\n")
                    # Stream 2's own action under the same ID is its own.
                    ex = as_stream_2("mode=createauthhash&sid=2&tempid=1", "stationname=Two")
                    self.assertEqual(ex.data, FORWARDED)
                    deadline = time.monotonic() + 15
                    body = b"666\r\n"
                    while body.startswith(b"666") and time.monotonic() < deadline:
                        time.sleep(0.2)
                        body = as_stream_2("mode=processing&sid=2&tempid=1").body
                    self.assertEqual(body, b"200\r\n")
                    self.wait_log(srv, "[CONFIG] Created authhash for stream #1 (saved to the configuration file)")
                finally:
                    feed.close()
                conf = srv.file("mv_serv.conf")
                self.assertIn("streamauthhash_1=" + key_one, conf)
                self.assertIn("streamauthhash_2=" + key_two, conf)
                self.assertEqual([r.form.get("stationname") for r in yp.requests("/createauthhash")],
                                 ["R&D Radio", "Two"])

    def test_directory_texts_are_escaped_for_the_page(self):
        with FakeDirectory({"/createauthhash": ["status400"]}) as yp:
            with mvtest.Server(directory_options(yp, autoauthhash=0)) as srv:
                srv.wait_ready()
                admin_post(srv, "mode=createauthhash&sid=1&tempid=5", "stationname=x")
                self.assertEqual(poll(srv, 5, 10),
                                 b"400\r\nBad &lt;b&gt;request&lt;/b&gt;.<br>[Station name &amp; genre]")


class Register(Harness):
    def test_clear_withdraws_the_listing_and_empties_the_key(self):
        with FakeDirectory({}) as yp:
            with mvtest.Server(directory_options(yp, streamauthhash_1=KEY),
                               config_text="streamid_2=2\nstreamauthhash_2=%s\n" % KEY) as srv:
                srv.wait_ready()
                before = srv.file("mv_serv.conf")
                # Without a source nothing is touched.
                ex = admin_get(srv, "mode=register&register=clear&sid=2")
                self.assertEqual(ex.header("Location"), "/admin.cgi")
                self.assertEqual(srv.file("mv_serv.conf"), before)
                feed = Feeder(srv.port + 1, headers=PUBLIC)
                feed.run_in_background(20)
                try:
                    self.wait_log(srv, "[YP] Stream #1 will be listed in the Directory.")
                    # A stream with a key: update and remove show the page, create goes back.
                    self.assertIn(b"Authhash Management", admin_get(srv, "mode=register&register=update&sid=1").data)
                    self.assertEqual(admin_get(srv, "mode=register&register=create&sid=1").header("Location"),
                                     "/admin.cgi")
                    ex = admin_get(srv, "mode=register&register=clear&sid=1")
                    self.assertEqual(ex.header("Location"), "/admin.cgi")
                    self.assertIn("streamauthhash_1=\n", srv.file("mv_serv.conf") + "\n")
                    self.assertIn("streamauthhash_2=" + KEY, srv.file("mv_serv.conf"))
                    self.assertIsNotNone(yp.wait_for(lambda r: r.op == "remove"))
                    self.assertTrue(mvtest.wait_until(lambda: ypstatus(srv).get(1) == ("EMPTY_AUTHHASH", None)),
                                    ypstatus(srv))
                finally:
                    feed.close()


class Check(Harness):
    def test_check_answer_rows_escape_the_directory_values(self):
        data = {"stationname": 'A"><script>x</script>', "genre": "Rock & Roll", "private": "1"}
        with FakeDirectory({"/checkauthhash": [("check", data)]}) as yp:
            with mvtest.Server(directory_options(yp, streamauthhash_1=KEY, autoauthhash=0)) as srv:
                srv.wait_ready()
                feed = Feeder(srv.port + 1, headers=PUBLIC)
                feed.run_in_background(20)
                try:
                    page = admin_get(srv, "mode=register&register=update&sid=1").data.decode("latin-1")
                    tempid = re.search(r'var tempId="(\d+)"', page).group(1)
                    check = yp.wait_for(lambda r: r.path == "/checkauthhash")
                    self.assertIsNotNone(check)
                    self.assertEqual(check.form, {"vran": "1", "k": CLIENT_KEY, "authhash": KEY})
                    body = poll(srv, tempid)
                    self.assertTrue(body.startswith(b"668\r\n"), body)
                    self.assertNotIn(b"<script>", body)
                    self.assertIn(b'value="A&quot;&gt;&lt;script&gt;x&lt;/script&gt;"', body)
                    self.assertIn(b'value="Rock &amp; Roll"', body)
                    self.assertIn(b'checked="true"', body)
                    # Handled answers are erased: the next poll finds nothing pending.
                    self.assertEqual(poll(srv, tempid), b"200\r\n")
                finally:
                    feed.close()


class Shutdown(Harness):
    def test_a_silent_directory_does_not_hold_the_exit(self):
        with FakeDirectory({"remove": ["silent"]}) as yp:
            srv = mvtest.Server(directory_options(yp, streamauthhash_1=KEY))
            try:
                srv.wait_ready()
                feed = Feeder(srv.port + 1, headers=PUBLIC)
                feed.run_in_background(30)
                self.wait_log(srv, "[YP] Stream #1 will be listed in the Directory.")
                start = time.monotonic()
                srv.stop(timeout=20)
                self.assertLess(time.monotonic() - start, 13)
                feed.close()
                self.assertIn("[MAIN] Waiting for final YP actions (may take up to 10 seconds if required)",
                              srv.log())
                self.assertEqual(len(yp.requests("remove")), 1)
            finally:
                srv.close()


if __name__ == "__main__":
    unittest.main()
