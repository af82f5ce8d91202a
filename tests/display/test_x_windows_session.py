"""X top-levels as native windows end to end under Wine, in window modes 1 and 2: the test server
creates, maps, restacks and unmaps top-levels; after each step (message 74's echo as the barrier)
the client's stacking report (message 55 sub-kind 255) lists the viewable top-levels in the X order
the server set, Wine shows one X window per viewable top-level on the test command's display, and no
order the server set comes back as a StackSync.
Each native top-level shows its X window's pixels: the screen under every top-level's native window
equals what the same messages give on the reference X server (scene_reference) under the X window,
after the windows were drawn into before and after they were shown.
A scripted session of reparenting (into and out of the root), override-redirect popups and
transient chains is checked after every step against the native side as another Wine process reads
it (x_windows_probe: EnumWindows, user data, rectangles, z-order): each viewable top-level has one
visible native window whose client area holds the X window's box and the native order is the X
order within the topmost and normal bands; no visible native window holds another id. A step sends
a bounded number of configure notices and nothing after the barrier; in mode 1 a framed window
mapped under mapped siblings comes to the top and the server is told with one StackSync.
Arguments: the client (kvlc.exe.so), the Wine loader, scene_reference and x_windows_probe.
Mismatching pictures are kept in the current directory as top-level-{screen,expected}-<mode>.ppm.
"""

import atexit
import contextlib
import ctypes
import ctypes.util
import os
import re
import select
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, HERE)

import client_runner  # noqa: E402
import x_resources  # noqa: E402
from testserver import TestServer, scene, wire, xwindows  # noqa: E402
from test_display_session import read_ppm  # noqa: E402

REFERENCE = PROBE = None
ROOT, A, B, C, DESKTOP = 0x00200001, 0x00200003, 0x00200004, 0x00200005, 0x00200006
K, P, T, U = 0x00200007, 0x00200008, 0x00200009, 0x0020000A
STARTED = time.monotonic()


def say(what):
    """Prints what the test starts waiting for, with the seconds since the program's start: the
    output of a run that failed or timed out tells where the time went and where it stopped."""
    print("%7.2f s  %s" % (time.monotonic() - STARTED, what), flush=True)


