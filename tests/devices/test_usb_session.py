"""USB devices in driver mode through a session end to end: kvlc.exe under Wine joins a session of
the test server, whose settings turn driver mode on; the server makes a device of kind 3 and sends
it the USB records. Wine has no redirection drivers: the device list is empty, binds and imports
fail, and the client says so only by answers without data.
Arguments: the client (kvlc.exe.so) and the Wine loader."""

import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))

from testserver import channels  # noqa: E402
from client_runner import ScriptedSession, configure  # noqa: E402

os.environ["KVLC_ANSWERS"] = "default"

DEVICE = 21


def bus_id(text):
    """A record's input: 4 bytes the client does not read, then the bus id text."""
    return b"\xff" * 4 + text.encode() + b"\0"


def urb_request(sequence, port_key, length):
    """A 44-byte header of an out transfer (command 1, direction 0) and its data."""
    header = struct.pack("<IHHIIIIIIIQ", sequence, 1, 0, 0x10000 + port_key, 0, 0, length, 0, 0, 0, 0)
    return header + b"\xaa" * length


class UsbDriverModeSession(ScriptedSession, unittest.TestCase):
    def test_records_are_answered_without_drivers_and_descriptors_never(self):
        records = [  # (completion id, record code, input)
            (1, 5, b""),                       # device list
            (2, 7, bus_id("513")),             # bind: a key alone is bus 1
            (3, 3, bus_id("1-513")),           # import
            (4, 9, bus_id("1-513")),           # descriptors: pending, and without a relay never answered
            (5, 8, bus_id("513")),             # unbind of a device without a relay
            (6, 3, bus_id("2-513")),           # import on another bus
            (7, 2, b""),                       # a code the server does not use
            (513, 1, urb_request(1, 513, 8)),  # URB data for a device without a relay
        ]

        def script(srv):
            srv.send_packet(131, channels.device_create(DEVICE, 3, "USB"))
            srv.expect_request(minor=96, count=1, timeout=30)
            for completion, code, data in records:
                srv.send_packet(131, channels.device_data(DEVICE, completion, code, data, out_length=4096))
            srv.expect_request(minor=96, count=1 + len(records) - 1, timeout=30)
            srv.send_packet(131, channels.device_destroy(DEVICE))
        conn, text = self.session({"UsbDevices": 1}, script)
        answers = [channels.decode_device_record(r) for r in conn.requests if r.minor == 96]
        self.assertEqual((answers[0].form, answers[0].device, answers[0].status), (1, DEVICE, 0), text)
        io = answers[1:]
        self.assertEqual([(a.form, a.device, a.completion) for a in io],
                         [(3, DEVICE, c) for c, code, _ in records if code != 9], text)
        self.assertEqual([a.status for a in io], [0] * len(io))
        listing = io[0].data
        # Entries of present devices, if this machine's Wine shows any: ids, port key, ten 0x0E.
        self.assertEqual(len(listing) % 16, 0)
        for at in range(0, len(listing), 16):
            self.assertEqual(listing[at + 6:at + 16], b"\x0e" * 10)
        self.assertEqual([a.data for a in io[1:]], [b""] * (len(io) - 1))


if __name__ == "__main__":
    unittest.main(argv=configure(sys.argv), verbosity=2)
