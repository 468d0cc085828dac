"""The v2 source through the real server: cipher exchange and log-in."""

import unittest

import mvtest
import v2source
from v2source import V2Source, xtea_hex


class CipherAndLogin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = mvtest.Server({
            "tsrncipherkey": "k3y-of-test",
            "streampassword_4": "fourpass",
            "streammovedurl_6": "http://127.0.0.9/elsewhere",
            "autodumptime": "5",
        })
        cls.srv.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def source(self):
        # Each its own address, so no refusal line is thinned away.
        return V2Source(self.srv.port, source=mvtest.fresh_address())

    def test_cipher_request_gives_the_key_and_a_wrong_version_may_still_log_in(self):
        with self.source() as s:
            self.assertEqual(s.request(v2source.CIPHER, "2.1"), "ACK:k3y-of-test")
        self.assertNotIn("The built-in `tsrncipherkey' is in use.", self.srv.log())
        with self.source() as s:
            self.assertEqual(s.request(v2source.CIPHER, "2.0"), "NAK:Version Error")
            self.assertEqual(s.login(1, "dj", "sourcepass", "k3y-of-test"), "ACK:2.1:Allow")
        self.srv.wait_for_log("Cipher request has bad version (2.0)")
        # "2.1" without its own NUL: the frame's closing zero byte completes it.
        with self.source() as s:
            s.send_raw(v2source.frame(v2source.CIPHER, b"2.1"))
            self.assertEqual(s.reply(), (v2source.CIPHER, "ACK:k3y-of-test"))

    def test_first_frame_of_another_type_is_refused(self):
        with self.source() as s:
            # The sniffer hands over only a log-in type frame, so the first
            # frame is always a cipher request; a second cipher request at the
            # log-in step is out of sequence.
            s.cipher()
            self.assertEqual(s.request(v2source.CIPHER, "2.1"), "NAK:2.1:Sequence Error")
            self.assertTrue(s.closed())
        self.srv.wait_for_log("Out of sequence tsrn packet. Got 4105 but expected 4097")

    def test_log_in_outcomes(self):
        key = "k3y-of-test"
        u, p = xtea_hex("dj", key), xtea_hex("sourcepass", key)
        cases = [
            # (name, payload, reply, log text)
            ("accepted", "2.1:1:%s:%s" % (u, p), "ACK:2.1:Allow", None),
            ("version padded with white space", " 2.1\t:1:%s:%s" % (u, p), "ACK:2.1:Allow", None),
            ("version 2.10", "2.10:1:%s:%s" % (u, p), "NAK:2.1:Version Error",
             "Tsrn version of type 2.10 is not accepted. Expecting 2.1"),
            ("version 2", "2:1:%s:%s" % (u, p), "NAK:2.1:Version Error", None),
            ("no colon", "2.1", "NAK:2.1:Parse Error", "Bad tsrn packet 4097. No version field."),
            ("no stream ID field", "2.1:1", "NAK:2.1:Parse Error", "Bad tsrn packet 4097. No SID field."),
            ("stream ID 0", "2.1:0:%s:%s" % (u, p), "NAK:2.1:Stream ID Error",
             "Bad Stream ID (0). Stream ID cannot be below 1 or above 2147483647."),
            ("stream ID -3", "2.1:-3:%s:%s" % (u, p), "NAK:2.1:Stream ID Error", "Bad Stream ID (-3)."),
            ("stream ID abc", "2.1:abc:%s:%s" % (u, p), "NAK:2.1:Stream ID Error", None),
            ("largest stream ID", "2.1:2147483647:%s:%s" % (u, p), "ACK:2.1:Allow", None),
            ("stream ID one past the range", "2.1:2147483648:%s:%s" % (u, p), "NAK:2.1:Stream ID Error",
             "Bad Stream ID (2147483648). Stream ID cannot be below 1 or above 2147483647."),
            ("stream ID of eleven nines", "2.1:99999999999:%s:%s" % (u, p), "NAK:2.1:Stream ID Error",
             "Bad Stream ID (99999999999)."),
            ("stream ID +5", "2.1:+5:%s:%s" % (u, p), "ACK:2.1:Allow", None),
            ("stream ID 5x", "2.1:5x:%s:%s" % (u, p), "ACK:2.1:Allow", None),
            ("no user field", "2.1:1:%s" % u, "NAK:2.1:Parse Error", "Bad tsrn packet 4097. No UID field."),
            ("user field of 15 digits", "2.1:1:%s:%s" % (u[:15], p), "NAK:2.1:Parse Error",
             "Bad username format. Size of parameters not matching specification."),
            ("password field of 17 digits", "2.1:1:%s:%s0" % (u, p), "NAK:2.1:Parse Error",
             "Bad password format. Size of parameters not matching specification."),
            ("wrong password", "2.1:1:%s:%s" % (u, xtea_hex("nope", key)), "NAK:2.1:Deny",
             "Marovia 2 source connection denied for user (dj) on stream #1. Bad password."),
            ("empty password, no user", "2.1:1::", "NAK:2.1:Deny",
             "Marovia 2 source connection denied on stream #1. Empty password not allowed."),
            ("stream password instead of the server one", "2.1:4:%s:%s" % (u, p), "NAK:2.1:Deny", None),
            ("stream password", "2.1:4:%s:%s" % (u, xtea_hex("fourpass", key)), "ACK:2.1:Allow", None),
            ("moved stream, right password", "2.1:6:%s:%s" % (u, p), "NAK:2.1:Deny",
             "Source rejected. Stream is configured as having moved."),
            ("password holding a colon", "2.1:1:%s:%s:x" % (u, p), "NAK:2.1:Parse Error", None),
        ]
        for name, payload, reply, log in cases:
            with self.subTest(name):
                with self.source() as s:
                    s.cipher()
                    self.assertEqual(s.request(v2source.AUTHENTICATE, payload), reply)
                    if reply.startswith("NAK"):
                        self.assertTrue(s.closed(), "the server closes after a refused log-in")
                if log:
                    self.srv.wait_for_log(log)

    def test_password_with_colon_is_taken_whole(self):
        srv = mvtest.Server({"password": "a:b:c"})
        with srv:
            srv.wait_ready()
            with V2Source(srv.port) as s:
                key = s.cipher()
                self.assertEqual(s.login(1, "", "a:b:c", key), "ACK:2.1:Allow")

    def test_no_secret_reaches_the_log(self):
        with self.source() as s:
            key = s.cipher()
            s.login(1, "dj", "wrong-secret", key)
        self.srv.wait_for_log("Bad password.")
        log = self.srv.log()
        for secret in ("k3y-of-test", "wrong-secret", "sourcepass"):
            self.assertNotIn(secret, log)

    def test_user_name_control_bytes_are_escaped_in_the_log(self):
        with self.source() as s:
            key = s.cipher()
            s.login(1, "x\n2026-01-01 00:00:00\tINFO\tforged", "bad", key)
        self.srv.wait_for_log("Bad password.")
        self.assertNotIn("\nforged", self.srv.log())
        self.assertNotIn("\tINFO\tforged", self.srv.log())

    def test_garbage_before_a_frame_is_skipped(self):
        with self.source() as s:
            key = s.cipher()
            s.send_raw(b"\x01\x02garbage")
            self.assertEqual(s.login(1, "dj", "sourcepass", key), "ACK:2.1:Allow")

    def test_head_with_a_length_past_any_frame_is_skipped(self):
        # No frame is longer than 16384 bytes: such a head is a cut one.
        seen = len(self.srv.log())
        with self.source() as s:
            key = s.cipher()
            s.send_raw(b"\x5a\x00\x10\x01\x40\x00" + b"a" * 16400)
            self.assertEqual(s.login(1, "dj", "sourcepass", key), "ACK:2.1:Allow")
        self.assertNotIn("Tsrn packet is too large", self.srv.log()[seen:])

    def test_frame_beyond_the_negotiated_payload_limit_ends_the_connection(self):
        with self.source() as s:
            key = s.cipher()
            self.assertEqual(s.login(1, "dj", "sourcepass", key), "ACK:2.1:Allow")
            self.assertEqual(s.request(v2source.MAX_PAYLOAD, "300:500"), "ACK:500")
            s.send_raw(v2source.frame(v2source.ICY_NAME, b"n" * 600))
            self.assertTrue(s.closed())
        self.srv.wait_for_log(" bytes, max: 507 bytes]")
        self.assertIn("Tsrn packet is too large [got: ", self.srv.log())


