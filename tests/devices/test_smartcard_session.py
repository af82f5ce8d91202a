"""Smart cards of a session end to end: kvlc.exe under Wine joins a session of the test server,
whose PC/SC relay makes each connection of a pcsc-lite application (opensc-tool) a kind-5 device;
the client executes its messages against a private pcscd where the vicc emulator plays a card in
the vpcd virtual reader. Arguments: the client (kvlc.exe.so) and the Wine loader."""

import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))

from testserver import TestServer, channels  # noqa: E402
from testserver.pcsc_relay import PcscRelay  # noqa: E402
from client_runner import configure, free_port_below_ephemeral, run_client  # noqa: E402

os.environ["KVLC_ANSWERS"] = "default"
EMULATOR_LIBRARY = "/usr/lib/python3/site-packages/virtualsmartcard"  # outside python3's path
SHIM = os.path.join(HERE, "..", "common", "vicc")  # the old "sha" module the emulator imports
EMULATOR_ATR = "3b:95:13:81:01:80:73:ff:01:00:0b"


class PrivateCard:
    """pcscd in a mount namespace of its own (its /run/pcscd a temporary folder) with the vpcd
    driver on a free port, and the emulator's card in that reader."""

    def __init__(self, folder):
        self.socket = os.path.join(folder, "pcscd.comm")
        readers = os.path.join(folder, "readers")
        os.mkdir(readers)
        # Below the ephemeral range: no other test's connection takes the port before the driver does.
        port = free_port_below_ephemeral()
        with open(os.path.join(readers, "vpcd"), "w") as f:
            f.write('FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:%d\n'
                    "LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID %d\n" % (port, port))
        script = "mkdir -p /run/pcscd && mount --bind '%s' /run/pcscd && exec pcscd -f -c '%s'" % (folder, readers)
        self.daemon = subprocess.Popen(["unshare", "-m", "sh", "-c", script], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline and not os.path.exists(self.socket):
            time.sleep(0.05)
        # The card is in once the daemon lists it. The emulator gives up at once when the driver is
        # not listening yet (the daemon's socket can come first): it is started again until then.
        env = dict(os.environ, PYTHONPATH=EMULATOR_LIBRARY + ":" + SHIM)
        self.card = None
        deadline = time.time() + 60
        while True:
            if self.card is None or self.card.poll() is not None:
                self.card = subprocess.Popen(["/usr/bin/python3", "/usr/bin/vicc", "-t", "iso7816", "-P", str(port)],
                                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            listed = self.tool("-l")
            if "Yes" in listed:
                break
            if time.time() > deadline:
                self.close()
                raise AssertionError("the emulated card is not in the reader after 60 s:\n" + listed)
            time.sleep(0.2)

    def tool(self, *args, socket_path=None):
        env = dict(os.environ, PCSCLITE_CSOCK_NAME=socket_path or self.socket)
        done = subprocess.run(["opensc-tool"] + list(args), env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60)
        return done.stdout.decode("utf-8", "replace")

    def close(self):
        for p in (self.card, self.daemon):
            p.terminate()
            p.wait()


class SmartCardSession(unittest.TestCase):
    def run_session(self, end):
        """Runs the client in a session whose PC/SC application (opensc-tool) reads the card's ATR
        and selects a file through the relay; then end(server) ends the session. Returns (exit
        code, output, the tool's two outputs, devices made, seconds from the end to the exit)."""
        with tempfile.TemporaryDirectory() as folder:
            card = PrivateCard(folder)
            srv = TestServer(tls_flags=1, session="x11", token=b"tok", settings={"DevicesSmartCardRedirect": 1})
            relay = None
            try:
                srv.start()
                relay = PcscRelay(srv, os.path.join(folder, "relay.comm"))
                result = {}

                def client():
                    result["run"] = run_client(["-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                                "-cookie", "c", "-join", "tok"],
                                               env={"PCSCLITE_CSOCK_NAME": card.socket}, watchdog=150)
                    result["exited"] = time.monotonic()

                runner = threading.Thread(target=client)
                runner.start()
                conn = srv.wait_connection(timeout=60)
                conn.wait_request(minor=81, timeout=60)
                atr = card.tool("-a", socket_path=relay.path)
                select = card.tool("-s", "00A4040000", socket_path=relay.path)
                end(srv)
                srv.wait_idle(timeout=30)
                ended = time.monotonic()
                runner.join()
            finally:
                if relay:
                    relay.close()
                srv.stop()
                card.close()
            code, text = result["run"]
            return code, text, atr, select, len(relay.devices), result["exited"] - ended

    def test_a_pcsc_application_of_the_session_reaches_the_local_card(self):
        code, text, atr, select, devices, _ = self.run_session(lambda srv: srv.send_packet(50, b""))
        self.assertEqual(code, 0, text)
        self.assertIn(EMULATOR_ATR, atr, text)
        self.assertIn("Received (SW1=0x", select, text)
        self.assertGreaterEqual(devices, 2)

    def test_a_connection_lost_while_the_card_is_followed_ends_the_client_promptly(self):
        # The client's reader notifier waits in pcscd for the card's next change when the
        # connection goes: the program stops it on its way out and does not wait for the card.
        code, text, atr, _, _, seconds = self.run_session(lambda srv: srv.drop(reset=True))
        self.assertIn(EMULATOR_ATR, atr, text)
        self.assertEqual(code, 1, text)
        self.assertIn("Connection to the server has been lost", text)
        self.assertLess(seconds, 40, text)  # Wine's window hides alone take seconds without a manager

    def test_the_reader_devices_report_the_card_and_answer_its_io_controls(self):
        atr_bytes = bytes.fromhex(EMULATOR_ATR.replace(":", ""))
        with tempfile.TemporaryDirectory() as folder:
            card = PrivateCard(folder)
            srv = TestServer(tls_flags=1, session="x11", token=b"tok", settings={"DevicesSmartCardRedirect": 1})
            try:
                srv.start()
                result = {}

                def client():
                    result["run"] = run_client(["-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                                "-cookie", "c", "-join", "tok"],
                                               env={"PCSCLITE_CSOCK_NAME": card.socket}, watchdog=150)

                runner = threading.Thread(target=client)
                runner.start()
                try:
                    conn = self.follow_card(srv, card)
                except (AssertionError, TimeoutError) as e:
                    # Without its server the client ends: its output tells where it stood.
                    srv.stop()
                    runner.join(timeout=90)
                    raise AssertionError("%s\nclient output:\n%s" %
                                         (e, result.get("run", (0, ""))[1][-6000:])) from None
                runner.join()
            finally:
                srv.stop()
                card.close()
            code, text = result["run"]
            self.assertEqual(code, 0, text)
            records = [channels.decode_device_record(r) for r in conn.requests if r.minor == 96]
            self.assertEqual([(r.form, r.device) for r in records[:3]], [(1, 0x20), (1, 0x10), (4, 0x10)], text)
            self.assertEqual(records[0].status, 0xC0000183, text)
            self.assertEqual(records[1].status, 0, text)
            event = records[2]
            self.assertEqual((event.kind, event.event, len(event.data)), (1, 0, 68), text)
            self.assertEqual(event.data[0], 1, text)  # present
            length = struct.unpack_from("<H", event.data, 2)[0]
            self.assertEqual(event.data[4:4 + length], atr_bytes, text)
            answers = {r.completion: r for r in records if r.form == 3}
            self.assertEqual((answers[5].status, answers[5].data), (0, atr_bytes), text)
            self.assertEqual(answers[6].status, 0, text)
            self.assertGreaterEqual(len(answers[6].data), 10, text)  # receive header, then at least SW1 SW2
            gone = [r for r in records if r.form == 4][1:]
            self.assertEqual([(r.device, r.kind, r.data) for r in gone], [(0x10, 1, bytes(68))], text)

    @staticmethod
    def follow_card(srv, card):
        """The session's steps: both reader devices made, the card's event, two I/O controls, the
        card taken out, the end of the session. Returns the client's connection."""
        conn = srv.wait_connection(timeout=60)
        conn.wait_request(minor=81, timeout=60)
        # The raw pass-through finds no reader device (none under Wine); the I/O-control device
        # follows the card in pcscd's reader.
        srv.send_packet(131, channels.device_create(0x20, 2, ""))
        srv.send_packet(131, channels.device_create(0x10, 1, "SCARD"))
        conn.wait_request(minor=96, count=3, timeout=60)
        events = [channels.decode_device_record(r) for r in conn.requests if r.minor == 96]
        protocol = [r for r in events if r.form == 4][0].data[1] or 2
        srv.send_packet(131, channels.device_data(0x10, 5, 0x310008, struct.pack("<I", 0x90303), 64))
        srv.send_packet(131, channels.device_data(0x10, 6, 0x310014,
                                                  struct.pack("<II", protocol, 8) + bytes.fromhex("00A4040000"),
                                                  8 + 258))
        conn.wait_request(minor=96, count=5, timeout=60)
        # The card leaves the reader: one absent event.
        card.card.terminate()
        card.card.wait()
        conn.wait_request(minor=96, count=6, timeout=60)
        srv.send_packet(131, channels.device_destroy(0x10))
        srv.send_packet(50, b"")  # end of session
        return conn


if __name__ == "__main__":
    unittest.main(argv=configure(sys.argv), verbosity=2)
