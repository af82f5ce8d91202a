"""Copy All end to end: kvlc.exe under Wine against the test server, the edit menu's command
posted to the main window by the probe (file_manager_probe). With the copy audit on, the server
gets the copy as a JPEG (minor 94, decoded by tools/testserver/capture.py) of the capture's size,
one pixel narrower and lower than the main window's client area, stamped with the overlay text
before it was sent. Arguments: the client (kvlc.exe.so), the Wine loader and the probe."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "transfer"))

from testserver import TestServer, wire  # noqa: E402
from testserver.capture import MINOR_AUDIT_COPY_RECT, decode_audit  # noqa: E402
from test_file_manager_session import ClientSessionCase, reporting_client_output, run_probe  # noqa: E402

ROOT = 0x00200001
CLIENT = WINE = PROBE = None
COPY_ALL_TO_CLIPBOARD = 152


class CaptureSession(ClientSessionCase):
    prefix = "kvlc-capture-"

    def session(self):
        settings = {"LogLevel": 3, "MultipleWindowMode": 0, "ShowServerStatus": 0, "CopyAudit": 1,
                    "CopyAuditImage": 1, "TextOverlay": 1, "TextCommand": "WWWW", "TextColor": "0,255,0",
                    "TextIntensity": "255", "TextFontName": "DejaVu Sans"}
        srv = self.server = TestServer(tls_flags=1, session="x11", settings=settings, idle_timeout=60)
        srv.start()
        srv.expect_request(minor=81, timeout=60)
        srv.send_packet(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 640, 480, 24))
        self.proc = subprocess.Popen([WINE, CLIENT, "-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                      "-cookie", "c"], stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, cwd=self.work,
                                     env=dict(os.environ, KVLC_ANSWERS="box=1"))
        code, lines = run_probe(WINE, PROBE, self.work,
                                ["find 60 ZelMainWindow", "rect", "command %d" % COPY_ALL_TO_CLIPBOARD], 120)
        self.assertEqual(code, 0, "the probe's steps")
        left, top, right, bottom = (int(v) for v in lines[-1].split())
        conn = srv.wait_connection()
        audit = decode_audit(conn.wait_request(minor=MINOR_AUDIT_COPY_RECT, timeout=30))
        self.assertEqual((audit["width"], audit["height"]), (right - left - 1, bottom - top - 1))
        # The overlay's green text is in the image the server got.
        colours = audit["image"].getcolors(audit["width"] * audit["height"])
        green = sum(n for n, (r, g, b) in colours if g > 200 and r < 60 and b < 60)
        self.assertGreater(green, 50, "green overlay pixels in the audit image")

    def test_copy_all_is_audited_at_the_capture_size(self):
        reporting_client_output(self.session, self.out)


if __name__ == "__main__":
    CLIENT, WINE, PROBE = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
