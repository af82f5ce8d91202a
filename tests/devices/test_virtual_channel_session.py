"""Kind-4 devices of a session: kvlc.exe under Wine against the session test server, which creates
channel devices by name (operation 131), feeds them raw blocks and reads their creation answers
and output records (minor 96).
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

NOT_MADE = 0xC0000183
INIT_PRINTER = channels.print_message(256, struct.pack("<I", 2))


class VirtualChannelDevices(ScriptedSession, unittest.TestCase):
    def test_channel_devices_by_name_and_the_dynamic_manager_they_share(self):
        def script(srv):
            srv.send_packet(131, channels.device_create(30, 4, "XPSRD"))
            # The road's manager was made without the USB plug-in: this one fails, and its close
            # must leave the manager to the XPSRD device.
            srv.send_packet(131, channels.device_create(34, 4, "URBDRC"))
            srv.send_packet(131, channels.device_raw(30, INIT_PRINTER))
            srv.expect_request(minor=96, count=3, timeout=30)
            srv.send_packet(131, channels.device_create(20, 4, "RDPSND"))
            srv.send_packet(131, channels.device_raw(20, b"\x01\x02"))
            srv.send_packet(131, channels.device_create(40, 4, "WebAuthN_Channel"))
            # The last dynamic device gone, the next one makes and loads a new manager.
            srv.send_packet(131, channels.device_destroy(30))
            srv.send_packet(131, channels.device_create(31, 4, "XPSRD"))
            srv.send_packet(131, channels.device_raw(31, INIT_PRINTER))
            srv.expect_request(minor=96, count=7, timeout=30)

        settings = {"DevicesPrinterRedirect": 1, "DevicesUsbDevRedirect": 1, "DevicesWebAuthNRedirect": 1}
        conn, text = self.session(settings, script)
        records = [channels.decode_device_request(r) for r in conn.requests if r.minor == 96]
        created = [(d, s) for k, d, s in records if k == 1]
        self.assertEqual(created, [(30, 0), (34, NOT_MADE), (20, 0), (40, NOT_MADE), (31, 0)], text)
        output = [(d, b) for k, d, b in records if k == 6]
        self.assertEqual(output, [(30, bytes(12)), (31, bytes(12))], text)
        self.assertNotIn("dvcman_find_channel_by_id failed", text)
        self.assertIn("DataRaw: Failed, no cbDataIn", text)
        # Wine has no WebAuthn library.
        self.assertIn("VirtualChannelDeviceWebAuthn::Init: Failed to load webauthn.dll.", text)


if __name__ == "__main__":
    unittest.main(argv=configure(sys.argv), verbosity=2)
