"""The file and print manager end to end: kvlc.exe under Wine opens the manager when the test server's
file peer (tools/testserver/files.py) announces it, and a second Wine process (file_manager_probe)
works the dialog as a user would, through WM_COMMAND, key and LVM_* messages. Files and folders
(non-ASCII names, empty files and folders, many blocks) go both ways and are compared byte for byte
with their sources; the panes' rows, sizes and order, the remote path edit, a server abort, a
listing with names that are not plain names, a remote delete, the closing notice and the saved
history are checked; the local pane starts where the user.s settings file says, not where the
server.s document does, and the expanded path is logged. A second session checks the size limit in a
batch and on Open, the silent retry of a failed first listing and the reason of a later one, renames
on both sides, a local delete, the title, a drive path, and that Escape and Enter outside the path
edits and panes leave the manager open. Arguments: the client (kvlc.exe.so), the Wine loader and the
probe (file_manager_probe.exe.so)."""

import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))

from testserver import TestServer, wire  # noqa: E402
from testserver.files import (ANNOUNCE, MINOR_DELETE, MINOR_LISTING, MINOR_RENAME, MINOR_TRANSFER,  # noqa: E402
                              OP_DIRECTORY_ENTRY, OP_TRANSFER_END, READY, FilePeer, directory_entry, transfer_end)
from client_runner import end_session, stop_client  # noqa: E402

