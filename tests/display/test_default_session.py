"""The program as shipped, with its default settings, on the demo session: the main window's client
area shows at its top-left corner exactly the pixels the reference X server (Xvfb through Xlib)
draws for the same messages, the root's own fill included, in every one of several runs (the root's
place in the window must not vary from run to run). No local settings file: the client starts in an
empty folder, and the server's settings are the demo's own.
Arguments: the client (kvlc.exe.so), the Wine loader, scene_render and scene_reference.
Mismatching pictures are kept in the current directory as display-session-*.ppm.
"""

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

import test_display_session as shown  # noqa: E402
from testserver import TestServer, scene, server, wire  # noqa: E402

RUNS = 3
ROOT_FILL = (0x30, 0x60, 0xC0)
# With its default settings the client shows its status icon; without a notification area on the
# test display Wine shows the icons in a window of its own, which may lie over the client area.
WINE_TRAY = "Wine System Tray"


def covered(where, width, height):
    """The boxes (x1, y1, x2, y2) of the client area at `where` that Wine's own icon window covers."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    boxes = []
    for line in out.splitlines():
        if '"%s"' % WINE_TRAY not in line:
            continue
        w, h, x, y = (int(v) for v in re.search(r"(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s", line + " ").groups())
        x1, y1 = x - where[0], y - where[1]
        box = (max(x1, 0), max(y1, 0), min(x1 + w, width), min(y1 + h, height))
        if box[0] < box[2] and box[1] < box[3]:
            boxes.append(box)
    return boxes


def masked(picture, boxes):
    """The picture with the boxes blacked out."""
    if not picture or not boxes:
        return picture
    width, height, rgb = picture
    rgb = bytearray(rgb)
    for x1, y1, x2, y2 in boxes:
        for y in range(y1, y2):
            rgb[3 * (y * width + x1):3 * (y * width + x2)] = bytes(3 * (x2 - x1))
    return (width, height, bytes(rgb))


class DefaultSession(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        _, cls.expected = shown.render_scene(tempfile.mkdtemp(), "demo", *shown.demo_scene())
        width, _, rgb = cls.expected
        # The reference holds the root's fill beside the windows (a corner no window covers).
        assert tuple(rgb[0:3]) == ROOT_FILL, rgb[0:3].hex()

    def run_demo(self, run):
        """One client run on the demo session; the picture of its window once it matches, or the
        last one seen."""
        srv = TestServer(tls_flags=1, session="x11", settings=server.demo_script()["settings"])
        srv.start()
        proc, got = None, None
        out = tempfile.TemporaryFile()
        folder = tempfile.mkdtemp()
        try:
            srv.expect_request(minor=81, timeout=60)
            srv.send_batch(scene.demo_packets(), compress="zstd")
            srv.send_packet(wire.OP_IMAGE, scene.demo_image())
            proc = subprocess.Popen([shown.WINE, shown.CLIENT, "-server", "127.0.0.1:%d" % srv.port, "-certfp",
                                     srv.certfp, "-cookie", "demo"], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, cwd=folder)
            width, height = self.expected[:2]
            deadline = time.monotonic() + 90
            matches = False
            while time.monotonic() < deadline and proc.poll() is None:
                wid, where = shown.find_window(shown.TITLE_END)
                picture = shown.window_picture(wid) if wid else None
                if picture:
                    got = picture
                    boxes = covered(where, width, height)
                    matches = shown.same_picture(masked(shown.crop(got, width, height), boxes),
                                                 masked(self.expected, boxes))
                    if matches:
                        break
                time.sleep(0.5)
            if not matches:
                shown.keep("default-%d" % run, got)
                shown.keep("expected", self.expected)
                out.seek(0)
                self.fail("run %d: the window does not show the demo scene at its corner (%s against %s); "
                          "client output: %s" % (run, got[:2] if got else "no window", self.expected[:2],
                                                 out.read().decode("utf-8", "replace")[-2000:]))
            srv.send_packet(50, b"")
            self.assertEqual(proc.wait(timeout=60), 0)
        finally:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
            srv.stop()
            out.close()

    def test_the_demo_session_shows_as_the_reference_draws_it_in_every_run(self):
        for run in range(RUNS):
            with self.subTest(run=run):
                self.run_demo(run)


if __name__ == "__main__":
    shown.CLIENT, shown.WINE, shown.RENDER, shown.REFERENCE = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1], verbosity=2)
