"""The presenter end to end under Wine: the client shows the demo X scene that the test server
sends, and its main window, found on the test command's X display by its title, holds exactly
the pixels that the same messages give when the display layer runs them natively (scene_render).
Arguments: the client (kvlc.exe.so), the Wine loader and scene_render. Mismatching pictures are
kept in the current directory as display-session-{window,expected}.ppm."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

from testserver import TestServer, scene, wire  # noqa: E402

CLIENT = WINE = RENDER = None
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
        image = scene.demo_image()
        width, height = 96, 48
        with open(scene_file, "w") as f:
            for op, payload in scene.demo_packets():
                f.write("%d %s\n" % (op, payload.hex()))
            f.write("20 %s %s\n" % (image[:18].hex(),
                                    decoded_pixels(width, height, scene.image_pixels(width, height)).hex()))
        subprocess.run([RENDER, scene_file, expected_file], check=True)
        with open(expected_file, "rb") as f:
            expected = read_ppm(f.read())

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
                    if picture:
                        with open("display-session-%s.ppm" % name, "wb") as f:
                            f.write(b"P6\n%d %d\n255\n" % picture[:2] + picture[2])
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
    CLIENT, WINE, RENDER = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
