"""Closing a framed window of window mode 1 end to end under Wine: the test server maps a top-level,
the display's close request (WM_DELETE_WINDOW, as a window manager sends it) reaches the native
window as SC_CLOSE, goes round the client's main window and comes back to the window, which then
tells the server once (close notice, minor 45). The window stays until the server unmaps it.
Arguments: the client (kvlc.exe.so) and the Wine loader.
"""

import ctypes
import ctypes.util
import os
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))

import client_runner  # noqa: E402
from testserver import wire, xwindows  # noqa: E402
import test_x_windows_session  # noqa: E402

ROOT, A = 0x00200001, 0x00200003
MINOR_CLOSE_NOTIFY = 45


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


def send_delete_window(window):
    """Sends the X window a WM_PROTOCOLS WM_DELETE_WINDOW client message, as a window manager's close
    button does."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("no X display")
    try:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def viewable_x_windows():
    """The X ids of the viewable windows titled "X Window" on the display."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        if '"X Window"' in line:
            wid = line.split()[0]
            info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
            if "IsViewable" in info:
                found.append(int(wid, 16))
    return found


class FramedCloseSession(unittest.TestCase):

    session = test_x_windows_session.XWindowsSession.session  # the client in a window mode

    def test_a_close_of_a_framed_window_goes_round_the_main_window_and_is_told_once(self):
        packets = [(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1280, 900, 24)),
                   (wire.OP_CREATE_WINDOW, wire.create_window(A, ROOT, 60, 80, 240, 160, background_pixel=0x808080)),
                   (wire.OP_MAP_WINDOW, wire.map_window(A))]
        with self.session(1, packets) as (srv, conn):
            shown, deadline = [], time.monotonic() + 60
            while len(shown) != 1 and time.monotonic() < deadline:
                time.sleep(0.2)
                shown = viewable_x_windows()
            self.assertEqual(len(shown), 1, "the framed window is not shown")
            self.assertEqual(conn.matching(minor=MINOR_CLOSE_NOTIFY), [])
            send_delete_window(shown[0])
            notice = conn.wait_request(minor=MINOR_CLOSE_NOTIFY, timeout=30)
            self.assertEqual(struct.unpack_from("<I", notice.body, 0)[0], A)
            # Once: an echo sent after it comes back before any second notice could.
            srv.send_packet(wire.OP_WINDOW_CONTROL, xwindows.echo(1, ROOT))
            deadline = time.monotonic() + 30
            while not xwindows.echoed(conn, 1):
                self.assertLess(time.monotonic(), deadline, "no echo after the close")
                time.sleep(0.05)
            time.sleep(0.5)
            self.assertEqual(len(conn.matching(minor=MINOR_CLOSE_NOTIFY)), 1)
            self.assertEqual(viewable_x_windows(), shown, "the client closed the window itself")


if __name__ == "__main__":
    unittest.main(argv=client_runner.configure(sys.argv), verbosity=2)
