"""The session road's answers through the real program under Wine, against the test server: the
input capabilities that end every visual list (message 101), without Xv (the default) and with
it. Arguments: the client (kvlc.exe.so) and the Wine loader; the test command provides the X
display and the Wine prefix."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))

from testserver import glx, wire  # noqa: E402
from client_runner import ScriptedSession, configure  # noqa: E402

os.environ["KVLC_ANSWERS"] = "default"
UPDATE_DEVICE = 85  # XMorvoUpdateDevice: a JSON text, zero-padded
ROOT = 0x00200001


def update_device_documents(conn):
    return [json.loads(r.body.rstrip(b"\0").decode("utf-8")) for r in conn.matching(minor=UPDATE_DEVICE)]


class SessionRoad(ScriptedSession, unittest.TestCase):
    def test_every_visual_list_ends_with_the_input_capabilities(self):
        visuals = b"".join(glx.visual(v) for v in (0x21, 0x22))
        for settings, xv in (({}, False), ({"XVideo": 1}, True)):
            with self.subTest(settings=settings):
                def script(srv):
                    # The screen comes with the root window. The requests the client sends before
                    # the end are all read.
                    srv.send_packet(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 800, 600, 24))
                    srv.send_packet(glx.OP_VISUALS, visuals)
                    srv.send_packet(glx.OP_VISUALS, visuals)
                conn, text = self.session(settings, script)
                documents = [d for d in update_device_documents(conn) if "delayed input" in d]
                self.assertEqual(len(documents), 2, text)
                for document in documents:
                    self.assertIs(document["delayed input"], True)
                    self.assertEqual("xv adaptors" in document, xv, document)
                    for adaptor in document.get("xv adaptors", []):
                        self.assertEqual(len(adaptor.get("ports", [])), adaptor["nPorts"], adaptor)
                        self.assertTrue(all("id" in port for port in adaptor.get("ports", [])), adaptor)
                self.server.stop()
                self.server = None


if __name__ == "__main__":
    unittest.main(argv=configure(sys.argv), verbosity=2)
