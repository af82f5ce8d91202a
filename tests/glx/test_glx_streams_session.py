"""GLX end to end under Wine with Mesa: the test server sends the visual list (message 101), an X
window made by the drawing messages with a GL visual, and then GLX requests as an X client's
glxinfo-like and glxgears-like programs would. The glxinfo-like stream gets the GLX version, the
server's strings, the visual configurations and FBConfigs built from Mesa's pixel formats, and the
GL strings of a current context (version capped at 1.4, extensions intersected with the client's).
The glxgears-like stream (display lists of the gears, frames of CallList and SwapBuffers) draws in
the GL window; its last frame, read back through ReadPixels before its swap, is compared with the
same GL calls made straight through opengl32 in a window of the same size (gl_calls).
Arguments: the client (kvlc.exe.so), the Wine loader and gl_calls.exe.so. A mismatching picture is
kept in the current directory as display-session-glx-gears-{client,expected}.ppm.
"""

import os
import subprocess
import sys
import struct
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "display"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))

from testserver import TestServer, glx, wire  # noqa: E402
import client_runner  # noqa: E402
from test_display_session import keep, read_ppm  # noqa: E402

GL_CALLS = None

ROOT, GC_FILL, GL_WINDOW = 0x00200001, 0x00200010, 0x00200003
CONTEXT = 0x00200100
ROOT_WIDTH, ROOT_HEIGHT = 640, 480
# The GL window: its place on the root and its size (no border).
GL_X, GL_Y, GL_SIZE = 40, 30, 256
VISUALS = list(range(0x21, 0x31))  # TrueColor, depth 24
CLIENT_GL_EXTENSIONS = b"GL_ARB_multitexture GL_EXT_bgra GL_ARB_imaging GL_KVLC_none"
GLX_DRAWABLE_TYPE, GLX_VISUAL_ID = 0x8010, 0x800B
BAD_VALUE = 2
DELETE_LISTS = 103
GL_CALL_LISTS, GL_BEGIN, GL_END = 2, 4, 23
GL_COMPILE, GL_TRIANGLES = 0x1300, 4
GLX_WINDOW_BIT, GLX_PBUFFER_BIT = 1, 4


class GlxClient:
    """One X client's GLX requests over the session (client index 1, the drawing messages' ids);
    `ask` waits for the request's minor-51 reply."""

    def __init__(self, srv, conn):
        self.srv, self.conn, self.sequence, self.replies = srv, conn, 0, 0

    def send(self, req):
        self.sequence += 1
        self.srv.send_packet(glx.OP_GLX, glx.message(1, req, sequence=self.sequence))

    def ask(self, req, timeout=60):
        self.send(req)
        self.replies += 1
        reply = self.conn.wait_request(minor=glx.REPLY_MINOR, count=self.replies, timeout=timeout)
        return glx.decode_reply(reply.body)


VENDOR_PRIVATE, VENDOR_PRIVATE_WITH_REPLY = 16, 17
DELETE_TEXTURES, GEN_TEXTURES, IS_TEXTURE = 12, 13, 14
BIND_TEXTURE, GL_TEXTURE_2D = 4117, 0x0DE1


class SwappableClient:
    """Another X client index over the same session, in either byte order; its replies are
    counted with the first client's (one reply stream)."""

    def __init__(self, first, index, swapped):
        self.first, self.index, self.swapped = first, index, swapped

    def send(self, req):
        self.first.sequence += 1
        self.first.srv.send_packet(glx.OP_GLX, glx.message(self.index, req, swapped=self.swapped,
                                                           sequence=self.first.sequence))

    def ask(self, req, timeout=60):
        self.send(req)
        self.first.replies += 1
        reply = self.first.conn.wait_request(minor=glx.REPLY_MINOR, count=self.first.replies, timeout=timeout)
        return glx.decode_reply(reply.body, self.swapped)


def gl_window_packets(visual):
    """The GL window of the visual, mapped, black inside."""
    return [
        (wire.OP_CREATE_WINDOW, wire.create_window(GL_WINDOW, ROOT, GL_X, GL_Y, GL_SIZE, GL_SIZE, 0, visual,
                                                   background_pixel=0)),
        (wire.OP_MAP_WINDOW, wire.map_window(GL_WINDOW)),
    ]


