"""Two or more real servers: one relays the other's stream in the v2 form,
players on the relay get the origin's bytes and titles, the relay comes back
after the origin restarts, and relay loops are refused or held to a pace."""

import os
import socket
import time
import unittest

import mvtest
import player
import v1source
import v2player
import v2source
from v2feed import Feeder

from counterpattern import assert_counter, counter


def origin_options():
    return {"relayreconnecttime": 1}


class RelayOfAnotherInstance(unittest.TestCase):
    def check_relay(self, origin, relay, title):
        relay.wait_for_log("Connected to Marovia 2 source relay.")
        with player.Player(relay.port, "/stream/1/", {"Icy-MetaData": "1"}) as p1:
            _, fields = player.head_fields(p1.read_head())
            audio, blocks = p1.read_framed(int(fields["icy-metaint"]), 3, timeout=10)
            assert_counter(self, audio)
            deadline = time.monotonic() + 10
            while not any(title.encode() in t for t, _ in blocks) and time.monotonic() < deadline:
                blocks += p1.read_framed(int(fields["icy-metaint"]), 1, timeout=10)[1]
            self.assertTrue(any(title.encode() in t for t, _ in blocks), blocks)
        with v2player.V2Player(relay.port, "/stream/1/") as p2:
            self.assertIn("misc/tessaron", p2.head)
            p2.read_until(lambda fs: sum(1 for t, _ in fs if t == v2source.MP3_DATA) >= 10 and
                          any(t == v2source.XML_METADATA and title.encode() in pl for t, pl in fs), timeout=10)
            assert_counter(self, b"".join(pl for t, pl in p2.frames if t == v2source.MP3_DATA))

    def test_relay_plays_the_origin_and_comes_back_after_a_restart(self):
        with mvtest.Server(origin_options()) as origin:
            origin.wait_ready()
            feeder = Feeder(origin.port, "Origin Title")
            feeder.start()
            try:
                # Without the final slash: the origin answers with its index
                # page, which the relay fixes up.
                url = "http://127.0.0.1:%d/stream/1" % origin.port
                with mvtest.Server({"streamrelayurl_1": url, "relayreconnecttime": 1}) as relay:
                    relay.wait_ready()
                    relay.wait_for_log("Received an invalid redirect to `/index.html?sid=1' - trying %s/" % url)
                    self.check_relay(origin, relay, "Origin Title")
                    # Its players gone first, the relay's stream ends with the
                    # origin; one still held would keep the first origin's bytes
                    # in its ring for the players after the restart.
                    self.assertTrue(mvtest.wait_until(lambda: relay.log().count("client connection closed") >= 2),
                                    relay.log())

                    feeder.close()
                    origin.stop()
                    relay.wait_for_log("source relay [attempt #2]", timeout=15)
                    origin.start()
                    origin.wait_ready()
                    feeder = Feeder(origin.port, "Second Title")
                    feeder.start()
                    self.assertTrue(mvtest.wait_until(
                        lambda: relay.log().count("Connected to Marovia 2 source relay.") >= 2, 20))
                    self.check_relay(origin, relay, "Second Title")
            finally:
                feeder.close()


