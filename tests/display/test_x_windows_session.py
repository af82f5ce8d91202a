"""X top-levels as native windows end to end under Wine, in window modes 1 and 2: the test server
creates, maps, restacks and unmaps top-levels; after each step (message 74's echo as the barrier)
the client's stacking report (message 55 sub-kind 255) lists the viewable top-levels in the X order
the server set, Wine shows one X window per viewable top-level on the test command's display, and no
order the server set comes back as a StackSync.
Each native top-level shows its X window's pixels: the screen under every top-level's native window
equals what the same messages give on the reference X server (scene_reference) under the X window,
after the windows were drawn into before and after they were shown.
Arguments: the client (kvlc.exe.so), the Wine loader and scene_reference. Mismatching pictures are
kept in the current directory as top-level-{screen,expected}-<mode>.ppm.
"""

import contextlib
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))

import client_runner  # noqa: E402
from testserver import TestServer, scene, wire, xwindows  # noqa: E402
from test_display_session import read_ppm  # noqa: E402

REFERENCE = None
ROOT, A, B, C, DESKTOP = 0x00200001, 0x00200003, 0x00200004, 0x00200005, 0x00200006


def mode_settings(mode):
    """The settings of a window mode: 1 native frames, 2 the session's X window manager."""
    settings = {"LogLevel": 2, "MultipleWindowMode": 1, "ShowServerStatus": 0}
    if mode == 2:
        settings["MultipleWindowModeWManager"] = "X"
    return settings


def x_window_places():
    """(x, y, width, height) of each viewable window titled "X Window" on the display."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    places = []
    for line in out.splitlines():
        if '"X Window"' not in line:
            continue
        found = re.search(r"(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s", line + " ")
        info = subprocess.run(["xwininfo", "-id", line.split()[0]], capture_output=True, text=True).stdout
        if found and "IsViewable" in info:
            width, height, x, y = (int(v) for v in found.groups())
            places.append((x, y, width, height))
    return places


def shown_x_windows():
    """How many viewable windows titled "X Window" the display shows."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    ids = [line.split()[0] for line in out.splitlines() if '"X Window"' in line]
    viewable = 0
    for wid in ids:
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        viewable += "IsViewable" in info
    return viewable


def desktop_owner_shown():
    """Whether the display has the X-window-manager mode's owner window ("KVL-Desktop")."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return '"KVL-Desktop"' in out


def reference_picture(items):
    """What the packets give on the reference X server: (width, height, rgb bytes) of the root."""
    work = tempfile.mkdtemp()
    scene_file, picture_file = os.path.join(work, "scene.txt"), os.path.join(work, "expected.ppm")
    with open(scene_file, "w") as f:
        for op, payload in items:
            f.write("%d %s\n" % (op, payload.hex()))
    subprocess.run([REFERENCE, scene_file, picture_file], check=True)
    with open(picture_file, "rb") as f:
        picture = read_ppm(f.read())
    for name in (scene_file, picture_file):
        os.remove(name)
    os.rmdir(work)
    return picture


def screen_picture():
    """The whole display's pixels, or None while it cannot be read."""
    try:
        xwd = subprocess.run(["xwd", "-silent", "-root"], capture_output=True, check=True).stdout
        return read_ppm(subprocess.run(["xwdtopnm"], input=xwd, capture_output=True, check=True).stdout)
    except (subprocess.CalledProcessError, ValueError, IndexError):
        return None


def crop(picture, x, y, width, height):
    """The rgb bytes of a rectangle of a picture (None when it reaches outside)."""
    if not picture or x < 0 or y < 0 or x + width > picture[0] or y + height > picture[1]:
        return None
    row = picture[0] * 3
    return b"".join(picture[2][(y + j) * row + x * 3:(y + j) * row + (x + width) * 3] for j in range(height))


def window_rectangles():
    """The outer rectangle of each top-level of the scene on the root."""
    return [(x, y, w + 2 * border, h + 2 * border) for _, x, y, w, h, border, _, _ in scene.TOP_WINDOWS]