class XMapEvent(ctypes.Structure):
    """The head of XMapEvent and XUnmapEvent (the same layout to the window)."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xmap", XMapEvent), ("pad", ctypes.c_long * 24)]


class WmStateKeeper(threading.Thread):
    """Keeps the WM_STATE property of the display's top-levels as a window manager does (NormalState
    once mapped, none once unmapped) and does nothing else: no frames, no placing, no focus. Wine
    waits for that property at every hide of a window it has the window manager handle (up to 2 s
    each, the hides of a framed window in mode 1 and the client's exit) and Xvfb has no window
    manager; the windows stay where the checks see them."""

    MAP_NOTIFY, UNMAP_NOTIFY, SUBSTRUCTURE_NOTIFY = 19, 18, 1 << 19

    def __init__(self):
        super().__init__(daemon=True)
        x11 = self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                        ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        x11.XDeleteProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        # A window gone before its property was set is no fault (the default handler would exit).
        self.ignore_errors = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x11.XSetErrorHandler(self.ignore_errors)
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display")
        self.wm_state = x11.XInternAtom(self.display, b"WM_STATE", 0)
        x11.XSelectInput(self.display, x11.XDefaultRootWindow(self.display), self.SUBSTRUCTURE_NOTIFY)
        x11.XFlush(self.display)

    def run(self):
        x11, event, normal = self.x11, XEvent(), (ctypes.c_long * 2)(1, 0)
        while True:
            x11.XNextEvent(self.display, ctypes.byref(event))
            if event.type == self.MAP_NOTIFY and not event.xmap.override_redirect:
                x11.XChangeProperty(self.display, event.xmap.window, self.wm_state, self.wm_state, 32, 0, normal, 2)
            elif event.type == self.UNMAP_NOTIFY and not event.xmap.send_event:
                x11.XDeleteProperty(self.display, event.xmap.window, self.wm_state)
            x11.XFlush(self.display)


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


class Probe:
    """x_windows_probe serving on a pipe: one Wine process start for all the looks of a test
    program (a start costs about half a second). Started at the first command, with Wine's errors
    on (kept in a file: a probe that fails says why); a command not answered within 60 s fails the
    test and ends the probe."""

    def __init__(self):
        self.proc, self.pending, self.err = None, b"", None

    def command(self, *args):
        """Runs the probe command (its arguments, none for the listing); returns its exit code and
        output lines."""
        if self.proc is None or self.proc.poll() is not None:
            self.close()
            self.err = tempfile.TemporaryFile()
            self.proc = subprocess.Popen([client_runner.WINE, PROBE, "serve"], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=self.err,
                                         env=dict(os.environ, WINEDEBUG="err+all"))
            self.pending = b""
        self.proc.stdin.write((" ".join(str(a) for a in args) + "\n").encode())
        self.proc.stdin.flush()
        lines, deadline = [], time.monotonic() + 60
        while True:
            line, newline, rest = self.pending.partition(b"\n")
            if newline:
                self.pending = rest
                text = line.decode("utf-8", "replace").rstrip("\r")
                if text.startswith("done "):
                    return int(text.split()[1]), lines
                lines.append(text)
                continue
            left = deadline - time.monotonic()
            ready = select.select([self.proc.stdout], [], [], max(0.0, left))[0]
            chunk = os.read(self.proc.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                errors = self.errors()
                self.close()
                raise AssertionError("x_windows_probe %s: no answer %s; output %s\n%s" % (
                    list(args), "within 60 s" if not ready else "(it ended)", lines, errors))
            self.pending += chunk

    def errors(self):
        """The end of what the probe wrote on standard error."""
        if self.err is None:
            return ""
        self.err.seek(0)
        return self.err.read().decode("utf-8", "replace")[-3000:]

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        if self.err is not None:
            self.err.close()
            self.err = None


PROBE_SERVER = Probe()
atexit.register(PROBE_SERVER.close)


def native_windows():
    """The client's X windows as the probe reads them, top first: dicts of id, visible, iconic,
    topmost, framed, window and client (rectangles on the screen)."""
    code, lines = PROBE_SERVER.command()
    assert code == 0 and lines and lines[-1] == "end", "x_windows_probe ended with %d: %s\n%s" % (
        code, lines, PROBE_SERVER.errors())
    windows = []
    for line in lines[:-1]:
        f = line.split()
        if len(f) != 13:
            continue  # Wine's own output
        v = [int(x) for x in f[1:]]
        windows.append({"id": int(f[0], 16), "visible": v[0], "iconic": v[1], "topmost": v[2], "framed": v[3],
                        "window": tuple(v[4:8]), "client": tuple(v[8:12])})
    return windows


def invariant_faults(tree, mode, natives):
    """What the native windows get wrong against the X tree: each viewable top-level has exactly one
    native window, visible, framed in mode 1 unless override-redirect, its client area the X
    window's box; no visible native window holds another id; the native order of the shown windows
    is the X order within the topmost and the normal band."""
    faults = []
    shown = tree.shown()
    for wid in shown:
        mine = [n for n in natives if n["id"] == wid]
        if len(mine) != 1:
            faults.append("%#x has %d native windows" % (wid, len(mine)))
            continue
        n, w = mine[0], tree.windows[wid]
        x, y, width, height = w["place"]
        if not n["visible"] or n["iconic"]:
            faults.append("%#x is not shown natively" % wid)
        if n["client"] != (x, y, x + width, y + height):
            faults.append("%#x: client area %s, X box %s" % (wid, n["client"], (x, y, x + width, y + height)))
        if n["framed"] != (mode == 1 and not w["override"]):
            faults.append("%#x: framed %d" % (wid, n["framed"]))
    for n in natives:
        if n["visible"] and n["id"] not in (0, ROOT) and n["id"] not in shown:
            faults.append("a visible native window holds %#x, not a viewable top-level" % n["id"])
    for band in (0, 1):
        native = [n["id"] for n in natives if n["visible"] and n["topmost"] == band and n["id"] in shown]
        x_order = [wid for wid in shown if wid in native]
        if native != x_order:
            faults.append("%s band: native order %s, X order %s" % (
                ("normal", "topmost")[band], [hex(i) for i in native], [hex(i) for i in x_order]))
    return faults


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

    def setUp(self):
        say(self.id().rpartition(".")[2])

    @contextlib.contextmanager
    def session(self, mode, packets):
        """The client in the window mode on a test server that sent the packets first; yields the
        server and its connection, then ends the session (the client must exit with 0)."""
        srv = TestServer(tls_flags=1, session="x11", settings=mode_settings(mode))
        srv.start()
        srv.expect_request(minor=81, timeout=60)
        srv.send_batch(packets, compress="zstd")
        say("the client's start in mode %d" % mode)
        with client_runner.client_on(srv, ["-cookie", "demo"]) as proc:
            yield srv, srv.wait_connection(timeout=60)
            say("the client's exit")
            srv.send_packet(50, b"")
            self.assertEqual(proc.wait(timeout=60), 0)

    def wait_barrier(self, srv, conn, name):
        """Sends an echo after step `name` and waits until the client has answered it."""
        say("the echo after " + name)
        self.barrier = getattr(self, "barrier", 0) + 1
        srv.send_packet(wire.OP_WINDOW_CONTROL, xwindows.echo(self.barrier, ROOT))
        deadline = time.monotonic() + 60
        while not xwindows.echoed(conn, self.barrier):
            self.assertLess(time.monotonic(), deadline, "no echo after " + name)
            time.sleep(0.05)

    def settle(self, srv, conn, name, expected):
        """Waits for the client to answer an echo sent after the step, then checks that its
        stacking report lists the viewable top-levels `expected` (top first)."""
        self.wait_barrier(srv, conn, name)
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
                say("the pixels of the windows " + name)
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
                    time.sleep(0.1)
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

    def probe_steps(self, mode):
        """Reparenting, override-redirect popups and transient chains, the native side probed after
        every step."""
        tree = xwindows.XTree(ROOT)
        packets = [(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1280, 900, 24))]
        for wid, x in ((A, 40), (B, 300), (C, 560)):
            packets += tree.create(wid, ROOT, x, 80, 200, 150)
        packets += tree.create(K, A, 10, 10, 160, 100)
        packets += tree.create(P, ROOT, 700, 400, 120, 90, override_redirect=True)
        packets += tree.create(T, ROOT, 100, 500, 160, 100)
        packets += tree.create(U, ROOT, 400, 500, 160, 100)
        faults = []  # of every step, told at the end
        with self.session(mode, packets) as (srv, conn):
            seen = [0]  # requests looked at so far

            def step(name, packets, mapped_under=None):
                """`mapped_under`: a framed window this step maps under mapped siblings, which comes to
                the top natively in mode 1 and is raised in X with one StackSync."""
                if packets:
                    srv.send_batch(packets)
                self.wait_barrier(srv, conn, name)
                at_barrier, since = len(conn.requests), time.monotonic()
                step_notices = [r for r in conn.requests[seen[0]:at_barrier]
                                if r.minor == xwindows.MINOR_CONFIGURE_NOTIFY]
                tree.follow(step_notices)
                per_window = {}
                for r in step_notices:
                    per_window[r.u32(0)] = per_window.get(r.u32(0), 0) + 1
                if max(per_window.values(), default=0) > 2:
                    faults.append("%s: configure notices %s" % (name, per_window))
                syncs = [r for r in conn.requests[seen[0]:at_barrier] if r.minor == xwindows.MINOR_STACK_SYNC]
                raised = mapped_under if mode == 1 else None
                if raised and (len(syncs) != 1 or xwindows.stack_sync(syncs[-1])[:1] != [raised]):
                    faults.append("%s: StackSyncs %s, not one with %#x on top" % (
                        name, [[hex(i) for i in xwindows.stack_sync(r)] for r in syncs], raised))
                elif syncs and not raised:  # every other order was the server's
                    faults.append("%s: StackSync %s" % (name, [hex(i) for i in xwindows.stack_sync(syncs[-1])]))
                if syncs:  # taken in, as a server would, to go on
                    tree.stack = [i for i in xwindows.stack_sync(syncs[-1]) if i in tree.stack]
                # The native side: Wine may still be placing a window when the probe first looks.
                native, deadline = None, time.monotonic() + 2
                while native != [] and time.monotonic() < deadline:
                    native = invariant_faults(tree, mode, native_windows())
                faults.extend("%s: %s" % (name, f) for f in native)
                # Nothing more about the windows once the barrier passed.
                time.sleep(max(0.0, since + 0.5 - time.monotonic()))
                later = [r.minor for r in conn.requests[at_barrier:]
                         if r.minor in (xwindows.MINOR_CONFIGURE_NOTIFY, xwindows.MINOR_STACK_SYNC)]
                if later:
                    faults.append("%s: window requests %s within 500 ms of the barrier" % (name, later))
                # The client's own X order (a StackSync above may have changed it).
                srv.send_packet(xwindows.OP_DISPLAY_CONTROL, wire.display_control(255))
                got = conn.wait_request(minor=xwindows.MINOR_REQ, sub_code=xwindows.SUB_STACK_REPORT,
                                        count=len(conn.matching(minor=xwindows.MINOR_REQ,
                                                                sub_code=xwindows.SUB_STACK_REPORT)) + 1, timeout=30)
                if xwindows.stack_report(got) != tree.shown():
                    faults.append("%s: stacking report %s, X order %s" % (
                        name, [hex(i) for i in xwindows.stack_report(got)], [hex(i) for i in tree.shown()]))
                seen[0] = len(conn.requests)

            step("creation", [])
            step("map", tree.map(A) + tree.map(B) + tree.map(C) + tree.map(K))
            step("reparent a top-level into another", tree.reparent(C, A, 20, 30))
            step("reparent a child into the root", tree.reparent(K, ROOT, 800, 300))
            step("reparent back into the root", tree.reparent(C, ROOT, 560, 80))
            step("map an override-redirect popup", tree.map(P))
            step("move and raise the popup", tree.configure(P, x=650, y=420, stack_mode=xwindows.ABOVE))
            step("the popup's override-redirect off", tree.override_redirect(P, False))
            step("the popup's override-redirect on", tree.override_redirect(P, True))
            step("map a transient of A", tree.transient_for(T, A) + tree.map(T), mapped_under=T)
            step("map a transient of the transient", tree.transient_for(U, T) + tree.map(U), mapped_under=U)
            step("move the owner", tree.configure(A, x=60, y=100))
            step("the transient's owner changed", tree.transient_for(T, B))
            step("a transient's owner deleted", tree.transient_for(U, None))
            step("lower the former transient", tree.configure(U, stack_mode=xwindows.BELOW))
            step("unmap an owner", tree.map(B, False))
            step("reparent a transient into a top-level", tree.reparent(T, C, 5, 5))
            step("destroy a top-level with a reparented child", tree.destroy(C))
            step("destroy the popup", tree.destroy(P))
        self.assertFalse(faults, "mode %d:\n%s" % (mode, "\n".join(faults)))

    def test_sustained_redraw_leaves_the_native_windows_and_x_resources_as_they_were(self):
        """600 frames a mode of drawing, moves, restacks and resizes: after the first 200
        frames the client's native windows and what each client holds on the display (X-Resource;
        Wine's connections) stay as they were."""
        gc = 0x00200020
        for mode in (1, 2):
            tree = xwindows.XTree(ROOT)
            packets = [(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1280, 900, 24)),
                       (wire.OP_CREATE_GC, wire.create_gc(gc, 24, foreground=0x3060c0))]
            packets += tree.create(A, ROOT, 40, 80, 200, 150) + tree.create(B, ROOT, 300, 80, 200, 150)
            packets += tree.create(P, ROOT, 700, 400, 120, 90, override_redirect=True)
            packets += tree.map(A) + tree.map(B) + tree.map(P)
            with self.session(mode, packets) as (srv, conn):

                def frames(first, count):
                    for batch in range(first, first + count, 100):
                        items = []
                        for i in range(batch, batch + 100):
                            for wid in (A, B, P):
                                items.append((wire.OP_POLY_FILL_RECTANGLE,
                                              wire.poly_rectangle(wid, gc, [(i % 40, i % 30, 20, 10)])))
                            items += tree.configure(A, x=40 + i % 200, y=80 + i % 100)
                            items += tree.configure(B, stack_mode=i % 2)
                            items += tree.configure(P, width=120 + i % 50, height=90 + i % 30)
                        srv.send_batch(items)
                        self.settle(srv, conn, "frames to %d" % (batch + 100), tree.shown())

                def x_totals():
                    clients = x_resources.client_resources()
                    return clients and {base: sum(kinds.values()) for base, kinds in clients.items() if kinds}

                def now_held():
                    now = x_totals()
                    return now and {b: now.get(b) for b in held}

                # The frames repeat: A's place every 200, P's size every 150, B's order every 2. The
                # first 200 give every place and size (what a cache of them would hold); the next 400
                # give each twice again, so what still grows grows with the frames, and a leak of
                # one frame in a hundred shows four times.
                frames(0, 200)
                natives, held = len(native_windows()), x_totals()
                frames(200, 400)
                # What Wine frees on the display it frees a little later; a leak never comes back.
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and (len(native_windows()) != natives or
                                                       (held is not None and now_held() != held)):
                    time.sleep(0.2)
                self.assertEqual(len(native_windows()), natives, "mode %d: native windows" % mode)
                if held is not None:
                    self.assertEqual(now_held(), held, "mode %d: X resources" % mode)

    def test_reparenting_popups_and_transients_keep_the_native_windows_in_step_in_mode_1(self):
        self.probe_steps(1)

    def test_reparenting_popups_and_transients_keep_the_native_windows_in_step_in_mode_2(self):
        self.probe_steps(2)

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

    def test_a_transient_of_a_minimised_owner_waits_unmapped_in_mode_1(self):
        """A top-level mapped with the iconic state shows minimised; its transient mapped while it is
        (MapTransientFor 0, the default) is neither mapped in X nor shown, and the owner mapped
        again restores it."""
        tree = xwindows.XTree(ROOT)
        packets = [(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1280, 900, 24))]
        packets += tree.create(A, ROOT, 40, 80, 200, 150) + tree.create(T, ROOT, 300, 80, 160, 100)
        packets.append((xwindows.OP_CHANGE_PROPERTY, xwindows.change_property(A, 73, 73, [3, 0])))
        with self.session(1, packets) as (srv, conn):
            srv.send_batch(tree.map(A))
            self.settle(srv, conn, "the owner mapped iconic", [A])
            owner = [n for n in native_windows() if n["id"] == A]
            self.assertEqual([(n["visible"], n["iconic"]) for n in owner], [(1, 1)])
            srv.send_batch(tree.transient_for(T, A) + tree.map(T))
            self.settle(srv, conn, "the transient mapped", [A])
            self.assertEqual([n for n in native_windows() if n["id"] == T and n["visible"]], [])
            # Mapped again by the server, the owner's native window is restored.
            srv.send_batch(tree.map(A, False) +
                           [(xwindows.OP_CHANGE_PROPERTY, xwindows.change_property(A, 73, 73, [1, 0]))] +
                           tree.map(A))
            self.settle(srv, conn, "the owner mapped again", [A])
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                owner = [(n["visible"], n["iconic"]) for n in native_windows() if n["id"] == A]
                if owner == [(1, 0)]:
                    break
                time.sleep(0.2)
            self.assertEqual(owner, [(1, 0)])

    def test_a_framed_window_mapped_minimised_reports_its_frame_once_the_user_restores_it(self):
        """A top-level mapped with the iconic state shows minimised; the user's restore (the system
        menu's command) brings the native window back, and the server's last configure notice of the
        window carries the native rectangle the frame now has on the screen."""
        tree = xwindows.XTree(ROOT)
        packets = [(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1280, 900, 24))]
        packets += tree.create(A, ROOT, 40, 80, 200, 150)
        packets.append((xwindows.OP_CHANGE_PROPERTY, xwindows.change_property(A, 73, 73, [3, 0])))
        with self.session(1, packets) as (srv, conn):
            srv.send_batch(tree.map(A))
            self.settle(srv, conn, "the window mapped iconic", [A])
            self.assertEqual([(n["visible"], n["iconic"]) for n in native_windows() if n["id"] == A], [(1, 1)])
            self.assertEqual(PROBE_SERVER.command("post", hex(A), "0x112", "0xF120", "0")[0], 0, PROBE_SERVER.errors())
            deadline = time.monotonic() + 20
            while True:
                shown = [n for n in native_windows() if n["id"] == A and n["visible"] and not n["iconic"]]
                self.wait_barrier(srv, conn, "the restore")
                notices = [r for r in conn.matching(minor=xwindows.MINOR_CONFIGURE_NOTIFY) if r.u32(0) == A]
                native = struct.unpack_from("<hhHH", notices[-1].body, 16) if notices else None
                if shown:
                    left, top, right, bottom = shown[0]["window"]
                    if native == (left, top, right - left, bottom - top):
                        break
                self.assertLess(time.monotonic(), deadline,
                                "restored natively %s, last notice's native rectangle %s" % (shown, native))
                time.sleep(0.2)

    def test_a_framed_window_put_in_full_screen_by_its_state_list_covers_the_screen_with_its_x_window(self):
        """The state list's full-screen atom makes a framed window a popup over its whole monitor
        (the display here is one 1920 x 1080 screen); the X window takes that size and the server
        is told, and the atom's removal puts the window back where it was."""
        tree = xwindows.XTree(ROOT)
        packets = [(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1280, 900, 24))]
        packets += tree.create(A, ROOT, 40, 80, 200, 150)
        with self.session(1, packets) as (srv, conn):
            srv.send_batch(tree.map(A))
            self.settle(srv, conn, "the window mapped", [A])
            before = [n["client"] for n in native_windows() if n["id"] == A]

            def state_list(atoms, name, client, size):
                srv.send_batch([(xwindows.OP_CHANGE_PROPERTY,
                                 xwindows.change_property(A, 95, xwindows.XA_ATOM, atoms))])
                self.settle(srv, conn, name, [A])
                got = [(n["framed"], n["client"]) for n in native_windows() if n["id"] == A and n["visible"]]
                self.assertEqual(got, [(0 if atoms else 1, client)], name)
                notices = [xwindows.configure_notice(r) for r in conn.matching(minor=xwindows.MINOR_CONFIGURE_NOTIFY)]
                self.assertEqual([g[2:] for w, g in notices if w == A][-1:], [size], name)

            state_list([104], "full screen", (0, 0, 1920, 1080), (1920, 1080))
            state_list([], "full screen left", before[0], (200, 150))

    def test_native_top_levels_show_their_pixels_in_mode_1(self):
        self.show_pixels(1)

    def test_native_top_levels_show_their_pixels_in_mode_2(self):
        self.show_pixels(2)

    def test_native_top_levels_follow_the_server_in_mode_1(self):
        self.run_steps(1)

    def test_native_top_levels_follow_the_server_in_mode_2(self):
        self.run_steps(2)


if __name__ == "__main__":
    REFERENCE, PROBE = sys.argv[3], sys.argv[4]
    WmStateKeeper().start()
    unittest.main(argv=client_runner.configure(sys.argv), verbosity=2)
