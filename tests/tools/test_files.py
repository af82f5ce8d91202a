"""The test server's file peer: listings, renames, deletes, transfers both ways with folders as
zip streams, faults, and the clipboard's file list and contents, against a client in Python."""

import io
import os
import struct
import sys
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)

from client import Client, proxy_rounds, read_packet, request  # noqa: E402
from test_session import MAJOR, SETTINGS, handshake  # noqa: E402
from testserver import TestServer, files  # noqa: E402


def transfer(direction, kind, sub_kind, status, value=0, first=b"", second=b"", data=b""):
    """The client's minor-90 body."""
    return (struct.pack("<BBBBQHHI", direction, kind, sub_kind, status, value, len(first), len(second), len(data))
            + first + second + data)


def decode_115(payload):
    direction, kind, sub_kind, status, value, l1, l2, d = struct.unpack_from("<BBBBQiiI", payload, 0)
    at = 24
    return {"status": status, "sub_kind": sub_kind, "value": value, "first": payload[at:at + l1],
            "data": payload[at + l1 + l2:at + l1 + l2 + d]}


def tree(folder):
    out = {}
    for top, dirs, names in os.walk(folder):
        rel = os.path.relpath(top, folder)
        if rel != "." and not dirs and not names:
            out[rel + "/"] = None
        for name in names:
            with open(os.path.join(top, name), "rb") as f:
                out[os.path.relpath(os.path.join(top, name), folder)] = f.read()
    return out


