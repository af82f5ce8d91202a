"""The program end to end under Wine: kvlc.exe started with a launch command line against the
session test server on loopback. Arguments: the client (kvlc.exe.so) and the Wine loader; the
test command provides the X display and the Wine prefix."""

import os
import re
import threading
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)

from testserver import TestServer, scene, wire  # noqa: E402
import client_runner  # noqa: E402
from client_runner import WATCHDOG, run_client  # noqa: E402

# Every box and dialog of the client is answered with its default button and logged (the test
# command builds the client with its developer aids).
os.environ["KVLC_ANSWERS"] = "default"



class LauncherSession(unittest.TestCase):
    def setUp(self):
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()

    def start_server(self, **options):
        self.server = TestServer(tls_flags=1, session="x11", **options)
        self.server.start()
        return self.server

    def launch(self, *extra, env=None):
        srv = self.server
        return run_client(["-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                           "-cookie", "node=1;token=cookie", "-join", "launch-token", *extra], env=env)

    def test_session_opens_runs_batches_and_ends_when_the_server_ends_it(self):
        srv = self.start_server(token=b"launch-token", settings={"LogLevel": 2})
        srv.expect_request(minor=81, timeout=30)
        # Two packets in one go: the client answers the acknowledgement request while the server
        # waits (nothing else arrives meanwhile).
        srv.send_batch([(68, b"\0")])
        srv.send_ack_request()
        srv.expect_request(minor=6, timeout=20)
        srv.send_batch([(68, b"\0"), (7, b"x")], compress="zstd")
        srv.stall(0.5)
        srv.send_packet(50, b"")  # end of session
        code, text = self.launch()
        self.assertEqual(code, 0, text)
        self.assertIn("Session opened", text)
        conn = srv.wait_connection(timeout=5)
        self.assertEqual(conn.connect_string, b"node=1;token=cookie")
        self.assertEqual(conn.setup.token, b"launch-token")
        minors = [r.minor for r in conn.requests if r.major == 140]
        # Handshake (QueryDesktop, RegisterDevice, AcceptDevice), then the opening request,
        # session start and request 81.
        self.assertEqual(minors[:6], [1, 2, 3, 12, 38, 81], minors)
        self.assertIn(89, minors)  # the error answer to operation 7, sent before the end

    def test_with_log_desktop_sync_time_each_sync_s_time_goes_to_the_session_log(self):
        srv = self.start_server(token=b"launch-token", settings={"LogDesktopSyncTime": 1})
        srv.expect_request(minor=81, timeout=30)
        srv.send_packet(55, b"\x15\x00\x00")  # the desktop sync starts
        srv.stall(0.5)
        srv.send_packet(55, b"\x14\x07\x00")  # and ends: sync number 7
        srv.expect_request(minor=38, sub_code=20, timeout=20)
        srv.stall(0.5)
        srv.send_packet(50, b"")
        code, text = self.launch()
        self.assertEqual(code, 0, text)
        logged = b"".join(r.body for r in srv.wait_connection(timeout=5).matching(minor=77))
        found = re.search(rb"Desktop Sync\[(\d+)\] took (\d+)\xc2\xb5s to process", logged)
        self.assertIsNotNone(found, logged[-2000:])
        self.assertEqual(int(found.group(1)), 7)
        # From the arrival of the start to the end's execution: about the server's pause (less
        # when the start's bytes reached the client late), never a time from another clock.
        self.assertGreaterEqual(int(found.group(2)), 100000)
        self.assertLess(int(found.group(2)), 60000000)

    def test_with_profiling_on_the_refresh_timings_reach_the_session_log_at_the_log_interval(self):
        # A period of 0 ends one at every frame; the report goes out once a second of lines has
        # gathered.
        srv = self.start_server(token=b"launch-token",
                                settings={"Profile": 1, "ProfileIntervalSec": 0, "ProfileLogIntervalSec": 1})
        srv.expect_request(minor=81, timeout=30)
        srv.send_batch(scene.demo_packets())
        for i in range(16):
            colour = 0x102030 * (i + 1) & 0xFFFFFF
            srv.send_batch([(wire.OP_CREATE_GC, wire.create_gc(0x00200100 + i, 24, foreground=colour)),
                            (wire.OP_POLY_FILL_RECTANGLE,
                             wire.poly_fill_rectangle(scene.ROOT, 0x00200100 + i, [(0, 0, 200, 100)]))])
            srv.stall(0.2)
        srv.send_packet(50, b"")
        code, text = self.launch()
        self.assertEqual(code, 0, text)
        logged = b"".join(r.body for r in srv.wait_connection(timeout=5).matching(minor=77)).decode("utf-8", "replace")
        self.assertIn(" -- profile data start --", logged, logged[-3000:])
        self.assertIn(" -- profile data end --", logged, logged[-3000:])
        line = re.search(r"profile RefreshTime {9}: +[0-9.]+ / sec, +1 samples, +[0-9.]+ms min, +[0-9.]+ms avg, "
                         r"+[0-9.]+ms max, +[0-9.]+ max/sec ([_\u2581-\u2587]{14})", logged)
        self.assertIsNotNone(line, logged[-3000:])
        # One sample: all in the first bin at level 0.
        self.assertEqual(line.group(1), "_" * 14)
        # The notifier's flushes when its batches ran out are timed as well.
        self.assertRegex(logged, r"profile FlushDraw {11}: +[0-9.]+ / sec, +[0-9]+ samples, ")

    def test_a_dropped_connection_ends_the_program_with_a_failure(self):
        srv = self.start_server()
        srv.expect_request(minor=81, timeout=30)
        srv.send_batch([(68, b"\0")])
        srv.stall(0.3)
        srv.drop(reset=True)
        code, text = self.launch()
        self.assertEqual(code, 1, text)
        self.assertIn("Connection to the server has been lost", text)

    def test_after_a_dropped_connection_a_successor_resumes_with_the_resume_token(self):
        token = b"resume-tok-7c1"
        srv = self.start_server(token=b"launch-token",
                                settings={"AutoReconnectToken": token.decode(), "ReconnectMaxTimeout": 20})
        # The successor is accepted only with the resume token.
        srv.per_connection = [{}, {"token": token}]
        srv.expect_request(minor=81, timeout=30)
        srv.send_batch([(68, b"\0")])
        srv.stall(0.3)
        srv.drop(reset=True)
        srv.expect_request(minor=81, timeout=60)  # the successor's session
        srv.send_packet(50, b"")
        # The program's launcher script starts the successor with the "wine" of PATH.
        with tempfile.TemporaryDirectory() as bin_dir:
            with open(os.path.join(bin_dir, "wine"), "w") as f:
                f.write('#!/bin/sh\nexec "%s" "$@"\n' % client_runner.WINE)
            os.chmod(os.path.join(bin_dir, "wine"), 0o755)
            code, text = self.launch("-autotimeout", "30",
                                     env={"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")})
            second = srv.wait_connection(index=1, timeout=WATCHDOG)
            self.assertTrue(second.wait_closed(timeout=WATCHDOG), "the successor's session did not end")
        self.assertEqual(code, 1, text)
        self.assertIn("Restarted to resume the session", text)
        # The lost connection is not reported to the user: the successor resumes.
        self.assertNotIn('Answered box "Connection to the server has been lost', text)
        self.assertEqual(second.setup.token, token)
        self.assertIn(81, [r.minor for r in second.requests])
        # The token travels in the environment only, and is never logged.
        self.assertNotIn(token.decode(), text)

    def test_a_refused_session_ends_the_program_with_its_reason(self):
        srv = self.start_server()
        srv.refuse_setup = b"Invalid session token"
        code, text = self.launch()
        self.assertEqual(code, 1, text)
        self.assertIn("Invalid session token", text)

    def test_a_refusal_that_asks_for_a_retry_connects_again_under_automatic_reconnection(self):
        srv = self.start_server()
        srv.per_connection = [{"refuse_setup": b"5: try again"}, {}]
        srv.expect_request(minor=81, timeout=30)
        srv.send_packet(50, b"")
        code, text = self.launch("-autotimeout", "30")
        self.assertEqual(code, 0, text)
        self.assertEqual(len(srv.connections), 2)
        self.assertIn(81, [r.minor for r in srv.connections[1].requests])

    def test_other_refusals_under_automatic_reconnection_end_with_their_code(self):
        srv = self.start_server()
        srv.refuse_setup = b"12: gone"
        code, text = self.launch("-autotimeout", "30")
        self.assertEqual(code, 1, text)
        self.assertIn("refused the session (code 12)", text)
        self.assertIn("Answered dialog 24103 \"Session reconnect failed.\"", text)
        self.assertEqual(len(srv.connections), 1)

    def test_a_wrong_certificate_pin_is_refused(self):
        srv = self.start_server()
        code, text = run_client(["-server", "127.0.0.1:%d" % srv.port, "-certfp", "00" * 32, "-cookie", "c"])
        self.assertEqual(code, 1, text)
        self.assertNotIn("Session opened", text)

    def test_without_a_server_the_program_says_so(self):
        code, text = run_client(["-cookie", "c"])
        self.assertEqual(code, 1, text)
        self.assertIn("No session server was given", text)


    def test_an_unknown_option_is_told_in_a_box_and_the_session_still_runs(self):
        srv = self.start_server(token=b"launch-token")
        srv.expect_request(minor=81, timeout=30)
        srv.send_packet(50, b"")
        code, text = self.launch("-bogus", "value")
        self.assertEqual(code, 0, text)
        self.assertIn('Answered box "Invalid Command Line Arguments.\nWrong argument: -bogus": 1', text)

    def test_a_locked_launch_never_connects_without_the_password_gate(self):
        srv = self.start_server()
        code, text = self.launch(env={"SESSIONLAUNCH": "launch-1", "SESSIONDATA": "hash-1"})
        self.assertEqual(code, 1, text)
        # The lock dialog, answered with its default button and an empty password field, is left.
        self.assertIn("Answered dialog 24105", text)
        self.assertEqual(srv.connections, [])

    def test_the_proxy_credentials_are_never_logged(self):
        srv = self.start_server()
        # A proxy that refuses: the launch fails after using the chain and its credentials.
        code, text = self.launch(env={"KVL_PROXY": "http://127.0.0.1:1", "KVL_PROXY_CRED": "cred-3f9a1c"})
        self.assertEqual(code, 1, text)
        self.assertNotIn("cred-3f9a1c", text)

    def test_a_second_client_process_is_not_the_first_instance(self):
        first = self.start_server(token=b"launch-token")
        release = threading.Event()
        first.expect_request(minor=81, timeout=30)
        first.call(lambda conn: release.wait(60))
        first.send_packet(50, b"")
        result = {}
        runner = threading.Thread(target=lambda: result.setdefault("first", self.launch()))
        runner.start()
        try:
            conn = first.wait_connection(timeout=30)
            self.assertTrue(conn.wait_request(minor=81, timeout=30))
            second = TestServer(tls_flags=1, session="x11", token=b"launch-token")
            second.start()
            try:
                second.expect_request(minor=81, timeout=30)
                second.send_packet(50, b"")
                code, text = run_client(["-server", "127.0.0.1:%d" % second.port, "-certfp", second.certfp,
                                         "-cookie", "c", "-join", "launch-token"])
            finally:
                second.stop()
        finally:
            release.set()
            runner.join(WATCHDOG)
        self.assertEqual(code, 0, text)
        self.assertIn("Another client runs on this desktop", text)
        # Whether the first is the first client of the prefix depends on the other tests running
        # beside this one; it ran its session all the same.
        first_code, first_text = result["first"]
        self.assertEqual(first_code, 0, first_text)


if __name__ == "__main__":
    unittest.main(argv=client_runner.configure(sys.argv) + ["-v"])
