"""A shared drive end to end: kvlc.exe under Wine against the session test server, which shares a
temporary host folder (through Wine's Z: drive) with operation 117 and sends file requests with
operation 118. The answers and the files on disk are checked, and requests that climb out of the
share are refused with nothing outside touched.
Arguments: the client (kvlc.exe.so) and the Wine loader."""

import os
import shutil
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))

from testserver import channels  # noqa: E402
from client_runner import ScriptedSession, configure  # noqa: E402

os.environ["KVLC_ANSWERS"] = "default"

CLIENT_INDEX, SLOT = 5, 2
ACCESS_DENIED = 0xC0000022
CREATE, CLOSE, READ, WRITE, QUERY_INFORMATION = 0, 200, 300, 400, 500


def request(function, body=b"", **fields):
    return channels.device_request(CLIENT_INDEX, function, channels.TYPE_DRIVE, body, slot=SLOT, **fields)


class SharedDrive(ScriptedSession, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="kvlc-drive-"))
        self.addCleanup(shutil.rmtree, self.root, True)
        self.share = os.path.join(self.root, "share")
        os.mkdir(self.share)
        with open(os.path.join(self.share, "hello.txt"), "wb") as f:
            f.write(b"hello from the host")
        with open(os.path.join(self.root, "secret.txt"), "wb") as f:
            f.write(b"secret")

    def run_script(self, sends):
        """Shares the folder, sends the requests and returns (set-up answer, completions, output)."""
        folder = "Z:" + self.share.replace("/", "\\")

        def script(srv):
            srv.send_packet(117, channels.channel_setup(CLIENT_INDEX, SLOT, channels.TYPE_DRIVE, folder))
            for payload in sends:
                srv.send_packet(118, payload)
            srv.expect_request(minor=channels.MINOR_RDPDR_DATA, count=1 + len(sends), timeout=30)
        conn, text = self.session({"DevicesDriveRedirect": 1, "DevicesDriveList": "Z"}, script)
        answers = [channels.decode_rdpdr_data(r) for r in conn.requests if r.minor == channels.MINOR_RDPDR_DATA]
        self.assertEqual(len(answers), 1 + len(sends), text)
        setup = answers[0]
        self.assertEqual((setup.client, setup.slot, setup.type, setup.code), (CLIENT_INDEX, SLOT, 8, 0), text)
        return [channels.decode_io_completion(a) for a in answers[1:]], text

    def test_create_write_read_query_close_reach_the_files(self):
        written = b"written by the session\r\n" * 20
        done, text = self.run_script([
            request(CREATE, channels.create_request("\\notes.txt", channels.FILE_CREATE), seed=40, completion=1),
            request(WRITE, channels.write_request(written), file_id=40, completion=2),
            request(READ, channels.read_request(10, offset=9), file_id=40, completion=3),
            request(QUERY_INFORMATION, channels.query_information(channels.FILE_STANDARD_INFORMATION),
                    file_id=40, completion=4),
            request(CLOSE, file_id=40, completion=5),
            request(CREATE, channels.create_request("\\hello.txt", channels.FILE_OPEN), seed=41, completion=6),
            request(READ, channels.read_request(100), file_id=41, completion=7),
            request(READ, channels.read_request(100, offset=1000), file_id=41, completion=8),
            request(CLOSE, file_id=41, completion=9),
            # A second create of the same new file collides; a file id never given is unknown.
            request(CREATE, channels.create_request("\\notes.txt", channels.FILE_CREATE), seed=42, completion=10),
            request(READ, channels.read_request(4), file_id=99, completion=11),
        ])
        self.assertEqual([(c.device, c.completion) for c in done], [(SLOT, i) for i in range(1, 12)], text)
        self.assertEqual([c.status for c in done[:9]], [0] * 9, text)
        self.assertNotEqual(done[9].status, 0)
        self.assertNotEqual(done[10].status, 0)
        self.assertEqual(struct.unpack_from("<I", done[0].body)[0], 40)           # the FileId
        self.assertEqual(struct.unpack_from("<I", done[1].body)[0], len(written))
        self.assertEqual(done[2].body[4:4 + struct.unpack_from("<I", done[2].body)[0]], written[9:19])
        length, allocation, end_of_file, _, delete_pending, directory = struct.unpack_from("<IQQIBB", done[3].body)
        self.assertEqual(length, 22)
        self.assertEqual((allocation, end_of_file, delete_pending, directory), (len(written), len(written), 0, 0))
        self.assertEqual(struct.unpack_from("<I", done[5].body)[0], 41)
        self.assertEqual(done[6].body[4:4 + struct.unpack_from("<I", done[6].body)[0]], b"hello from the host")
        self.assertEqual(struct.unpack_from("<I", done[7].body)[0], 0)            # past the end: nothing read
        with open(os.path.join(self.share, "notes.txt"), "rb") as f:
            self.assertEqual(f.read(), written)
        with open(os.path.join(self.share, "hello.txt"), "rb") as f:
            self.assertEqual(f.read(), b"hello from the host")

    def test_paths_out_of_the_share_are_refused(self):
        os.symlink(self.root, os.path.join(self.share, "out"))
        done, text = self.run_script([
            request(CREATE, channels.create_request("\\..\\secret.txt", channels.FILE_OPEN), seed=50, completion=1),
            request(CREATE, channels.create_request("\\..\\planted.txt", channels.FILE_CREATE), seed=51, completion=2),
            request(CREATE, channels.create_request("\\out\\secret.txt", channels.FILE_OPEN), seed=52, completion=3),
            request(CREATE, channels.create_request("\\out\\planted.txt", channels.FILE_CREATE), seed=53,
                    completion=4),
            request(CREATE, channels.create_request("Z:\\etc\\hostname", channels.FILE_OPEN), seed=54, completion=5),
            request(READ, channels.read_request(100), file_id=50, completion=6),
        ])
        self.assertEqual([c.status for c in done[:5]], [ACCESS_DENIED] * 5, text)
        self.assertNotEqual(done[5].status, 0)    # nothing was opened under the refused create's id
        self.assertEqual(sorted(os.listdir(self.root)), ["secret.txt", "share"])
        with open(os.path.join(self.root, "secret.txt"), "rb") as f:
            self.assertEqual(f.read(), b"secret")


if __name__ == "__main__":
    unittest.main(argv=configure(sys.argv), verbosity=2)
