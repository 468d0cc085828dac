"""The listener figures of the stream page and of the statistics documents
agree with the listener table whenever a page is built: a kicked or banned
listener leaves the count the moment it leaves the table, and a listener
that closes leaves both together."""

import base64
import re
import unittest
import xml.etree.ElementTree as ET

import httpclient
import mvtest
from player import Player
from v1source import OK, V1Source

ADMIN = "adminpass"
# The stream page's own address, as the browser names it in the Referer.
STREAM_PAGE = "http://127.0.0.1:%d/admin.cgi?sid=1"


class ListenerCounts(unittest.TestCase):
    def setUp(self):
        self.srv = mvtest.Server({})
        self.srv.wait_ready()
        self.source = V1Source(self.srv.port + 1)
        self.assertEqual(self.source.login("sourcepass"), OK)
        self.source.send_headers(["icy-br:128", "content-type:audio/mpeg"])
        self.source.send(b"\xff\xfb" + b"\0" * 4000)
        # Players that read nothing after the head, as most of a big
        # audience is between two reads.
        self.players = []
        for agent, address in (("kickme", "127.0.0.4"), ("banme", "127.0.0.5"), ("closeme", "127.0.0.6"),
                               ("stays", "127.0.0.7"), ("staystoo", "127.0.0.7")):
            p = Player(self.srv.port, "/stream/1/", source_address=address, headers={"User-Agent": agent})
            self.players.append(p)
            self.assertIn(b" 200 OK\r\n", p.read_head())
        self.assertTrue(mvtest.wait_until(lambda: self.shown()["table"] == 5), self.srv.describe())

    def tearDown(self):
        for p in self.players:
            p.close()
        self.source.close()
        self.srv.close()

    def from_stream_page(self):
        return {"Referer": STREAM_PAGE % self.srv.port}

    def admin(self, query, headers=None):
        h = {"Host": "127.0.0.1:%d" % self.srv.port,
             "Authorization": "Basic " + base64.b64encode(("admin:" + ADMIN).encode()).decode()}
        h.update(headers or {})
        return httpclient.get(self.srv.port, "/admin.cgi?" + query, h)

    def shown(self):
        """What one stream page shows: its table's rows and its figures."""
        page = self.admin("sid=1").body.decode("utf-8", "replace")
        status = re.search(r"Stream is up at \d+ kbps with (\d+) of \d+ listeners(?: \((\d+) unique\))?", page)
        self.assertTrue(status, page)
        peak = re.search(r"Listener Peak: </td><td><b>(\d+)</b>", page)
        return {"table": len(re.findall(r'mode=kickdst&kickdst=\d+">Kick</a>', page)),
                "listeners": int(status.group(1)),
                "unique": int(status.group(2) or status.group(1)),
                "peak": int(peak.group(1)) if peak else 0,
                "agents": page}

    def check_agreement(self, listeners, unique, gone):
        page = self.shown()
        self.assertNotIn(gone, page.pop("agents"))
        self.assertEqual(page, {"table": listeners, "listeners": listeners, "unique": unique, "peak": 5})
        public = ET.fromstring(httpclient.get(self.srv.port, "/stats?sid=1").body)
        self.assertEqual((int(public.findtext("CURRENTLISTENERS")), int(public.findtext("UNIQUELISTENERS")),
                          int(public.findtext("PEAKLISTENERS"))), (listeners, unique, 5))
        # The full document: its figures and its listener list in one.
        full = ET.fromstring(self.admin("mode=viewxml&sid=1").body)
        self.assertEqual(int(full.findtext("CURRENTLISTENERS")), listeners)
        self.assertEqual(len(full.findall("LISTENERS/LISTENER")), listeners)
        self.assertNotIn(gone, [e.findtext("USERAGENT") for e in full.findall("LISTENERS/LISTENER")])

    def test_kick_ban_and_close_each_leave_table_and_figures_together(self):
        page = self.admin("sid=1").body.decode()
        kick = re.search(r'kickme <img[^>]*></td><td>[^<]*</td><td[^>]*><a href="/admin\.cgi\?([^"]+)">Kick</a>',
                         page)
        self.assertTrue(kick, page)
        self.assertIn(b" 302 ", self.admin(kick.group(1), self.from_stream_page()).data.split(b"\r\n")[0])
        self.check_agreement(4, 3, "kickme")

        self.admin("sid=1&mode=bandst&bandst=127.0.0.5&banmsk=255&kickdst=127.0.0.5", self.from_stream_page())
        self.check_agreement(3, 2, "banme")

        # A listener that hangs up leaves when the server sees it go (at its
        # next send); from then on every page agrees.
        self.players[2].close()

        def gone():
            self.source.send(b"\0" * 1000)
            return "closeme" not in self.shown()["agents"]
        self.assertTrue(mvtest.wait_until(gone), self.srv.describe())
        self.check_agreement(2, 1, "closeme")


if __name__ == "__main__":
    mvtest.main()