class StartupAndLimits(unittest.TestCase):
    def test_built_in_cipher_key_warns_without_showing_it(self):
        with mvtest.Server({"tsrncipherkey": None}) as srv:
            srv.wait_ready()
            srv.wait_for_log("The built-in `tsrncipherkey' is in use.")
            with V2Source(srv.port) as s:
                key = s.cipher()
                self.assertEqual(s.login(1, "dj", "sourcepass", key), "ACK:2.1:Allow")
            self.assertNotIn(key, srv.log())

    def test_unconfigured_stream_refused_when_configs_are_required(self):
        with mvtest.Server({"requirestreamconfigs": "1", "streampath_2": "/two"}) as srv:
            srv.wait_ready()
            with V2Source(srv.port) as s:
                key = s.cipher()
                self.assertEqual(s.login(3, "dj", "sourcepass", key), "NAK:2.1:Stream ID Error")
            with V2Source(srv.port) as s:
                key = s.cipher()
                self.assertEqual(s.login(2, "dj", "sourcepass", key), "ACK:2.1:Allow")
            srv.wait_for_log("Source rejected. Stream 3 must be defined in config file.")

    def test_no_idle_limit_with_autodumptime_0(self):
        with mvtest.Server({"autodumptime": "0"}) as srv:
            srv.wait_ready()
            with V2Source(srv.port) as s:
                key = s.cipher()
                self.assertFalse(s.closed(timeout=1.5))
                self.assertEqual(s.login(1, "dj", "sourcepass", key), "ACK:2.1:Allow")

    def test_idle_source_times_out(self):
        with mvtest.Server({"autodumptime": "1", "tsrn2sourcedebug": "1"}) as srv:
            srv.wait_ready()
            with V2Source(srv.port) as s:
                s.cipher()
                self.assertTrue(s.closed(timeout=5))
            srv.wait_for_log("Timeout waiting for data (")


class SecretsWithDebugOn(unittest.TestCase):
    def test_debug_lines_show_neither_key_nor_passwords(self):
        with mvtest.Server({"tsrncipherkey": "k3y-of-debug", "tsrn2sourcedebug": "1",
                            "streampassword_2": "twopass-secret"}) as srv:
            srv.wait_ready()
            with V2Source(srv.port) as s:
                key = s.cipher()
                self.assertEqual(s.login(2, "dj", "wrong-secret", key), "NAK:2.1:Deny")
            with V2Source(srv.port) as s:
                s.connect_and_login(sid=2, password="twopass-secret",
                                    config=[(v2source.MIME_TYPE, "audio/mpeg")])
                s.send(v2source.TERMINATE, b"")
            srv.wait_for_log("Password accepted. Stream id is 2")
            srv.wait_for_log("[SRC 127.0.0.1 sid=2] Marovia 2 source disconnected.")
            log = srv.log()
            for secret in ("k3y-of-debug", "wrong-secret", "twopass-secret"):
                self.assertNotIn(secret, log)


if __name__ == "__main__":
    unittest.main()
