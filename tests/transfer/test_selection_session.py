"""The X selection end to end: kvlc.exe under Wine against the test server, the Edit menu's
commands posted to this client's main window (found by its own title, so other tests' clients are
passed over), a second Wine process as the other local application. Copy requests armed by the
server's owner notices and disarmed by an image, the automatic copy, text only offered until asked
for, an image announced, an empty selection emptying the clipboard, the selection saved to a file
in each of the save dialog's forms, and
text files pasted into the selection (a file over the bound refused). Arguments as
test_clipboard_session.py's."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)

import test_clipboard_session as clip  # noqa: E402
from testserver.files import MINOR_COPY_XSEL, MINOR_PASTE, OP_SELECTION, selection_data  # noqa: E402
from test_file_manager_session import reporting_client_output, wait_for, windows_path, write  # noqa: E402

# Edit menu commands.
COPY_TO_CLIPBOARD, COPY_TO_FILE, PASTE_FROM_CLIPBOARD, PASTE_FROM_FILE = 147, 149, 150, 151
OWNER_NOTICE, TO_FILE = 4, 2
# Paste kinds.
SET_OWNER, UTF16_TEXT, TEXT_LATER = 3, 2, 9
# The file dialogs' type list and OK button.
FILE_TYPES, OK = 1136, 1
GATE = "In requestCopyXSel _bNewXSelection = "


class SelectionSession(clip.ClipboardSession):
    # The base class's own sessions are run by its own test.
    test_text_images_and_files_cross_the_clipboard_both_ways = None
    test_a_refused_copy_is_told_at_the_next_press_once = None

    def test_selection_copies_saves_and_pastes(self):
        reporting_client_output(self.selection, self.out)

    def log(self):
        """The client's output so far (read without moving the client's write position)."""
        fd = self.out.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0).decode("utf-8", "replace")

    def on_main_window(self, *steps):
        self.assertEqual(self.probe("wait 60 " + self.title, *steps), 0, steps)

    def menu(self, command):
        self.on_main_window("command %d" % command)

    def copies(self):
        """The destinations of the client's copy requests (minor 49)."""
        return [r["destination"] for r in self.peer.of(MINOR_COPY_XSEL)]

    def pastes(self, kind=None):
        return [(p["kind"], p["data"]) for p in self.peer.of(MINOR_PASTE) if kind in (None, p["kind"])]

    def selection(self):
        self.title = "kvlc-selection-%d" % os.getpid()
        srv, peer = self.start_client(LogLevel=4, CustomTitle=self.title, GetWindowsTextOnDemand=1)

        def notice(type_):
            srv.send_packet(OP_SELECTION, selection_data(type_, OWNER_NOTICE, False))

        # Before the server announces an owner the menu's copy asks nothing.
        self.menu(COPY_TO_CLIPBOARD)
        wait_for(lambda: GATE + "0" in self.log(), what="the first copy")
        self.assertEqual(self.copies(), [])
        # A notice of type 0 arms it without an automatic copy; one with a type copies at once.
        notice(0)
        wait_for(lambda: "Reset _bNewXSelection = 1" in self.log(), what="the notice")
        self.menu(COPY_TO_CLIPBOARD)
        wait_for(lambda: self.copies().count(0) == 1, what="the menu's copy")
        # (Losing the focus to other tests' windows copies automatically as well, once armed.)
        automatic = self.copies().count(1)
        notice(1)
        wait_for(lambda: self.copies().count(1) > automatic, what="the automatic copy")

        # An image as the selection disarms the copy until the next notice; text does not.
        srv.send_packet(OP_SELECTION, selection_data(0x0D, 1, True, clip.small_bmp()))
        out = os.path.join(self.work, "image.txt")
        wait_for(lambda: self.helper("get-image", out) == 0 and open(out).read() == "2 2", what="the image")
        refused = self.log().count(GATE + "0")
        self.menu(COPY_TO_CLIPBOARD)
        wait_for(lambda: self.log().count(GATE + "0") > refused, what="the disarmed copy")
        self.assertEqual(self.copies().count(0), 1)
        # The client's image on the clipboard is only announced when pasted from the menu.
        self.menu(PASTE_FROM_CLIPBOARD)
        wait_for(lambda: (SET_OWNER, b"To Set Selection Owner") in self.pastes(), what="the image announced")
        automatic = self.copies().count(1)
        notice(1)
        wait_for(lambda: self.copies().count(1) > automatic, what="the copy after a new notice")

        # Text another application copies is only offered; the X side's ask and the menu's paste
        # send it.
        source = os.path.join(self.work, "in.txt")
        write(source, "d\u00e9j\u00e0 vu".encode())
        self.hold("put-text", source)
        wait_for(lambda: (TEXT_LATER, b"To get Windows text from Clipboard later") in self.pastes(),
                 what="the text offered")
        self.assertEqual(self.pasted_text(), [])
        srv.send_packet(OP_SELECTION, selection_data(6, 0, True, b"UTF8_STRING"))
        wait_for(lambda: self.pasted_text() == ["d\u00e9j\u00e0 vu"], what="the text asked for")
        self.menu(PASTE_FROM_CLIPBOARD)
        wait_for(lambda: self.pasted_text() == ["d\u00e9j\u00e0 vu"] * 2, what="the text pasted from the menu")
        self.release()

        # Selection text copied to the clipboard, then an empty selection, which empties it.
        got = os.path.join(self.work, "got.txt")
        srv.send_packet(OP_SELECTION, selection_data(1, 0, True, b"abc"))
        wait_for(lambda: self.helper("get-text", got) == 0 and open(got, encoding="utf-8").read() == "abc",
                 what="the selection's text on the clipboard")
        srv.send_packet(OP_SELECTION, selection_data(1, 0, True, b""))
        wait_for(lambda: self.helper("get-text", got) == 4, what="the clipboard emptied")

        # The selection saved in each of the dialog's forms (0 ANSI, 1 UTF-16LE, 2 UTF-16BE,
        # 3 UTF-8); blocks are converted once, after the last (a character split between blocks).
        rows = [
            (1, [b"h\xc3", b"\xa9l", b"lo"], 0, b"h\xe9llo"),
            (0, [b"abc"], 1, b"\xff\xfea\0b\0c\0\0\0"),
            (2, ["ab".encode("utf-16-le")], 2, b"\xfe\xff\0a\0b"),
            (0, [b"abc"], 3, b"\xef\xbb\xbfabc"),
        ]
        for i, (type_, blocks, form, expected) in enumerate(rows):
            target = os.path.join(self.work, "saved%d.txt" % i)
            self.menu(COPY_TO_FILE)
            wait_for(lambda: self.copies().count(TO_FILE) == i + 1, what="copy %d to a file" % i)
            for k, block in enumerate(blocks):
                srv.send_packet(OP_SELECTION, selection_data(type_, TO_FILE, k == len(blocks) - 1, block))
            self.on_main_window("wait 60 Copy X Selection To File", "pick %d %d" % (FILE_TYPES, form),
                                "filename " + windows_path(target), "command %d" % OK)
            wait_for(lambda: os.path.exists(target) and os.path.getsize(target) == len(expected),
                     what="saved form %d" % form)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), expected)

        # Text files pasted into the selection as UTF-16: by their byte-order mark, else as UTF-8;
        # CR LF read as LF.
        rows = [(b"\xfe\xff\0A\0B", "AB"), (b"\xef\xbb\xbfa\r\nb", "a\nb"), (b"caf\xc3\xa9\r\n", "caf\u00e9\n")]
        for i, (content, text) in enumerate(rows):
            path = os.path.join(self.work, "paste%d.txt" % i)
            write(path, content)
            count = len(self.pastes(UTF16_TEXT))
            self.on_main_window("command %d" % PASTE_FROM_FILE, "wait 60 Paste File To X Selection",
                                "filename " + windows_path(path), "command %d" % OK)
            wait_for(lambda: len(self.pastes(UTF16_TEXT)) > count, what="file %d pasted" % i)
            self.assertEqual(self.pastes(UTF16_TEXT)[count:], [(UTF16_TEXT, (text + "\0").encode("utf-16-le"))])

        # A file over 256 MiB is refused with a message and sends nothing.
        big = os.path.join(self.work, "big.txt")
        with open(big, "wb") as f:
            f.truncate((256 << 20) + 1)
        count = len(self.pastes(UTF16_TEXT))
        self.on_main_window("command %d" % PASTE_FROM_FILE, "wait 60 Paste File To X Selection",
                            "filename " + windows_path(big), "command %d" % OK)
        wait_for(lambda: 'Answered box "Copy to X: the maximum copy buffer size has been exceeded' in self.log(),
                 what="the refusal")
        self.assertEqual(len(self.pastes(UTF16_TEXT)), count)

        srv.send_packet(50, b"")
        self.assertEqual(self.proc.wait(timeout=60), 0)


if __name__ == "__main__":
    clip.CLIENT, clip.WINE, clip.HELPER, clip.PROBE = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1])
