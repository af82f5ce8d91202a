"""The print manager's Print follows the default printer as it is when the buttons are updated:
kvlc.exe under Wine against the test server's print spool opens the print manager with the
server's list, and the probe (file_manager_probe) reads Print's state while the test removes the
Wine prefix's default printer and sets it back. Run alone: the prefix's default printer is the
prefix's, and any Wine process that loads the print spooler there sets it again. Arguments: the
client (kvlc.exe.so), the Wine loader and the probe (file_manager_probe.exe.so)."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

from testserver import TestServer  # noqa: E402
from testserver.files import FilePeer  # noqa: E402
from test_file_manager_session import ClientSessionCase, reporting_client_output, run_probe  # noqa: E402
from test_print_spool_session import start_spool_client  # noqa: E402

CLIENT = WINE = PROBE = None
LIST, PRINT = 412, 34015
WINDOWS_KEY = "HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows"


class PrintManagerSession(ClientSessionCase):
    prefix = "kvlc-print-manager-"

    def reg(self, *args):
        """`wine reg` in the test's prefix: its exit code and output."""
        done = subprocess.run([WINE, "reg"] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=60)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def default_printer(self):
        """The prefix's default printer entry (the "Device" value), or None."""
        code, out = self.reg("query", WINDOWS_KEY, "/v", "Device")
        for line in out.splitlines():
            parts = line.split(None, 2)
            if code == 0 and len(parts) == 3 and parts[0] == "Device":
                return parts[2]
        return None

    def print_enabled(self, *steps):
        code, lines = run_probe(WINE, PROBE, self.work, ["wait 60 Print Manager"] + list(steps) +
                                ["enabled %d" % PRINT], 90)
        self.assertEqual(code, 0, "probe step %d of %s failed" % (code, steps))
        return lines[-1] == "enabled %d 1" % PRINT

    def test_print_follows_the_default_printer(self):
        if not os.environ.get("CUPS_SERVER"):
            if os.environ.get("KVLC_TEST_COMMAND"):
                self.fail("the test command's print service is not running")
            self.skipTest("no private print service (run through tools/test.sh)")
        reporting_client_output(self.session, self.out)

    def session(self):
        self.start = os.path.join(self.work, "start")
        os.makedirs(self.start)
        srv = self.server = TestServer(tls_flags=1, session="x11",
                                       settings={"LogLevel": 3, "MultipleWindowMode": 0, "PromptWhenDone": 1})
        peer = FilePeer(block=4000).attach(srv)
        peer.spool = [("a.ps", b"%!PS-Adobe-3.0\nfirst\n", "p", 1700000000),
                      ("b.ps", b"%!PS-Adobe-3.0\nsecond\n", "p", 1700000001)]
        srv.start()
        srv.expect_request(minor=81, timeout=60)
        start_spool_client(self, srv, peer, CLIENT, WINE)

        # The list opens the print manager with Print on (the client's spooler has set the print
        # service's default queue as the default printer); without a default printer the next
        # update of its buttons turns it off, and on again once there is one.
        self.assertTrue(self.print_enabled("select %d a.ps" % LIST))
        self.device = self.default_printer()
        self.assertTrue(self.device)
        self.addCleanup(self.reg, "add", WINDOWS_KEY, "/v", "Device", "/t", "REG_SZ", "/d", self.device, "/f")
        self.assertEqual(self.reg("delete", WINDOWS_KEY, "/v", "Device", "/f")[0], 0)
        self.assertFalse(self.print_enabled("select %d b.ps" % LIST))
        self.assertEqual(self.reg("add", WINDOWS_KEY, "/v", "Device", "/t", "REG_SZ", "/d", self.device, "/f")[0], 0)
        self.assertTrue(self.print_enabled("select %d a.ps" % LIST))

        srv.send_packet(50, b"")
        self.assertEqual(self.proc.wait(timeout=60), 0)


if __name__ == "__main__":
    CLIENT, WINE, PROBE = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1])
