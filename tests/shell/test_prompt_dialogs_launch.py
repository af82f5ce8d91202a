"""The server's startup prompt in a running session under Wine, answered as a user would from
another Wine process (the probe): an answer refused for a missing field keeps what the prompt
showed, so a read-only password still goes back, encrypted, once the field is filled in. The test
server holds its own P-256 key. Arguments: the client (kvlc.exe.so), the Wine loader and the probe
(file_manager_probe.exe.so); the test command provides the X display and the Wine prefix."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)

from testserver import TestServer, prompt, wire  # noqa: E402
import client_runner  # noqa: E402
from client_runner import configure, own_caption, run_probe, start_folder, stop_client  # noqa: E402

PROBE = None
ROOT = 0x00200001
HOST = 440  # the startup prompt's host box


class StartupPromptLaunch(unittest.TestCase):
    def setUp(self):
        self.title = own_caption("startup-prompt")
        self.key = prompt.PromptKey()
        self.server = TestServer(tls_flags=1, session="x11", idle_timeout=60,
                                 settings={"MultipleWindowMode": 0, "ShowServerStatus": 0, "CustomTitle": self.title})
        self.server.start()
        self.work = tempfile.TemporaryDirectory(prefix="kvlc-prompt-")
        self.client = None

    def tearDown(self):
        stop_client(self.client)
        self.server.stop()
        self.key.close()
        self.work.cleanup()

    def test_a_refused_answer_keeps_the_read_only_password_for_the_next(self):
        srv = self.server
        # The host is asked (empty), the password shown read-only.
        flags = [2, 0, 1, 0, 0, 1, 1]
        texts = ["", "", "s3cret", "", "", "3", self.key.public_der]
        srv.expect_request(minor=81, timeout=60)
        srv.send_packet(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 800, 600, 24))
        srv.send_packet(54, prompt.host_prompt(0, flags, texts))
        srv.expect_request(minor=prompt.MINOR_STARTUP_PROMPT, timeout=120)
        srv.send_packet(50, b"")
        with tempfile.TemporaryFile() as out, start_folder() as start:
            self.client = subprocess.Popen([client_runner.WINE, client_runner.CLIENT, "-server",
                                            "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp, "-cookie", "c"],
                                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                           cwd=start, env=dict(os.environ, KVLC_ANSWERS="117=999,default"))
            # This client's own main window first; the prompt is then looked for in its process.
            code, lines = run_probe(PROBE, self.work.name, "wait 60 " + self.title, "wait 60 KVL Connection Parameters", "press 1",
                                     "settext %d typed.example" % HOST, "press 1", "gone 30")
            ended = self.client.wait(timeout=90) if code == 0 else None
            out.seek(0)
            log = out.read().decode("utf-8", "replace")
        self.assertEqual(code, 0, "probe step %d failed\n%s\n%s" % (code, lines, log))
        self.assertEqual(ended, 0, log)
        self.assertIn("You must enter all required information.", log)
        answers = srv.wait_connection(timeout=5).matching(minor=prompt.MINOR_STARTUP_PROMPT)
        self.assertEqual(len(answers), 1, log)
        _, got = prompt.decode_startup_prompt(answers[0])
        self.assertEqual(got[0], b"typed.example")
        self.assertEqual(self.key.open(got[2], got[6]), b"s3cret")
        self.assertNotIn("s3cret", log)


if __name__ == "__main__":
    argv = configure(sys.argv)
    PROBE = sys.argv[3]
    unittest.main(argv=argv, verbosity=2)
