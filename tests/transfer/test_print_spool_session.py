"""The host's print jobs end on a local printer: kvlc.exe under Wine against the test server's print
spool (tools/testserver/files.py) and the test command's print service (tools/cups.sh), whose
default queue keeps each job's bytes. A spooled PostScript job is listed, fetched in blocks and
printed automatically; a spool name that is not a plain name is never fetched nor written; a file
the host sends with the print action goes to the default printer. Jobs must arrive byte for byte
and the client's copies must be gone after. Arguments: the client (kvlc.exe.so) and the Wine
loader."""

import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

from testserver import TestServer, wire  # noqa: E402
from testserver.files import (HOST_START, MINOR_FILE_READ, MINOR_PRINT_LIST, OP_SPOOL_CHANGED,  # noqa: E402
                              FilePeer)
from test_file_manager_session import ClientSessionCase, pattern, reporting_client_output, wait_for  # noqa: E402

CLIENT = WINE = None
QUEUE = "kvlc_raw"  # the default printer
ROOT = 0x00200001


class PrintSpoolSession(ClientSessionCase):
    prefix = "kvlc-spool-"

    def setUp(self):
        super().setUp()
        self.cups_out = os.environ.get("KVLC_CUPS_OUT")
        if not self.cups_out or not os.environ.get("CUPS_SERVER"):
            if os.environ.get("KVLC_TEST_COMMAND"):
                self.fail("the test command's print service is not running")
            self.skipTest("no private print service (run through tools/test.sh)")
        self.start = os.path.join(self.work, "start")
        os.makedirs(self.start)
        self.queue_file = os.path.join(self.cups_out, QUEUE)

    def clear_queue(self):
        if os.path.exists(self.queue_file):
            os.remove(self.queue_file)

    def printed(self, what):
        """The bytes of the default queue's next job."""
        def job():
            try:
                with open(self.queue_file, "rb") as f:
                    return f.read() or None
            except FileNotFoundError:
                return None
        try:
            return wait_for(job, 60, what)
        except AssertionError as e:
            asked = [(m, f.get("path", f.get("status"))) for m, f in self.peer.records]
            raise AssertionError("%s; the client asked %s" % (e, asked)) from None

    def listed_after_last_read(self):
        minors = [m for m, _ in self.peer.records]
        last_read = max(i for i, m in enumerate(minors) if m == MINOR_FILE_READ)
        return MINOR_PRINT_LIST in minors[last_read:]

    def files_in(self, folder):
        path = os.path.join(self.start, folder)
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def test_spooled_and_sent_jobs_print_on_the_default_printer(self):
        reporting_client_output(self.session, self.out)

    def session(self):
        settings = {"LogLevel": 3, "MultipleWindowMode": 0, "ShowServerStatus": 0}
        srv = self.server = TestServer(tls_flags=1, session="x11", settings=settings)
        peer = self.peer = FilePeer(block=4000).attach(srv)
        # Several blocks, with bytes a text-mode copy would change.
        job = b"%!PS-Adobe-3.0\r\n" + pattern(9000, 7) + b"\r\n\x1a\x00showpage\n"
        peer.spool = [("job 1.ps", job, "p", 1700000000)]
        # The user's own settings: the host's transfers are not asked about (the answers below are
        # Yes, which an OK/Cancel question does not have).
        with open(os.path.join(self.start, "settings.jcfg"), "w") as f:
            json.dump({"InsecureAutomaticFileTransfer": 1}, f)
        srv.start()
        srv.expect_request(minor=81, timeout=60)
        # The root makes the main window, which takes the spool's news.
        srv.send_packet(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1024, 768, 24))
        self.clear_queue()
        # Yes to the client's questions (a host transfer, the PostScript check of a printer).
        self.proc = subprocess.Popen([WINE, CLIENT, "-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                      "-cookie", "c"], stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, cwd=self.start,
                                     env=dict(os.environ, KVLC_ANSWERS="box=6"))

        # The news of the spool is told until the client, once its window is up, asks for the list.
        for _ in range(60):
            srv.send_packet(OP_SPOOL_CHANGED, b"")
            time.sleep(1)
            if peer.of(MINOR_PRINT_LIST):
                break

        # Listed, read once in blocks, printed automatically, its copy deleted and the list asked again.
        self.assertEqual(self.printed("the spooled job"), job)
        reads = [r for r in peer.of(MINOR_FILE_READ) if r["path"] != b"/spool/"]
        self.assertEqual(reads, [{"path": b"/spool/job 1.ps", "number": 1}])
        self.assertEqual(len(peer.of(MINOR_FILE_READ)), 1 + (len(job) + 3999) // 4000)
        wait_for(lambda: not self.files_in("Print Spool"), 30, "the fetched copy deleted")
        wait_for(lambda: self.listed_after_last_read(), 30, "the list asked again")
        self.assertTrue(all(r["path"] == b"/spool/" for r in peer.of(MINOR_PRINT_LIST)))

        # A name that is not a plain name is never fetched, so nothing is written outside the
        # client's spool folder; the spool still works after it.
        lists = len(peer.of(MINOR_PRINT_LIST))
        with peer.lock:
            peer.spool = [("..\\up.ps", b"%!PS escape\n", "p", 1700000001)]
        srv.send_packet(OP_SPOOL_CHANGED, b"")
        wait_for(lambda: len(peer.of(MINOR_PRINT_LIST)) > lists, 30, "the list with the crafted name")
        # It is not chosen for automatic printing, so the list is not asked for over and over.
        time.sleep(3)
        self.assertLessEqual(len(peer.of(MINOR_PRINT_LIST)), lists + 2)
        second = b"%!PS-Adobe-3.0\nsecond job\n"
        self.clear_queue()
        with peer.lock:
            peer.spool.append(("two.ps", second, "p", 1700000002))
        srv.send_packet(OP_SPOOL_CHANGED, b"")
        self.assertEqual(self.printed("the job after the crafted name"), second)
        self.assertEqual([r["path"] for r in peer.of(MINOR_FILE_READ) if r["path"] != b"/spool/"],
                         [b"/spool/job 1.ps", b"/spool/two.ps"])
        self.assertNotIn("up.ps", os.listdir(self.start))
        self.assertNotIn("up.ps", os.listdir(self.work))

        # The host's print action on a file it sends: the default printer takes it as it is, and the
        # copy the transfer wrote goes.
        sent = pattern(5000, 9) + b"\r\n\x00"
        self.clear_queue()
        peer._download = {"data": sent, "at": 0, "blocks": 0}
        srv.send_packet(wire.OP_FILE_TRANSFER, wire.file_transfer(1, 0, 2, HOST_START, len(sent), b"report.bin",
                                                                  b"/report.bin"))
        self.assertEqual(self.printed("the sent file"), sent)
        wait_for(lambda: "report.bin" not in self.files_in("File Transfer"), 30, "the sent copy deleted")
        self.out.seek(0)
        self.assertNotIn("could not be printed", self.out.read().decode("utf-8", "replace"))

        srv.send_packet(50, b"")
        self.assertEqual(self.proc.wait(timeout=60), 0)


if __name__ == "__main__":
    CLIENT, WINE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
