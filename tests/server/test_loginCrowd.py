"""A crowd of addresses guessing the v1 source password at once, one
connection each, more addresses than the log-in throttle once kept: every
guess is answered in its turn, and a newcomer's right source and
administrator log-ins are answered, not shut out by the crowd.

The crowd fills none of the throttle's tables, which keep far more places:
what a crowd that fills them shares (its /24s' and /16s' places) is tried
on small tables in test_loginThrottle.cpp."""

import base64
import resource
import selectors
import socket
import threading
import time
import unittest

import httpclient
import mvtest
from v1source import INVALID_PASSWORD, OK, V1Source

CROWD = 4300
# Every address its own (127/8 is all loopback); the newcomer shares a /24
# with some of the crowd.
ADDRESSES = ["127.200.%d.%d" % (n // 250, n % 250 + 1) for n in range(CROWD)]
NEWCOMER = "127.200.5.251"
PATIENCE = 60.0


def wrong_passwords(port, addresses, all_sent, patience):
    """From each address one connection with a wrong password line, all at
    once; all_sent is set once every line is out. Returns what each address
    was answered before the server closed (b"" for nothing)."""
    sel = selectors.DefaultSelector()
    answers = {}
    waiting = 0
    try:
        for address in addresses:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.bind((address, 0))
            s.connect_ex((mvtest.LOOPBACK, port))
            sel.register(s, selectors.EVENT_WRITE, [address, b""])
        unsent = waiting = len(addresses)
        deadline = time.monotonic() + patience
        while waiting and time.monotonic() < deadline:
            for key, events in sel.select(0.5):
                s, record = key.fileobj, key.data
                if events & selectors.EVENT_WRITE:
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                        s.sendall(b"wrong\r\n")
                        sel.modify(s, selectors.EVENT_READ, record)
                    else:
                        answers[record[0]] = b"(could not connect)"
                        sel.unregister(s)
                        s.close()
                        waiting -= 1
                    unsent -= 1
                    if unsent == 0:
                        all_sent.set()
                    continue
                try:
                    data = s.recv(4096)
                except ConnectionResetError:
                    data = b""
                if data:
                    record[1] += data
                    continue
                answers[record[0]] = record[1]
                sel.unregister(s)
                s.close()
                waiting -= 1
    finally:
        all_sent.set()
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()
    return answers


class LoginCrowd(unittest.TestCase):
    def setUp(self):
        # A descriptor for every guess, here and in the server (which inherits the limit).
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = CROWD + 1000
        if soft < wanted and (hard == resource.RLIM_INFINITY or hard >= wanted):
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
        elif soft < wanted:
            self.skipTest("%d descriptors allowed, %d needed" % (hard, wanted))

    def test_a_crowd_of_addresses_shuts_no_newcomer_out(self):
        with mvtest.Server({"adminpassword": "adminpass", "password": "sourcepass"}) as srv:
            srv.wait_ready()
            answers = {}
            all_sent = threading.Event()
            crowd = threading.Thread(target=lambda: answers.update(
                wrong_passwords(srv.port + 1, ADDRESSES, all_sent, PATIENCE)))
            crowd.start()
            try:
                self.assertTrue(all_sent.wait(PATIENCE))
                # While the crowd's answers wait for their turns.
                with V1Source(srv.port + 1, source=NEWCOMER, timeout=15) as s:
                    self.assertEqual(s.login("sourcepass"), OK)
                basic = base64.b64encode(b"admin:adminpass").decode()
                ex = httpclient.get(srv.port, "/admin.cgi?mode=viewxml&sid=1",
                                    {"Host": "127.0.0.1:%d" % srv.port, "Authorization": "Basic " + basic},
                                    NEWCOMER, 15)
                self.assertTrue(ex.data.startswith(b"HTTP/1.1 200 OK\r\n"), ex.data[:100])
            finally:
                crowd.join(PATIENCE + 10)
            self.assertEqual(len(answers), CROWD)
            unanswered = [a for a in ADDRESSES if answers[a] != INVALID_PASSWORD]
            self.assertEqual(unanswered, [], "%d of %d: %r" % (len(unanswered), CROWD,
                                                                 unanswered and answers[unanswered[0]]))


if __name__ == "__main__":
    mvtest.main()
