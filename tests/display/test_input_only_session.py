"""An input-only window end to end under Wine and Xvfb, in window mode 2: the test server creates a
top-level and an input-only child of it whose cursor comes with its creation (message 77). With the
real pointer moved over the child (xdotool) the X display shows the child's cursor (read through
XFixes), and beside it no longer; a warp relative to the child is answered without an error.
Message 74's echo is the barrier after each step.
Arguments: the client (kvlc.exe.so), the Wine loader and x_windows_probe.
"""
import ctypes
import ctypes.util
import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, HERE)

import client_runner  # noqa: E402
import test_x_windows_input_session as input_test  # noqa: E402  (modules: their test cases are not run here)
import test_x_windows_session as session_test  # noqa: E402
from testserver import wire, xwindows  # noqa: E402

ROOT, A = session_test.ROOT, session_test.A
INPUT, SOURCE, GC, CURSOR = 0x00200010, 0x00200011, 0x00200012, 0x00200013
OP_CREATE_CURSOR, OP_WARP_POINTER, OP_CREATE_INPUT_ONLY = 26, 30, 77
MINOR_ERROR = 89
ATTRIBUTE_CURSOR = 0x4000
RED = 0xFF0000


class XFixesCursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


class ShownCursor:
    """The cursor the X display shows, as XFixes reads it."""

    def __init__(self):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xfixes = ctypes.CDLL(ctypes.util.find_library("Xfixes"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.xfixes.XFixesQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                                     ctypes.POINTER(ctypes.c_int)]
        self.xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(XFixesCursorImage)
        self.xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(None)
        event, error = ctypes.c_int(), ctypes.c_int()
        if not self.display or not self.xfixes.XFixesQueryExtension(self.display, event, error):
            raise RuntimeError("no X display with XFIXES")

    def opaque_colours(self):
        """The set of 0xRRGGBB colours of the cursor's opaque pixels (kept as self.last with its size)."""
        image = self.xfixes.XFixesGetCursorImage(self.display)
        if not image:
            return set()
        c = image.contents
        colours = {c.pixels[i] & 0xFFFFFF for i in range(c.width * c.height) if (c.pixels[i] >> 24) & 0xFF == 0xFF}
        self.last = "%dx%d cursor of colours %s" % (c.width, c.height, sorted("%06x" % v for v in colours))
        self.x11.XFree(image)
        return colours

    def wait(self, condition, what):
        """Waits until the shown colours meet the condition; a time-out says what was shown last."""
        try:
            input_test.wait_for(lambda: condition(self.opaque_colours()), what)
        except AssertionError as e:
            raise AssertionError("%s (shown: %s)" % (e, getattr(self, "last", "nothing"))) from None


class InputOnlySession(unittest.TestCase):

    session = session_test.XWindowsSession.session
    wait_barrier = session_test.XWindowsSession.wait_barrier

    def test_an_input_only_window_shows_the_cursor_given_at_its_creation_and_answers_a_warp(self):
        tree = xwindows.XTree(ROOT)
        packets = [(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1280, 900, 24))]
        packets += tree.create(A, ROOT, 160, 120, 300, 200) + tree.map(A)
        # A 16 x 16 cursor all of its foreground colour (a source of ones, its own mask): red.
        packets += [(wire.OP_CREATE_DRAWABLE, wire.create_drawable(SOURCE, 1, 16, 16, 1)),
                    (wire.OP_CREATE_GC, wire.create_gc(GC, 1, foreground=1)),
                    (wire.OP_POLY_FILL_RECTANGLE, struct.pack("<IIhhHH", SOURCE, GC, 0, 0, 16, 16)),
                    (OP_CREATE_CURSOR, struct.pack("<IIIIIHH", CURSOR, SOURCE, 0, RED, 0x0000FF, 0, 0))]
        # The input-only child over the top-level's left part, with the cursor; then mapped.
        packets += [(OP_CREATE_INPUT_ONLY, struct.pack("<IIhhHHII", INPUT, A, 0, 0, 120, 200, ATTRIBUTE_CURSOR,
                                                       CURSOR)),
                    (wire.OP_MAP_WINDOW, wire.map_window(INPUT))]
        context = self.session(2, packets)
        srv, conn = context.__enter__()
        self.addCleanup(context.__exit__, None, None, None)
        self.wait_barrier(srv, conn, "the windows")
        cursor = ShownCursor()
        client = input_test.native_of(A)["client"]

        input_test.xdotool("mousemove", client[0] + 40, client[1] + 60)
        cursor.wait(lambda colours: RED in colours, "the input-only window's cursor over it")
        input_test.xdotool("mousemove", client[0] + 200, client[1] + 60)
        cursor.wait(lambda colours: RED not in colours, "the top-level's cursor beside it")

        srv.send_packet(OP_WARP_POINTER, struct.pack("<Ihh", INPUT, 10, 10))
        self.wait_barrier(srv, conn, "a warp relative to the input-only window")
        errors = [wire.decode_error_request(r) for r in conn.matching(minor=MINOR_ERROR)]
        self.assertEqual([(e["opcode"], e["code"]) for e in errors], [])


if __name__ == "__main__":
    session_test.PROBE = sys.argv[3]
    unittest.main(argv=client_runner.configure(sys.argv), verbosity=2)
