"""GLX across a server reset, end to end under Wine with Mesa: the session sends the root and the
visual list, an X client makes a context current on its GL window, the server resets (message 18,
as an XDMCP session does after its login screen) and sends the root and the visual list again;
the client's contexts are then made and found by their ids as before, its GL window made again
takes a context and draws, and when the X client goes away (message 91) its contexts go with it.
Arguments: the client (kvlc.exe.so) and the Wine loader.
"""

import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "display"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))

from testserver import TestServer, glx, wire  # noqa: E402
import client_runner  # noqa: E402
from test_glx_streams_session import (CONTEXT, GC_FILL, GL_WINDOW, ROOT, ROOT_HEIGHT, ROOT_WIDTH,  # noqa: E402
                                      VISUALS, GlxClient, gl_window_packets)

GLX_BAD_CONTEXT = 20


def session_start(srv):
    """The root, grey, and the visual list: what the server sends at the start of a generation."""
    srv.send_batch([
        (wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, ROOT_WIDTH, ROOT_HEIGHT, 24)),
        (wire.OP_CREATE_GC, wire.create_gc(GC_FILL, 24, foreground=0x808080)),
        (wire.OP_POLY_FILL_RECTANGLE, wire.poly_fill_rectangle(ROOT, GC_FILL, [(0, 0, ROOT_WIDTH, ROOT_HEIGHT)])),
    ])
    srv.send_packet(glx.OP_VISUALS, b"".join(glx.visual(v) for v in VISUALS))


IS_DIRECT = 6  # answers GLXBadContext for an unknown context
CLEAR, CLEAR_COLOR = 127, 130


class GlxReset(unittest.TestCase):

    def context(self, c, visual):
        """Makes the context and asks whether it is direct; the reply's error code (None: found)."""
        c.send(glx.create_context(CONTEXT, visual))
        return c.ask(glx.request(IS_DIRECT, [CONTEXT])).error_code()

    def draw(self, c, visual):
        """The GL window made, the context current on it, a green clear read back; the tag."""
        c.srv.send_batch(gl_window_packets(visual))
        current = c.ask(glx.make_current(GL_WINDOW, CONTEXT, 0))
        self.assertIsNone(current.error_code(), "MakeCurrent on the GL window failed")
        tag = current.fields()["word8"]
        c.send(glx.render([(CLEAR_COLOR, struct.pack("<4f", 0, 1, 0, 1)), (CLEAR, struct.pack("<I", 0x4000))], tag))
        pixel = c.ask(glx.read_pixels(tag, 1, 1, 1, 1))
        self.assertIsNone(pixel.error_code())
        self.assertEqual(pixel.body[:3], b"\x00\xff\x00")
        return tag

    def test_contexts_work_after_a_reset_and_go_with_their_client(self):
        settings = {"LogLevel": 2, "MultipleWindowMode": 0, "ShowServerStatus": 0, "ScalingMode": 0,
                    "Width": ROOT_WIDTH, "Height": ROOT_HEIGHT}
        srv = TestServer(tls_flags=1, session="x11", settings=settings)
        srv.start()
        srv.expect_request(minor=81, timeout=60)
        session_start(srv)
        with client_runner.client_on(srv, ["-cookie", "glx"]) as proc:
            c = GlxClient(srv, srv.wait_connection(timeout=60))
            configs = glx.visual_configs(c.ask(glx.request(glx.GET_VISUAL_CONFIGS, [0])))
            visual = next(v["visual"] for v in configs if v["rgba"] and v["double_buffer"] and v["level"] == 0)
            self.assertIsNone(self.context(c, visual))
            self.draw(c, visual)

            srv.send_packet(wire.OP_SERVER_RESET, wire.server_reset())
            session_start(srv)
            # The same id again (the reset freed the context with its client), found by its id.
            self.assertIsNone(self.context(c, visual))
            # The GL window of the new generation, made with the same id, takes the context.
            tag = self.draw(c, visual)
            self.assertIsNone(c.ask(glx.make_current(0, 0, tag)).error_code())

            srv.send_packet(wire.OP_CLIENT_GONE, wire.client_gone(1))
            # The departed client's context is gone; a new client of that index makes its own.
            self.assertEqual(c.ask(glx.request(IS_DIRECT, [CONTEXT])).error_code(), GLX_BAD_CONTEXT)
            self.assertIsNone(self.context(c, visual))
            srv.send_packet(50, b"")
            self.assertEqual(proc.wait(timeout=60), 0)


if __name__ == "__main__":
    unittest.main(argv=client_runner.configure(sys.argv[:3]), verbosity=2)
