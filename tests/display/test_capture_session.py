"""The edit menu's window copies end to end: kvlc.exe under Wine against the test server, the
commands posted to the main window and the mouse driven by the probe (file_manager_probe). With
the copy audit on, the server gets each copy as a JPEG (minor 94, decoded by
tools/testserver/capture.py) stamped with the overlay text before it was sent: Copy All one pixel
narrower and lower than the main window's client area, a dragged rectangle (either way) one pixel
narrower and lower than the frame between its end points, the same image in the .bmp file the
Save dialog chose. The server's watermark text lays the watermark's overlay (a layered child
window, whose pixels Xvfb does not show) over the main window's client area. Copy All to the printer ends in the test command's print service
(tools/cups.sh) after the Copy To Printer dialog. Arguments: the client (kvlc.exe.so), the Wine
loader and the probe."""

import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "transfer"))

from testserver import TestServer, wire  # noqa: E402
from testserver.capture import MINOR_AUDIT_COPY_RECT, decode_audit  # noqa: E402
from test_file_manager_session import (ClientSessionCase, reporting_client_output, run_probe,  # noqa: E402
                                       wait_for, windows_path)

ROOT = 0x00200001
CLIENT = WINE = PROBE = None
COPY_ALL_TO_CLIPBOARD, COPY_ALL_TO_PRINTER = 152, 153
COPY_RECT_TO_FILE = 157
OP_WATERMARK = 128
PRINT_BEST_FIT = 474  # a radio button of the Copy To Printer dialog
OK = 1
AUDITED = {"CopyAudit": 1, "CopyAuditImage": 1, "TextOverlay": 1, "TextCommand": "WWWW", "TextColor": "0,255,0",
           "TextIntensity": "255", "TextFontName": "DejaVu Sans"}


def green_pixels(image):
    colours = image.getcolors(image.width * image.height)
    return sum(n for n, (r, g, b) in colours if g > 200 and r < 60 and b < 60)


class CaptureSession(ClientSessionCase):
    prefix = "kvlc-capture-"

    def start(self, **settings):
        """The client in a session whose root (640x480) shows in the main window."""
        settings = dict({"LogLevel": 3, "MultipleWindowMode": 0, "ShowServerStatus": 0}, **settings)
        srv = self.server = TestServer(tls_flags=1, session="x11", settings=settings, idle_timeout=60)
        srv.start()
        srv.expect_request(minor=81, timeout=60)
        srv.send_packet(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 640, 480, 24))
        self.proc = subprocess.Popen([WINE, CLIENT, "-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                      "-cookie", "c"], stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, cwd=self.work,
                                     env=dict(os.environ, KVLC_ANSWERS="box=1"))
        return srv

    def probe(self, *steps):
        code, lines = run_probe(WINE, PROBE, self.work, ["find 60 ZelMainWindow"] + list(steps), 120)
        self.assertEqual(code, 0, "probe step %d of %s failed" % (code, steps))
        return lines

    def test_copy_all_is_audited_at_the_capture_size(self):
        def body():
            srv = self.start(**AUDITED)
            lines = self.probe("rect", "command %d" % COPY_ALL_TO_CLIPBOARD)
            left, top, right, bottom = (int(v) for v in lines[-1].split())
            audit = decode_audit(srv.wait_connection().wait_request(minor=MINOR_AUDIT_COPY_RECT, timeout=30))
            self.assertEqual((audit["width"], audit["height"]), (right - left - 1, bottom - top - 1))
            # The overlay's green text is in the image the server got.
            self.assertGreater(green_pixels(audit["image"]), 50, "green overlay pixels in the audit image")
        reporting_client_output(body, self.out)

    def test_a_dragged_rectangle_is_audited_and_saved_as_a_bitmap_file(self):
        def body():
            from PIL import Image, ImageChops, ImageStat
            srv = self.start(**AUDITED)
            conn = srv.wait_connection()
            # Down at one corner, up at the other, either way round: 240 x 160 pixels between the
            # points, both included in the frame, the copy one fewer each way.
            drags = [(20, 30, 260, 190), (300, 250, 60, 90)]
            for i, drag in enumerate(drags):
                target = os.path.join(self.work, "copy%d.bmp" % i)
                self.probe("command %d" % COPY_RECT_TO_FILE, "drag %d %d %d %d" % drag,
                           "wait 60 Save Bitmap As", "filename " + windows_path(target), "command %d" % OK)
                wait_for(lambda: os.path.exists(target) and os.path.getsize(target) > 54, 30, "the .bmp file")
                time.sleep(0.5)
                saved = Image.open(target)
                saved.load()
                audit = decode_audit(conn.wait_request(minor=MINOR_AUDIT_COPY_RECT, count=i + 1, timeout=30))
                self.assertEqual((saved.width, saved.height), (240, 160))
                self.assertEqual((audit["width"], audit["height"]), (240, 160))
                # The file holds the stamped image the server was sent (up to the JPEG's losses).
                self.assertGreater(green_pixels(saved.convert("RGB")), 50, "green overlay pixels in the file")
                difference = ImageStat.Stat(ImageChops.difference(saved.convert("RGB"), audit["image"]))
                self.assertLess(max(difference.mean), 8, "the file against the audit image")
        reporting_client_output(body, self.out)

    def test_the_servers_watermark_text_lays_an_overlay_over_the_main_window(self):
        def body():
            # The default family ("Arial", which Wine lacks, as it lacks GDI+'s generic sans-serif
            # family): the overlay is sized to the client area only when a watermark was drawn.
            srv = self.start(WatermarkShow=1)
            lines = self.probe("rect", "layered")
            left, top, right, bottom = (int(v) for v in lines[0].split())
            self.assertEqual(lines[1:], [], "no overlay before a text")
            srv.wait_connection()
            srv.send_packet(OP_WATERMARK, b"KVLC\\nmark")
            seen = []

            def overlay():
                seen[:] = self.probe("layered")
                return seen == ["layered %d %d" % (right - left, bottom - top)]
            try:
                wait_for(overlay, 30, "the watermark's overlay over the client area")
            except AssertionError as e:
                raise AssertionError("%s; the main window's layered children: %s, its client area %s" %
                                     (e, seen, lines[0])) from None
        reporting_client_output(body, self.out)

    def test_copy_all_to_the_printer_prints_on_the_default_printer(self):
        cups_out = os.environ.get("KVLC_CUPS_OUT")
        if not cups_out or not os.environ.get("CUPS_SERVER"):
            if os.environ.get("KVLC_TEST_COMMAND"):
                self.fail("the test command's print service is not running")
            self.skipTest("no private print service (run through tools/test.sh)")
        queue = os.path.join(cups_out, "kvlc_raw")  # the default printer

        def job():
            try:
                with open(queue, "rb") as f:
                    return f.read() or None
            except FileNotFoundError:
                return None

        def body():
            if os.path.exists(queue):
                os.remove(queue)
            self.start()
            self.probe("command %d" % COPY_ALL_TO_PRINTER, "dialog 60 %d" % PRINT_BEST_FIT, "command %d" % OK)
            printed = wait_for(job, 120, "the printed copy")
            self.assertTrue(printed.startswith(b"%!PS"), printed[:200])
            self.assertIn(b"Copy To Printer", printed)
        reporting_client_output(body, self.out)


if __name__ == "__main__":
    CLIENT, WINE, PROBE = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