class XWindowsSession(unittest.TestCase):

    @contextlib.contextmanager
    def session(self, mode, packets):
        """The client in the window mode on a test server that sent the packets first; yields the
        server and its connection, then ends the session (the client must exit with 0)."""
        srv = TestServer(tls_flags=1, session="x11", settings=mode_settings(mode))
        srv.start()
        srv.expect_request(minor=81, timeout=60)
        srv.send_batch(packets, compress="zstd")
        with client_runner.client_on(srv, ["-cookie", "demo"]) as proc:
            yield srv, srv.wait_connection(timeout=60)
            srv.send_packet(50, b"")
            self.assertEqual(proc.wait(timeout=60), 0)

    def settle(self, srv, conn, name, expected):
        """Waits for the client to answer an echo sent after the step, then checks that its
        stacking report lists the viewable top-levels `expected` (top first)."""
        self.barrier = getattr(self, "barrier", 0) + 1
        srv.send_packet(wire.OP_WINDOW_CONTROL, xwindows.echo(self.barrier, ROOT))
        deadline = time.monotonic() + 60
        while not xwindows.echoed(conn, self.barrier):
            self.assertLess(time.monotonic(), deadline, "no echo after " + name)
            time.sleep(0.05)
        reports = len(conn.matching(minor=xwindows.MINOR_REQ, sub_code=xwindows.SUB_STACK_REPORT))
        srv.send_packet(xwindows.OP_DISPLAY_CONTROL, wire.display_control(255))
        got = conn.wait_request(minor=xwindows.MINOR_REQ, sub_code=xwindows.SUB_STACK_REPORT,
                                count=reports + 1, timeout=30)
        self.assertEqual(xwindows.stack_report(got[-1] if isinstance(got, list) else got), expected,
                         "stacking report after " + name)

    def run_steps(self, mode):
        packets = [(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1280, 900, 24)),
                   # A desktop window below the others: hidden while the desktop backdrop is off.
                   (wire.OP_CREATE_WINDOW, wire.create_window(DESKTOP, ROOT, 0, 0, 1280, 900,
                                                              background_pixel=0x204060)),
                   (xwindows.OP_CHANGE_PROPERTY, xwindows.change_property(
                       DESKTOP, xwindows.ATOM_WINDOW_TYPE, xwindows.XA_ATOM, [xwindows.WINDOW_TYPE_DESKTOP]))]
        for wid, x in ((A, 40), (B, 300), (C, 560)):
            packets.append((wire.OP_CREATE_WINDOW, wire.create_window(wid, ROOT, x, 80, 200, 150,
                                                                      background_pixel=0x808080)))
        with self.session(mode, packets) as (srv, conn):

            def step(name, packets, expected, shown=None):
                if packets:
                    srv.send_batch(packets)
                self.settle(srv, conn, name, expected)
                shown = len(expected) if shown is None else shown
                deadline = time.monotonic() + 20
                while shown_x_windows() != shown and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertEqual(shown_x_windows(), shown, "X windows shown after " + name)

            step("creation", [], [])
            step("map", [(wire.OP_MAP_WINDOW, wire.map_window(w)) for w in (A, B, C)], [C, B, A])
            step("raise", [(xwindows.OP_CONFIGURE_WINDOW, xwindows.configure_window(A, stack_mode=xwindows.ABOVE))],
                 [A, C, B])
            step("move and lower", [(xwindows.OP_CONFIGURE_WINDOW,
                                     xwindows.configure_window(A, x=100, y=300, stack_mode=xwindows.BELOW))],
                 [C, B, A])
            step("unmap", [(wire.OP_UNMAP_WINDOW, wire.unmap_window(B))], [C, A])
            step("destroy", [(wire.OP_FREE_DRAWABLE, wire.map_window(C))], [A])
            # Native frames put it at the bottom; the session's window manager leaves it above A,
            # which it lowered below it.
            step("map a desktop window", [(wire.OP_MAP_WINDOW, wire.map_window(DESKTOP))],
                 [A, DESKTOP] if mode == 1 else [DESKTOP, A], shown=1)
            # Every order was the server's: nothing to synchronise back.
            self.assertEqual(conn.matching(minor=xwindows.MINOR_STACK_SYNC), [])

    def show_pixels(self, mode):
        """Each scene window's native window (found by its size) shows the reference's pixels of the
        window; a popup (mode 2) lies where the X window does, a framed window (mode 1) has its
        frame's corner there."""
        first, second = scene.top_level_packets()
        with self.session(mode, first) as (srv, _):
            for name, items in (("drawn before the map", first), ("drawn into when shown", first + second)):
                if items is not first:
                    srv.send_batch(second)
                expected = reference_picture(items)
                want = [crop(expected, *r) for r in window_rectangles()]
                got, places, deadline = None, [], time.monotonic() + 60
                while time.monotonic() < deadline:
                    by_size = {(w, h): (x, y) for x, y, w, h in x_window_places()}
                    places = [by_size.get((w, h)) for _, _, w, h in window_rectangles()]
                    got = screen_picture()
                    if None not in places and [crop(got, x, y, w, h) for (x, y), (_, _, w, h) in
                                               zip(places, window_rectangles())] == want:
                        break
                    time.sleep(0.5)
                else:
                    for kind, picture in (("screen", got), ("expected", expected)):
                        if picture:
                            with open("top-level-%s-%d.ppm" % (kind, mode), "wb") as f:
                                f.write(b"P6\n%d %d\n255\n" % picture[:2] + picture[2])
                    self.fail("mode %d, windows %s: the native windows at %s do not show their pixels" % (
                        mode, name, places))
                # Wine has no window manager here: a framed window's frame is not drawn and its X
                # window lies at the client area, inside the frame placed at the X corner.
                frame = (0, 0) if mode == 2 else (4, 23)
                self.assertEqual(places, [(x + frame[0], y + frame[1]) for x, y, _, _ in window_rectangles()])

    def test_the_session_switches_between_the_window_modes(self):
        """The session's window-mode message (55, sub-kind 6) re-creates every top-level's native
        window in the new mode's kind: framed in mode 1 (Wine places the X window inside the frame),
        popups at the X place in mode 2, there owned by the hidden "KVL-Desktop" window, which mode
        1 does without. The X order and the shown windows stay."""
        packets = [(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1280, 900, 24))]
        for wid, x in ((A, 40), (B, 300)):
            packets.append((wire.OP_CREATE_WINDOW, wire.create_window(wid, ROOT, x, 80, 200, 150,
                                                                      background_pixel=0x808080)))
            packets.append((wire.OP_MAP_WINDOW, wire.map_window(wid)))
        with self.session(2, packets) as (srv, conn):
            for mode in (2, 1, 2, 1):
                name = "the switch to mode %d" % mode
                srv.send_packet(xwindows.OP_DISPLAY_CONTROL, wire.display_control(6, mode))
                self.settle(srv, conn, name, [B, A])
                frame = (0, 0) if mode == 2 else (4, 23)
                want = sorted((x + frame[0], 80 + frame[1], 200, 150) for x in (40, 300))
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and (sorted(x_window_places()) != want or
                                                       desktop_owner_shown() != (mode == 2)):
                    time.sleep(0.2)
                self.assertEqual(sorted(x_window_places()), want, name)
                self.assertEqual(desktop_owner_shown(), mode == 2, name)
            self.assertEqual(conn.matching(minor=xwindows.MINOR_STACK_SYNC), [])

    def test_native_top_levels_show_their_pixels_in_mode_1(self):
        self.show_pixels(1)

    def test_native_top_levels_show_their_pixels_in_mode_2(self):
        self.show_pixels(2)

    def test_native_top_levels_follow_the_server_in_mode_1(self):
        self.run_steps(1)

    def test_native_top_levels_follow_the_server_in_mode_2(self):
        self.run_steps(2)


if __name__ == "__main__":
    REFERENCE = sys.argv[3]
    unittest.main(argv=client_runner.configure(sys.argv), verbosity=2)
