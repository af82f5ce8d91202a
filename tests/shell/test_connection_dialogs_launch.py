"""The connection's dialogs in the program's launch under Wine: a server whose certificate does not
match the launch's pin gets dialog 415 (with the certificate's details, 416, on request), and
closing it ends the client with a failure code before any session token is sent; an HTTP proxy
(tinyproxy) that asks for Basic credentials gets the credentials prompt 1279; a server that refuses
every connection under automatic reconnection gets the auto-reconnect dialog 24103, whose Close
ends the client with a failure code; in a session over TLS the main window's certificate command
shows the connection's certificate in the modeless viewer (416), read from another Wine process
(the probe). Arguments: the client (kvlc.exe.so), the Wine loader and the probe
(file_manager_probe.exe.so); the test command provides the X display and the Wine prefix."""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)

from testserver import TestServer, wire  # noqa: E402
import client_runner  # noqa: E402
from client_runner import configure, end_session, own_caption, run_client, run_probe, start_folder, stop_client  # noqa: E402

PROBE = None
ROOT = 0x00200001
SHOW_CERTIFICATE = 34193
MISSING = "<Not Part Of Certificate>"


def openssl_field(pem, option):
    """One field of `openssl x509 -noout <option>` ("serial=0A..." gives "0A...")."""
    out = subprocess.run(["openssl", "x509", "-noout", option, "-in", pem], check=True, capture_output=True,
                         text=True).stdout.strip()
    return out.split("=", 1)[1]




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
        # then Close); Close under automatic reconnection (as every resuming copy runs). The
        # refusal ends the launch at once: no other attempt, no box after the warning.
        for answers, details, extra in (("415=2", False, []), ("415=516,416=8", True, []), ("default", True, []),
                                        ("415=2", False, ["-autotimeout", "30"])):
            with self.subTest(answers=answers, extra=extra):
                began = len(srv.connections)
                code, text = run_client(["-server", "127.0.0.1:%d" % srv.port, "-certfp", pin,
                                         "-cookie", "c", "-join", "secret-token"] + extra,
                                        {"KVLC_ANSWERS": answers})
                self.assertEqual(code, 1, text)
                self.assertIn("Answered dialog 415 \"Unable to connect to node 127.0.0.1", text)
                self.assertEqual(text.count("is not trusted"), 1, text)  # one warning
                self.assertEqual("Answered dialog 416 \"%s\"" % fingerprint in text, details, text)
                self.assertNotIn("Answered box", text)
                self.assertNotIn("Session opened", text)
                self.assertEqual(len(srv.connections) - began, 1, text)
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
                                         "-cookie", "c"],
                                        {"KVLC_ANSWERS": "1279=2,default", "KVL_PROXY": "http://127.0.0.1:%d" % port})
            finally:
                proxy.terminate()
                proxy.wait()
        self.assertEqual(code, 1, text)
        self.assertIn("Answered dialog 1279 \"The proxy 127.0.0.1:%d requires a username and password.\"" % port,
                      text)
        self.assertNotIn("Session opened", text)
        self.assertEqual(srv.connections, [], text)


class AutoReconnectLaunch(unittest.TestCase):
    def test_a_refusing_server_gets_the_auto_reconnect_dialog_whose_close_ends_the_launch(self):
        # The port is held (bound, never listening) for the whole test: every attempt is refused.
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        try:
            began = time.time()
            code, text = run_client(["-server", "127.0.0.1:%d" % held.getsockname()[1], "-cookie", "c",
                                     "-autotimeout", "3"], {"KVLC_ANSWERS": "24103=2,default"})
        finally:
            held.close()
        self.assertEqual(code, 1, text)
        self.assertIn("Answered dialog 24103 \"\nFailed to reconnect after retrying for 3 seconds.\": 2", text)
        self.assertNotIn("Answered box", text)
        self.assertLess(time.time() - began, 60, text)


class CertificateViewerLaunch(unittest.TestCase):
    def setUp(self):
        self.title = own_caption("certificate-viewer")
        self.server = TestServer(tls_flags=1, session="x11", root_name="Kvl Viewer Root", idle_timeout=60,
                                 settings={"MultipleWindowMode": 0, "ShowServerStatus": 0, "CustomTitle": self.title})
        self.server.start()
        self.work = tempfile.TemporaryDirectory(prefix="kvlc-viewer-")
        self.client = None

    def tearDown(self):
        stop_client(self.client)
        self.server.stop()
        self.work.cleanup()

    def probe(self, *steps):
        """Runs the probe's steps: (exit code, 0 or the failed step's number; its output lines)."""
        return run_probe(PROBE, self.work.name, *steps, timeout=120)

    def test_the_certificate_command_shows_the_connections_certificate(self):
        srv = self.server
        with tempfile.TemporaryFile() as out, start_folder() as start:
            self.client = subprocess.Popen([client_runner.WINE, client_runner.CLIENT, "-server",
                                            "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp, "-cookie", "c"],
                                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                           cwd=start)
            srv.expect_request(minor=81, timeout=60)
            srv.send_packet(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 1024, 768, 24))
            fields = {522: "subject CN", 523: "subject O", 524: "subject OU", 525: "serial", 526: "issuer CN",
                      527: "issuer O", 529: "issued on", 530: "expires on", 533: "fingerprint",
                      534: "signature algorithm"}
            # This client's own main window; the viewer is then looked for in its process only.
            code, lines = self.probe("wait 60 " + self.title, "command %d" % SHOW_CERTIFICATE,
                                     "wait 60 Certificate Viewer - 127.0.0.1",
                                     *["text %d" % id_ for id_ in fields], "command 8", "gone 30")
            ended = end_session(srv, self.client) if code == 0 else None
            out.seek(0)
            log = out.read().decode("utf-8", "replace")
        self.assertEqual(code, 0, "probe step %d failed\n%s\n%s" % (code, lines, log))
        self.assertEqual(ended, 0, log)
        shown = {}
        for line in lines:
            _, id_, text = (line.split(" ", 2) + [""])[:3]
            shown[fields[int(id_)]] = text
        pem = srv.identity.cert_path
        self.assertEqual(shown["fingerprint"], ":".join(srv.certfp[i:i + 2] for i in range(0, 64, 2)).upper())
        self.assertEqual(shown["subject CN"], "localhost")
        self.assertEqual(shown["issuer CN"], "Kvl Viewer Root")
        self.assertEqual((shown["subject O"], shown["subject OU"], shown["issuer O"]), (MISSING,) * 3)
        self.assertEqual(shown["serial"], openssl_field(pem, "-serial").upper())
        for field, option in (("issued on", "-startdate"), ("expires on", "-enddate")):
            self.assertEqual(shown[field].split(), openssl_field(pem, option).split(), field)
        self.assertNotIn(shown["signature algorithm"], ("", "Unknown", MISSING))


if __name__ == "__main__":
    argv = configure(sys.argv)
    PROBE = sys.argv[3]
    unittest.main(argv=argv, verbosity=2)
