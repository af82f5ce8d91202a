"""X top-levels as native windows end to end under Wine, in window modes 1 and 2: the test server
creates, maps, restacks and unmaps top-levels; after each step (message 74's echo as the barrier)
the client's stacking report (message 55 sub-kind 255) lists the viewable top-levels in the X order
the server set, Wine shows one X window per viewable top-level on the test command's display, and no
order the server set comes back as a StackSync.
Arguments: the client (kvlc.exe.so) and the Wine loader.
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

from testserver import TestServer, wire, xwindows  # noqa: E402

CLIENT = WINE = None
ROOT, A, B, C = 0x00200001, 0x00200003, 0x00200004, 0x00200005


def shown_x_windows():
    """How many viewable windows titled "X Window" the display shows."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    ids = [line.split()[0] for line in out.splitlines() if '"X Window"' in line]
    viewable = 0
    for wid in ids:
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        viewable += "IsViewable" in info
    return viewable


class XWindowsSession(unittest.TestCase):

    def run_steps(self, mode):
        settings = {"LogLevel": 2, "MultipleWindowMode": mode, "ShowServerStatus": 0}
        srv = TestServer(tls_flags=1, session="x11", settings=settings)
        srv.start()
        proc = None
        out = tempfile.TemporaryFile()
        barrier = [0]
        try:
            srv.expect_request(minor=81, timeout=60)
            packets = [(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1280, 900, 24))]
            for wid, x in ((A, 40), (B, 300), (C, 560)):
                packets.append((wire.OP_CREATE_WINDOW, wire.create_window(wid, ROOT, x, 80, 200, 150,
                                                                          background_pixel=0x808080)))
            srv.send_batch(packets, compress="zstd")
            proc = subprocess.Popen([WINE, CLIENT, "-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                     "-cookie", "demo"], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)
            conn = srv.wait_connection(timeout=60)

            def step(name, packets, expected):
                if packets:
                    srv.send_batch(packets)
                barrier[0] += 1
                srv.send_packet(wire.OP_WINDOW_CONTROL, xwindows.echo(barrier[0], ROOT))
                deadline = time.monotonic() + 60
                while not xwindows.echoed(conn, barrier[0]):
                    self.assertLess(time.monotonic(), deadline, "no echo after " + name)
                    time.sleep(0.05)
                reports = len(conn.matching(minor=xwindows.MINOR_REQ, sub_code=xwindows.SUB_STACK_REPORT))
                srv.send_packet(xwindows.OP_DISPLAY_CONTROL, wire.display_control(255))
                got = conn.wait_request(minor=xwindows.MINOR_REQ, sub_code=xwindows.SUB_STACK_REPORT,
                                        count=reports + 1, timeout=30)
                self.assertEqual(xwindows.stack_report(got[-1] if isinstance(got, list) else got), expected,
                                 "stacking report after " + name)
                deadline = time.monotonic() + 20
                while shown_x_windows() != len(expected) and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertEqual(shown_x_windows(), len(expected), "X windows shown after " + name)

            step("creation", [], [])
            step("map", [(wire.OP_MAP_WINDOW, wire.map_window(w)) for w in (A, B, C)], [C, B, A])
            step("raise", [(xwindows.OP_CONFIGURE_WINDOW, xwindows.configure_window(A, stack_mode=xwindows.ABOVE))],
                 [A, C, B])
            step("move and lower", [(xwindows.OP_CONFIGURE_WINDOW,
                                     xwindows.configure_window(A, x=100, y=300, stack_mode=xwindows.BELOW))],
                 [C, B, A])
            step("unmap", [(wire.OP_UNMAP_WINDOW, wire.unmap_window(B))], [C, A])
            step("destroy", [(wire.OP_FREE_DRAWABLE, wire.map_window(C))], [A])
            # Every order was the server's: nothing to synchronise back.
            self.assertEqual(conn.matching(minor=xwindows.MINOR_STACK_SYNC), [])
            srv.send_packet(50, b"")
            self.assertEqual(proc.wait(timeout=60), 0)
        except Exception:
            out.seek(0)
            print(out.read().decode("utf-8", "replace")[-3000:])
            raise
        finally:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
            srv.stop()
            out.close()

    def test_native_top_levels_follow_the_server_in_mode_1(self):
        self.run_steps(1)

    def test_native_top_levels_follow_the_server_in_mode_2(self):
        self.run_steps(2)


if __name__ == "__main__":
    CLIENT, WINE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
