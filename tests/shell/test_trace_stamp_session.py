"""Request-trace stamps end to end: kvlc.exe under Wine with "TimestampTrace" in the server's
settings writes a stamp file into its current folder; the file decodes with cbor2 and holds a
start and an end stamp for each message the server sent. Arguments: the client (kvlc.exe.so)
and the Wine loader."""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)

from client_runner import configure, run_client  # noqa: E402
from testserver import TestServer  # noqa: E402


class TraceStampSession(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kvlc-stamps-")
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def run_session(self, settings):
        srv = self.server = TestServer(tls_flags=1, session="x11", settings=settings)
        srv.start()
        srv.expect_request(minor=81, timeout=30)
        srv.send_batch([(68, b"\0"), (7, b"x")])
        srv.stall(0.5)
        srv.send_packet(50, b"")  # end of session
        code, text = run_client(["-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp, "-cookie", "c"],
                                {"KVLC_ANSWERS": "default"}, cwd=self.folder)
        self.assertEqual(code, 0, text)
        return glob.glob(os.path.join(self.folder, "KVL_trace_*.stamp"))

    def test_each_message_is_stamped_at_its_start_and_end(self):
        files = self.run_session({"TimestampTrace": 1})
        self.assertEqual(len(files), 1, files)
        out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "decode_stamps.py"), files[0]],
                             capture_output=True, check=True).stdout
        decoded = json.loads(out)
        self.assertTrue(decoded["signature"])
        self.assertTrue(decoded["closed"], "the notifier closes the file when its loop ends")
        self.assertEqual(decoded["frequency"], 10000000)
        ids = [pair[0] for pair in decoded["pairs"]]
        for op in (68, 7, 50):
            self.assertIn(op, ids)
            self.assertIn(op + 128, ids)
            self.assertLess(ids.index(op), ids.index(op + 128))

    def test_without_the_setting_no_file_is_written(self):
        self.assertEqual(self.run_session({}), [])


if __name__ == "__main__":
    unittest.main(argv=configure(sys.argv) + ["-v"])
