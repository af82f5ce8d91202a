"""The presenter end to end under Wine: the client shows the demo X scene that the test server
sends, and its main window, found on the test command's X display by its title, holds exactly
the pixels that the same messages give on the reference X server (scene_reference, through
xref::Reference), which are also those of the display layer run natively (scene_render).
Arguments: the client (kvlc.exe.so), the Wine loader, scene_render and scene_reference.
Mismatching pictures are kept in the current directory as display-session-{window,expected,native}.ppm."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

from testserver import TestServer, scene, wire  # noqa: E402

CLIENT = WINE = RENDER = REFERENCE = None
TITLE = "KVL"


def read_ppm(data):
    """(width, height, rgb bytes) of a binary PPM with maximum value 255."""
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
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("not an 8-bit P6 picture")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:pos + 1 + width * height * 3]
    return width, height, pixels


def window_id(title):
    out = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if "Window id:" in line:
            return line.split()[3]
    return None


def window_picture(wid):
    xwd = subprocess.run(["xwd", "-silent", "-id", wid], capture_output=True, check=True).stdout
    ppm = subprocess.run(["xwdtopnm"], input=xwd, capture_output=True, check=True).stdout
    return read_ppm(ppm)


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


class DisplaySession(unittest.TestCase):
    def test_the_main_window_shows_the_scene_pixel_for_pixel(self):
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
            expected = read_ppm(f.read())
        with open(native_file, "rb") as f:
            native = read_ppm(f.read())
        if native != expected:
            keep("native", native)
            keep("expected", expected)
            self.fail("the display layer renders the scene unlike the reference X server")

        srv = TestServer(tls_flags=1, session="x11", settings={"LogLevel": 2})
        srv.start()
        proc = None
        out = tempfile.TemporaryFile()
        try:
            srv.expect_request(minor=81, timeout=60)
            srv.send_batch(scene.demo_packets(), compress="zstd")
            srv.send_packet(wire.OP_IMAGE, image)
            proc = subprocess.Popen([WINE, CLIENT, "-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                     "-cookie", "demo"], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)
            got, deadline = None, time.monotonic() + 90
            while time.monotonic() < deadline and proc.poll() is None:
                wid = window_id(TITLE)
                if wid:
                    got = window_picture(wid)
                    if got == expected:
                        break
                time.sleep(0.5)
            if got != expected:
                for name, picture in (("window", got), ("expected", expected)):
                    keep(name, picture)
                out.seek(0)
                self.fail("the window does not show the scene (%s against %s); client output: %s" % (
                    got[:2] if got else "no window", expected[:2], out.read().decode("utf-8", "replace")[-2000:]))
            srv.send_packet(50, b"")
            self.assertEqual(proc.wait(timeout=60), 0)
        finally:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
            srv.stop()
            out.close()


if __name__ == "__main__":
    CLIENT, WINE, RENDER, REFERENCE = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
