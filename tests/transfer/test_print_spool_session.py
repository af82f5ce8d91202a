"""The host's print jobs end on a local printer: kvlc.exe under Wine against the test server's print
spool (tools/testserver/files.py) and the test command's print service (tools/cups.sh), whose
default queue keeps each job's bytes. A spooled PostScript job is listed, fetched in blocks and
printed automatically; a spool name that is not a plain name is never fetched nor written; a file
the host sends with the print action goes to the default printer. Jobs must arrive byte for byte
and the client's copies must be gone after. Several spool files downloaded from the print manager
(worked by the probe) arrive in the chosen folder. Arguments: the client (kvlc.exe.so), the Wine
loader and the probe (file_manager_probe.exe.so)."""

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
from test_file_manager_session import (ClientSessionCase, pattern, reporting_client_output, run_probe,  # noqa: E402
                                       wait_for, windows_path, write)

CLIENT = WINE = PROBE = None
QUEUE = "kvlc_raw"  # the default printer
ROOT = 0x00200001


def start_spool_client(case, srv, peer, client, wine, env=None):
    """Starts `client` under `wine` on the started server's session as case.proc (in case.start, its
    output into case.out) once the root has made its main window, and tells the spool's news until
    the client asks for the list."""
    srv.send_packet(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1024, 768, 24))
    case.proc = subprocess.Popen([wine, client, "-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                  "-cookie", "c"], stdin=subprocess.DEVNULL, stdout=case.out,
                                 stderr=subprocess.STDOUT, cwd=case.start, env=env)
    for _ in range(60):
        srv.send_packet(OP_SPOOL_CHANGED, b"")
        time.sleep(1)
        if peer.of(MINOR_PRINT_LIST):
            break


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
        self.clear_queue()
        # Yes to the client's questions (a host transfer, the PostScript check of a printer).
        start_spool_client(self, srv, peer, CLIENT, WINE, env=dict(os.environ, KVLC_ANSWERS="box=6"))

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


class SpoolDownloadSession(ClientSessionCase):
    """Download of several spool files from the print manager, worked by the probe: the folder
    browser is answered with OK, the files already there are asked about one by one in list order,
    and the files taken arrive in the folder byte for byte while a refused one is neither fetched
    nor touched. Wine's browser does not reliably select the folder it is asked to (it keeps its
    root, the desktop folder), so the folder offered is the desktop folder and the files carry
    names of their own there."""

    prefix = "kvlc-spool-dl-"
    KEY = "HKCU\\Software\\Brambleshaw\\Lattexa\\Orvane Kolvix Client x64"

    def setUp(self):
        super().setUp()
        if not PROBE:
            self.skipTest("no probe program given")
        self.start = os.path.join(self.work, "start")
        os.makedirs(self.start)
        self.names = ["kvlc-dl-%d-%s" % (os.getpid(), n) for n in ("a é.ps", "b.txt", "c.bin")]

    def reg(self, *args):
        subprocess.run([WINE, "reg"] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=True)

    def probe(self, *steps):
        code, lines = run_probe(WINE, PROBE, self.work, steps, 120)
        self.assertEqual(code, 0, "probe step %d of %s failed" % (code, steps))
        return lines

    def remove_files(self):
        for name in self.names:
            if os.path.exists(os.path.join(self.folder, name)):
                os.remove(os.path.join(self.folder, name))

    def test_several_files_download_into_the_chosen_folder(self):
        self.folder = self.probe("desktop")[0]
        self.addCleanup(self.remove_files)
        # The folder Download offers first.
        self.reg("add", self.KEY, "/v", "LogTraceSpoolDir", "/d", windows_path(self.folder), "/f")
        self.addCleanup(self.reg, "delete", self.KEY, "/v", "LogTraceSpoolDir", "/f")
        reporting_client_output(self.session, self.out)

    def session(self):
        srv = self.server = TestServer(tls_flags=1, session="x11",
                                       settings={"LogLevel": 3, "MultipleWindowMode": 0, "PromptWhenDone": 1})
        peer = self.peer = FilePeer(block=4000).attach(srv)
        a, b, c = self.names
        jobs = {a: b"%!PS-Adobe-3.0\r\n" + pattern(9000, 1) + b"\x00\x1a\n", b: b"new text\r\n", c: pattern(3000, 2)}
        peer.spool = [(name, data, "p" if name.endswith(".ps") else "a", 1700000000) for name, data in jobs.items()]
        # b and c are there already: b is replaced (Yes), c kept (No).
        write(os.path.join(self.folder, b), b"old b")
        write(os.path.join(self.folder, c), b"old c")
        srv.start()
        srv.expect_request(minor=81, timeout=60)
        start_spool_client(self, srv, peer, CLIENT, WINE)

        # The list opens the print manager; all rows are downloaded into the browser's folder, with
        # one question per file already there.
        lines = self.probe("wait 60 Print Manager", "select 412 " + "|".join(self.names), "command 34019",
                           "dialog 60 %d" % BROWSER_TREE, "command 1",
                           "dialog 60 %d" % REPLACE_TEXT, "text %d" % REPLACE_TEXT, "command %d" % REPLACE_YES,
                           "dialog 60 %d" % REPLACE_TEXT, "text %d" % REPLACE_TEXT, "command %d" % REPLACE_NO)
        asked = [line.split(" ", 2)[2] for line in lines if line.startswith("text ")]
        self.assertEqual(len(asked), 2)
        for question, name in zip(asked, (b, c)):
            self.assertTrue(question.startswith('The file "') and question.endswith('\\%s" already exists.' % name),
                            question)

        def arrived():
            def holds(name, data):
                path = os.path.join(self.folder, name)
                if not os.path.exists(path):
                    return False
                with open(path, "rb") as f:
                    return f.read() == data
            return holds(a, jobs[a]) and holds(b, jobs[b])
        wait_for(arrived, 60, "the downloaded files")
        with open(os.path.join(self.folder, c), "rb") as f:
            self.assertEqual(f.read(), b"old c")
        # The files are fetched in the order of the print manager's entries, not of the selection:
        # the set read is checked, not its order.
        reads = sorted(r["path"] for r in peer.of(MINOR_FILE_READ) if r["path"] != b"/spool/")
        self.assertEqual(reads, [b"/spool/" + a.encode(), b"/spool/" + b.encode()])
        # Delivered by moves: no copy stays behind; the list is asked for again.
        wait_for(lambda: len(peer.of(MINOR_PRINT_LIST)) >= 2, 30, "the list asked again")
        spool_copies = os.path.join(self.start, "Print Spool")
        self.assertEqual(os.listdir(spool_copies) if os.path.isdir(spool_copies) else [], [])

        srv.send_packet(50, b"")
        self.assertEqual(self.proc.wait(timeout=60), 0)


BROWSER_TREE = 0x3741  # the folder browser's tree view
REPLACE_TEXT, REPLACE_YES, REPLACE_NO = 1000, 327, 325


if __name__ == "__main__":
    CLIENT, WINE = sys.argv[1], sys.argv[2]
    PROBE = sys.argv[3] if len(sys.argv) > 3 else None
    unittest.main(argv=sys.argv[:1])
