"""The clipboard end to end: kvlc.exe under Wine against the test server's file peer
(tools/testserver/files.py), with a second Wine process (clipboard_helper) as the other local
application. Text both ways, an image from the X side, the X side's files pasted locally (a
100,000-byte file read in 65,280-byte requests, a server that sends more than it was asked, a
server that answers after the client stopped waiting) and
files copied locally read by the server, each compared byte for byte; the server stopping the
file bridge. Arguments: the client (kvlc.exe.so), the Wine loader, the helper
(clipboard_helper.exe.so) and the probe (file_manager_probe.exe.so)."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "shell"))

from testserver import TestServer, wire  # noqa: E402
from testserver.files import (CLIP_ASK_CONTENTS, CLIP_OFFER, KIND_CLIPBOARD, MINOR_PASTE, MINOR_TRANSFER,  # noqa: E402
                              OP_SELECTION, FilePeer, queue_action, selection_data)
from test_file_manager_session import (pattern, reporting_client_output, run_probe, tree, wait_for,  # noqa: E402
                                       windows_path, write)
from client_runner import end_session, own_caption, stop_client  # noqa: E402

ROOT = 0x00200001
CLIENT = WINE = HELPER = PROBE = None
PASTE_TEXT = 1
BUTTON_PRESS, BUTTON_RELEASE = 19, 24


def small_bmp():
    """A 2 x 2 24-bit BMP file."""
    info = struct.pack("<IiiHHIIiiII", 40, 2, 2, 1, 24, 0, 16, 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 54 + 16, 0, 0, 54) + info + b"\x40" * 16


class ClipboardSession(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kvlc-clip-")
        self.start = os.path.join(self.work, "start")
        os.makedirs(self.start)
        self.server = self.proc = self.peer = None
        self.waiting = []  # helpers that hold the clipboard: (process, done file)
        self.out = tempfile.TemporaryFile()

    def tearDown(self):
        for process, done in self.waiting:
            write(done, b"")
            process.wait(timeout=30)
        stop_client(self.proc)
        if self.server:
            self.server.stop()
        if self.peer:
            self.peer.cleanup()
        self.out.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def run_wine(self, program, *args, wait=True):
        """Runs a helper program under Wine (output through a file); its exit code or process."""
        log = tempfile.TemporaryFile()
        process = subprocess.Popen([WINE, program] + list(args), stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT)
        if not wait:
            return process
        try:
            return process.wait(timeout=90)
        finally:
            log.close()

    def helper(self, mode, path):
        return self.run_wine(HELPER, mode, windows_path(path))

    def hold(self, mode, path):
        """Starts a put mode of the helper; it keeps the clipboard until the test ends or release()."""
        process = self.run_wine(HELPER, mode, windows_path(path), wait=False)
        self.waiting.append((process, path + ".done"))

    def release(self):
        for process, done in self.waiting:
            write(done, b"")
            self.assertEqual(process.wait(timeout=30), 0)
        self.waiting = []

    def pasted_text(self):
        """The client's text pastes (minor 34 kind 1) as texts."""
        return [p["data"].decode("utf-8") for p in self.peer.of(MINOR_PASTE) if p["kind"] == PASTE_TEXT]

    def clipboard_requests(self, sub_kind):
        return [t for t in self.peer.of(MINOR_TRANSFER) if t["kind"] == KIND_CLIPBOARD and t["sub_kind"] == sub_kind]

    def test_text_images_and_files_cross_the_clipboard_both_ways(self):
        reporting_client_output(self.session, self.out)

    def start_client(self, **more):
        """The test server with the file peer and the client up to its main window (self.title, its
        caption) and the clipboard bridge's receiver: a copy made from then on is seen."""
        # The file bridge of the clipboard runs when the session's applications are Windows ones.
        self.title = more.get("CustomTitle") or own_caption("clipboard")
        settings = dict({"LogLevel": 3, "ApplicationPlatform": "windows-x64", "MultipleWindowMode": 0,
                         "ShowServerStatus": 0, "CustomTitle": self.title}, **more)
        srv = self.server = TestServer(tls_flags=1, session="x11", settings=settings, idle_timeout=60)
        self.peer = FilePeer().attach(srv)
        srv.start()
        srv.expect_request(minor=81, timeout=60)
        # The root makes the main window (single-window mode, no status icon over the desktop).
        srv.send_packet(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1024, 768, 24))
        self.proc = subprocess.Popen([WINE, CLIENT, "-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                      "-cookie", "c"], stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, cwd=self.start,
                                     env=dict(os.environ, KVLC_ANSWERS="box=1"))
        # This client's main window (not that of a test beside it), then its bridge's hidden
        # receiver, which listens for clipboard changes from its creation on.
        self.assertEqual(self.probe("wait 60 " + self.title, "find 60 ClipboardHiddenMessageProcessor"), 0,
                         "the main window and the clipboard bridge")
        return srv, self.peer

    def probe(self, *steps):
        """Runs the probe's steps; its exit code (0, or the number of the failed step)."""
        script = os.path.join(self.work, "probe.txt")
        write(script, "".join(step + "\n" for step in steps).encode())
        return self.run_wine(PROBE, windows_path(script), windows_path(script + ".out"))

    def session(self):
        srv, peer = self.start_client()

        # The X side's text, in two blocks, pasted by the other application.
        out = os.path.join(self.work, "out.txt")
        srv.send_packet(OP_SELECTION, selection_data(1, 0, False, "h\u00e9".encode()))
        srv.send_packet(OP_SELECTION, selection_data(1, 0, True, "llo w\u00f6rld".encode()))

        def pasted(expected):
            return self.helper("get-text", out) == 0 and open(out, encoding="utf-8").read() == expected
        wait_for(lambda: pasted("h\u00e9llo w\u00f6rld"), what="the X side's text pasted")

        # The other application's copy reaches the server once.
        source = os.path.join(self.work, "in.txt")
        write(source, "\u00fcber 100 \u20ac".encode())
        self.hold("put-text", source)
        wait_for(lambda: "\u00fcber 100 \u20ac" in self.pasted_text(), what="the local text at the server")
        self.release()
        self.assertEqual(self.pasted_text().count("\u00fcber 100 \u20ac"), 1)

        # An image of the X side becomes the clipboard's bitmap.
        srv.send_packet(OP_SELECTION, selection_data(0x0D, 0, True, small_bmp()))
        wait_for(lambda: self.helper("get-image", out) == 0 and open(out).read() == "2 2", what="the image")

        # The X side's files, pasted locally: a folder, a large file read in the server's blocks, an
        # empty file.
        big = pattern(100000, 11)
        peer.offer_clipboard(srv, [("dir", None), ("dir\\\u00fcber.bin", big), ("empty.txt", b"")])
        target = os.path.join(self.work, "pasted")
        os.makedirs(target)
        wait_for(lambda: self.helper("get-files", target) == 0, what="the X side's files pasted")
        self.assertEqual(tree(target), {"dir": None, "dir/\u00fcber.bin": big, "empty.txt": b""})
        # The read at the file's end asks for a whole piece; the server sends what is left.
        asks = [t["value"] for t in self.clipboard_requests(CLIP_ASK_CONTENTS)]
        self.assertEqual(asks, [65280, 256, 65280])

        # A server that sends more than it was asked: the file keeps its own bytes.
        peer.clipboard_extra = b"EXTRA"
        peer.offer_clipboard(srv, [("again.bin", big)])
        again = os.path.join(self.work, "again")
        os.makedirs(again)
        wait_for(lambda: self.helper("get-files", again) == 0, what="the second paste")
        self.assertEqual(tree(again), {"again.bin": big})

        # A server that answers the first file's request after the 10-s wait: that file is pasted
        # empty and its late bytes do not reach the next file.
        peer.clipboard_extra = b""
        peer.clipboard_late = [11]
        second = pattern(3000, 13)
        peer.offer_clipboard(srv, [("late.bin", pattern(2000, 14)), ("next.bin", second)])
        late = os.path.join(self.work, "late")
        os.makedirs(late)
        wait_for(lambda: self.helper("get-files", late) == 0, what="the paste with a late answer")
        self.assertEqual(tree(late), {"late.bin": b"", "next.bin": second})

        # Files copied locally are offered once and read by the server.
        local = os.path.join(self.work, "local")
        data = pattern(70000, 12)
        write(os.path.join(local, "tr\u00e9s", "a.bin"), data)
        write(os.path.join(local, "tr\u00e9s", "empty"), b"")
        write(os.path.join(local, "top.txt"), b"top")
        listing = os.path.join(self.work, "list.txt")
        write(listing, ("%s\n%s\n" % (windows_path(os.path.join(local, "tr\u00e9s")),
                                      windows_path(os.path.join(local, "top.txt")))).encode())
        offers = len(self.clipboard_requests(CLIP_OFFER))
        self.hold("put-files", listing)
        wait_for(lambda: len(peer.client_files) >= 4, what="the local files at the server")
        self.release()
        self.assertEqual(dict(peer.client_files), {"tr\u00e9s": None, "tr\u00e9s\\a.bin": data,
                                                   "tr\u00e9s\\empty": b"", "top.txt": b"top"})
        self.assertEqual(len(self.clipboard_requests(CLIP_OFFER)), offers + 1)

        # Once the server stops the bridge, copied files are no longer offered; text still crosses.
        queue_action(srv, {"clipboard_stop": 1})
        self.hold("put-files", listing)
        self.release()
        after = os.path.join(self.work, "after.txt")
        write(after, b"after stop")
        self.hold("put-text", after)
        wait_for(lambda: "after stop" in self.pasted_text(), what="text after the stop")
        self.release()
        self.assertEqual(len(self.clipboard_requests(CLIP_OFFER)), offers + 1)

        self.assertEqual(end_session(srv, self.proc), 0)

    def test_a_refused_copy_is_told_at_the_next_press_once(self):
        reporting_client_output(self.refused_copy, self.out)

    def refused_copy(self):
        """With a size limit a copied folder is refused: no offer; the next left press on the main
        window shows the refusal (and reaches no X client), the press after it is the X side's."""
        srv, _ = self.start_client(ClientNodeFileTransferMaxSize=1)
        folder = os.path.join(self.work, "local", "folder")
        write(os.path.join(folder, "a.txt"), b"a")
        listing = os.path.join(self.work, "list.txt")
        write(listing, (windows_path(folder) + "\n").encode())
        self.hold("put-files", listing)

        def buttons(minor):
            return sum(1 for r in srv.connections[-1].matching() if r.major >= 128 and r.minor == minor)

        def box_shown():
            return run_probe(WINE, PROBE, self.work, ["wait 0 " + self.title, "wait 0 Error"], 120)[0] == 0

        def outcome(pressed):
            """After a click: "box" once it showed the refusal, "x" once its press reached the server."""
            if buttons(BUTTON_PRESS) > pressed:
                return "x"
            return "box" if box_shown() else None

        # The copy is looked at on the bridge's thread: until then a click is an ordinary one.
        click = ["wait 60 " + self.title, "click 50 50"]
        for _ in range(30):
            pressed, released = buttons(BUTTON_PRESS), buttons(BUTTON_RELEASE)
            self.assertEqual(run_probe(WINE, PROBE, self.work, click, 120)[0], 0, "the click")
            shown = wait_for(lambda: outcome(pressed), timeout=60, what="the click's box or its press at the server")
            if shown == "box":
                break
        self.assertEqual(shown, "box", "the refusal box")
        code, lines = run_probe(WINE, PROBE, self.work, ["wait 60 " + self.title, "wait 10 Error", "text 65535",
                                                         "close", "gone 30 Error"], 120)
        self.assertEqual(code, 0, "the refusal box's text and its close")
        self.assertEqual(lines, ["text 65535 File transfer size limited. Cannot transfer folder: %s" %
                                 windows_path(folder)])
        self.assertEqual(self.clipboard_requests(CLIP_OFFER), [])

        # Shown once: the next click is the X side's, and the one that showed the box was not.
        self.assertEqual(run_probe(WINE, PROBE, self.work, click, 120)[0], 0, "the click after the box")
        wait_for(lambda: buttons(BUTTON_RELEASE) > released, what="the click after the box at the server")
        self.assertFalse(box_shown(), "the refusal shown a second time")
        self.assertEqual((buttons(BUTTON_PRESS), buttons(BUTTON_RELEASE)), (pressed + 1, released + 1))
        self.release()

        self.assertEqual(end_session(srv, self.proc), 0)


if __name__ == "__main__":
    CLIENT, WINE, HELPER, PROBE = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1])
