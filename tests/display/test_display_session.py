"""The presenter end to end under Wine: the client shows the X scenes that the test server sends
(the demo scene, and the drawing scene with every drawing message, image packets of each coding
and a short H.264 stream, into nested bordered windows and pixmaps), and its main window, found on
the test command's X display by its title, holds at its top-left corner exactly the pixels that the
same messages give on the reference X server (scene_reference, through xref::Reference), which are
also those of the display layer run natively (scene_render), whichever way the main window was
placed; the video picture, decoded by two decoders, is compared within a small mean difference.
The scenes are shown through GDI ("Scaler" 0), the demo scene also through Direct2D ("Scaler" 1).
The composite scene (a window redirected by the composite message, drawn into through RENDER and the
core) is held to the reference too, which plays RENDER and the redirection through the reference X
server's own extensions.
GetImage replies, decoded here, hold the reference's pixels (0 outside their drawable); in
multiple-window mode the desktop snapshot leaves other programs' pixels out of them.
Arguments: the client (kvlc.exe.so), the Wine loader, scene_render and scene_reference; with
--scenes first only scene_render and scene_reference (no Wine: the native rendering against the
reference). Mismatching pictures are kept in the current directory as
display-session-{window,expected,native}.ppm.
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))

import client_runner  # noqa: E402
from testserver import TestServer, scene, wire  # noqa: E402

CLIENT = WINE = RENDER = REFERENCE = None
TITLE_END = " - Orvane Kolvix Client"  # the session title's end
VIDEO = os.path.join(HERE, "data", "scene_video")
# The video picture's rectangle in the drawing scene (the window's inside on the root).
VIDEO_BOX = (230, 10, 230 + scene.VIDEO_WIDTH, 10 + scene.VIDEO_HEIGHT)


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
# framed root. The root shows at the client area's top-left corner in B, C and D. B and C present
# through GDI ("Scaler" 0), D through Direct2D ("Scaler" 1); A takes the default (-1), which is
# Direct2D in single-window mode. Under Wine a Direct2D frame presented before its window reaches
# the X screen can be lost: D's scene image is sent again while the window is not yet right.
PLACEMENTS = {
    "A": {"ScalingMode": 2, "MinimumSize": 0},
    "B": {"ScalingMode": 0, "SaveGeometry": 1, "Geometry": [24, 32, 900, 700, 1], "Scaler": 0},
    "C": {"ScalingMode": 0, "Width": 640, "Height": 480, "Scaler": 0},
    "D": {"ScalingMode": 0, "Width": 640, "Height": 480, "Scaler": 1},
}


def render_scene(work, name, items, pixels_of):
    """Writes the scene's lines ("op hex [pixels]"), renders it natively and on the reference;
    (native, expected) pictures."""
    scene_file = os.path.join(work, name + ".txt")
    expected_file = os.path.join(work, name + "-expected.ppm")
    native_file = os.path.join(work, name + "-native.ppm")
    with open(scene_file, "w") as f:
        for i, (op, payload) in enumerate(items):
            extra = pixels_of(i, op, payload)
            f.write("%d %s%s\n" % (op, payload.hex(), " " + extra.hex() if extra else ""))
    subprocess.run([REFERENCE, scene_file, expected_file], check=True)
    subprocess.run([RENDER, scene_file, native_file], check=True)
    with open(expected_file, "rb") as f:
        expected = read_ppm(f.read())
    with open(native_file, "rb") as f:
        native = read_ppm(f.read())
    return native, expected


def drawing_scene():
    """The drawing scene's packets and the reference's pixels column of each: the decoded pixels
    of image packets, the reference picture of the last video frame."""
    with open(VIDEO + ".h264", "rb") as f:
        units = scene.access_units(f.read())
    items = scene.drawing_packets(units)
    images = {payload: raw for payload, raw in scene.drawing_image_packets()}
    last_frame = max(i for i, (op, _) in enumerate(items) if op == wire.OP_VIDEO_FRAME)
    with open(VIDEO + ".last.bgra", "rb") as f:
        picture = f.read()

    def pixels_of(i, op, payload):
        if op == wire.OP_IMAGE:
            return decoded_pixels(scene.IMAGE_WIDTH, scene.IMAGE_HEIGHT, images[payload])
        return picture if i == last_frame else None
    return items, pixels_of


def same_picture(got, expected, tolerant=None):
    """Whether two pictures are equal; inside the tolerant box (x1, y1, x2, y2) the mean absolute
    difference of the samples may be up to 3."""
    if not got or got[:2] != expected[:2]:
        return False
    if tolerant is None:
        return got == expected
    width = expected[0]
    x1, y1, x2, y2 = tolerant
    total = count = 0
    for y in range(expected[1]):
        row = y * width * 3
        a, b = got[2][row:row + width * 3], expected[2][row:row + width * 3]
        if y1 <= y < y2:
            if a[:x1 * 3] != b[:x1 * 3] or a[x2 * 3:] != b[x2 * 3:]:
                return False
            total += sum(abs(p - q) for p, q in zip(a[x1 * 3:x2 * 3], b[x1 * 3:x2 * 3]))
            count += (x2 - x1) * 3
        elif a != b:
            return False
    return total <= 3 * count


class Scenes(unittest.TestCase):
    """The native rendering against the reference (no Wine)."""

    def test_the_display_layer_renders_the_scenes_as_the_reference(self):
        work = tempfile.mkdtemp()
        for name, (items, pixels_of), tolerant in (("demo", demo_scene(), None),
                                                   ("drawing", drawing_scene(), VIDEO_BOX),
                                                   ("composite", composite_scene(), None)):
            native, expected = render_scene(work, name, items, pixels_of)
            if not same_picture(native, expected, tolerant):
                keep("native", native)
                keep("expected", expected)
                self.fail("the display layer renders the %s scene unlike the reference X server" % name)

    def test_the_composite_scene_shows_its_redirected_and_render_drawing(self):
        _, (width, height, rgb) = render_scene(tempfile.mkdtemp(), "composite", *composite_scene())

        def at(x, y):
            return tuple(rgb[3 * (y * width + x):3 * (y * width + x) + 3])

        self.assertEqual(at(5, 5), (0x20, 0x40, 0xA0))  # the root
        self.assertEqual(at(25, 25), (0xFF, 0xFF, 0xFF))  # the top-level
        self.assertEqual(at(31, 31), (0x80, 0x80, 0x80))  # the redirected child
        self.assertEqual(at(38, 38), (0xFF, 0, 0))  # RENDER's fill in it
        self.assertEqual(at(90, 92), (0, 0, 0))  # the core's fill in it, after the redirection
        # Half-transparent green composited over white.
        r, g, b = at(200, 140)
        self.assertTrue(g == 0xFF and 0x7E <= r <= 0x80 and r == b, (r, g, b))


def composite_scene():
    """The composite scene's packets (no pixels column)."""
    return scene.composite_packets(), lambda i, op, payload: None


