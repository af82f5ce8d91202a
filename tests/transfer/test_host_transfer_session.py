"""Transfers the host starts, end to end: kvlc.exe under Wine against the test server's file peer,
its boxes answered Yes. The user's own settings turn the question off ("InsecureAutomaticFileTransfer"),
which an upload the host starts then runs without, while every plain download is still asked, with
Yes and No: a file and a folder with their local paths, a name to choose asked before its save
dialog (worked by the probe), and a file the system cannot create shown with the system's text of
its error. Run alone: the probe finds the save dialog by its title. Arguments: the client
(kvlc.exe.so), the Wine loader and the probe (file_manager_probe.exe.so)."""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

from testserver import TestServer, wire  # noqa: E402
from testserver.files import HOST_START, KIND_FOLDER, FilePeer, zip_folder  # noqa: E402
from test_file_manager_session import (ClientSessionCase, pattern, reporting_client_output, run_probe,  # noqa: E402
                                       same_tree, wait_for, windows_path, write)

CLIENT = WINE = PROBE = None
ROOT = 0x00200001
SAVE = 1
ASKED = 'Answered box "A request has been initiated remotely to '


class HostTransferSession(ClientSessionCase):
    prefix = "kvlc-host-transfer-"

    def output(self):
        fd = self.out.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0).decode("utf-8", "replace")

    def probe(self, *steps):
        code, lines = run_probe(WINE, PROBE, self.work, steps, 90)
        self.assertEqual(code, 0, "probe step %d of %s failed" % (code, steps))
        return lines

    def test_the_hosts_transfers_are_asked_with_yes_and_no(self):
        reporting_client_output(self.session, self.out)

    def download(self, kind, local, remote, data):
        """The host starts a download of `data` (kind 6: a folder's archive), its remote name and the
        local name it gives."""
        self.peer._download = {"data": data, "at": 0, "blocks": 0}
        self.server.send_packet(wire.OP_FILE_TRANSFER, wire.file_transfer(1, kind, 0, HOST_START, len(data),
                                                                          local.encode(), remote.encode()))

    def holds(self, path, content):
        if not os.path.exists(path):
            return False
        with open(path, "rb") as f:
            return f.read() == content

    def session(self):
        host = os.path.join(self.work, "host")
        start = os.path.join(self.work, "start")
        ours = os.path.join(start, "File Transfer")
        os.makedirs(start)
        write(os.path.join(host, "tree", "a.txt"), b"alpha\n")
        write(os.path.join(host, "tree", "deep", "b.bin"), pattern(70000, 3))
        write(os.path.join(ours, "up.txt"), b"upload me\n")
        with open(os.path.join(start, "settings.jcfg"), "w", encoding="utf-8") as f:
            json.dump({"InsecureAutomaticFileTransfer": 1}, f)
        srv = self.server = TestServer(tls_flags=1, session="x11",
                                       settings={"LogLevel": 3, "MultipleWindowMode": 0, "ShowServerStatus": 0})
        peer = self.peer = FilePeer(root=host, block=4000).attach(srv)
        srv.start()
        srv.expect_request(minor=81, timeout=60)
        srv.send_packet(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1024, 768, 24))
        self.proc = subprocess.Popen([WINE, CLIENT, "-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                      "-cookie", "c"], stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, cwd=start, env=dict(os.environ, KVLC_ANSWERS="box=6"))

        # An upload the host starts runs without a question: the user's own settings say so.
        uploaded = os.path.join(host, "up.txt")
        peer._upload = [{"kind": 0}, uploaded, bytearray()]
        srv.send_packet(wire.OP_FILE_TRANSFER, wire.file_transfer(2, 0, 0, HOST_START, 0, b"up.txt", b"/up.txt"))
        wait_for(lambda: uploaded in peer.uploads and self.holds(uploaded, b"upload me\n"), 60, "the upload")
        self.assertNotIn(ASKED + "transfer local file", self.output())

        # A plain download is asked all the same, Yes and No, with the local path; Yes takes it.
        content = pattern(9000, 5)
        self.download(0, "a.bin", "/a.bin", content)
        wait_for(lambda: self.holds(os.path.join(ours, "a.bin"), content), 60, "the asked download")
        self.assertRegex(self.output(), r"transfer remote file: /a\.bin to local file: .*File Transfer.a\.bin\. Do you "
                                        r"want to allow this action\?\": 6")

        # A folder: its own question, with the local folder.
        self.download(KIND_FOLDER, "tree", "/tree", zip_folder(os.path.join(host, "tree")))
        wait_for(lambda: os.path.isdir(os.path.join(ours, "tree")) and
                 same_tree(os.path.join(ours, "tree"), os.path.join(host, "tree")), 60, "the asked folder")
        self.assertRegex(self.output(), r"transfer remote directory: /tree to local directory: .*File Transfer.tree\. "
                                        r"Do you want to allow this action\?\": 6")

        # A name to choose: the question first, without a path, then the save dialog.
        chosen = os.path.join(self.work, "chosen.bin")
        self.download(0, "?", "/pick.bin", content)
        self.probe("wait 60 Save File As")
        self.assertIn(ASKED + "transfer remote file: /pick.bin. Do you want to allow this action?\": 6", self.output())
        self.probe("wait 60 Save File As", "filename " + windows_path(chosen), "command %d" % SAVE)
        wait_for(lambda: self.holds(chosen, content), 60, "the chosen file")

        # A file the system cannot create: the system's text of its error.
        self.download(0, "bad?.txt", "/bad.txt", b"never")
        wait_for(lambda: 'Answered box "File Transfer failed: ' in self.output(), 60, "the failure")
        failure = self.output().split('Answered box "File Transfer failed: ', 1)[1].split("\n", 1)[0]
        self.assertRegex(failure, r"File Transfer.bad\?\.txt\. \S")
        self.assertNotIn("could not be created", failure)
        self.assertNotRegex(failure, r"\. Error \d+\.")

        srv.send_packet(50, b"")
        self.assertEqual(self.proc.wait(timeout=60), 0)


if __name__ == "__main__":
    CLIENT, WINE, PROBE = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1])
