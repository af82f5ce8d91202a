"""User actions on the native windows of X top-levels end to end under Wine and Xvfb, the client on
the test server as in test_x_windows_session (whose helpers this reuses): xdotool moves the real
pointer and presses its button, x_windows_probe reads the native side and posts what the system menu
would. After every step (message 74's echo as the barrier) the native windows hold the invariant of
test_x_windows_session against the server's side, which takes in the client's configure notices
(place and stacking sibling) and StackSyncs as a server does, and the stacking report agrees.
- Mode 1: a caption drag in Wine's own move loop (no window manager here) moves the X window and
  tells the server the new place; minimise, restore, maximise and close from the system menu reach
  the server as their notices; a click on a lower window brings it to the top natively and in X
  and tells the server; a switch to mode 2 and back tells the server the places X has.
- Mode 1: a move the server starts (message 74) while the button is held follows the pointer, ends
  with the button and is told; one for a window without a native window ends at once and leaves
  the pointer's motion going to the server.
- Mode 1: once the user has suspended the session, a framed window's minimise, restore and
  maximise tell the server nothing.
- Mode 2: a click on a lower window goes to the server and leaves the order to it.
Arguments: the client (kvlc.exe.so), the Wine loader and x_windows_probe.
"""

import copy
import os
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, HERE)

import client_runner  # noqa: E402
import test_x_windows_session as session_test  # noqa: E402  (a module: its test case is not run here)
from testserver import wire, xwindows  # noqa: E402

ROOT, A, B, C = session_test.ROOT, session_test.A, session_test.B, session_test.C
MINOR_WM_NOTIFY, MINOR_CLOSE_NOTIFY, MINOR_SUSPENDED_SESSION = 50, 45, 69
WM_MINIMISED, WM_MAXIMISED, WM_RESTORED, WM_MOVE_ENDED = 3, 4, 5, 7
MINOR_BUTTON_PRESS, MINOR_BUTTON_RELEASE, MINOR_MOTION = 19, 24, 9
MOVE = 8
WM_CLOSE, WM_SYSCOMMAND, WM_NCLBUTTONDOWN, HTCAPTION = 0x0010, 0x0112, 0x00A1, 2
SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE, SC_CLOSE = 0xF020, 0xF030, 0xF120, 0xF060
TOP, BOTTOM = 0xFFFFFFFF, 0


def xdotool(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True, timeout=30)


def probe(*args):
    """Runs x_windows_probe with the arguments; its exit code."""
    return subprocess.run([client_runner.WINE, session_test.PROBE] + [str(a) for a in args], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60).returncode


