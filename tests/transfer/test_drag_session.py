"""A real drag under Wine and Xvfb: kvlc.exe against the test server, another Wine process
(clipboard_helper drag-text) as the local application that drags text, and xdotool moving the X
pointer with the left button held from that application's window onto the client's main window.
The server sees the drag start, X button 1 pressed, the dropped text and the button released.
Arguments: the client (kvlc.exe.so), the Wine loader, the helper and the probe."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)

from testserver import TestServer, wire  # noqa: E402
from testserver.files import MINOR_PASTE, MINOR_REQ, FilePeer  # noqa: E402
from test_file_manager_session import reporting_client_output, run_probe, wait_for, windows_path, write  # noqa: E402

ROOT = 0x00200001
CLIENT = WINE = HELPER = PROBE = None
DRAG_START, DROPPED_TEXT = 32, 10
TEXT = "dragged \u00e9t\u00e9"


def xdotool(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True, timeout=30)


class DragSession(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kvlc-drag-")
        self.server = self.proc = self.helper = None
        self.out = tempfile.TemporaryFile()

    def tearDown(self):
        subprocess.run(["xdotool", "mouseup", "1"], timeout=30)
        for process in (self.helper, self.proc):
            if process and process.poll() is None:
                process.kill()
                process.wait()
        if self.server:
            self.server.stop()
        self.out.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def probe(self, *steps):
        """Runs the probe's steps; the lines it wrote."""
        code, lines = run_probe(WINE, PROBE, self.work, steps, 180)
        self.assertEqual(code, 0, "probe step %d of %s failed" % (code, steps))
        return lines

    def test_a_local_drag_of_text_drops_on_the_x_side(self):
        reporting_client_output(self.session, self.out)

    def session(self):
        settings = {"LogLevel": 3, "MultipleWindowMode": 0, "ShowServerStatus": 0}
        srv = self.server = TestServer(tls_flags=1, session="x11", settings=settings, idle_timeout=60)
        peer = FilePeer().attach(srv)
        self.addCleanup(peer.cleanup)
        srv.start()
        srv.expect_request(minor=81, timeout=60)
        srv.send_packet(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1024, 768, 24))
        self.proc = subprocess.Popen([WINE, CLIENT, "-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                      "-cookie", "c"], stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, cwd=self.work,
                                     env=dict(os.environ, KVLC_ANSWERS="box=1"))
        left, top, right, bottom = map(int, self.probe("find 120 ZelMainWindow", "rect")[0].split())
        source = os.path.join(self.work, "drag.txt")
        write(source, TEXT.encode())
        self.helper = subprocess.Popen([WINE, HELPER, "drag-text", windows_path(source)], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.probe("wait 60 kvlc drag source")

        # Press over the source, move onto the client's window in steps, release there.
        xdotool("mousemove", 80, 60)
        time.sleep(0.5)
        xdotool("mousedown", 1)
        time.sleep(1.0)
        x, y = (left + right) // 2, (top + bottom) // 2
        for i in range(1, 11):
            xdotool("mousemove", 80 + (x - 80) * i // 10, 60 + (y - 60) * i // 10)
            time.sleep(0.2)
        time.sleep(1.0)
        xdotool("mouseup", 1)
        self.assertEqual(self.helper.wait(timeout=60), 0)

        wait_for(lambda: any(p["kind"] == DROPPED_TEXT for p in peer.of(MINOR_PASTE)), what="the dropped text")
        dropped = [p["data"].decode("utf-8") for p in peer.of(MINOR_PASTE) if p["kind"] == DROPPED_TEXT]
        self.assertEqual(dropped, [TEXT])
        starts = [r["value"] for r in peer.of(MINOR_REQ) if r["sub_code"] == DRAG_START]
        self.assertEqual(starts[:1], [0])
        # The application is told nothing was moved or copied: the X side has the text.
        with open(source + ".effect") as f:
            self.assertEqual(f.read().split()[1], "0")
        button = [r.minor for r in srv.connections[-1].matching() if r.major >= 128 and r.minor in (19, 24)]
        self.assertEqual(button[-2:], [19, 24], "button 1 presses (19) and releases (24) in order: %s" % button)
        # A move that finds the button up releases it; the drop's release then is not sent again.
        self.assertNotIn([24, 24], [button[i:i + 2] for i in range(len(button) - 1)], button)

        srv.send_packet(50, b"")
        self.assertEqual(self.proc.wait(timeout=60), 0)


if __name__ == "__main__":
    CLIENT, WINE, HELPER, PROBE = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1])