def demo_scene():
    """The demo scene's packets (its image last) and the reference's pixels column."""
    image = scene.demo_image()
    items = scene.demo_packets() + [(wire.OP_IMAGE, image)]
    pixels = decoded_pixels(96, 48, scene.image_pixels(96, 48))
    return items, lambda i, op, payload: pixels if op == wire.OP_IMAGE else None


class DisplaySession(unittest.TestCase):
    expected = None

    @classmethod
    def setUpClass(cls):
        work = tempfile.mkdtemp()
        cls.native, cls.expected = render_scene(work, "demo", *demo_scene())
        cls.drawing_native, cls.drawing_expected = render_scene(work, "drawing", *drawing_scene())
        _, cls.composite = render_scene(work, "composite", *composite_scene())

    def show_scene(self, case, pixels=True, drawing=False, then=None, composite=False):
        """Runs the client with the case's settings on the demo scene (or the drawing scene, or the
        composite scene); the
        window must show the scene at its top-left corner (with pixels) or be found; `then` runs
        with the connection once it does. The client area's rectangle on the screen and the
        recorded device updates."""
        expected = self.drawing_expected if drawing else self.composite if composite else self.expected
        tolerant = VIDEO_BOX if drawing else None
        # No status icon: Wine's tray window would cover the work area's corner.
        settings = {"LogLevel": 2, "MultipleWindowMode": 0, "ShowServerStatus": 0}
        settings.update(PLACEMENTS[case])
        srv = TestServer(tls_flags=1, session="x11", settings=settings)
        srv.start()
        proc = None
        out = tempfile.TemporaryFile()
        folder = client_runner.start_folder()
        try:
            srv.expect_request(minor=81, timeout=60)
            if drawing:
                srv.send_batch(drawing_scene()[0], compress="zstd")
            elif composite:
                srv.send_batch(scene.composite_packets(), compress="zstd")
            else:
                srv.send_batch(scene.demo_packets(), compress="zstd")
                srv.send_packet(wire.OP_IMAGE, scene.demo_image())
            proc = subprocess.Popen([WINE, CLIENT, "-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                     "-cookie", "demo"], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, cwd=folder.name)
            got, shown, where, deadline = None, None, None, time.monotonic() + 90
            direct2d = settings.get("Scaler") == 1 and not drawing and not composite
            while time.monotonic() < deadline and proc.poll() is None:
                wid, where = find_window(TITLE_END)
                if wid:
                    got = window_picture(wid)
                    shown = crop(got, expected[0], expected[1]) if pixels else expected
                    if got and same_picture(shown, expected, tolerant):
                        break
                    if direct2d:
                        srv.send_packet(wire.OP_IMAGE, scene.demo_image())
                time.sleep(0.5)
            if not same_picture(shown, expected, tolerant):
                for name, picture in (("window-" + case, got), ("expected", expected)):
                    keep(name, picture)
                out.seek(0)
                self.fail("case %s: the window does not show the scene (%s against %s); client output: %s" % (
                    case, got[:2] if got else "no window", expected[:2],
                    out.read().decode("utf-8", "replace")[-2000:]))
            if then:
                then(srv)
            srv.send_packet(50, b"")
            self.assertEqual(proc.wait(timeout=60), 0)
            return where, [r.body for r in srv.connections[-1].matching(minor=85)]
        finally:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
            srv.stop()
            out.close()
            folder.cleanup()

    def test_the_drawing_scene_and_its_image_replies_equal_the_reference(self):
        expected = self.drawing_expected
        # (drawable, x, y, width, height, its inside's corner on the root, its size)
        root = (scene.ROOT, (0, 0), (scene.DRAW_WIDTH, scene.DRAW_HEIGHT))
        inside = {}
        for wid, parent, x, y, w, h, border, _, _ in scene.DRAW_WINDOWS:
            px, py = inside[parent][0] if parent in inside else (0, 0)
            inside[wid] = ((px + x + border, py + y + border), (w, h))
        asks = [
            (root, 0, 0, 16, 16),                                    # raw
            (root, 0, 0, scene.DRAW_WIDTH, scene.DRAW_HEIGHT),      # coded, the video in it
            ((scene.WINDOW_C,) + inside[scene.WINDOW_C], 10, 5, 40, 30),  # a window's sub-rectangle
            ((scene.WINDOW_A,) + inside[scene.WINDOW_A], -5, -6, 40, 20),  # reaching outside
            ((scene.WINDOW_B,) + inside[scene.WINDOW_B], 100, 100, 60, 40),
        ]

        def ask(srv):
            conn = srv.connections[-1]
            for n, ((drawable, (ox, oy), (dw, dh)), x, y, w, h) in enumerate(asks):
                srv.send_packet(wire.OP_GET_IMAGE, wire.get_image(drawable, x, y, w, h, tag=100 + n))
                reply = conn.wait_request(minor=wire.MINOR_IMAGE_REPLY, count=n + 1, timeout=30)
                flags, tag, coded = wire.image_reply(reply.body)
                self.assertEqual(tag, 100 + n)
                # The reply's triples are the pixels' bytes in memory: blue first.
                bgr = wire.image_decoding(24, flags, coded, w * h)
                rgb = bytes(c for i in range(0, len(bgr), 3) for c in (bgr[i + 2], bgr[i + 1], bgr[i]))
                want = bytearray()
                for j in range(h):
                    for i in range(w):
                        if 0 <= x + i < dw and 0 <= y + j < dh:
                            at = ((oy + y + j) * expected[0] + ox + x + i) * 3
                            want += expected[2][at:at + 3]
                        else:
                            want += b"\0\0\0"
                box = VIDEO_BOX if n == 1 else None
                if not same_picture((w, h, rgb), (w, h, bytes(want)), box):
                    keep("reply-%d" % n, (w, h, rgb))
                    keep("reply-%d-expected" % n, (w, h, bytes(want)))
                    self.fail("GetImage %d (flags %d) differs from the reference" % (n, flags))

        self.show_scene("C", drawing=True, then=ask)

    def test_redirected_windows_and_render_drawing_reach_the_window(self):
        self.show_scene("C", composite=True)

    def test_a_new_placement_frames_the_root_which_follows_the_window(self):
        (x, y, width, height), updates = self.show_scene("A", pixels=False)
        self.assertEqual((width, height), (800, 600))
        self.assertTrue(any(b'"root single":{"width":800,"height":600' in u for u in updates), updates)

    def test_a_saved_geometry_places_the_window(self):
        (x, y, width, height), _ = self.show_scene("B")
        self.assertEqual((width, height), (640, 480))
        # The client area lies inside the frame of a window at (24, 32).
        self.assertTrue(24 < x < 24 + 16 and 32 < y < 32 + 64, (x, y))

    def test_direct2d_shows_the_scene_as_the_reference(self):
        (_, _, width, height), _ = self.show_scene("D")
        self.assertEqual((width, height), (640, 480))

    def test_the_configured_size_keeps_the_geometry_rectangle(self):
        (x, y, width, height), _ = self.show_scene("C")
        self.assertEqual((width, height), (640, 480))
        self.assertTrue(0 < x < 16 and 0 < y < 64, (x, y))

    def test_the_desktop_snapshot_hands_the_server_no_pixel_of_another_program(self):
        """Multiple-window mode 1: after message 74 sub-kind 8 (the desktop snapshot behind the
        virtual root) a GetImage of the root holds the session's pixels only, while another program's
        window of one odd colour covers the screen."""
        odd = (0x12, 0xEF, 0x34)
        cover = subprocess.Popen(["xlogo", "-bg", "#%02x%02x%02x" % odd, "-fg", "#%02x%02x%02x" % odd,
                                  "-geometry", "1920x1080+0+0"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while "IsViewable" not in subprocess.run(["xwininfo", "-name", "xlogo"], capture_output=True,
                                                 text=True).stdout:
            self.assertLess(time.monotonic(), deadline, "the covering window did not show")
            time.sleep(0.2)
        settings = {"LogLevel": 2, "MultipleWindowMode": 1, "ShowServerStatus": 0}
        srv = TestServer(tls_flags=1, session="x11", settings=settings)
        srv.start()
        try:
            srv.expect_request(minor=81, timeout=60)
            srv.send_batch(scene.demo_packets(), compress="zstd")
            with client_runner.client_on(srv, ["-cookie", "demo"]) as proc:
                width, height = scene.ROOT_WIDTH, scene.ROOT_HEIGHT
                srv.send_packet(wire.OP_WINDOW_CONTROL, struct.pack("<BI", 8, 0))
                srv.send_packet(wire.OP_GET_IMAGE, wire.get_image(scene.ROOT, 0, 0, width, height, tag=7))
                conn = srv.wait_connection(timeout=60)
                reply = conn.wait_request(minor=wire.MINOR_IMAGE_REPLY, timeout=90)
                flags, tag, coded = wire.image_reply(reply.body)
                self.assertEqual(tag, 7)
                bgr = wire.image_decoding(24, flags, coded, width * height)
                self.assertEqual(len(bgr), width * height * 3)
                pixels = set(bgr[i:i + 3] for i in range(0, len(bgr), 3))
                self.assertNotIn(bytes(reversed(odd)), pixels)
                self.assertNotIn(bytes(odd), pixels)
                srv.send_packet(50, b"")
                self.assertEqual(proc.wait(timeout=60), 0)
        finally:
            cover.kill()
            cover.wait()


if __name__ == "__main__":
    if sys.argv[1] == "--scenes":
        RENDER, REFERENCE = sys.argv[2], sys.argv[3]
        unittest.main(argv=sys.argv[:1], defaultTest="Scenes", verbosity=2)
    CLIENT, WINE, RENDER, REFERENCE = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    client_runner.configure(sys.argv[:3])
    unittest.main(argv=sys.argv[:1], defaultTest="DisplaySession", verbosity=2)
