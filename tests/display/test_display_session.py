"""The presenter end to end under Wine: the client shows the demo X scene that the test server
sends, and its main window, found on the test command's X display by its title, holds at its
top-left corner exactly the pixels that the same messages give on the reference X server
(scene_reference, through xref::Reference), which are also those of the display layer run
natively (scene_render), whichever way the main window was placed.
Arguments: the client (kvlc.exe.so), the Wine loader, scene_render and scene_reference.
Mismatching pictures are kept in the current directory as display-session-{window,expected,native}.ppm."""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

from testserver import TestServer, scene, wire  # noqa: E402

CLIENT = WINE = RENDER = REFERENCE = None
TITLE_END = " - Orvane Kolvix Client"  # the session title's end


def read_ppm(data):
    """(width, height, rgb bytes) of a binary PPM; 16-bit samples keep their high byte (xwdtopnm
    writes them for some windows)."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] not in (b"255", b"65535"):
        raise ValueError("not a P6 picture of 8 or 16 bits")
    width, height = int(fields[1]), int(fields[2])
    if fields[3] == b"255":
        return width, height, data[pos + 1:pos + 1 + width * height * 3]
    return width, height, data[pos + 1:pos + 1 + width * height * 6:2]


def find_window(title_end):
    """(id, (x, y, width, height)) of the X window whose name ends with the text (the main window's
    caption is the session title), or (None, None)."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True)
    for line in out.stdout.splitlines():
        parts = line.strip().split(" ", 1)
        if len(parts) == 2 and parts[0].startswith("0x") and ('%s"' % title_end) in parts[1]:
            size, x, y = re.search(r"(\d+x\d+)\+(-?\d+)\+(-?\d+)\s", parts[1] + " ").groups()
            w, h = size.split("x")
            return parts[0], (int(x), int(y), int(w), int(h))
    return None, None


def window_picture(wid):
    """The window's pixels, or None while it cannot be read (being mapped or resized)."""
    try:
        xwd = subprocess.run(["xwd", "-silent", "-id", wid], capture_output=True, check=True).stdout
        ppm = subprocess.run(["xwdtopnm"], input=xwd, capture_output=True, check=True).stdout
        return read_ppm(ppm)
    except (subprocess.CalledProcessError, ValueError, IndexError):
        return None


def keep(name, picture):
    """Writes a picture as display-session-<name>.ppm in the current directory."""
    if picture:
        with open("display-session-%s.ppm" % name, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % picture[:2] + picture[2])


def decoded_pixels(width, height, rgb):
    """The image path's pixels of a depth-24 image: B, G, R, 0 per pixel."""
    out = bytearray()
    for i in range(width * height):
        r, g, b = rgb[3 * i:3 * i + 3]
        out += bytes([b, g, r, 0])
    return bytes(out)


def crop(picture, width, height):
    """The top-left width x height part of a picture (None when it is smaller)."""
    if not picture or picture[0] < width or picture[1] < height:
        return None
    row = picture[0] * 3
    return (width, height, b"".join(picture[2][y * row:y * row + width * 3] for y in range(height)))


# The main window's placement at its creation: A a new placement framing the root (the root
# follows the window, which is at least 800 x 600: the resized root is reported and exposed, and
# this server draws nothing again), B the saved geometry, C the root geometry's own rectangle (a
# configured size; the work area's corner). Without scaling the window is never larger than the
# framed root. The root shows at the client area's top-left corner in B and C.
PLACEMENTS = {
    "A": {"ScalingMode": 2, "MinimumSize": 0},
    "B": {"ScalingMode": 0, "SaveGeometry": 1, "Geometry": [24, 32, 900, 700, 1]},
    "C": {"ScalingMode": 0, "Width": 640, "Height": 480},
}


