"""The session socket's own lines in the server's session log, through the real program under Wine:
its connection and TLS lines, and the buffer sizes of the client's registry key (a DWORD or a short
text) as the socket reports them. The test writes the key of its Wine prefix, so it runs alone
(tools/alone.sh). Arguments: the client (kvlc.exe.so) and the Wine loader; the test command
provides the X display and the Wine prefix."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)

import client_runner  # noqa: E402
from client_runner import ScriptedSession, configure  # noqa: E402

KEY = r"HKCU\Software\Brambleshaw\Lattexa\Orvane Kolvix Client x64"


def registry(*args):
    """Runs Wine's reg command on the test's prefix."""
    subprocess.run([client_runner.WINE, "reg"] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False, timeout=120)


class SessionLog(ScriptedSession, unittest.TestCase):
    def tearDown(self):
        super().tearDown()
        registry("delete", KEY, "/v", "SO_SNDBUF", "/f")
        registry("delete", KEY, "/v", "SO_RCVBUF", "/f")

    def session_log(self):
        """Runs a session that the server ends once it is open; the client's session log and the
        server's port."""
        conn, _ = self.session({}, lambda srv: None)
        logged = b"".join(r.body for r in conn.matching(minor=77))
        return logged.decode("utf-8", "replace"), self.server.port

    def test_the_connection_and_tls_lines_reach_the_session_log(self):
        logged, port = self.session_log()
        self.assertIn("Connecting to 127.0.0.1:%d (127.0.0.1:%d)." % (port, port), logged)
        self.assertIn("Established socket connection to 127.0.0.1:%d" % port, logged)
        self.assertIn("Negotiated TLS connection with 127.0.0.1:%d, cipher suite is " % port, logged)
        self.assertNotIn("Requested SO_", logged)

    def test_the_registry_s_buffer_sizes_are_set_and_reported_whatever_their_type(self):
        for kind, send, receive in (("REG_DWORD", "131072", "262144"), ("REG_SZ", "65536", "196608")):
            with self.subTest(kind=kind):
                registry("add", KEY, "/v", "SO_SNDBUF", "/t", kind, "/d", send, "/f")
                registry("add", KEY, "/v", "SO_RCVBUF", "/t", kind, "/d", receive, "/f")
                logged, _ = self.session_log()
                self.server.stop()
                self.server = None
                # Granted or not (the system may round a size), each request is reported.
                self.assertIn("Requested SO_SNDBUF buffer size %dKB" % (int(send) // 1024), logged)
                self.assertIn("Requested SO_RCVBUF buffer size %dKB" % (int(receive) // 1024), logged)


if __name__ == "__main__":
    unittest.main(argv=configure(sys.argv), verbosity=2)