def connected_local_port(pid, peer_port):
    """The local port of the process's established loopback TCP connection
    towards peer_port (from /proc: its socket inodes, then the table)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    with open("/proc/%d/net/tcp" % pid) as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
            if state == "01" and inode in inodes and int(remote.split(":")[1], 16) == peer_port:
                return int(local.split(":")[1], 16)
    return None


class RelayLoops(unittest.TestCase):
    def test_a_listener_from_a_relay_sockets_local_port_is_served(self):
        # The kernel gives one local port to connections towards different
        # peers: a listener of the edge may come from the port the edge's
        # relay socket uses towards the origin. Only the whole connection
        # says whether the server is asking itself.
        with mvtest.Server({}) as origin:
            origin.wait_ready()
            src = v1source.V1Source(origin.port + 1)
            self.assertEqual(src.login("sourcepass"), v1source.OK)
            src.send_headers(["icy-br:128", "content-type:audio/mpeg"])
            src.send(counter(0, 100000))
            try:
                with mvtest.Server({"streamrelayurl_1": "http://127.0.0.1:%d/stream/1/" % origin.port,
                                    "relayreconnecttime": 1}) as edge:
                    edge.wait_ready()
                    edge.wait_for_log("Connected to Marovia 2 source relay.", timeout=15)
                    port = connected_local_port(edge.pid, origin.port)
                    self.assertIsNotNone(port)
                    with socket.socket() as probe:
                        try:
                            player.pin_local_port(probe, port)
                        except OSError as e:
                            self.skipTest("this kernel cannot share a local port on request: %s" % e)
                    with player.Player(edge.port, "/stream/1/", local_port=port) as p:
                        self.assertEqual(p.sock.getsockname()[1], port)
                        self.assertIn(b" 200 OK\r\n", p.read_head(timeout=10))
                        src.send(counter(100000, 100000))
                        assert_counter(self, p.read_exactly(20000, timeout=10))
                    self.assertNotIn("Relay not allowed.", edge.log())
            finally:
                src.close()

    def test_a_server_relaying_itself_is_refused_and_retried(self):
        srv = mvtest.Server({"relayreconnecttime": 1}, start=False)
        srv._opts["streamrelayurl_1"] = "http://127.0.0.1:%d/stream/1/" % srv.port
        with open(srv.config_path, "a") as f:
            f.write("streamrelayurl_1=http://127.0.0.1:%d/stream/1/\n" % srv.port)
        srv._picked = False
        with srv:
            srv.start()
            srv.wait_ready()
            srv.wait_for_log("Relay not allowed.")
            srv.wait_for_log("Connecting to source relay [attempt #2]", timeout=10)
            self.assertIn("Source responded with error [HTTP/1.", srv.log())
            self.assertNotIn("Connected to Marovia", srv.log())

    def test_two_servers_relaying_each_other_stay_under_the_pace(self):
        a = mvtest.Server({"relayreconnecttime": 1}, start=False)
        b = mvtest.Server({"relayreconnecttime": 1}, start=False)
        for me, other in ((a, b), (b, a)):
            with open(me.config_path, "a") as f:
                f.write("streamrelayurl_1=http://127.0.0.1:%d/stream/1/\n" % other.port)
            me._picked = False
        with a, b:
            a.start()
            a.wait_ready()
            # A source on a; b relays it; a's own relay of b is refused while
            # a has its source.
            src = v1source.V1Source(a.port + 1)
            self.assertEqual(src.login("sourcepass"), v1source.OK)
            src.send_headers(["icy-br:128", "content-type:audio/mpeg"])
            src.send(counter(0, 200000))
            b.start()
            b.wait_ready()
            b.wait_for_log("Connected to Marovia 2 source relay.", timeout=15)
            src.close()
            # The source is gone: now each relays the other, and only the
            # bytes in flight go round.
            a.wait_for_log("Connected to Marovia 2 source relay.", timeout=15)
            time.sleep(1)
            with player.Player(b.port, "/stream/1/") as p:
                p.read_head(timeout=10)
                start = time.monotonic()
                got = 0
                while time.monotonic() - start < 3:
                    try:
                        got += len(p.read_exactly(1, timeout=0.5)) + len(p.buf)
                        p.buf = b""
                    except (socket.timeout, player.Closed):
                        pass
                elapsed = time.monotonic() - start
            # 128 kbit/s read at most 4 times as fast, after a first burst
            # no larger than a ring (a listener starts a quarter of one back).
            ring = 1 << 20
            self.assertLess(got, ring + elapsed * 128000 * 4 / 8 * 1.5)


if __name__ == "__main__":
    unittest.main()