class DisplaySession(unittest.TestCase):
    expected = None

    @classmethod
    def setUpClass(cls):
        work = tempfile.mkdtemp()
        scene_file = os.path.join(work, "scene.txt")
        expected_file = os.path.join(work, "expected.ppm")
        native_file = os.path.join(work, "native.ppm")
        image = scene.demo_image()
        width, height = 96, 48
        with open(scene_file, "w") as f:
            for op, payload in scene.demo_packets():
                f.write("%d %s\n" % (op, payload.hex()))
            f.write("20 %s %s\n" % (image[:18].hex(),
                                    decoded_pixels(width, height, scene.image_pixels(width, height)).hex()))
        subprocess.run([REFERENCE, scene_file, expected_file], check=True)
        subprocess.run([RENDER, scene_file, native_file], check=True)
        with open(expected_file, "rb") as f:
            cls.expected = read_ppm(f.read())
        with open(native_file, "rb") as f:
            cls.native = read_ppm(f.read())

    def test_the_display_layer_renders_the_scene_as_the_reference(self):
        if self.native != self.expected:
            keep("native", self.native)
            keep("expected", self.expected)
            self.fail("the display layer renders the scene unlike the reference X server")

    def show_scene(self, case, pixels=True):
        """Runs the client with the case's settings; the window must show the scene at its top-left
        corner (with pixels) or be found. The client area's rectangle on the screen and the
        recorded device updates."""
        expected = self.expected
        # No status icon: Wine's tray window would cover the work area's corner.
        settings = {"LogLevel": 2, "MultipleWindowMode": 0, "ShowServerStatus": 0}
        settings.update(PLACEMENTS[case])
        srv = TestServer(tls_flags=1, session="x11", settings=settings)
        srv.start()
        proc = None
        out = tempfile.TemporaryFile()
        try:
            srv.expect_request(minor=81, timeout=60)
            srv.send_batch(scene.demo_packets(), compress="zstd")
            srv.send_packet(wire.OP_IMAGE, scene.demo_image())
            proc = subprocess.Popen([WINE, CLIENT, "-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                     "-cookie", "demo"], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)
            got, shown, where, deadline = None, None, None, time.monotonic() + 90
            while time.monotonic() < deadline and proc.poll() is None:
                wid, where = find_window(TITLE_END)
                if wid:
                    got = window_picture(wid)
                    shown = crop(got, expected[0], expected[1]) if pixels else expected
                    if shown == expected and got:
                        break
                time.sleep(0.5)
            if shown != expected:
                for name, picture in (("window-" + case, got), ("expected", expected)):
                    keep(name, picture)
                out.seek(0)
                self.fail("case %s: the window does not show the scene (%s against %s); client output: %s" % (
                    case, got[:2] if got else "no window", expected[:2],
                    out.read().decode("utf-8", "replace")[-2000:]))
            srv.send_packet(50, b"")
            self.assertEqual(proc.wait(timeout=60), 0)
            return where, [r.body for r in srv.connections[-1].matching(minor=85)]
        finally:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
            srv.stop()
            out.close()

    def test_a_new_placement_frames_the_root_which_follows_the_window(self):
        (x, y, width, height), updates = self.show_scene("A", pixels=False)
        self.assertEqual((width, height), (800, 600))
        self.assertTrue(any(b'"root single":{"width":800,"height":600' in u for u in updates), updates)

    def test_a_saved_geometry_places_the_window(self):
        (x, y, width, height), _ = self.show_scene("B")
        self.assertEqual((width, height), (640, 480))
        # The client area lies inside the frame of a window at (24, 32).
        self.assertTrue(24 < x < 24 + 16 and 32 < y < 32 + 64, (x, y))

    def test_the_configured_size_keeps_the_geometry_rectangle(self):
        (x, y, width, height), _ = self.show_scene("C")
        self.assertEqual((width, height), (640, 480))
        self.assertTrue(0 < x < 16 and 0 < y < 64, (x, y))


if __name__ == "__main__":
    CLIENT, WINE, RENDER, REFERENCE = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
