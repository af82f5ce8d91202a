"""A shared drive end to end: kvlc.exe under Wine against the session test server, which shares a
temporary host folder (through Wine's Z: drive) with operation 117 and sends file requests with
operation 118, or reaches it through a kind-4 "RDPDR" device of operation 131. The answers and
the files on disk are checked, and requests that climb out of the share are refused with nothing
outside touched.
Arguments: the client (kvlc.exe.so) and the Wine loader."""

import os
import re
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
CREATE, CLOSE, READ, WRITE, QUERY_INFORMATION, SET_INFORMATION = 0, 200, 300, 400, 500, 600
FILE_RENAME_INFORMATION = 10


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

    def test_a_file_that_cannot_be_opened_again_is_logged_with_the_systems_text(self):
        # The session opens a file, the host removes it, and the session renames it: the move
        # fails and so does opening the file again where it was.
        folder = "Z:" + self.share.replace("/", "\\")
        gone = os.path.join(self.share, "hello.txt")

        def script(srv):
            srv.send_packet(117, channels.channel_setup(CLIENT_INDEX, SLOT, channels.TYPE_DRIVE, folder))
            srv.send_packet(118, request(CREATE, channels.create_request("\\hello.txt", channels.FILE_OPEN),
                                         seed=60, completion=1))
            srv.expect_request(minor=channels.MINOR_RDPDR_DATA, count=2, timeout=30)
            srv.call(lambda conn: os.remove(gone))
            srv.send_packet(118, request(SET_INFORMATION, channels.set_information(
                FILE_RENAME_INFORMATION, channels.rename_information("\\moved.txt")), file_id=60, completion=2))
            srv.expect_request(minor=channels.MINOR_RDPDR_DATA, count=3, timeout=30)
        conn, text = self.session({"DevicesDriveRedirect": 1, "DevicesDriveList": "Z"}, script)
        answers = [channels.decode_rdpdr_data(r) for r in conn.requests if r.minor == channels.MINOR_RDPDR_DATA]
        done = [channels.decode_io_completion(a) for a in answers[1:]]
        self.assertEqual([(c.completion, c.status == 0) for c in done], [(1, True), (2, False)], text)
        logged = re.search(r"Error in drive_file_init: (.*) (\S*hello\.txt)$", text, re.M)
        self.assertIsNotNone(logged, text)
        self.assertNotRegex(logged.group(1), r"^(error )?\d+$")  # the system's words, not a number
        self.assertTrue(logged.group(1).strip(), text)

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

    def test_channel_road_announces_the_drive_and_serves_its_files(self):
        """The same drive through a kind-4 "RDPDR" device: the client answers the server's
        announce with its reply and name, lists the drive once the user has logged on, and serves
        a file of the share."""
        device = 21
        path = self.share.replace("/", "\\") + "\\hello.txt"  # on Z:, Wine's root

        def rdpdr(packet, body=b""):
            return channels.device_raw(device, struct.pack("<HH", 0x4472, packet) + body)

        def io_request(file_id, completion, major, body=b""):
            return rdpdr(0x4952, struct.pack("<IIIII", 1, file_id, completion, major, 0) + body)

        def script(srv):
            srv.send_packet(131, channels.device_create(device, 4, "RDPDR"))
            srv.expect_request(minor=channels.MINOR_DEVICE_REDIRECT, count=1, timeout=30)
            srv.send_packet(131, rdpdr(0x496E, struct.pack("<HHI", 1, 12, 3)))      # server announce
            srv.send_packet(131, rdpdr(0x5350, struct.pack("<HH", 0, 0)))           # capabilities
            srv.send_packet(131, rdpdr(0x4343, struct.pack("<HHI", 1, 12, 3)))      # client id confirm
            srv.send_packet(131, rdpdr(0x554C))                                     # user logged on
            srv.expect_request(minor=channels.MINOR_DEVICE_REDIRECT, count=5, timeout=30)
            # The drive's id is 1; its file ids follow on from the device ids.
            srv.send_packet(131, io_request(0, 1, 0, channels.create_request(path, channels.FILE_OPEN)))
            srv.expect_request(minor=channels.MINOR_DEVICE_REDIRECT, count=6, timeout=30)
            srv.send_packet(131, io_request(2, 2, 3, channels.read_request(100)))
            srv.send_packet(131, io_request(2, 3, 2))
            srv.expect_request(minor=channels.MINOR_DEVICE_REDIRECT, count=8, timeout=30)
        conn, text = self.session({"DevicesDriveRedirect": 1, "DevicesDriveList": "Z"}, script)
        records = [channels.decode_device_record(r) for r in conn.requests
                   if r.minor == channels.MINOR_DEVICE_REDIRECT]
        self.assertEqual((records[0].form, records[0].device, records[0].status), (1, device, 0), text)
        self.assertEqual({r.device for r in records}, {device})
        pdus = [r.data for r in records[1:]]
        self.assertEqual(len(pdus), 7, text)
        self.assertEqual(pdus[0], struct.pack("<HHHHI", 0x4472, 0x4343, 1, 12, 3))  # announce reply
        self.assertEqual(pdus[1][:4], struct.pack("<HH", 0x4472, 0x434E))          # client name
        unicode_flag, _, name_length = struct.unpack_from("<III", pdus[1], 4)
        self.assertEqual((unicode_flag, len(pdus[1])), (1, 16 + name_length))
        self.assertTrue(pdus[1].endswith(b"\0\0") and name_length > 2)
        self.assertEqual(pdus[2][:4], struct.pack("<HH", 0x4472, 0x4350))          # capability response
        # Only after the user logged on: the drive, type 8, id 1, named Z, its data the name.
        self.assertEqual(pdus[3], struct.pack("<HHIII", 0x4472, 0x4441, 1, 8, 1) + b"Z" + bytes(7) +
                         struct.pack("<I", 2) + b"Z\0")
        done = [channels.decode_io_completion(channels.RdpdrData(0, len(p), 0, 0, 0, p)) for p in pdus[4:]]
        self.assertEqual([(c.device, c.completion, c.status) for c in done], [(1, 1, 0), (1, 2, 0), (1, 3, 0)], text)
        self.assertEqual(struct.unpack_from("<I", done[0].body)[0], 2)
        self.assertEqual(done[1].body[4:4 + struct.unpack_from("<I", done[1].body)[0]], b"hello from the host")

    def test_a_second_rdpdr_device_leaves_the_first_one_working(self):
        """A second kind-4 "RDPDR" device is refused (the process has one RDPDR channel) and
        closed; the first device's channel lives on: it answers the server's announce, lists
        the drive and serves a file of the share."""
        first, second = 21, 22
        path = self.share.replace("/", "\\") + "\\hello.txt"

        def rdpdr(packet, body=b""):
            return channels.device_raw(first, struct.pack("<HH", 0x4472, packet) + body)

        def script(srv):
            srv.send_packet(131, channels.device_create(first, 4, "RDPDR"))
            srv.expect_request(minor=channels.MINOR_DEVICE_REDIRECT, count=1, timeout=30)
            srv.send_packet(131, channels.device_create(second, 4, "RDPDR"))
            srv.expect_request(minor=channels.MINOR_DEVICE_REDIRECT, count=2, timeout=30)
            srv.send_packet(131, rdpdr(0x496E, struct.pack("<HHI", 1, 12, 3)))      # server announce
            srv.send_packet(131, rdpdr(0x554C))                                     # user logged on
            srv.expect_request(minor=channels.MINOR_DEVICE_REDIRECT, count=5, timeout=30)
            srv.send_packet(131, rdpdr(0x4952, struct.pack("<IIIII", 1, 0, 1, 0, 0) +
                                       channels.create_request(path, channels.FILE_OPEN)))
            srv.expect_request(minor=channels.MINOR_DEVICE_REDIRECT, count=6, timeout=30)
            srv.send_packet(131, rdpdr(0x4952, struct.pack("<IIIII", 1, 2, 2, 3, 0) + channels.read_request(100)))
            srv.expect_request(minor=channels.MINOR_DEVICE_REDIRECT, count=7, timeout=30)
        conn, text = self.session({"DevicesDriveRedirect": 1, "DevicesDriveList": "Z"}, script)
        records = [channels.decode_device_record(r) for r in conn.requests
                   if r.minor == channels.MINOR_DEVICE_REDIRECT]
        self.assertEqual(len(records), 7, text)
        self.assertEqual((records[0].form, records[0].device, records[0].status), (1, first, 0), text)
        self.assertEqual((records[1].form, records[1].device), (1, second), text)
        self.assertNotEqual(records[1].status, 0, text)
        self.assertEqual({r.device for r in records[2:]}, {first}, text)
        pdus = [r.data for r in records[2:]]
        self.assertEqual(pdus[0], struct.pack("<HHHHI", 0x4472, 0x4343, 1, 12, 3))  # announce reply
        self.assertEqual(pdus[2][:24], struct.pack("<HHIII", 0x4472, 0x4441, 1, 8, 1) + b"Z" + bytes(7))
        done = [channels.decode_io_completion(channels.RdpdrData(0, len(p), 0, 0, 0, p)) for p in pdus[3:]]
        self.assertEqual([(c.device, c.completion, c.status) for c in done], [(1, 1, 0), (1, 2, 0)], text)
        self.assertEqual(done[1].body[4:4 + struct.unpack_from("<I", done[1].body)[0]], b"hello from the host")


if __name__ == "__main__":
    unittest.main(argv=configure(sys.argv), verbosity=2)
