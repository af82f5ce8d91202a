"""The program under Wine against a hostile session server: garbage handshake replies, a
compressed settings bomb, floods of font messages and of tiny packets, a close behind a long queue
of compressed chunks, error answers before the end of a session, and the end of a deep window
tree. Each client run has a watchdog, and its peak memory is read from /proc while it runs.
Arguments: the client (kvlc.exe.so) and the Wine loader; the test command provides the X display
and the Wine prefix."""

import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

from client_runner import start_folder  # noqa: E402
from testserver import StepCue, TestServer, wire  # noqa: E402

CLIENT = None
WINE = None
# Every box and dialog of the client is answered with its default button and logged (the test
# command builds the client with its developer aids).
os.environ["KVLC_ANSWERS"] = "default"
WATCHDOG = 90          # seconds a client run may take
MEMORY_SLACK = 128 << 20  # peak memory a hostile run may take above a plain session's
# Once the connection is lost: the client's pause before it ends the session (300 ms), its bound
# on stopping the receive threads (the notifier's kStopBoundMs), and Wine's process exit.
STOP_BOUND = 0.3 + 2.0 + 3.0
# Once the session's end is taken up: the client's teardown, Wine hiding two windows (up to 2 s
# each without a window manager), and Wine's process exit.
END_BOUND = 2 * 2.0 + 6.0
# zstd chunks of tiny packets, each expanding to this much (a few kilobytes on the wire).
FLOOD_CHUNK = 64 << 20

SETUP_ERROR = "Error negotiating with proxy at XOpenDisplay request"
EXTENSION_ERROR = "Error negotiate with proxy at XQueryExtension request"
DESKTOP_ERROR = "Error negotiate with proxy at QueryDesktop request"

# A set-up reply whose block (2 units) is too short for the fields of its first screen.
SHORT_SETUP = struct.pack("<BBHHH", 1, 0, 11, 0, 2) + bytes(8)
# An X error (BadImplementation) where the QueryExtension reply belongs.
ERROR_REPLY = struct.pack("<BBHI", 0, 17, 1, 0) + bytes(24)

FONT = 0x100
SET_FONT_INFO = struct.pack("<IBBBBhh", FONT, 0, 0, 32, 126, 10, 2)
# Glyph 'A': byte metrics (bearings 0 and 8, width 8, ascent 8, descent 0), eight one-byte rows.
PUT_GLYPH = struct.pack("<IBBB5b", FONT, 0, ord("A"), 2, 0, 8, 8, 8, 0) + bytes(8)
OP_SET_FONT_INFO, OP_PUT_GLYPH, OP_END = 87, 88, 50
# Taken up by the batch handler without any work: the cheapest packet to flood with.
OP_ACK = wire.OP_ACK_REQUEST
# A remote-desktop channel message, run on the real-time thread: an empty one is answered with an
# error request (BadLength), forty times its own size.
OP_CHANNEL = 117
# Packets answered with error requests of different codes: an empty channel message (BadLength),
# an unknown operation (BadRequest), a map of an unknown window (BadWindow).
ERROR_PACKETS = [(OP_CHANNEL, b""), (7, b"x"), (wire.OP_MAP_WINDOW, struct.pack("<I", 0x1234))]
ERROR_CODES = {16, 1, 3}
LOST_BOX = 'Answered box "Connection to the server has been lost'
ROOT = 0x00200001


