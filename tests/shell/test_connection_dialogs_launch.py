"""The connection's dialogs in the program's launch under Wine: a server whose certificate does not
match the launch's pin gets dialog 415 (with the certificate's details, 416, on request), and
closing it ends the client with a failure code before any session token is sent; an HTTP proxy
(tinyproxy) that asks for Basic credentials gets the credentials prompt 1279. Arguments: the
client (kvlc.exe.so) and the Wine loader; the test command provides the X display and the Wine
prefix."""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

from testserver import TestServer  # noqa: E402

CLIENT = None
WINE = None
WATCHDOG = 90


def run_client(args, answers, env=None):
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen([WINE, CLIENT] + args, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT,
                                env=dict(os.environ, KVLC_ANSWERS=answers, **(env or {})))
        try:
            code = proc.wait(timeout=WATCHDOG)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            code = None
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
    if code is None:
        raise AssertionError("the client did not return within %d s: %s" % (WATCHDOG, text))
    return code, text


class ConnectionDialogsLaunch(unittest.TestCase):
    def setUp(self):
        self.server = TestServer(tls_flags=1, session="x11")
        self.server.start()

    def tearDown(self):
        self.server.stop()

    def test_warning_refuses_and_sends_no_token(self):
        srv = self.server
        pin = "".join("%02x" % (b ^ 0xFF) for b in bytes.fromhex(srv.certfp))
        fingerprint = ":".join(srv.certfp[i:i + 2] for i in range(0, 64, 2)).upper()
        # Close at once; the details first, then Close; the default answers (details once,
        # then Close).
        for answers, details in (("415=2", False), ("415=516,416=8,box=1", True), ("default", True)):
            with self.subTest(answers=answers):
                code, text = run_client(["-server", "127.0.0.1:%d" % srv.port, "-certfp", pin,
                                         "-cookie", "c", "-join", "secret-token"], answers)
                self.assertEqual(code, 1, text)
                self.assertIn("Answered dialog 415 \"Unable to connect to node 127.0.0.1", text)
                self.assertEqual("Answered dialog 416 \"%s\"" % fingerprint in text, details, text)
                self.assertNotIn("Session opened", text)
                for conn in srv.connections:
                    self.assertIsNone(conn.setup, text)

    def test_a_proxy_asking_for_credentials_gets_the_prompt(self):
        srv = self.server
        with tempfile.TemporaryDirectory() as folder:
            probe = socket.socket()
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            probe.close()
            conf = os.path.join(folder, "tinyproxy.conf")
            with open(conf, "w") as f:
                f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n"
                        "BasicAuth kvl-user kvl-pass\n" % port)
                if os.geteuid() == 0:
                    f.write("User nobody\nGroup nogroup\n")
            with open(os.path.join(folder, "tinyproxy.log"), "w") as log:
                proxy = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)
            try:
                deadline = time.time() + 30
                while time.time() < deadline:
                    try:
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()
                        break
                    except OSError:
                        time.sleep(0.1)
                code, text = run_client(["-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp,
                                         "-cookie", "c"], "1279=2,default",
                                        env={"KVL_PROXY": "http://127.0.0.1:%d" % port})
            finally:
                proxy.terminate()
                proxy.wait()
        self.assertEqual(code, 1, text)
        self.assertIn("Answered dialog 1279 \"The proxy 127.0.0.1:%d requires a username and password.\"" % port,
                      text)
        self.assertNotIn("Session opened", text)
        self.assertEqual(srv.connections, [], text)


if __name__ == "__main__":
    CLIENT, WINE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