CLIENT = WINE = PROBE = None
REMOTE, LOCAL = 541, 542
UPLOAD, DOWNLOAD, ABORT, REMOTE_PATH, REMOTE_REFRESH, REMOTE_DRIVES = 544, 545, 548, 551, 554, 559
LOCAL_DRIVES, PROGRESS, STATUS = 558, 543, 549
OPEN = 34014
VK_RETURN, VK_SHIFT, VK_ESCAPE, VK_DELETE, VK_F2 = 13, 16, 27, 46, 113


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def pattern(n, seed):
    return bytes((i * 7 + seed + i // 251) & 255 for i in range(n))


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def tree(root):
    """{relative name: bytes, or None for a folder} of everything below a folder."""
    if True:
        out = {}
        for folder, dirs, files in os.walk(root):
            rel = os.path.relpath(folder, root)
            for d in dirs:
                out[os.path.normpath(os.path.join(rel, d))] = None
            for f in files:
                with open(os.path.join(folder, f), "rb") as fh:
                    out[os.path.normpath(os.path.join(rel, f))] = fh.read()
        return out


def same_tree(a, b):
    return tree(a) == tree(b)


def wait_for(predicate, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("%s did not come within %.0f s" % (what, timeout))


def run_probe(wine, probe, work, steps, timeout, check=True):
    """Runs the probe program's steps (one a line) under Wine; returns its exit code (0 when check
    passed) and the lines it wrote. Its output goes through a file."""
    script = os.path.join(work, "probe.txt")
    result = os.path.join(work, "probe.out")
    with open(script, "w", encoding="utf-8") as f:
        f.write("\n".join(steps) + "\n")
    if os.path.exists(result):
        os.remove(result)
    with tempfile.TemporaryFile() as log:
        code = subprocess.run([wine, probe, windows_path(script), windows_path(result)], stdin=subprocess.DEVNULL,
                              stdout=log, stderr=subprocess.STDOUT, timeout=timeout).returncode
        if not os.path.exists(result):
            log.seek(0)
            raise AssertionError("the probe (steps %s) ended with %d and wrote nothing; its output:\n%s" %
                                 (steps, code, log.read().decode("utf-8", "replace")[-4000:]))
    with open(result, encoding="utf-8") as f:
        return code, f.read().splitlines()


def reporting_client_output(body, out):
    """Runs body(); a failed assertion carries the client's last output (read from the file out)."""
    try:
        body()
    except AssertionError:
        out.seek(0)
        log = out.read().decode("utf-8", "replace")
        raise AssertionError("%s\nclient output:\n%s" % (traceback.format_exc(), log[-6000:])) from None


class ClientSessionCase(unittest.TestCase):
    """A session test's work folder (named from `prefix`), its client process, test server and the
    client's captured output, all ended by tearDown."""

    prefix = "kvlc-session-"

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix=self.prefix)
        self.server = self.proc = None
        self.out = tempfile.TemporaryFile()

    def tearDown(self):
        stop_client(self.proc)
        if self.server:
            self.server.stop()
        self.out.close()
        shutil.rmtree(self.work, ignore_errors=True)


class FileManagerSession(ClientSessionCase):
    prefix = "kvlc-fm-"

    def setUp(self):
        super().setUp()
        self.host = os.path.join(self.work, "host")
        self.local = os.path.join(self.work, "local")
        self.start = os.path.join(self.work, "start")
        for folder in (self.host, self.local, self.start):
            os.makedirs(folder)
        # The session host's files.
        write(os.path.join(self.host, "é-notes.txt"), "Grüße\n".encode() * 500)
        write(os.path.join(self.host, "empty.bin"), b"")
        write(os.path.join(self.host, "one.bin"), b"1")
        write(os.path.join(self.host, "kb.bin"), pattern(1024, 1))
        write(os.path.join(self.host, "abort.bin"), pattern(5000, 2))
        write(os.path.join(self.host, "tree", "a.txt"), b"alpha\n")
        write(os.path.join(self.host, "tree", "inner", "b.bin"), pattern(200000, 3))
        write(os.path.join(self.host, "tree", "zero"), b"")
        os.makedirs(os.path.join(self.host, "tree", "void"))
        # This computer's files.
        write(os.path.join(self.local, "up-é.txt"), pattern(1023, 4))
        write(os.path.join(self.local, "up1k.bin"), pattern(1024, 5))
        write(os.path.join(self.local, "uptree", "x.txt"), b"x\n")
        write(os.path.join(self.local, "uptree", "deep", "y.bin"), pattern(150000, 6))
        write(os.path.join(self.local, "uptree", "deep", "nil"), b"")
        os.makedirs(os.path.join(self.local, "uptree", "nothing"))

    def client_output(self):
        self.out.seek(0)
        return self.out.read().decode("utf-8", "replace")

    def probe(self, *steps, check=True):
        """Runs the probe's steps; the lines it wrote."""
        code, lines = run_probe(WINE, PROBE, self.work, steps, 60)
        if check:
            self.assertEqual(code, 0, "probe step %d of %s failed: %s" % (code, steps, lines))
        return lines

    def rows(self, pane):
        lines = self.probe("rows %d" % pane)
        return [tuple(line.split("\t")) for line in lines[1:]]

    def names(self, pane):
        return [row[0] for row in self.rows(pane)]

    def text(self, control):
        line = self.probe("text %d" % control)[0]
        return line.split(" ", 2)[2] if line.count(" ") >= 2 else ""

    def test_the_manager_moves_files_and_folders_both_ways(self):
        reporting_client_output(self.manager_session, self.out)

    def start_session(self, own, settings, drives=b""):
        """kvlc.exe with the user's own settings file `own` and the server's document `settings`;
        the server opens the manager, naming its host, the user and `drives`. The file peer."""
        with open(os.path.join(self.start, "settings.jcfg"), "w", encoding="utf-8") as f:
            json.dump(own, f)
        srv = self.server = TestServer(tls_flags=1, session="x11", settings=dict(settings, LogLevel=3))
        peer = FilePeer(root=self.host, block=65536).attach(srv)
        srv.start()
        srv.expect_request(minor=81, timeout=60)
        srv.send_packet(wire.OP_FILE_TRANSFER, wire.file_transfer(1, 1, 0, ANNOUNCE, 0, b"hosty", b"alice", drives))
        self.proc = subprocess.Popen([WINE, CLIENT, "-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                      "-cookie", "c"], stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, cwd=self.start,
                                     env=dict(os.environ, KVLC_ANSWERS="box=1"))
        self.probe("wait 60")
        return srv, peer

    def manager_session(self):
        # The local folder comes from the user's own settings file; the server's document cannot
        # choose one (here it names the host's folder).
        srv, peer = self.start_session({"InitialLocalPath": "@q,@w " + windows_path(self.local)},
                                       {"InitialLocalPath": "@w " + windows_path(self.host), "InitialRemotePath": "@c"})

        # Both panes: folders first, then files by name; local sizes rounded down, remote up.
        remote = wait_for(lambda: self.rows(REMOTE) if "kb.bin" in self.names(REMOTE) else None, what="remote rows")
        self.assertEqual([r[0] for r in remote], ["tree", "abort.bin", "empty.bin", "kb.bin", "one.bin",
                                                  "é-notes.txt"])
        sizes = {r[0]: r[2] for r in remote}
        self.assertEqual((sizes["empty.bin"], sizes["one.bin"], sizes["kb.bin"], sizes["tree"]),
                         ("0 KB", "1 KB", "2 KB", " "))
        self.assertEqual(self.text(REMOTE_PATH), "/")
        local = wait_for(lambda: self.rows(LOCAL) if "up1k.bin" in self.names(LOCAL) else None, what="local rows")
        self.assertEqual([r[0] for r in local], ["..", "uptree", "up-é.txt", "up1k.bin"])
        sizes = {r[0]: r[2] for r in local}
        self.assertEqual((sizes["up-é.txt"], sizes["up1k.bin"]), ("0 KB", "1 KB"))
        # The token's path is logged as it was expanded.
        self.assertIn(" Expanded File Transfer Local Path: " + windows_path(self.local), self.client_output())
        self.assertEqual(peer.of(MINOR_LISTING)[0]["path"], b"")

        # Downloads: a folder and two files in one batch.
        self.probe("select %d tree|é-notes.txt|empty.bin" % REMOTE, "command %d" % DOWNLOAD)
        # A file exists before its last bytes are written: wait for the whole contents.
        def same_file(name):
            local = os.path.join(self.local, name)
            return os.path.exists(local) and filecmp.cmp(local, os.path.join(self.host, name), shallow=False)
        wait_for(lambda: same_file("empty.bin") and same_file("é-notes.txt") and
                 same_tree(os.path.join(self.local, "tree"), os.path.join(self.host, "tree")), what="downloads")
        wait_for(lambda: "tree" in self.names(LOCAL), what="the local pane listed again")

        # Uploads: a folder (sent as tree.zip, unpacked by the peer) and two files.
        self.probe("select %d uptree|up-é.txt|up1k.bin" % LOCAL, "command %d" % UPLOAD)
        wait_for(lambda: len(peer.uploads) >= 3, what="uploads")
        sent, arrived = tree(os.path.join(self.local, "uptree")), tree(os.path.join(self.host, "uptree"))
        self.assertEqual(sorted(sent), sorted(arrived))
        self.assertTrue(sent == arrived)
        for name in ("up-é.txt", "up1k.bin"):
            self.assertTrue(filecmp.cmp(os.path.join(self.local, name), os.path.join(self.host, name), shallow=False))
        folder_upload = [t for t in peer.of(MINOR_TRANSFER) if t["direction"] == 2 and t["status"] == 0 and t["kind"] == 6]
        self.assertEqual(folder_upload[0]["second"], b"/uptree.zip")
        wait_for(lambda: "uptree" in self.names(REMOTE), what="the remote pane listed again")

        # A typed remote path loses its trailing separator.
        self.probe("settext %d /tree/" % REMOTE_PATH, "command %d" % REMOTE_REFRESH)
        wait_for(lambda: "inner" in self.names(REMOTE), what="the /tree listing")
        self.assertEqual(self.names(REMOTE), ["..", "inner", "void", "a.txt", "zero"])
        self.assertEqual(peer.of(MINOR_LISTING)[-1]["path"], b"/tree")
        self.assertEqual(self.text(REMOTE_PATH), "/tree")
        self.probe("settext %d /" % REMOTE_PATH, "command %d" % REMOTE_REFRESH)
        wait_for(lambda: "abort.bin" in self.names(REMOTE), what="the root listing")

        # The server aborts a download: nothing of it is left.
        peer.block, peer.abort_after = 1000, 2
        self.probe("select %d abort.bin" % REMOTE, "command %d" % DOWNLOAD)
        wait_for(lambda: peer._download is None and any(t["second"] == b"/abort.bin" for t in peer.of(MINOR_TRANSFER)),
                 what="the aborted download")
        wait_for(lambda: self.probe("enabled %d" % ABORT)[0].endswith(" 0"), what="Abort off again")
        self.assertFalse(os.path.exists(os.path.join(self.local, "abort.bin")))
        peer.block, peer.abort_after = 65536, None

        # A listing whose names are not plain names shows only the plain ones.
        srv.send_batch([(OP_DIRECTORY_ENTRY, directory_entry(0, 2, "/")),
                        (OP_DIRECTORY_ENTRY, directory_entry(5, 0, "7_../evil.txt")),
                        (OP_DIRECTORY_ENTRY, directory_entry(5, 0, "7_C:evil")),
                        (OP_DIRECTORY_ENTRY, directory_entry(5, 0, "7_sub\\evil")),
                        (OP_DIRECTORY_ENTRY, directory_entry(5, 0, "7_plain.txt")),
                        (OP_DIRECTORY_ENTRY, b"")])
        wait_for(lambda: self.names(REMOTE) == ["plain.txt"], what="the crafted listing")

        # Del on a remote file asks (answered OK) and deletes it on the host.
        self.probe("settext %d /" % REMOTE_PATH, "command %d" % REMOTE_REFRESH)
        wait_for(lambda: "kb.bin" in self.names(REMOTE), what="the root listing again")
        self.probe("select %d kb.bin" % REMOTE, "key %d %d" % (REMOTE, VK_DELETE))
        wait_for(lambda: not os.path.exists(os.path.join(self.host, "kb.bin")), what="the remote delete")
        self.assertEqual(peer.of(MINOR_DELETE)[-1], {"path": b"/kb.bin", "number": 1})
        wait_for(lambda: "kb.bin" not in self.names(REMOTE), what="the pane after the delete")

        # Closing sends the closing notice and saves the history of remote folders.
        self.probe("close")
        wait_for(lambda: any(t["direction"] == 2 and t["status"] == 13 for t in peer.of(MINOR_TRANSFER)),
                 what="the closing notice")
        self.assertEqual(end_session(srv, self.proc), 0, self.client_output())
        with open(os.path.join(self.work, "globalSettings.jcfg"), encoding="utf-8") as f:
            saved = json.load(f)
        self.assertEqual(saved["LastXUsername"], ["alice"])
        self.assertEqual(saved["LastFileTransferHost"], ["hosty"])
        self.assertEqual(saved["LastFileTransferDirRemote"], ["/"])
        self.assertEqual(saved["LastFileTransferDirLocal"].lower(), windows_path(self.local).lower())

    def test_limits_failures_and_local_deletes(self):
        reporting_client_output(self.limits_session, self.out)

    def test_renames(self):
        """Run alone (a test of its own on the display and Wine prefix the test command keeps for
        one test at a time): a label edit ends as soon as the client loses the foreground, which any
        other program's window that shows up on a shared desktop takes."""
        reporting_client_output(self.renames_session, self.out)

    def renames_session(self):
        write(os.path.join(self.host, "ren.txt"), b"rename me\n")
        write(os.path.join(self.local, "old.txt"), b"rename me\n")
        srv, peer = self.start_session({"InitialLocalPath": "@w " + windows_path(self.local)}, {})
        wait_for(lambda: "ren.txt" in self.names(REMOTE), what="the remote rows")
        wait_for(lambda: "old.txt" in self.names(LOCAL), what="the local rows")

        # F2 on a remote row renames it on the host; the pane shows the new name selected.
        self.probe("select %d ren.txt" % REMOTE, "key %d %d" % (REMOTE, VK_F2), "label %d renamed.txt" % REMOTE)
        wait_for(lambda: os.path.exists(os.path.join(self.host, "renamed.txt")), what="the remote rename")
        self.assertEqual(peer.of(MINOR_RENAME)[-1], {"old": b"/ren.txt", "new": b"/renamed.txt"})
        wait_for(lambda: ("renamed.txt", "1") in [(r[0], r[3]) for r in self.rows(REMOTE)], what="the renamed row")

        # Local: F2 renames the file.
        self.probe("select %d old.txt" % LOCAL, "key %d %d" % (LOCAL, VK_F2), "label %d new.txt" % LOCAL)
        wait_for(lambda: os.path.exists(os.path.join(self.local, "new.txt")), what="the local rename")
        self.assertFalse(os.path.exists(os.path.join(self.local, "old.txt")))

        self.probe("close")
        self.assertEqual(end_session(srv, self.proc), 0, self.client_output())

    def answered(self, text):
        return 'Answered box "%s"' % text in self.client_output()

    def limits_session(self):
        write(os.path.join(self.host, "big.bin"), pattern(1048576, 7))     # shown as 1,025 KB: refused
        write(os.path.join(self.host, "fits.bin"), pattern(1047552, 8))    # shown as 1,024 KB
        write(os.path.join(self.local, "exact.bin"), pattern(1048576, 9))  # shown as 1,024 KB
        write(os.path.join(self.local, "gone.txt"), b"delete me\n")
        srv, peer = self.start_session({"InitialLocalPath": "@w " + windows_path(self.local)},
                                       {"InitialRemotePath": "@x /missing", "ClientNodeFileTransferMaxSize": 1},
                                       drives=b"Work (C:)\0Data (D:)\0")
        # A first listing that fails is asked again for the server's default folder, silently.
        wait_for(lambda: "fits.bin" in self.names(REMOTE), what="the remote rows")
        self.assertEqual([r["path"] for r in peer.of(MINOR_LISTING)], [b"/missing", b""])
        self.assertNotIn("Answered box", self.client_output())
        self.assertRegex(self.probe("title")[0], r"^title File and Print Manager - hosty on \S+:\d+$")
        self.assertEqual(self.probe("enabled %d" % REMOTE_DRIVES)[0], "enabled %d 1" % REMOTE_DRIVES)

        # Escape, and Enter with the focus on a drive list, leave the manager open: the listing
        # asked after them comes and no closing notice goes.
        listings = len(peer.of(MINOR_LISTING))
        self.probe("key %d %d" % (LOCAL, VK_ESCAPE), "focus %d" % LOCAL_DRIVES, "key %d %d" % (LOCAL_DRIVES, VK_RETURN),
                   "command %d" % REMOTE_REFRESH)
        wait_for(lambda: len(peer.of(MINOR_LISTING)) > listings, what="the listing after the keys")
        self.assertFalse(any(t["status"] == 13 for t in peer.of(MINOR_TRANSFER)))

        # A size limit of 1 MB: the folder and the 1,025 KB file are refused, the batch goes on.
        wait_for(lambda: "exact.bin" in self.names(LOCAL), what="the local rows")
        self.probe("select %d tree|big.bin|fits.bin" % REMOTE, "command %d" % DOWNLOAD)
        wait_for(lambda: os.path.exists(os.path.join(self.local, "fits.bin")) and filecmp.cmp(
            os.path.join(self.local, "fits.bin"), os.path.join(self.host, "fits.bin"), shallow=False),
            what="the download within the limit")
        self.assertTrue(self.answered("File transfer size limited. Cannot transfer folder: tree"))
        self.assertTrue(self.answered("File transfer size exceeds limit of 1 MB. Cannot transfer file: big.bin"))
        asked = [t["second"] for t in peer.of(MINOR_TRANSFER) if t["status"] == 0]
        self.assertEqual(asked, [b"/fits.bin"])
        self.assertFalse(os.path.exists(os.path.join(self.local, "big.bin")))
        # 1,048,576 bytes here show as 1,024 KB and go.
        self.probe("select %d exact.bin" % LOCAL, "command %d" % UPLOAD)
        wait_for(lambda: os.path.join(self.host, "exact.bin") in peer.uploads, what="the upload within the limit")

        # A later listing that fails shows the server's reason; the pane keeps its rows.
        self.probe("settext %d /nothere/" % REMOTE_PATH, "command %d" % REMOTE_REFRESH)
        wait_for(lambda: self.answered("/nothere: No such file or directory"), what="the listing failure")
        self.assertIn("fits.bin", self.names(REMOTE))

        # Local: Del asks (answered OK) and deletes the file.
        self.probe("select %d gone.txt" % LOCAL, "key %d %d" % (LOCAL, VK_DELETE))
        wait_for(lambda: not os.path.exists(os.path.join(self.local, "gone.txt")), what="the local delete")
        self.assertTrue(self.answered("Delete file %s?" % windows_path(os.path.join(self.local, "gone.txt"))))
        wait_for(lambda: "gone.txt" not in self.names(LOCAL), what="the local pane after the delete")

        # The server fails a download (operation 119): the batch ends there, "Aborted" with the bar at 0.
        peer.block, peer.pace = 1000, 0.3
        self.probe("select %d abort.bin|one.bin" % REMOTE, "command %d" % DOWNLOAD)
        wait_for(lambda: any(t["second"] == b"/abort.bin" and t["status"] == READY for t in peer.of(MINOR_TRANSFER)),
                 what="the download under way")
        srv.send_packet(OP_TRANSFER_END, transfer_end(1, 1, b"/abort.bin", b"disk full"))
        wait_for(lambda: self.answered("File Transfer failed: /abort.bin. disk full"), what="the failure's box")
        wait_for(lambda: self.text(STATUS) == "Aborted", what="the status text")
        self.assertEqual(self.probe("position %d" % PROGRESS)[0], "position %d 0" % PROGRESS)
        self.assertEqual(self.probe("enabled %d" % ABORT)[0], "enabled %d 0" % ABORT)
        time.sleep(1)
        self.assertNotIn(b"/one.bin", [t["second"] for t in peer.of(MINOR_TRANSFER)])
        peer.block, peer.pace = 65536, 0

        # Open of a file over the limit is refused and ends its would-be transfer as a batch's
        # refusal does: the bar goes to 100.
        refusal = 'Answered box "File transfer size exceeds limit of 1 MB. Cannot transfer file: big.bin"'
        refusals = self.client_output().count(refusal)
        self.probe("select %d big.bin" % REMOTE, "key %d %d" % (REMOTE, VK_SHIFT), "command %d" % OPEN)
        wait_for(lambda: self.client_output().count(refusal) > refusals, what="the Open refused")
        wait_for(lambda: self.probe("position %d" % PROGRESS)[0] == "position %d 100" % PROGRESS,
                 what="the bar at 100")
        self.assertFalse(os.path.exists(os.path.join(self.start, "File Transfer", "big.bin")))

        # A drive path typed as C:\ is asked for as C: and shown again as C:\ (a named drive).
        self.probe("settext %d C:\\" % REMOTE_PATH, "command %d" % REMOTE_REFRESH)
        wait_for(lambda: peer.of(MINOR_LISTING)[-1]["path"] == b"C:", what="the drive listing request")
        srv.send_batch([(OP_DIRECTORY_ENTRY, directory_entry(0, 2, "C:\\")),
                        (OP_DIRECTORY_ENTRY, directory_entry(5, 0, "7_on-c.txt")),
                        (OP_DIRECTORY_ENTRY, b"")])
        wait_for(lambda: self.names(REMOTE) == ["on-c.txt"], what="the drive's listing")
        self.assertEqual(self.text(REMOTE_PATH), "C:\\")

        self.probe("close")
        self.assertEqual(end_session(srv, self.proc), 0, self.client_output())


if __name__ == "__main__":
    CLIENT, WINE, PROBE = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])  # then unittest's own arguments, e.g. -k renames