class FilePeerTest(unittest.TestCase):
    def setUp(self):
        self.srv = TestServer(major_opcode=MAJOR, token=b"t", settings=SETTINGS, tls_flags=0)
        self.peer = files.FilePeer(block=5).attach(self.srv)
        self.addCleanup(self.peer.cleanup)
        self.srv.start()
        self.addCleanup(self.srv.stop)
        self.client = Client(self.srv.port)
        self.addCleanup(self.client.close)
        proxy_rounds(self.client, b"s")
        self.assertEqual(handshake(self.client, b"t", {"desktop OS": 13})["success"], 1)
        self.root = self.peer.root

    def send(self, minor, body):
        self.client.send(request(MAJOR, minor, body))

    def packets(self, op, until):
        """Packets of `op` up to and including the first for which until(payload) holds."""
        out = []
        while True:
            got, payload = read_packet(self.client)
            if got == op:
                out.append(payload)
                if until(payload):
                    return out

    def test_listing_rename_delete(self):
        os.makedirs(os.path.join(self.root, "dir", "sub"))
        for name, data in (("émoji-ü.txt", b"x" * 2000), ("empty", b"")):
            with open(os.path.join(self.root, "dir", name), "wb") as f:
                f.write(data)
        path = b"/dir"
        self.send(91, struct.pack("<HH", len(path), 0) + path)
        entries = self.packets(116, lambda p: p == b"")
        texts = [(p[12], p[13:].decode()) for p in entries[:-1]]
        self.assertEqual(texts[0], (2, "/dir"))
        self.assertEqual([(t, s.split("_", 1)[1]) for t, s in texts[1:]],
                         [(1, ".."), (0, "empty"), (1, "sub"), (0, "émoji-ü.txt")])
        self.assertEqual(self.packets(119, lambda p: True), [files.transfer_end(4, 0)])

        self.send(91, struct.pack("<HH", 8, 0) + b"/missing")
        self.assertEqual(self.packets(119, lambda p: True)[0][:2], b"\x04\x01")

        old, new = b"/dir/empty", b"/dir/renamed"
        self.send(93, struct.pack("<HH", len(old), len(new)) + old + new)
        self.assertEqual(self.packets(119, lambda p: True)[0][:2], b"\x02\x00")
        self.assertTrue(os.path.exists(os.path.join(self.root, "dir", "renamed")))
        self.send(75, struct.pack("<HH", 6, 8) + b"/dir/sub")
        self.assertEqual(self.packets(119, lambda p: True)[0][:2], b"\x03\x00")
        self.assertFalse(os.path.exists(os.path.join(self.root, "dir", "sub")))
        # A path above the folder is refused, never reached.
        self.send(75, struct.pack("<HH", 1, 9) + b"/../x.txt")
        self.assertEqual(self.packets(119, lambda p: True)[0][:2], b"\x03\x01")
        self.assertEqual(len(self.peer.of(files.MINOR_DELETE)), 2)

    def download(self, remote, kind=1):
        self.send(90, transfer(1, kind, 0, 0, 0, b"/local", remote))
        start = decode_115(self.packets(115, lambda p: True)[0])
        got, statuses = b"", [start["status"]]
        while statuses[-1] in (files.START, files.DATA):
            self.send(90, transfer(1, kind, 0, files.READY, start["value"], b"/local", remote))
            reply = decode_115(self.packets(115, lambda p: True)[0])
            statuses.append(reply["status"])
            got += reply["data"]
        return start["value"], got, statuses

    def test_downloads_in_blocks_and_aborts(self):
        with open(os.path.join(self.root, "f.bin"), "wb") as f:
            f.write(b"0123456789AB")
        total, got, statuses = self.download(b"/f.bin")
        self.assertEqual((total, got), (12, b"0123456789AB"))
        self.assertEqual(statuses, [3, 4, 4, 4, 8])
        open(os.path.join(self.root, "empty"), "wb").close()
        self.assertEqual(self.download(b"/empty"), (0, b"", [3, 8]))
        self.peer.abort_after = 1
        self.assertEqual(self.download(b"/f.bin")[2], [3, 4, 6])
        self.peer.abort_after = None
        # A folder comes as a zip stream written into a pipe.
        os.makedirs(os.path.join(self.root, "tree", "void"))
        with open(os.path.join(self.root, "tree", "ä.txt"), "wb") as f:
            f.write(b"umlaut")
        _, archive, _ = self.download(b"/tree.zip", kind=6)
        with zipfile.ZipFile(io.BytesIO(archive)) as z:
            self.assertEqual(sorted(z.namelist()), ["void/", "ä.txt"])
            self.assertTrue(all(i.flag_bits & 8 for i in z.infolist()))

    def upload(self, remote, data, kind=1, confirm=True):
        self.send(90, transfer(2, kind, 0, 0, 0, b"/local", remote))
        first = decode_115(self.packets(115, lambda p: True)[0])["status"]
        if first == files.EXISTS:
            if not confirm:
                return first
            self.send(90, transfer(2, kind, 0, files.OVERWRITE, 0, b"/local", remote))
            self.assertEqual(decode_115(self.packets(115, lambda p: True)[0])["status"], files.START)
        for at in range(0, len(data), 7):
            self.send(90, transfer(2, kind, 0, files.DATA, len(data), b"/local", remote, data[at:at + 7]))
            self.assertEqual(decode_115(self.packets(115, lambda p: True)[0])["status"], files.READY)
        self.send(90, transfer(2, kind, 0, files.FINISHED, len(data), b"/local", remote))
        with self.peer.lock:
            self.peer.lock.wait_for(lambda: self.peer.uploads, 10)
        return first

    def test_uploads_of_files_and_folders(self):
        self.assertEqual(self.upload(b"/up.txt", b"uploaded bytes"), files.START)
        with open(os.path.join(self.root, "up.txt"), "rb") as f:
            self.assertEqual(f.read(), b"uploaded bytes")
        self.peer.uploads.clear()
        # An existing target is asked first.
        self.assertEqual(self.upload(b"/up.txt", b"again"), files.EXISTS)
        with open(os.path.join(self.root, "up.txt"), "rb") as f:
            self.assertEqual(f.read(), b"again")
        self.peer.uploads.clear()
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w") as z:
            z.writestr("ü/ñ.txt", b"deep")
            z.writestr("empty.txt", b"")
            z.writestr("hollow/", b"")
        self.upload(b"/folder.zip", buffer.getvalue(), kind=6)
        self.assertEqual(tree(os.path.join(self.root, "folder")),
                         {"ü/ñ.txt": b"deep", "empty.txt": b"", "hollow/": None})

    def test_clipboard_list_and_contents(self):
        self.peer.clipboard_files = [("dir", None), ("dir\\a.txt", b"A" * 10)]
        self.peer.list_block = 500
        self.peer.clipboard_extra = b"MORE"
        self.send(90, transfer(2, 5, 6, 0))
        blocks = [decode_115(p) for p in self.packets(115, lambda p: decode_115(p)["value"] == 1)]
        self.assertEqual([b["value"] for b in blocks], [0, 0, 1])
        listed = files.parse_file_list(b"".join(b["data"] for b in blocks))
        self.assertEqual(listed, [("dir", 0, True), ("dir\\a.txt", 10, False)])
        self.send(90, transfer(2, 5, 7, 0, 4, b"1"))
        reply = decode_115(self.packets(115, lambda p: True)[0])
        self.assertEqual((reply["sub_kind"], reply["value"], reply["data"]), (5, 1, b"AAAAMORE"))
        # A folder or an unknown index gets an empty block.
        self.send(90, transfer(2, 5, 7, 0, 4, b"0"))
        self.assertEqual(decode_115(self.packets(115, lambda p: True)[0])["data"], b"")

        # The client's offer: the peer asks for the list, then each file in 65,280-byte pieces.
        big = bytes(range(256)) * 300
        listing = files.file_list([("f.bin", big), ("d", None)])
        self.send(90, transfer(2, 5, 3, 0))
        self.assertEqual(decode_115(self.packets(115, lambda p: True)[0])["sub_kind"], 6)
        self.send(90, transfer(2, 5, 4, 0, 1, data=listing))
        sizes = []
        at = 0
        while at < len(big):
            ask = decode_115(self.packets(115, lambda p: True)[0])
            self.assertEqual((ask["sub_kind"], ask["first"]), (7, b"0"))
            sizes.append(ask["value"])
            self.send(90, transfer(2, 5, 5, 0, 0, data=big[at:at + ask["value"]]))
            at += ask["value"]
        self.assertEqual(sizes, [65280, len(big) - 65280])
        with self.peer.lock:
            self.peer.lock.wait_for(lambda: len(self.peer.client_files) == 2, 10)
        self.assertEqual(self.peer.client_files, [("f.bin", big), ("d", None)])


if __name__ == "__main__":
    unittest.main()
