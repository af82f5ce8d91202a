"""The download progress window end to end: kvlc.exe under Wine against the test server's file
peer, paced so that the window can be watched, and a second Wine process (file_manager_probe)
acting as the user. A file the server offers to save goes where the user typed in the save
dialog, its window shows name, bytes and percent and goes at the end; the proxy's log fetched
from the Tools command is cancelled from its window, which deletes the part fetched and tells the
server. Arguments: the client (kvlc.exe.so), the Wine loader and the probe."""

import filecmp
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)

from testserver import TestServer, wire  # noqa: E402
from testserver.files import CANCELLED, MINOR_TRANSFER, OP_SAVE_FILE, FilePeer, save_file  # noqa: E402
from test_file_manager_session import ClientSessionCase, pattern, reporting_client_output, run_probe, wait_for, windows_path, write  # noqa: E402

ROOT = 0x00200001
CLIENT = WINE = PROBE = None
PROGRESS = "Downloading file(s)..."
NAME, BYTES, PERCENT = 433, 434, 455
FETCH_PROXY_LOG, CANCEL, SAVE = 653, 2, 1


class TransferProgressSession(ClientSessionCase):
    prefix = "kvlc-progress-"

    def setUp(self):
        super().setUp()
        self.host = os.path.join(self.work, "host")
        self.local = os.path.join(self.work, "local")
        self.start = os.path.join(self.work, "start")
        for folder in (self.local, self.start):
            os.makedirs(folder)
        write(os.path.join(self.host, "report.bin"), pattern(60000, 9))
        write(os.path.join(self.host, "kvlproxylog.txt"), b"proxy line\n" * 4000)

    def probe(self, *steps):
        """Runs the probe's steps; the lines it wrote."""
        code, lines = run_probe(WINE, PROBE, self.work, steps, 90)
        self.assertEqual(code, 0, "probe step %d of %s failed" % (code, steps))
        return lines

    def window_texts(self):
        """The progress window's name, bytes and percent texts."""
        lines = self.probe("wait 30 " + PROGRESS, "text %d" % NAME, "text %d" % BYTES, "text %d" % PERCENT)
        return [line.split(" ", 2)[2] if line.count(" ") >= 2 else "" for line in lines]

    def test_the_progress_window_follows_and_cancels_downloads(self):
        reporting_client_output(self.session, self.out)

    def session(self):
        settings = {"LogLevel": 3, "MultipleWindowMode": 0, "ShowServerStatus": 0}
        srv = self.server = TestServer(tls_flags=1, session="x11", settings=settings, idle_timeout=60)
        peer = FilePeer(root=self.host, block=2000).attach(srv)
        peer.pace = 0.5
        srv.start()
        srv.expect_request(minor=81, timeout=60)
        # The root makes the main window (single-window mode, no status icon over the desktop).
        srv.send_packet(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1024, 768, 24))
        self.proc = subprocess.Popen([WINE, CLIENT, "-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                      "-cookie", "c"], stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, cwd=self.start,
                                     env=dict(os.environ, KVLC_ANSWERS="box=1"))
        documents = self.probe("documents")[0]
        log_copy = os.path.join(documents, "kvllog.txt")
        if os.path.exists(log_copy):
            os.remove(log_copy)

        # The proxy's log, fetched from the Tools command and cancelled from its window: the part
        # fetched is deleted and the server told.
        self.probe("find 60 ZelMainWindow", "command %d" % FETCH_PROXY_LOG)
        name, done, _ = self.window_texts()
        self.assertEqual(name, "Downloading kvlproxylog.txt")
        wait_for(lambda: os.path.exists(log_copy) and os.path.getsize(log_copy) >= 4000, what="part of the log")
        self.probe("wait 30 " + PROGRESS, "command %d" % CANCEL, "gone 10 " + PROGRESS)
        wait_for(lambda: any(t["status"] == CANCELLED and t["kind"] == 3 for t in peer.of(MINOR_TRANSFER)),
                 what="the cancel")
        self.assertFalse(os.path.exists(log_copy))

        # A file the server offers goes where the user typed; the window shows its progress.
        target = os.path.join(self.local, "report copy.bin")
        srv.send_packet(OP_SAVE_FILE, save_file("/report.bin"))
        self.probe("wait 60 Save As", "filename " + windows_path(target), "command %d" % SAVE)
        wait_for(lambda: os.path.exists(target) and os.path.getsize(target) >= 4000, what="part of the saved file")
        name, done, percent = self.window_texts()
        self.assertEqual(name, "Downloading report.bin")
        self.assertRegex(done, r"^[0-9.,]+ (bytes|KB) of 58[.,]5 KB$")
        self.assertRegex(percent, r"^ ?[0-9]{1,3}\.[0-9] %$")
        wait_for(lambda: os.path.getsize(target) == 60000, what="the whole file")
        self.probe("gone 30 " + PROGRESS)
        self.assertTrue(filecmp.cmp(target, os.path.join(self.host, "report.bin"), shallow=False))

        srv.send_packet(50, b"")
        self.assertEqual(self.proc.wait(timeout=60), 0)


if __name__ == "__main__":
    CLIENT, WINE, PROBE = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1])