def differing(got, expected):
    """The share of pixels whose samples differ by more than 24 in any channel."""
    width, height, a = got
    b = expected[2]
    bad = sum(1 for i in range(0, width * height * 3, 3)
              if max(abs(a[i] - b[i]), abs(a[i + 1] - b[i + 1]), abs(a[i + 2] - b[i + 2])) > 24)
    return bad / float(width * height)


class GlxStreams(unittest.TestCase):

    def run_session(self, script):
        """Runs the client on a session of the root and the visual list; `script(glx_client)` plays
        once the session is up."""
        settings = {"LogLevel": 2, "MultipleWindowMode": 0, "ShowServerStatus": 0, "ScalingMode": 0,
                    "Width": ROOT_WIDTH, "Height": ROOT_HEIGHT}
        srv = TestServer(tls_flags=1, session="x11", settings=settings)
        srv.start()
        srv.expect_request(minor=81, timeout=60)
        srv.send_batch([
            (wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, ROOT_WIDTH, ROOT_HEIGHT, 24)),
            (wire.OP_CREATE_GC, wire.create_gc(GC_FILL, 24, foreground=0x808080)),
            (wire.OP_POLY_FILL_RECTANGLE, wire.poly_fill_rectangle(ROOT, GC_FILL, [(0, 0, ROOT_WIDTH, ROOT_HEIGHT)])),
        ])
        srv.send_packet(glx.OP_VISUALS, b"".join(glx.visual(v) for v in VISUALS))
        with client_runner.client_on(srv, ["-cookie", "glx"]) as proc:
            script(GlxClient(srv, srv.wait_connection(timeout=60)))
            srv.send_packet(50, b"")
            ended = time.monotonic()
            self.assertEqual(proc.wait(timeout=60), 0)
            return time.monotonic() - ended

    def gl_visual(self, configs):
        """The first double-buffered RGBA visual configuration with a depth buffer."""
        for v in configs:
            if v["rgba"] and v["double_buffer"] and v["depth"] >= 16 and v["level"] == 0:
                return v
        self.fail("no double-buffered RGBA visual with a depth buffer: %s" % configs)

    def make_current(self, c, visual):
        """The GL window of the visual, a context made current on it; its tag."""
        c.srv.send_batch(gl_window_packets(visual))
        c.send(glx.create_context(CONTEXT, visual))
        current = c.ask(glx.make_current(GL_WINDOW, CONTEXT, 0))
        self.assertEqual(current.error_code(), None, "MakeCurrent failed")
        return current.fields()["word8"]

    def test_the_glxinfo_stream_describes_the_local_gl(self):
        def script(c):
            replies = []
            for req in glx.glxinfo_queries(CLIENT_GL_EXTENSIONS):
                if req[1] == glx.CLIENT_INFO:
                    c.send(req)
                else:
                    replies.append(c.ask(req))
            version, vendor, glx_version, server_extensions, extensions, configs, fbconfigs = replies
            self.assertEqual((version.fields()["word8"], version.fields()["word12"]), (1, 4))
            self.assertTrue(glx.reply_string(glx_version).startswith("1.4"), glx.reply_string(glx_version))
            self.assertEqual(glx.reply_string(vendor), "Tavmer DSR")
            self.assertEqual(glx.reply_string(extensions).split(), ["GLX_ARB_multisample", "GLX_EXT_visual_info",
                                                                   "GLX_EXT_visual_rating", "GLX_EXT_import_context"])
            self.assertEqual(glx.reply_string(server_extensions), glx.reply_string(extensions))

            configs, fbconfigs = glx.visual_configs(configs), glx.fb_configs(fbconfigs)
            chosen = self.gl_visual(configs)
            self.assertTrue(set(v["visual"] for v in configs) <= set(VISUALS))
            self.assertEqual(len(fbconfigs), len(configs))
            self.assertTrue(all(f[GLX_DRAWABLE_TYPE] & GLX_WINDOW_BIT for f in fbconfigs))
            self.assertTrue(any(f[GLX_DRAWABLE_TYPE] & GLX_PBUFFER_BIT for f in fbconfigs))
            self.assertEqual(set(f[GLX_VISUAL_ID] for f in fbconfigs), set(v["visual"] for v in configs))

            tag = self.make_current(c, chosen["visual"])
            gl_vendor, renderer, gl_version, gl_extensions = (glx.reply_string(c.ask(r)) for r in glx.gl_strings(tag))
            self.assertTrue(gl_vendor and renderer)
            self.assertRegex(gl_version, r"^1\.4 \(.*Mesa.*\)$")
            got = gl_extensions.split()
            self.assertIn("GL_ARB_multitexture", got)
            self.assertTrue(set(got) <= set(CLIENT_GL_EXTENSIONS.decode().split()), got)
            self.assertNotIn("GL_KVLC_none", got)
            c.send(glx.make_current(0, 0, tag))
            c.send(glx.request(glx.DESTROY_CONTEXT, [CONTEXT]))

        self.run_session(script)

    def test_hostile_list_ranges_and_nesting_are_refused_and_the_session_ends_at_once(self):
        # GenLists ranges the host GL would fill one list at a time, lists and glBegin blocks
        # opened inside each other, CallLists of 2^31 - 1 names of no known type and a DeleteLists
        # over 2^31 - 1 names: the ranges answer BadValue, GL keeps serving, and the session's end
        # is not held up by GL work.
        def script(c):
            chosen = self.gl_visual(glx.visual_configs(c.ask(glx.request(glx.GET_VISUAL_CONFIGS, [0]))))
            tag = self.make_current(c, chosen["visual"])
            for bad in (0x7FFFFFFF, -1):
                self.assertEqual(c.ask(glx.request(glx.GEN_LISTS, [tag, bad])).error_code(), BAD_VALUE, bad)
            for depth in range(50):
                c.send(glx.request(glx.NEW_LIST, [tag, depth + 1, GL_COMPILE]))
                c.send(glx.render([(GL_BEGIN, struct.pack("<I", GL_TRIANGLES))], tag))
            c.send(glx.render([(GL_CALL_LISTS, struct.pack("<iI", 0x7FFFFFFF, 0x140A))], tag))
            c.send(glx.request(DELETE_LISTS, [tag, 1, 0x7FFFFFFF]))
            c.send(glx.render([(GL_END, b"")], tag))
            c.send(glx.request(glx.END_LIST, [tag]))
            lists = c.ask(glx.request(glx.GEN_LISTS, [tag, 2]))
            self.assertIsNone(lists.error_code())
            self.assertGreater(lists.fields()["word8"], 0)
            c.send(glx.request(glx.DESTROY_CONTEXT, [CONTEXT]))

        # The bound catches an end held up by GL work. The client's own end takes well under a
        # second (bench/session_end.py); here Wine also waits up to 2 s for a window manager Xvfb
        # lacks when it hides the main window, and the machine may be loaded.
        self.assertLess(self.run_session(script), 10.0)

    def test_texture_names_through_vendor_private_requests_in_both_byte_orders(self):
        # GenTextures, IsTexture and DeleteTextures as vendor codes 13, 14 and 12: names made,
        # one bound by a render command, deleted without a reply; a code sent without a reply
        # and a context answers nothing. Client 1 in the local byte order, client 2 byte-swapped.
        def script(c):
            chosen = self.gl_visual(glx.visual_configs(c.ask(glx.request(glx.GET_VISUAL_CONFIGS, [0]))))
            c.srv.send_batch(gl_window_packets(chosen["visual"]))
            for index, swapped in ((1, False), (2, True)):
                x = SwappableClient(c, index, swapped)
                context = (index << 21) | 0x100
                x.send(glx.create_context(context, chosen["visual"], swapped=swapped))
                current = x.ask(glx.make_current(GL_WINDOW, context, 0, swapped=swapped))
                self.assertIsNone(current.error_code(swapped), (index, swapped))
                tag = current.fields(swapped)["word8"]
                order = ">" if swapped else "<"

                names = x.ask(glx.request(VENDOR_PRIVATE_WITH_REPLY, [GEN_TEXTURES, tag, 2], swapped))
                self.assertEqual((names.fields(swapped)["length"], names.fields(swapped)["word12"]), (2, 2))
                first, second = struct.unpack(order + "II", names.body[:8])
                self.assertNotEqual(first, second)
                x.send(glx.render([(BIND_TEXTURE, struct.pack(order + "II", GL_TEXTURE_2D, first))], tag, swapped))

                def is_texture(name):
                    reply = x.ask(glx.request(VENDOR_PRIVATE_WITH_REPLY, [IS_TEXTURE, tag, name], swapped))
                    self.assertIsNone(reply.error_code(swapped))
                    return reply.fields(swapped)["word8"]

                self.assertEqual((is_texture(first), is_texture(second)), (1, 0))
                x.send(glx.request(VENDOR_PRIVATE, [GEN_TEXTURES, 0, 1], swapped))  # no context: nothing
                x.send(glx.request(VENDOR_PRIVATE, [DELETE_TEXTURES, tag, 1, first], swapped))
                self.assertEqual(is_texture(first), 0)
                self.assertIsNone(x.ask(glx.make_current(0, 0, tag, swapped=swapped)).error_code(swapped))
                x.send(glx.request(glx.DESTROY_CONTEXT, [context], swapped))

        self.run_session(script)

    def test_the_glxgears_stream_draws_as_opengl32_does(self):
        frames = 3
        pictures = {}

        def script(c):
            chosen = self.gl_visual(glx.visual_configs(c.ask(glx.request(glx.GET_VISUAL_CONFIGS, [0]))))
            pictures["depth"] = chosen["depth"]
            tag = self.make_current(c, chosen["visual"])
            setup = glx.gears_setup(GL_SIZE, GL_SIZE)
            lists = []
            for req in glx.gl_requests(setup, tag):
                if req[1] == glx.GEN_LISTS:
                    lists.append(c.ask(req).fields()["word8"])
                else:
                    c.send(req)
            self.assertEqual(lists, [1, 2, 3])
            for frame in range(frames):
                for req in glx.gl_requests(glx.gears_frame(frame), tag):
                    c.send(req)
                if frame == frames - 1:
                    # The last frame read back from the back buffer before its swap.
                    pixels = c.ask(glx.read_pixels(tag, 0, 0, GL_SIZE, GL_SIZE))
                    self.assertIsNone(pixels.error_code(), "ReadPixels failed")
                    pictures["client"] = top_down(GL_SIZE, GL_SIZE, pixels.body)
                c.send(glx.request(glx.SWAP_BUFFERS, [tag, GL_WINDOW]))
            self.assertIsNone(c.ask(glx.request(glx.FINISH, [tag])).error_code())

        self.run_session(script)
        with tempfile.TemporaryDirectory() as work:
            calls, picture = os.path.join(work, "gears.txt"), os.path.join(work, "gears.ppm")
            with open(calls, "w") as f:
                f.write(glx.calls_text(glx.gears_setup(GL_SIZE, GL_SIZE) + glx.gears_frame(frames - 1)))
            subprocess.run([client_runner.WINE, GL_CALLS, calls, str(GL_SIZE), str(GL_SIZE), str(pictures["depth"]),
                            picture], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120)
            with open(picture, "rb") as f:
                expected = read_ppm(f.read())
        share = differing(pictures["client"], expected)
        if share > 0.01:
            keep("glx-gears-client", pictures["client"])
            keep("glx-gears-expected", expected)
            self.fail("the gears differ from opengl32's in %.1f%% of the pixels" % (100 * share))
        # Not an empty picture: the three gears' colours show (lit, so only their leading channel).
        leading = set()
        for i in range(0, GL_SIZE * GL_SIZE * 3, 3):
            rgb = expected[2][i:i + 3]
            if max(rgb) > 60:
                leading.add(rgb.index(max(rgb)))
        self.assertEqual(leading, {0, 1, 2})


def top_down(width, height, rows):
    """A picture of GL's rows (bottom row first, 3 bytes a pixel, no padding)."""
    row = width * 3
    return (width, height, b"".join(rows[y * row:(y + 1) * row] for y in reversed(range(height))))


if __name__ == "__main__":
    GL_CALLS = sys.argv[3]
    unittest.main(argv=client_runner.configure(sys.argv[:3]), verbosity=2)
