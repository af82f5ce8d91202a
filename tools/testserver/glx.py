"""GLX over the session: the bodies of message 100 that carry a GLX request of an X client, and
the minor-51 replies the client answers with. Written from the GLX protocol (an X request: major,
minor, 16-bit length in 4-byte units, fields in the X client's byte order) and the session's
framing of message 100 and reply 51.

    body = glx.message(client=3, request=glx.request(7, [1, 4], swapped=True), swapped=True,
                       compress=True, sequence=0x1234)
    reply = glx.decode_reply(req.body)    # req: a minor-51 request the client sent
"""

import math
import struct
import zlib
from dataclasses import dataclass

OP_GLX = 100          # server message carrying one GLX request
OP_VISUALS = 101      # server message carrying the visual list
REPLY_MINOR = 51      # the client's request carrying a GLX reply
FLAG_SWAPPED = 1
FLAG_COMPRESSED = 2


def _order(swapped):
    return ">" if swapped else "<"


def request(minor, fields=(), swapped=False, major=0x80, tail=b""):
    """A GLX request: 32-bit fields (ints, or bytes taken as they are), then `tail`, padded to 4
    bytes; the length field counts the whole request."""
    order = _order(swapped)
    body = b"".join(f if isinstance(f, (bytes, bytearray)) else struct.pack(order + "I", f & 0xFFFFFFFF)
                    for f in fields) + bytes(tail)
    body += b"\0" * (-len(body) % 4)
    return struct.pack(order + "BBH", major, minor, (len(body) + 4) // 4) + body


def render(commands, tag, swapped=False):
    """A Render request (minor 1): each command (opcode, body bytes) with its 16-bit length and
    opcode in front, padded to 4 bytes."""
    order = _order(swapped)
    out = b""
    for opcode, body in commands:
        body = bytes(body) + b"\0" * (-len(body) % 4)
        out += struct.pack(order + "HH", len(body) + 4, opcode) + body
    return request(1, [tag], swapped=swapped, tail=out)


def message(client, req, swapped=False, compress=False, sequence=0):
    """The body of message 100: u16 client index, flags (bit 0 byte-swapped client, bit 1
    zlib-compressed request), u16 sequence number (little-endian), then the request."""
    flags = (FLAG_SWAPPED if swapped else 0) | (FLAG_COMPRESSED if compress else 0)
    data = zlib.compress(bytes(req), 6) if compress else bytes(req)
    return struct.pack("<HBH", client, flags, sequence) + data


def visual(vid, klass=4, depth=24, bits=8, entries=256, masks=(0xFF0000, 0xFF00, 0xFF), offsets=(16, 8, 0)):
    """One 48-byte visual record of message 101."""
    return struct.pack("<IHHHHIIIIIIh10x", vid, klass, bits, entries, depth, *masks, *offsets, 0)


@dataclass
class Reply:
    """A GLX reply as the client sent it: the X client's index, whether the body came deflated,
    the 32-byte header (in the X client's byte order) and the body (inflated)."""
    client: int
    compressed: bool
    header: bytes
    body: bytes

    def fields(self, swapped=False):
        """type, sequence, length and the three 32-bit words at 8, 12 and 16 of the header."""
        kind, seq, length, a, b, c = struct.unpack_from(_order(swapped) + "BxHIIII", self.header, 0)
        return {"type": kind, "sequence": seq, "length": length, "word8": a, "word12": b, "word16": c}

    def error_code(self, swapped=False):
        """The error code of an error record (type 0), else None."""
        if self.header[0] != 0:
            return None
        return struct.unpack_from(_order(swapped) + "I", self.header, 8)[0]


def decode_reply(body, swapped=False):
    """Splits the body of a minor-51 request: byte 1 the form (0 plain, 8 + p deflated with p
    padding bytes), u16 client index at 2, the header at 4 and the body after it."""
    body = bytes(body)
    if len(body) < 36:
        raise ValueError("GLX reply of %d bytes" % len(body))
    form = body[1]
    client = struct.unpack_from("<H", body, 2)[0]
    header = body[4:36]
    data = body[36:]
    length = struct.unpack_from(_order(swapped) + "I", header, 4)[0] * 4
    if form >= 8:
        packed = data[:len(data) - (form - 8)]
        data = zlib.decompressobj().decompress(packed)
        if len(data) != length:
            raise ValueError("deflated body of %d bytes for a length of %d" % (len(data), length))
    elif form != 0:
        raise ValueError("reply form %d" % form)
    return Reply(client=client, compressed=form >= 8, header=header, body=data[:length])


# --- glxinfo-like and glxgears-like streams ---------------------------------------------------------
# Composed from the GLX protocol: GLX minors, the render opcodes of the GL calls used here and the
# single opcodes (a single request's minor is the GL call's opcode; its first field the context tag).

RENDER, CREATE_CONTEXT, DESTROY_CONTEXT, MAKE_CURRENT = 1, 3, 4, 5
QUERY_VERSION, SWAP_BUFFERS, GET_VISUAL_CONFIGS = 7, 11, 14
QUERY_EXTENSIONS_STRING, QUERY_SERVER_STRING, CLIENT_INFO, GET_FB_CONFIGS = 18, 19, 20, 21
NEW_LIST, END_LIST, GEN_LISTS, FINISH, READ_PIXELS, GET_STRING = 101, 102, 104, 108, 111, 129

GL_VENDOR, GL_RENDERER, GL_VERSION, GL_EXTENSIONS = 0x1F00, 0x1F01, 0x1F02, 0x1F03
GLX_VENDOR, GLX_VERSION, GLX_EXTENSIONS = 1, 2, 3

# name: (render opcode, argument layout in struct letters: I enum/uint, i int, f float, d double)
GL_CALLS = {
    "CallList": (1, "I"), "Begin": (4, "I"), "End": (23, ""), "Normal3f": (30, "fff"),
    "Vertex3f": (70, "fff"), "Lightfv": (87, "II4f"), "Materialfv": (97, "II4f"), "ShadeModel": (104, "I"),
    "Clear": (127, "I"), "ClearColor": (130, "ffff"), "Disable": (138, "I"), "Enable": (139, "I"),
    "Frustum": (175, "dddddd"), "LoadIdentity": (176, ""), "MatrixMode": (179, "I"), "PopMatrix": (183, ""),
    "PushMatrix": (184, ""), "Rotatef": (186, "ffff"), "Translatef": (190, "fff"), "Viewport": (191, "iiii"),
}
# Calls sent as single requests (in order with the render commands around them).
GL_SINGLES = {"NewList": (NEW_LIST, "II"), "EndList": (END_LIST, ""), "GenLists": (GEN_LISTS, "i")}


def client_info(major, minor, extensions, swapped=False):
    """ClientInfo: the client's GLX version and its GL extension string."""
    return request(CLIENT_INFO, [major, minor, len(extensions)], swapped, tail=extensions)


def glxinfo_queries(client_extensions=b"GL_ARB_multitexture", screen=0, swapped=False):
    """The glxinfo-like stream up to its context: version, client info (the client's GL
    extensions), the server's strings, the visual configurations and the FBConfigs (each but
    ClientInfo answers)."""
    return [request(QUERY_VERSION, [1, 4], swapped), client_info(1, 4, client_extensions, swapped),
            request(QUERY_SERVER_STRING, [screen, GLX_VENDOR], swapped),
            request(QUERY_SERVER_STRING, [screen, GLX_VERSION], swapped),
            request(QUERY_SERVER_STRING, [screen, GLX_EXTENSIONS], swapped),
            request(QUERY_EXTENSIONS_STRING, [screen], swapped),
            request(GET_VISUAL_CONFIGS, [screen], swapped), request(GET_FB_CONFIGS, [screen], swapped)]


def create_context(context, visual, screen=0, share=0, direct=False, swapped=False):
    return request(CREATE_CONTEXT, [context, visual, screen, share, bytes([int(direct), 0, 0, 0])], swapped)


def make_current(drawable, context, old_tag=0, swapped=False):
    """MakeCurrent; its reply carries the new context tag at byte 8."""
    return request(MAKE_CURRENT, [drawable, context, old_tag], swapped)


def gl_strings(tag, swapped=False):
    """The glxinfo-like stream's GL queries on a current context: vendor, renderer, version,
    extensions."""
    return [request(GET_STRING, [tag, name], swapped) for name in (GL_VENDOR, GL_RENDERER, GL_VERSION, GL_EXTENSIONS)]


def read_pixels(tag, x, y, width, height, format=0x1907, type=0x1401, swapped=False):
    """ReadPixels (GL_RGB bytes by default); its reply's body holds the rows, the bottom row first."""
    return request(READ_PIXELS, [tag, x, y, width, height, format, type, b"\0\0\0\0"], swapped)


def reply_string(reply, swapped=False):
    """The text of a GetString, QueryServerString or QueryExtensionsString reply (its count at
    byte 12 for GetString, else the body up to its first NUL)."""
    return reply.body.split(b"\0", 1)[0].decode("latin-1")


def visual_configs(reply, swapped=False):
    """GetVisualConfigs: a dict per visual with the fixed properties by name."""
    names = ("visual", "class", "rgba", "red", "green", "blue", "alpha", "accum_red", "accum_green",
             "accum_blue", "accum_alpha", "double_buffer", "stereo", "buffer_size", "depth", "stencil",
             "aux_buffers", "level")
    f = reply.fields(swapped)
    count, props = f["word8"], f["word12"]
    words = struct.unpack(_order(swapped) + "%dI" % (count * props), reply.body[:4 * count * props])
    return [dict(zip(names, words[i * props:i * props + len(names)])) for i in range(count)]


def fb_configs(reply, swapped=False):
    """GetFBConfigs: a dict of attribute pairs per FBConfig."""
    f = reply.fields(swapped)
    count, attributes = f["word8"], f["word12"]
    words = struct.unpack(_order(swapped) + "%dI" % (count * attributes * 2), reply.body[:8 * count * attributes])
    return [{words[2 * (i * attributes + k)]: words[2 * (i * attributes + k) + 1] for k in range(attributes)}
            for i in range(count)]


# GL enums of the gears.
GL_QUADS, GL_QUAD_STRIP = 7, 8
GL_FLAT, GL_SMOOTH, GL_COMPILE = 0x1D00, 0x1D01, 0x1300
GL_PROJECTION, GL_MODELVIEW = 0x1701, 0x1700
GL_LIGHT0, GL_POSITION, GL_FRONT, GL_AMBIENT_AND_DIFFUSE = 0x4000, 0x1203, 0x0404, 0x1602
GL_CULL_FACE, GL_LIGHTING, GL_DEPTH_TEST, GL_NORMALIZE = 0x0B44, 0x0B50, 0x0B71, 0x0BA1
GL_COLOR_BUFFER_BIT, GL_DEPTH_BUFFER_BIT = 0x4000, 0x0100


def _gear(inner, outer, width, teeth, depth):
    """The GL calls of one toothed wheel around the z axis: flat front and back faces with their
    teeth, the outward faces, and a smooth inner cylinder."""
    import math
    r0, r1, r2 = inner, outer - depth / 2.0, outer + depth / 2.0
    step = 2.0 * math.pi / teeth / 4.0
    half = width * 0.5
    calls = [("ShadeModel", GL_FLAT)]

    def angle(i, k=0):
        return i * 2.0 * math.pi / teeth + k * step

    for z, nz, front in ((half, 1.0, True), (-half, -1.0, False)):
        calls.append(("Normal3f", 0.0, 0.0, nz))
        calls.append(("Begin", GL_QUAD_STRIP))
        for i in range(teeth + 1):
            a = angle(i)
            ring = [(r0 * math.cos(a), r0 * math.sin(a)), (r1 * math.cos(a), r1 * math.sin(a))]
            if i < teeth:
                ring += [(r0 * math.cos(a), r0 * math.sin(a)),
                         (r1 * math.cos(angle(i, 3)), r1 * math.sin(angle(i, 3)))]
            if not front:  # each pair the other way round: the back face turns away
                ring = [q for pair in zip(ring[1::2], ring[0::2]) for q in pair]
            calls += [("Vertex3f", x, y, z) for x, y in ring]
        calls.append(("End",))
        calls.append(("Begin", GL_QUADS))
        for i in range(teeth):
            quad = [(r1, 0), (r2, 1), (r2, 2), (r1, 3)]
            if not front:
                quad = quad[::-1]
            calls += [("Vertex3f", r * math.cos(angle(i, k)), r * math.sin(angle(i, k)), z) for r, k in quad]
        calls.append(("End",))
    # Outward faces of the teeth.
    calls.append(("Begin", GL_QUAD_STRIP))
    for i in range(teeth):
        points = [(r1, angle(i)), (r2, angle(i, 1)), (r2, angle(i, 2)), (r1, angle(i, 3)), (r1, angle(i + 1))]
        for (ra, aa), (rb, ab) in zip(points, points[1:]):
            ux, uy = rb * math.cos(ab) - ra * math.cos(aa), rb * math.sin(ab) - ra * math.sin(aa)
            calls.append(("Normal3f", uy, -ux, 0.0))
            calls += [("Vertex3f", ra * math.cos(aa), ra * math.sin(aa), half),
                      ("Vertex3f", ra * math.cos(aa), ra * math.sin(aa), -half)]
    calls += [("Vertex3f", r1, 0.0, half), ("Vertex3f", r1, 0.0, -half), ("End",)]
    # The inner cylinder.
    calls += [("ShadeModel", GL_SMOOTH), ("Begin", GL_QUAD_STRIP)]
    for i in range(teeth + 1):
        a = angle(i)
        calls += [("Normal3f", -math.cos(a), -math.sin(a), 0.0),
                  ("Vertex3f", r0 * math.cos(a), r0 * math.sin(a), -half),
                  ("Vertex3f", r0 * math.cos(a), r0 * math.sin(a), half)]
    calls.append(("End",))
    return calls


# (colour, inner, outer, width, teeth, tooth depth, x, y, turn factor, turn offset)
GEARS = [((0.8, 0.1, 0.0, 1.0), 1.0, 4.0, 1.0, 20, 0.7, -3.0, -2.0, 1.0, 0.0),
         ((0.0, 0.8, 0.2, 1.0), 0.5, 2.0, 2.0, 10, 0.7, 3.1, -2.0, -2.0, -9.0),
         ((0.2, 0.2, 1.0, 1.0), 1.3, 2.0, 0.5, 10, 0.7, -3.1, 4.2, -2.0, -25.0)]


def gears_setup(width, height):
    """The glxgears-like set-up: projection, light, state and one display list per gear (lists
    1, 2, 3 of a fresh context, asked for with GenLists)."""
    aspect = height / float(width)
    calls = [("Viewport", 0, 0, width, height), ("MatrixMode", GL_PROJECTION), ("LoadIdentity",),
             ("Frustum", -1.0, 1.0, -aspect, aspect, 5.0, 60.0), ("MatrixMode", GL_MODELVIEW), ("LoadIdentity",),
             ("Translatef", 0.0, 0.0, -40.0), ("Lightfv", GL_LIGHT0, GL_POSITION, 5.0, 5.0, 10.0, 0.0),
             ("Enable", GL_CULL_FACE), ("Enable", GL_LIGHTING), ("Enable", GL_LIGHT0), ("Enable", GL_DEPTH_TEST)]
    for n, (colour, inner, outer, w, teeth, depth, *_rest) in enumerate(GEARS, 1):
        calls += [("GenLists", 1), ("NewList", n, GL_COMPILE),
                  ("Materialfv", GL_FRONT, GL_AMBIENT_AND_DIFFUSE) + colour]
        calls += _gear(inner, outer, w, teeth, depth) + [("EndList",)]
    return calls + [("Enable", GL_NORMALIZE)]


def gears_frame(frame):
    """One frame's calls (the swap not included): the view turned, each gear's list placed."""
    angle = 2.0 * frame
    calls = [("Clear", GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT), ("PushMatrix",), ("Rotatef", 20.0, 1.0, 0.0, 0.0),
             ("Rotatef", 30.0, 0.0, 1.0, 0.0), ("Rotatef", 0.0, 0.0, 0.0, 1.0)]
    for n, (*_g, x, y, turn, offset) in enumerate(GEARS, 1):
        calls += [("PushMatrix",), ("Translatef", x, y, 0.0), ("Rotatef", turn * angle + offset, 0.0, 0.0, 1.0),
                  ("CallList", n), ("PopMatrix",)]
    return calls + [("PopMatrix",)]


def _pack(layout, args, swapped):
    order = _order(swapped)
    return struct.pack(order + layout, *args) if layout else b""


def gl_requests(calls, tag, swapped=False, limit=4096):
    """The GLX requests of GL calls on the context `tag`: consecutive render calls gathered into
    Render requests of at most `limit` bytes of commands, single calls as their own requests."""
    out, commands, size = [], [], 0

    def flush():
        nonlocal commands, size
        if commands:
            out.append(render(commands, tag, swapped))
        commands, size = [], 0

    for call in calls:
        name, args = call[0], call[1:]
        if name in GL_SINGLES:
            flush()
            minor, layout = GL_SINGLES[name]
            out.append(request(minor, [tag] + [a & 0xFFFFFFFF for a in args], swapped))
            continue
        opcode, layout = GL_CALLS[name]
        body = _pack(layout, args, swapped)
        if size + len(body) + 4 > limit:
            flush()
        commands.append((opcode, body))
        size += len(body) + 4
    flush()
    return out


def calls_text(calls):
    """The calls as lines "Name arg ..." (floats with every digit), for a program that makes
    them straight through GL."""
    return "".join(" ".join([c[0]] + [repr(float(a)) if isinstance(a, float) else str(a) for a in c[1:]]) + "\n"
                   for c in calls)