def peak_memory(pid):
    """The process's peak resident memory in bytes (VmHWM), or None once it has gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


def run_client(*args):
    """Runs the client; returns (exit code, output text, peak memory in bytes, the monotonic time
    it ended). A run that outlives the watchdog is killed and fails the test. Output goes to a
    file, not a pipe (the Wine desktop process inherits it)."""
    with tempfile.TemporaryFile() as out, start_folder() as folder:
        proc = subprocess.Popen([WINE, CLIENT] + list(args), stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, cwd=folder)
        peak = [0]
        done = threading.Event()

        def watch():
            while not done.wait(0.05):
                value = peak_memory(proc.pid)
                if value:
                    peak[0] = max(peak[0], value)

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        try:
            code = proc.wait(timeout=WATCHDOG)
            ended = time.monotonic()
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            code = None
        done.set()
        watcher.join()
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
    if code is None:
        raise AssertionError("the client did not return within %d s: %s" % (WATCHDOG, text))
    return code, text, peak[0], ended


def font_flood(srv, count):
    """Many SetFontInfo of one font, one PutGlyph, then the end of the session once the
    client has answered an acknowledgement request sent after them."""
    srv.expect_request(minor=81, timeout=30)
    for _ in range(count // 1000):
        srv.send_batch([(OP_SET_FONT_INFO, SET_FONT_INFO)] * 1000)
    srv.send_batch([(OP_PUT_GLYPH, PUT_GLYPH)])
    srv.send_ack_request()
    srv.expect_request(minor=6, timeout=60)
    srv.send_packet(OP_END, b"")


def tiny_flood(srv, chunks):
    """zstd chunks that each expand to FLOOD_CHUNK bytes of 2-byte packets."""
    flood = wire.tiny_packets(OP_ACK, FLOOD_CHUNK)
    for _ in range(chunks):
        srv.send_packed(flood, compress="zstd")


def flood_session(srv):
    srv.expect_request(minor=81, timeout=30)
    tiny_flood(srv, 4)
    srv.send_ack_request()
    srv.expect_request(minor=6, timeout=60)
    srv.send_packet(OP_END, b"")


def close_behind_long_queue(srv, closed, end=False):
    """A dozen flood chunks (and the end of the session) queued, then the connection closed; the
    time of the close goes to `closed`."""
    srv.expect_request(minor=81, timeout=30)
    tiny_flood(srv, 12)
    if end:
        srv.send_packet(OP_END, b"")
    srv.call(lambda conn: closed.append(time.monotonic()))
    srv.drop()


def close_amid_error_answers(srv, closed):
    """Chunks of empty channel messages, each answered with an error request; the connection is
    closed while the answers still flow."""
    srv.expect_request(minor=81, timeout=30)
    flood = wire.tiny_packets(OP_CHANNEL, 16 << 20)
    for _ in range(3):
        srv.send_packed(flood, compress="zstd")
    srv.expect_request(minor=89, count=2000, timeout=60)
    srv.call(lambda conn: closed.append(time.monotonic()))
    srv.drop()


def error_flood_then_end(srv, closed, drop=False):
    """Chunks of empty channel messages, each answered with an error request, and the end of the
    session right behind them (with `drop`, and the close): the end does not wait for the server
    to read the answers."""
    srv.expect_request(minor=81, timeout=30)
    flood = wire.tiny_packets(OP_CHANNEL, 16 << 20)
    for _ in range(3):
        srv.send_packed(flood, compress="zstd")
    srv.send_packet(OP_END, b"")
    srv.call(lambda conn: closed.append(time.monotonic()))
    if drop:
        srv.drop()


def errors_then_end(srv, closed, drop=False):
    """Packets answered with errors of several codes, then the end of the session once the
    answers are in; with `drop` the connection is closed right behind the end."""
    srv.expect_request(minor=81, timeout=30)
    srv.send_batch(ERROR_PACKETS)
    srv.expect_request(minor=89, count=len(ERROR_PACKETS), timeout=30)
    srv.send_packet(OP_END, b"")
    srv.call(lambda conn: closed.append(time.monotonic()))
    if drop:
        srv.drop()


def window_tree_then_end(srv, marks, depth, reset=False):
    """A root and a chain of `depth` mapped windows, each inside the last (optionally followed by
    a server reset); once the client has executed them (its error answer to an unknown operation
    sent behind them is in), the end of the session. The time the end went out goes to `marks`."""
    srv.expect_request(minor=81, timeout=30)
    items = [(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 640, 480, 24))]
    parent = ROOT
    for i in range(depth):
        window = ROOT + 0x100 + i
        items.append((wire.OP_CREATE_WINDOW, wire.create_window(window, parent, 1, 1, 600 - i, 400 - i, 1, 0,
                                                                background_pixel=0x010203 * i)))
        items.append((wire.OP_MAP_WINDOW, wire.map_window(window)))
        parent = window
    srv.send_batch(items)
    if reset:
        srv.send_packet(18, wire.server_reset())
    srv.send_packet(7, b"x")
    srv.expect_request(minor=89, timeout=60)
    srv.call(lambda conn: marks.append(time.monotonic()))
    srv.send_packet(OP_END, b"")


def plain_session(srv):
    srv.expect_request(minor=81, timeout=30)
    srv.send_ack_request()
    srv.expect_request(minor=6, timeout=60)
    srv.send_packet(OP_END, b"")


class HostileServer(unittest.TestCase):
    baseline = None

    def run_against(self, script=None, **attributes):
        """One client run against a server with these attributes (step_cues, query_desktop,
        ...) and script; returns the run's exit code, output, peak memory, end time, connection
        and error requests."""
        # A loaded machine may take seconds to inflate a bomb before the next request.
        srv = TestServer(tls_flags=1, session="x11", idle_timeout=30.0)
        for name, value in attributes.items():
            setattr(srv, name, value)
        srv.start()
        try:
            if script:
                script(srv)
            code, text, peak, ended = run_client(
                "-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp, "-cookie", "c")
            try:
                conn = srv.wait_connection(timeout=5)
            except TimeoutError:
                self.fail("the client (exit code %s) never connected; its output: %s" % (code, text[-3000:]))
            errors = [wire.decode_error_request(r) for r in conn.requests if r.minor == 89]
            return types.SimpleNamespace(code=code, text=text, peak=peak, ended=ended, conn=conn,
                                         errors=errors)
        finally:
            srv.stop()

    def plain_peak(self):
        if HostileServer.baseline is None:
            run = self.run_against(plain_session)
            self.assertEqual(run.code, 0, run.text)
            self.assertGreater(run.peak, 0, "no peak memory was read")
            HostileServer.baseline = run.peak
        return HostileServer.baseline

    def test_the_set_up_refuses_replies_that_do_not_answer_its_requests(self):
        cases = [
            ("set-up block too short", "setup", SHORT_SETUP, SETUP_ERROR),
            ("garbage QueryExtension reply", "query_extension", b"\x07" * 32, EXTENSION_ERROR),
            ("an error in place of the QueryExtension reply", "query_extension", ERROR_REPLY,
             EXTENSION_ERROR),
            ("QueryDesktop reply of another sequence", "query_desktop",
             wire.query_desktop_reply(9, {"LogLevel": 2}), DESKTOP_ERROR),
        ]
        for name, step, raw, error in cases:
            with self.subTest(name):
                run = self.run_against(step_cues={step: StepCue(raw=raw)})
                self.assertEqual(run.code, 1, run.text)
                self.assertIn(error, run.text)
                self.assertNotIn("Session opened", run.text)
                # Nothing follows the refused reply: no request of the next step.
                later = {"setup": 98, "query_extension": 1, "query_desktop": 2}[step]
                kinds = [r.major if r.major == 98 else r.minor for r in run.conn.requests]
                self.assertNotIn(later, kinds)

    def test_hostile_sessions_stay_within_the_memory_bound(self):
        baseline = self.plain_peak()
        cases = [
            # 200 MB of settings document in 200 KB of zlib data: inflating stops at the cap,
            # the document is not read and the session opens with the defaults.
            ("compressed settings bomb", plain_session,
             {"query_desktop": {"packed": wire.zlib_bomb(200 << 20)}}),
            # Each SetFontInfo reaches the one font it registered; PutGlyph finds it.
            ("repeated SetFontInfo", lambda srv: font_flood(srv, 100000), {}),
            # 256 MB of 2-byte packets, which as single batches would take 24 bytes more each:
            # they come in batches of bounded size instead.
            ("tiny-packet flood", flood_session, {}),
        ]
        for name, script, options in cases:
            with self.subTest(name):
                run = self.run_against(script, **options)
                self.assertEqual(run.code, 0, run.text)
                self.assertIn("Session opened", run.text)
                self.assertEqual(run.errors, [])
                self.assertLess(run.peak - baseline, MEMORY_SLACK,
                                "peak %d MB against %d MB of a plain session"
                                % (run.peak >> 20, baseline >> 20))

    def test_a_lost_connection_ends_the_client_promptly_with_1(self):
        # Each chunk takes seconds to expand and execute: the client must drop them instead of
        # working through the queue; error answers still being written change nothing.
        cases = [
            ("a close behind a long queue", close_behind_long_queue),
            ("a close while error answers flow", close_amid_error_answers),
        ]
        for name, script in cases:
            with self.subTest(name):
                closed = []
                run = self.run_against(lambda srv: script(srv, closed))
                self.assertEqual(run.code, 1, run.text)
                self.assertIn("Session opened", run.text)
                self.assertIn(LOST_BOX, run.text)
                self.assertEqual(len(closed), 1, "the server did not close")
                self.assertLess(run.ended - closed[0], STOP_BOUND,
                                "the client ended %.1f s after the close" % (run.ended - closed[0]))

    def test_a_session_the_server_ended_exits_with_0_whatever_went_back(self):
        cases = [
            ("errors answered, then the end", errors_then_end, ERROR_CODES, END_BOUND),
            # The close may overtake the end's execution: it is the server's, not a lost connection.
            ("errors answered, then the end and the close at once",
             lambda srv, closed: errors_then_end(srv, closed, drop=True), ERROR_CODES, END_BOUND),
            ("the end and the close behind a long queue",
             lambda srv, closed: close_behind_long_queue(srv, closed, end=True), None, END_BOUND),
            # The client executes the 24 million messages ahead of the end (seconds on a loaded
            # machine), but the server, reading the answers far slower than they are made, holds
            # nothing up: the answers it has not taken are dropped.
            ("the end behind a flood of error answers", error_flood_then_end, {16}, END_BOUND + 20),
            ("the end and the close behind a flood of error answers",
             lambda srv, closed: error_flood_then_end(srv, closed, drop=True), None, END_BOUND),
        ]
        for name, script, codes, bound in cases:
            with self.subTest(name):
                closed = []
                run = self.run_against(lambda srv: script(srv, closed))
                self.assertEqual(run.code, 0, run.text)
                self.assertIn("Session opened", run.text)
                self.assertNotIn(LOST_BOX, run.text)
                if codes:
                    self.assertEqual({e["code"] for e in run.errors}, codes)
                self.assertLess(run.ended - closed[0], bound,
                                "the client ended %.1f s after the end" % (run.ended - closed[0]))

    def test_a_deep_window_tree_ends_with_the_session(self):
        # The end's cost is that of the resources, not a pass over the tree per window. Besides
        # the client's own teardown the bound holds Wine's hiding of the main window and of the
        # notification-area icon (without a window manager it waits for each).
        cases = [("200-deep tree", {}), ("200-deep tree after a server reset", {"reset": True})]
        for name, options in cases:
            with self.subTest(name):
                marks = []
                run = self.run_against(lambda srv: window_tree_then_end(srv, marks, 200, **options))
                self.assertEqual(run.code, 0, run.text)
                self.assertEqual(len(marks), 1, "the tree was not executed")
                self.assertLess(run.ended - marks[0], END_BOUND,
                                "the client ended %.1f s after the end" % (run.ended - marks[0]))


if __name__ == "__main__":
    CLIENT, WINE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