def wait_for(condition, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def follow_stacking(tree, notices):
    """Takes the stacking siblings of configure notices in: -1 the top, 0 the bottom, else just
    above that sibling."""
    for req in notices:
        window, sibling = req.u32(0), req.u32(4)
        known = sibling in (TOP, BOTTOM) or sibling in tree.stack
        if window not in tree.stack or sibling == window or not known:
            continue
        tree.stack.remove(window)
        tree.stack.insert(0 if sibling == TOP else len(tree.stack) if sibling == BOTTOM else tree.stack.index(sibling),
                          window)


def wm_notices(requests, kind):
    return [struct.unpack_from("<I", r.body, 4)[0] for r in requests
            if r.minor == MINOR_WM_NOTIFY and struct.unpack_from("<H", r.body, 0)[0] == kind]


def native_of(wid):
    found = [n for n in session_test.native_windows() if n["id"] == wid and n["visible"]]
    assert len(found) == 1, "%#x: native windows %s" % (wid, found)
    return found[0]


class XWindowsInputSession(unittest.TestCase):

    session = session_test.XWindowsSession.session
    wait_barrier = session_test.XWindowsSession.wait_barrier

    def tearDown(self):
        subprocess.run(["xdotool", "mouseup", "1"], timeout=30)

    def start(self, mode, windows):
        """The client in the mode with the windows {id: (x, y)} (200 x 150) created and mapped in
        that order; returns the session's context, the server, the connection and the server's tree."""
        self.tree = xwindows.XTree(ROOT)
        self.seen = 0
        packets = [(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1280, 900, 24))]
        for wid, (x, y) in windows.items():
            packets += self.tree.create(wid, ROOT, x, y, 200, 150)
        for wid in windows:
            packets += self.tree.map(wid)
        context = self.session(mode, packets)
        srv, conn = context.__enter__()
        self.addCleanup(context.__exit__, None, None, None)
        return srv, conn

    def step(self, srv, conn, mode, name, iconic=()):
        """Checks the sides after a step: the server's tree takes the client's notices and
        StackSyncs in; the native windows hold the invariant (the `iconic` ones minimised); the
        stacking report is the tree's order. Returns the step's requests."""
        self.wait_barrier(srv, conn, name)
        requests = conn.requests[self.seen:]
        self.seen = len(conn.requests)
        notices = [r for r in requests if r.minor == xwindows.MINOR_CONFIGURE_NOTIFY]
        self.tree.follow([r for r in notices if r.u32(0) not in iconic])
        follow_stacking(self.tree, notices)
        for sync in [r for r in requests if r.minor == xwindows.MINOR_STACK_SYNC]:
            self.tree.stack = [i for i in xwindows.stack_sync(sync) if i in self.tree.stack]
        # Minimised windows are left out of the invariant's tree and checked apart.
        shown = copy.deepcopy(self.tree)
        for wid in iconic:
            shown.windows[wid]["mapped"] = False
        faults, deadline = None, time.monotonic() + 5
        while faults != [] and time.monotonic() < deadline:
            natives = session_test.native_windows()
            faults = session_test.invariant_faults(shown, mode, [n for n in natives if n["id"] not in iconic])
            faults += ["%#x is not minimised natively" % wid for wid in iconic
                       if [(n["visible"], n["iconic"]) for n in natives if n["id"] == wid] != [(1, 1)]]
        self.assertEqual(faults, [], "mode %d, after %s" % (mode, name))
        srv.send_packet(xwindows.OP_DISPLAY_CONTROL, wire.display_control(255))
        count = len(conn.matching(minor=xwindows.MINOR_REQ, sub_code=xwindows.SUB_STACK_REPORT)) + 1
        report = conn.wait_request(minor=xwindows.MINOR_REQ, sub_code=xwindows.SUB_STACK_REPORT, count=count,
                                   timeout=30)
        self.assertEqual([hex(i) for i in xwindows.stack_report(report)], [hex(i) for i in self.tree.shown()],
                         "mode %d, stacking report after %s" % (mode, name))
        return requests

    def click(self, conn, wid, raised):
        """Clicks the left button over the top-left part of the window's client area; waits until
        the server has the click and, when `raised`, the news of the window raised (a configure
        notice with no sibling above, or a StackSync with it on top)."""
        client = native_of(wid)["client"]
        xdotool("mousemove", client[0] + 20, client[1] + 20)
        xdotool("click", 1)

        def told():
            since = conn.requests[self.seen:]
            buttons = [r.minor for r in since if r.minor in (MINOR_BUTTON_PRESS, MINOR_BUTTON_RELEASE)]
            return buttons[-2:] == [MINOR_BUTTON_PRESS, MINOR_BUTTON_RELEASE] and (not raised or any(
                (r.minor == xwindows.MINOR_CONFIGURE_NOTIFY and r.u32(0) == wid and r.u32(4) == TOP) or
                (r.minor == xwindows.MINOR_STACK_SYNC and xwindows.stack_sync(r)[:1] == [wid]) for r in since))

        wait_for(told, "the click on %#x at the server" % wid, timeout=10)

    def test_a_caption_drag_in_mode_1_moves_the_x_window_and_tells_the_server(self):
        """The top window dragged by its caption in Wine's own move loop: a configure notice puts
        the X window at the new place, the order stays and no StackSync comes."""
        srv, conn = self.start(1, {A: (60, 120), B: (400, 300)})
        self.step(srv, conn, 1, "map")
        self.assertEqual(self.tree.shown(), [B, A])

        # The caption is not on the X display (Wine leaves the frame to a window manager there is
        # not): the button goes down over it (the bare root), Wine is told the pointer's place
        # there and the probe posts the press the caption would get, which starts the move loop;
        # the real pointer then drives the loop.
        window, client = native_of(B)["window"], native_of(B)["client"]
        self.assertLess(window[1], client[1], "a framed window without a caption")
        x, y, dx, dy = client[0] + 50, (window[1] + client[1]) // 2, -230, -140
        before = self.tree.windows[B]["place"]
        xdotool("mousemove", x, y)
        self.assertEqual(probe("cursor", x, y), 0)
        xdotool("mousedown", 1)
        self.assertEqual(probe("post", hex(B), WM_NCLBUTTONDOWN, HTCAPTION, (y << 16) | x), 0)
        wait_for(lambda: probe("moving", hex(B)) == 0, "the move loop")
        for i in range(1, 9):
            xdotool("mousemove", x + dx * i // 8, y + dy * i // 8)
        xdotool("mouseup", 1)
        wait_for(lambda: probe("moving", hex(B)) != 0, "the end of the move loop")
        requests = self.step(srv, conn, 1, "a caption drag")
        self.assertEqual(self.tree.windows[B]["place"], (before[0] + dx, before[1] + dy) + before[2:])
        self.assertEqual([r for r in requests if r.minor == xwindows.MINOR_STACK_SYNC], [])
        # A press on the caption is a whole click for the server.
        buttons = [r.minor for r in requests if r.minor in (MINOR_BUTTON_PRESS, MINOR_BUTTON_RELEASE)]
        self.assertEqual(buttons, [MINOR_BUTTON_PRESS, MINOR_BUTTON_RELEASE])
        self.assertEqual(self.tree.shown(), [B, A])
        self.assertEqual(conn.matching(minor=xwindows.MINOR_STACK_SYNC), [])

    def test_a_move_the_server_starts_follows_the_pointer_until_the_button_goes_up(self):
        """The left button held over a window, the server asks for a move of it: the window follows
        the real pointer and lands where the button went up, the server learns the place and that
        the move ended. A move asked for a window with no native window (created, never mapped)
        ends at once: the motion after it still reaches the server; so does one asked for with the
        button already up, the window left where it was."""
        srv, conn = self.start(1, {A: (60, 120), B: (400, 300)})
        self.step(srv, conn, 1, "map")

        def press_over(wid):
            client = native_of(wid)["client"]
            x, y = client[0] + 40, client[1] + 30
            xdotool("mousemove", x, y)
            xdotool("mousedown", 1)
            wait_for(lambda: MINOR_BUTTON_PRESS in [r.minor for r in conn.requests[self.seen:]],
                     "the press over %#x at the server" % wid)
            return x, y

        def server_move(wid, x, y):
            srv.send_packet(wire.OP_WINDOW_CONTROL,
                            xwindows.window_control(9, wid, struct.pack("<iiii", x, y, MOVE, 1)))
            self.wait_barrier(srv, conn, "the move of %#x" % wid)

        before = self.tree.windows[B]["place"]
        x, y = press_over(B)
        server_move(B, x, y)
        dx, dy = 90, 60
        for i in range(1, 9):
            xdotool("mousemove", x + dx * i // 8, y + dy * i // 8)
        xdotool("mouseup", 1)
        wait_for(lambda: B in wm_notices(conn.requests[self.seen:], WM_MOVE_ENDED), "the end of the move")
        self.step(srv, conn, 1, "the server's move")
        self.assertEqual(self.tree.windows[B]["place"], (before[0] + dx, before[1] + dy) + before[2:])

        srv.send_batch(self.tree.create(C, ROOT, 10, 10, 50, 50))
        self.step(srv, conn, 1, "an unmapped window")
        x, y = press_over(A)
        server_move(C, x, y)
        moved_from = len(conn.requests)
        for i in range(1, 5):
            xdotool("mousemove", x + 10 * i, y + 5 * i)
        wait_for(lambda: MINOR_MOTION in [r.minor for r in conn.requests[moved_from:]],
                 "the pointer's motion at the server after a move without a window")
        xdotool("mouseup", 1)
        self.step(srv, conn, 1, "the motion after a move without a window")
        self.assertEqual(wm_notices(conn.requests, WM_MOVE_ENDED), [B])

        # Asked for with the button up already: it ends at once where it started, not at the
        # point where the earlier drag let go.
        before = self.tree.windows[B]["place"]
        client = native_of(B)["client"]
        server_move(B, client[0] + 5, client[1] + 5)
        self.step(srv, conn, 1, "a move asked for with the button up")
        self.assertEqual(self.tree.windows[B]["place"], before)
        self.assertEqual(wm_notices(conn.requests, WM_MOVE_ENDED), [B, B])

    def test_switches_to_mode_2_and_back_mid_session_keep_the_invariant(self):
        """Mode 2's popups lie on the X boxes, which took the old frames' corners, and mode 1's
        client areas on them again: the server follows each move through configure notices."""
        srv, conn = self.start(1, {A: (60, 120), B: (400, 300)})
        self.step(srv, conn, 1, "map")
        for mode in (2, 1):
            srv.send_packet(xwindows.OP_DISPLAY_CONTROL, wire.display_control(6, mode))
            self.step(srv, conn, mode, "the switch to mode %d" % mode)
            self.assertEqual(self.tree.shown(), [B, A])
        self.assertEqual(conn.matching(minor=xwindows.MINOR_STACK_SYNC), [])

    def test_a_click_on_a_lower_window_in_mode_1_raises_it_and_tells_the_server(self):
        """Wine has no window manager here: the click activates the lower window but nothing
        brings it up natively, so the client does, as the system would before the activation."""
        srv, conn = self.start(1, {A: (60, 120), B: (160, 200)})
        self.step(srv, conn, 1, "map")
        self.click(conn, A, raised=True)
        requests = self.step(srv, conn, 1, "a click on the lower window")
        self.assertEqual(self.tree.shown(), [A, B])
        # One raise, told once: no echo of it back and forth.
        raises = [r for r in requests
                  if r.minor == xwindows.MINOR_CONFIGURE_NOTIFY and r.u32(0) == A and r.u32(4) == TOP]
        self.assertEqual(len(raises), 1)
        self.assertEqual([r for r in requests if r.minor == xwindows.MINOR_STACK_SYNC], [])

    def test_system_commands_of_a_framed_window_reach_the_server(self):
        """Minimise, restore, maximise, restore and close as the system menu sends them: notices
        3, 5, 4, 5, configure notices for the maximised and the restored place, and one close
        notice after the round through the main window; the window stays until the server unmaps
        it."""
        srv, conn = self.start(1, {A: (60, 120), B: (400, 200)})
        self.step(srv, conn, 1, "map")
        place = self.tree.windows[A]["place"]

        def command(name, code, notice, iconic=()):
            self.assertEqual(probe("post", hex(A), WM_SYSCOMMAND, code, 0), 0, name)
            wait_for(lambda: A in wm_notices(conn.requests[self.seen:], notice), "notice %d after %s" % (notice, name))
            return self.step(srv, conn, 1, name, iconic)

        command("SC_MINIMIZE", SC_MINIMIZE, WM_MINIMISED, iconic=(A,))
        command("SC_RESTORE of the minimised window", SC_RESTORE, WM_RESTORED)
        self.assertEqual(self.tree.windows[A]["place"], place)
        command("SC_MAXIMIZE", SC_MAXIMIZE, WM_MAXIMISED)
        self.assertGreater(self.tree.windows[A]["place"][2], place[2], "the maximised size")
        command("SC_RESTORE of the maximised window", SC_RESTORE, WM_RESTORED)
        self.assertEqual(self.tree.windows[A]["place"], place)

        self.assertEqual(probe("post", hex(A), WM_SYSCOMMAND, SC_CLOSE, 0), 0)
        notice = conn.wait_request(minor=MINOR_CLOSE_NOTIFY, timeout=30)
        self.assertEqual(struct.unpack_from("<I", notice.body, 0)[0], A)
        self.step(srv, conn, 1, "SC_CLOSE")
        self.assertEqual(len(conn.matching(minor=MINOR_CLOSE_NOTIFY)), 1)
        srv.send_batch(self.tree.destroy(A))
        self.step(srv, conn, 1, "the server destroys the closed window")
        self.assertEqual(conn.matching(minor=xwindows.MINOR_STACK_SYNC), [])

    def test_after_the_user_suspends_the_session_a_framed_window_tells_no_state(self):
        """The user suspends the session at the main window's close (the close dialog answered with
        Suspend): the server hears of the suspension, and a framed window minimised, restored and
        maximised afterwards sends none of notices 3, 5 and 4, which the same commands sent before."""
        previous = os.environ.get("KVLC_ANSWERS")
        os.environ["KVLC_ANSWERS"] = "106=34026,826=34026"
        self.addCleanup(lambda: os.environ.pop("KVLC_ANSWERS") if previous is None else
                        os.environ.__setitem__("KVLC_ANSWERS", previous))
        srv, conn = self.start(1, {A: (60, 120), B: (400, 200)})
        self.step(srv, conn, 1, "map")
        commands = [("SC_MINIMIZE", SC_MINIMIZE, WM_MINIMISED, (A,)), ("SC_RESTORE", SC_RESTORE, WM_RESTORED, ()),
                    ("SC_MAXIMIZE", SC_MAXIMIZE, WM_MAXIMISED, ())]
        for suspended in (False, True):
            if suspended:
                self.assertEqual(probe("post", 0, WM_CLOSE, 0, 0), 0, "no main window")
                conn.wait_request(minor=MINOR_SUSPENDED_SESSION, timeout=30)
            for name, code, notice, iconic in commands:
                name += " while suspended" if suspended else ""
                before = len(conn.requests)
                self.assertEqual(probe("post", hex(A), WM_SYSCOMMAND, code, 0), 0, name)
                if not suspended:
                    wait_for(lambda: A in wm_notices(conn.requests[before:], notice), "notice %d after %s" % (
                        notice, name))
                self.step(srv, conn, 1, name, iconic)
                self.assertEqual(wm_notices(conn.requests[before:], notice), [] if suspended else [A], name)
            self.assertEqual(probe("post", hex(A), WM_SYSCOMMAND, SC_RESTORE, 0), 0)
            self.step(srv, conn, 1, "the maximised window restored")

    def test_a_click_on_a_lower_window_in_mode_2_leaves_the_order_to_the_server(self):
        """The session's window manager owns the order: the click reaches the server as a press and
        a release, the native order stays the X order until the server raises the window."""
        srv, conn = self.start(2, {A: (60, 120), B: (160, 200)})
        self.step(srv, conn, 2, "map")
        self.click(conn, A, raised=False)
        self.step(srv, conn, 2, "a click on the lower window")
        self.assertEqual(self.tree.shown(), [B, A])
        srv.send_batch(self.tree.configure(A, stack_mode=xwindows.ABOVE))
        self.step(srv, conn, 2, "the server raises the clicked window")
        self.assertEqual(conn.matching(minor=xwindows.MINOR_STACK_SYNC), [])


if __name__ == "__main__":
    session_test.PROBE = sys.argv[3]
    unittest.main(argv=client_runner.configure(sys.argv), verbosity=2)
