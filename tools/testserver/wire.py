"""Byte layouts the test server speaks: the proxy-manager rounds, the X11-style connection set-up
and its replies, client requests, and server packets with compressed chunks.

Everything here is a pure function of bytes, so tests may also use it to build expected values.
All multi-byte fields are little-endian except the proxy manager's length field (big-endian).
"""

import io
import json
import struct
import zlib
from dataclasses import dataclass, field

# --- proxy manager --------------------------------------------------------------------------
PROXY_REQUEST_MAGIC = b"RQ"
PROXY_REPLY_MAGIC = b"RP"
MODE_PLAIN = 27
MODE_TLS = 18
PROXY_HEADER_SIZE = 12
PROXY_MAX_PAYLOAD = 1012
STATUS_EXCLUSIVE = 43       # another user holds exclusive access to the node
STATUS_REFUSED = 44         # the login was refused


@dataclass
class ProxyRequest:
    """One "RQ" request as received: mode, the nonce's 4 bytes as sent, the total length field,
    and in mode 18 the connect string (without its zero byte)."""
    mode: int
    nonce: bytes
    total: int
    byte3: int = 0
    connect_string: bytes = b""
    raw: bytes = b""


def parse_proxy_header(header):
    """Splits a 12-byte "RQ" header; raises ValueError when the magic is wrong."""
    if len(header) != PROXY_HEADER_SIZE or header[:2] != PROXY_REQUEST_MAGIC:
        raise ValueError("not a proxy-manager request: %r" % header[:12])
    total = struct.unpack(">I", header[8:12])[0]
    return ProxyRequest(mode=header[2], byte3=header[3], nonce=bytes(header[4:8]), total=total,
                        raw=bytes(header))


def proxy_reply(status, nonce, payload=b"", magic=PROXY_REPLY_MAGIC, byte3=0, total=None):
    """An "RP" reply: magic, status, a byte not examined, the nonce as sent, the big-endian total
    length (12 + payload unless given), then the payload."""
    if total is None:
        total = PROXY_HEADER_SIZE + len(payload)
    return bytes(magic[:2]) + bytes([status & 255, byte3 & 255]) + bytes(nonce[:4]) + \
        struct.pack(">I", total & 0xFFFFFFFF) + bytes(payload)


# --- X11-style connection set-up ------------------------------------------------------------
AUTH_PREFIX = b"ORVANEWEB"
EXTENSION_NAME = b"DQR_Morvo"
X_QUERY_EXTENSION = 98
MINOR_QUERY_DESKTOP = 1
MINOR_REGISTER_DEVICE = 2
MINOR_ACCEPT_DEVICE = 3


def pad4(n):
    return (4 - n % 4) % 4


@dataclass
class SetupRequest:
    byte_order: int
    protocol_major: int
    protocol_minor: int
    auth_name: bytes
    auth_data: bytes
    raw: bytes

    @property
    def token(self):
        """The launch token: the authorisation data after the fixed prefix (None without it)."""
        if not self.auth_data.startswith(AUTH_PREFIX):
            return None
        return self.auth_data[len(AUTH_PREFIX):]


def setup_request_sizes(first12):
    """From the first 12 bytes of the set-up request: (name length, data length), each to be
    followed by padding to 4. Raises ValueError for a byte order other than 'l'."""
    if first12[0] != 0x6C:
        raise ValueError("set-up byte order %#x is not 'l'" % first12[0])
    name_len, data_len = struct.unpack_from("<HH", first12, 6)
    return name_len, data_len


def parse_setup_request(first12, rest):
    name_len, data_len = setup_request_sizes(first12)
    major, minor = struct.unpack_from("<HH", first12, 2)
    name = rest[:name_len]
    data_at = name_len + pad4(name_len)
    return SetupRequest(byte_order=first12[0], protocol_major=major, protocol_minor=minor,
                        auth_name=bytes(name), auth_data=bytes(rest[data_at:data_at + data_len]),
                        raw=bytes(first12) + bytes(rest))


def setup_refused(reason):
    """A refused set-up: 0, the reason's length, protocol 11.0, the reason padded to 4."""
    reason = bytes(reason)[:255]
    body = reason + b"\0" * pad4(len(reason))
    return struct.pack("<BBHHH", 0, len(reason), 11, 0, len(body) // 4) + body


def setup_accepted(width=1920, height=1080, root_depth=24, root_window=0x000002A0,
                   resource_mask=0x001FFFFF, resource_base=0x00200000, vendor=b"KVL test server",
                   width_mm=None, height_mm=None):
    """An accepted X11 set-up with one pixmap format and one screen of one depth and visual."""
    formats = [(1, 1, 32), (root_depth, 32 if root_depth > 16 else root_depth, 32)]
    visual_id = 0x21
    head = struct.pack("<IIIIHHBBBBBBBB4x", 11000000, resource_base, resource_mask, 256,
                       len(vendor), 65535, 1, len(formats), 0, 0, 32, 32, 8, 255)
    out = bytearray(head)
    out += vendor + b"\0" * pad4(len(vendor))
    for depth, bpp, pad in formats:
        out += struct.pack("<BBB5x", depth, bpp, pad)
    wmm = width_mm if width_mm is not None else width * 254 // 960
    hmm = height_mm if height_mm is not None else height * 254 // 960
    out += struct.pack("<IIIIIHHHHHHIBBBB", root_window, 0x20, 0xFFFFFF, 0, 0,
                       width, height, wmm, hmm, 1, 1, visual_id, 0, 0, root_depth, 1)
    out += struct.pack("<BxHxxxx", root_depth, 1)
    out += struct.pack("<IBBHIII4x", visual_id, 4, 8, 256, 0xFF0000, 0x00FF00, 0x0000FF)
    return struct.pack("<BBHHH", 1, 0, 11, 0, len(out) // 4) + bytes(out)


def query_extension_reply(sequence, present=True, major_opcode=140, first_event=0, first_error=0):
    return struct.pack("<BBHIBBBB20x", 1, 0, sequence & 0xFFFF, 0, 1 if present else 0,
                       major_opcode if present else 0, first_event, first_error)


def query_desktop_reply(sequence, document, status=1, compress=False, windows_desktop=False,
                        size=None, units=None, packed=None):
    """The QueryDesktop reply: 32-byte header, then the document padded to 4 bytes. The
    document (bytes, or a dict sent as JSON) is zlib-compressed when asked; `packed` (zlib
    data, e.g. from zlib_bomb) is sent as the compressed document in its place; `size` and
    `units` override the header's document size and data length (to script faulty replies)."""
    if packed is not None:
        compress, document = True, b""
    if isinstance(document, dict):
        document = json.dumps(document).encode()
    data = bytes(packed) if packed is not None else zlib.compress(document) if compress else bytes(document)
    padded = data + b"\0" * pad4(len(data))
    flags = (1 if compress else 0) | (2 if windows_desktop else 0)
    return struct.pack("<BBHiI4xI12x", 1, status, sequence & 0xFFFF,
                       len(padded) // 4 if units is None else units, flags,
                       len(data) if size is None else size) + padded


def zlib_bomb(size, prefix=b'{"Pad": "', suffix=b'"}', fill=b" "):
    """zlib data of a document of `size` bytes: prefix, fill repeated, suffix. Made piece by
    piece, so the document itself is never held (a few hundred kilobytes per 200 MB)."""
    comp = zlib.compressobj(9)
    out = [comp.compress(prefix)]
    left = size - len(prefix) - len(suffix)
    piece = fill * (1 << 20)
    while left > 0:
        n = min(left, len(piece))
        out.append(comp.compress(piece[:n]))
        left -= n
    out.append(comp.compress(suffix))
    out.append(comp.flush())
    return b"".join(out)


def register_device_reply(sequence, status=1, extra=b"", flags=0):
    """The RegisterDevice reply: 32 bytes with the extra length in 4-byte units, then the extra
    bytes (padded to 4)."""
    extra = bytes(extra) + b"\0" * pad4(len(extra))
    return struct.pack("<BBHIB23x", 1, status, sequence & 0xFFFF, len(extra) // 4, flags) + extra


def decode_desktop_description(body):
    """The RegisterDevice payload: plain JSON text or zlib data (there is no flag; the padding
    zeros follow either). Returns (parsed object or None, JSON text bytes or None)."""
    text = None
    stripped = bytes(body).rstrip(b"\0")
    if stripped.startswith(b"{"):
        text = stripped
    else:
        try:
            text = zlib.decompressobj().decompress(bytes(body))
        except zlib.error:
            return None, None
    try:
        return json.loads(text.decode("utf-8")), text
    except (UnicodeDecodeError, ValueError):
        return None, text


# --- client requests ------------------------------------------------------------------------
MAX_REQUEST_BYTES = 64 << 20


@dataclass
class Request:
    """One request from the client: major and minor opcode, the length in 4-byte units as the
    wire gives it (whole request), whether the long form was used, the body after the header
    (with its padding) and the raw bytes."""
    major: int
    minor: int
    length: int
    long_form: bool
    body: bytes
    raw: bytes = field(repr=False)

    def u8(self, offset):
        return self.body[offset]

    def u16(self, offset):
        return struct.unpack_from("<H", self.body, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.body, offset)[0]

    @property
    def sub_code(self):
        """Sub-code of a minor-38 request (16-bit at the start of the body)."""
        return self.u16(0)

    def to_json(self):
        return {"major": self.major, "minor": self.minor, "length": self.length,
                "long": self.long_form, "hex": self.raw.hex()}


def decode_error_request(req):
    """The fields of an error request (minor 89, a raw 80-byte block): opcode of the failing
    server message, X error code, count of quoted bytes, packet sequence number, quoted bytes."""
    body = req.body
    if req.minor != 89 or len(body) < 76:
        raise ValueError("not an error request")
    count = min(body[3], 64)
    return {"opcode": body[1], "code": body[2], "count": body[3],
            "sequence": struct.unpack_from("<Q", body, 4)[0], "data": bytes(body[12:12 + count])}


def take_request(buffer):
    """Removes one whole request from the front of the bytearray and returns it, or None when
    the buffer does not hold a whole one yet. Raises ValueError for an impossible length."""
    if len(buffer) < 4:
        return None
    major, minor, short_len = struct.unpack_from("<BBH", buffer, 0)
    if short_len:
        total, header = short_len * 4, 4
    else:
        if len(buffer) < 8:
            return None
        units = struct.unpack_from("<I", buffer, 4)[0]
        if units < 2:
            raise ValueError("long request length %d" % units)
        total, header = units * 4, 8
    if total > MAX_REQUEST_BYTES:
        raise ValueError("request of %d bytes" % total)
    if len(buffer) < total:
        return None
    raw = bytes(buffer[:total])
    del buffer[:total]
    return Request(major=major, minor=minor, length=total // 4, long_form=not short_len,
                   body=raw[header:], raw=raw)


# --- server packets -------------------------------------------------------------------------
OP_IMAGE = 20
OP_ACK_REQUEST = 39
OP_COMPRESSED = 90
METHOD_LZ4 = 1
METHOD_ZSTD = 2


def packet(opcode, payload=b""):
    """One packet: opcode, length byte, and for 255 bytes or more the byte 255 and a 32-bit
    length, then the payload."""
    payload = bytes(payload)
    if len(payload) < 255:
        return bytes([opcode & 255, len(payload)]) + payload
    return bytes([opcode & 255, 255]) + struct.pack("<I", len(payload)) + payload


IMAGE_PALETTE = 0x01
IMAGE_DELTA = 0x02
IMAGE_YCOCG = 0x08
IMAGE_ZLIB = 0x20


def image_payload(width, height, depth, coded, flags=0, drawable=0, gc=0, x=0, y=0):
    """The payload of an image packet (opcode 20): drawable, GC, x, y, width, height, depth,
    flags, then the coded data."""
    return struct.pack("<IIhhHHBB", drawable, gc, x, y, width, height, depth & 63, flags & 255) + bytes(coded)


def ycocg_planes(raw):
    """The lossless planar YCoCg transform of R, G, B bytes: the Y, Co and Cg planes."""
    y, co, cg = bytearray(), bytearray(), bytearray()
    for i in range(0, len(raw) - 2, 3):
        r, g, b = raw[i], raw[i + 1], raw[i + 2]
        o = (b - r) & 255
        t = (r + (o >> 1)) & 255
        c = (t - g) & 255
        y.append((g + (c >> 1)) & 255)
        co.append(o)
        cg.append(c)
    return y, co, cg


def image_coding(depth, raw, palette=False, delta=False, zlib_layer=False, ycocg=False):
    """Codes raw image bytes (depth 1: rows of ceil(width / 8) bytes; 8: a byte per pixel;
    16: two; 24: R, G, B; 32: four) and returns (flags, coded). A palette (depths 8, 16, 24, 32,
    at most 256 distinct pixels) packs indices least significant bits first; planar YCoCg (depth
    24) sends the Y, Co and Cg planes, each delta coded with `delta`; delta alone reduces every
    byte by the byte one pixel before it; zlib wraps the result."""
    raw = bytes(raw)
    flags = 0
    coded = raw
    size = {1: 1, 4: 1, 8: 1, 16: 2, 24: 3, 32: 4}[depth]
    if palette:
        if depth == 1:
            raise ValueError("depth 1 has its own one-entry palette form")
        pixels = [raw[i:i + size] for i in range(0, len(raw), size)]
        entries = list(dict.fromkeys(pixels))
        if len(entries) > 256:
            raise ValueError("more than 256 colours")
        index = {e: i for i, e in enumerate(entries)}
        bits = 0 if len(entries) == 1 else 1 if len(entries) == 2 else 2 if len(entries) <= 4 \
            else 4 if len(entries) <= 16 else 8
        table = b"".join(entries)  # an entry is the pixel's own bytes
        packed = bytearray()
        if bits:
            acc = used = 0
            for px in pixels:
                acc |= index[px] << used
                used += bits
                if used == 8:
                    packed.append(acc)
                    acc = used = 0
            if used:
                packed.append(acc)
        coded = bytes([len(entries) & 255]) + table + bytes(packed)
        flags |= IMAGE_PALETTE
    elif ycocg:
        if depth != 24:
            raise ValueError("planar YCoCg codes depth-24 images")
        planes = ycocg_planes(raw)
        if delta:
            for plane in planes:
                for i in range(len(plane) - 1, 0, -1):
                    plane[i] = (plane[i] - plane[i - 1]) & 255
        coded = bytes(planes[0] + planes[1] + planes[2])
        flags |= IMAGE_YCOCG | (IMAGE_DELTA if delta else 0)
    elif delta:
        out = bytearray(raw)
        for i in range(len(raw) - 1, size - 1, -1):
            out[i] = (raw[i] - raw[i - size]) & 255
        coded = bytes(out)
        flags |= IMAGE_DELTA
    if zlib_layer:
        coded = zlib.compress(coded)
        flags |= IMAGE_ZLIB
    return flags, coded


def packets(items):
    """Packets back to back from (opcode, payload) pairs."""
    return b"".join(packet(op, payload) for op, payload in items)


def tiny_packets(opcode, size):
    """`size` bytes of packets without payload (2 bytes each), all of one operation."""
    return bytes([opcode, 0]) * (size // 2)


def size_shift(compressed_len, expanded_len):
    """The smallest shift s (0 to 15) with compressed_len << s >= expanded_len."""
    s = 0
    while s < 15 and (compressed_len << s) < expanded_len:
        s += 1
    return s


def chunk(method, data, reset=False, shift=None, expanded_len=0):
    """A compressed chunk (the payload of an opcode-90 packet): header byte (bit 7 reset,
    bits 6-4 method, bits 3-0 size shift) and the compressed data."""
    if shift is None:
        shift = size_shift(len(data), expanded_len)
    return bytes([(0x80 if reset else 0) | ((method & 7) << 4) | (shift & 15)]) + bytes(data)


class ChunkCompressor:
    """Compression state of one connection: LZ4 blocks stand alone; zstd chunks are consecutive
    pieces of one stream, each ended by a block flush, until a chunk resets it."""

    def __init__(self):
        self._zstd = None

    @staticmethod
    def lz4(data, reset=False, shift=None):
        import lz4.block
        data = bytes(data)
        block = lz4.block.compress(data, store_size=False) if data else b"\0"
        return chunk(METHOD_LZ4, block, reset, shift, len(data))

    def zstd(self, data, reset=None, shift=None):
        """The next piece of the zstd stream. The first piece of a connection, and any piece
        with reset, starts a new stream and sets bit 7."""
        import zstandard
        if reset is None:
            reset = self._zstd is None
        if reset or self._zstd is None:
            self._zstd = zstandard.ZstdCompressor(level=3).compressobj()
            reset = True
        data = bytes(data)
        piece = self._zstd.compress(data) + self._zstd.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK)
        return chunk(METHOD_ZSTD, piece, reset, shift, len(data))


# --- drawing and window messages of the display layer ---------------------------------------
OP_CREATE_DRAWABLE, OP_FREE_DRAWABLE, OP_CREATE_GC = 1, 2, 3
OP_POLY_POINT, OP_POLY_LINE, OP_POLY_SEGMENT, OP_POLY_RECTANGLE = 10, 11, 12, 13
OP_POLY_FILL_RECTANGLE, OP_POLY_ARC, OP_POLY_FILL_ARC, OP_FILL_POLY = 14, 15, 16, 17
OP_SERVER_RESET, OP_COPY_AREA, OP_SERVER_COUNTERS, OP_DISPLAY_CONTROL = 18, 22, 51, 55
OP_MAP_WINDOW, OP_UNMAP_WINDOW, OP_CREATE_WINDOW, OP_CLEAR_AREA = 59, 60, 72, 75
OP_TEXT, OP_SET_FONT_INFO, OP_PUT_GLYPH, OP_CLIENT_GONE, OP_END_SESSION = 84, 87, 88, 91, 50
OP_GET_IMAGE, OP_COPY_PLANE, OP_PUT_CACHED_IMAGE, OP_WINDOW_CONTROL = 21, 23, 25, 74
OP_VIDEO_START, OP_VIDEO_END, OP_VIDEO_FRAME = 123, 124, 125
MINOR_IMAGE_REPLY = 14

# GC components in bit order with their packed widths ("tile" is a pixel flag and a value).
GC_COMPONENTS = [("function", "B"), ("plane_mask", "I"), ("foreground", "I"), ("background", "I"),
                 ("line_width", "H"), ("line_style", "B"), ("cap_style", "B"), ("join_style", "B"),
                 ("fill_style", "B"), ("fill_rule", "B"), ("tile", "BI"), ("stipple", "I"),
                 ("tile_x", "H"), ("tile_y", "H"), ("font", "I"), ("subwindow_mode", "B"),
                 ("graphics_exposures", "B"), ("clip_x", "H"), ("clip_y", "H"), ("clip_mask", "I"),
                 ("dash_offset", "H"), ("dash_list", None), ("arc_mode", "B")]

# Window attributes in bit order with their widths (one-byte values are signed).
WINDOW_ATTRIBUTES = [("background_pixmap", "I"), ("background_pixel", "I"), ("border_pixmap", "I"),
                     ("border_pixel", "I"), ("bit_gravity", "b"), ("win_gravity", "b"),
                     ("backing_store", "b"), ("backing_planes", "I"), ("backing_pixel", "I"),
                     ("override_redirect", "b"), ("save_under", "b"), ("event_mask", "I"),
                     ("do_not_propagate", "b"), ("colormap", "I"), ("cursor", "I")]


def create_drawable(drawable, kind, width, height, depth, x=0, y=0):
    """Message 1: kind 0 the root window, 1 a pixmap."""
    return struct.pack("<IBhhHHB", drawable, kind, x, y, width, height, depth)


def free_drawable(drawable):
    """Message 2."""
    return map_window(drawable)


def create_gc(gc, depth, **values):
    """Message 3: id, depth, the value mask and the values packed in bit order."""
    mask, body = 0, b""
    for bit, (name, fmt) in enumerate(GC_COMPONENTS):
        if name not in values or fmt is None:
            continue
        mask |= 1 << bit
        v = values[name]
        body += struct.pack("<" + fmt, *(v if isinstance(v, tuple) else (v,)))
    return struct.pack("<IBI", gc, depth, mask) + body


def _primitive(drawable, gc, fmt, elements):
    return struct.pack("<II", drawable, gc) + b"".join(struct.pack("<" + fmt, *e) for e in elements)


def poly_point(drawable, gc, points):
    """Messages 10 and 11 (points of i16 x, y)."""
    return _primitive(drawable, gc, "hh", points)


def poly_segment(drawable, gc, segments):
    """Message 12 (i16 x1, y1, x2, y2)."""
    return _primitive(drawable, gc, "hhhh", segments)


def poly_rectangle(drawable, gc, rectangles):
    """Messages 13 and 14 (i16 x, y, u16 width, height)."""
    return _primitive(drawable, gc, "hhHH", rectangles)


def poly_arc(drawable, gc, arcs):
    """Messages 15 and 16 (i16 x, y, u16 width, height, i16 angle1, angle2)."""
    return _primitive(drawable, gc, "hhHHhh", arcs)


poly_line, poly_fill_rectangle, poly_fill_arc = poly_point, poly_rectangle, poly_arc


def fill_poly(drawable, gc, shape, points):
    """Message 17: the shape byte at offset 8, the points from offset 9."""
    return struct.pack("<IIB", drawable, gc, shape) + b"".join(struct.pack("<hh", *p) for p in points)


def copy_area(src, dst, gc, src_x, src_y, dst_x, dst_y, width, height):
    """Message 22."""
    return struct.pack("<IIIhhhhHH", src, dst, gc, src_x, src_y, dst_x, dst_y, width, height)


def copy_plane(src, dst, gc, src_x, src_y, dst_x, dst_y, width, height, plane):
    """Message 23: message 22's fields and the bit plane."""
    return copy_area(src, dst, gc, src_x, src_y, dst_x, dst_y, width, height) + struct.pack("<I", plane)


def varint(value):
    """Little-endian base 128: 7 bits a byte, bit 7 set when another byte follows."""
    out = bytearray()
    while True:
        out.append((value & 0x7F) | (0x80 if value > 0x7F else 0))
        value >>= 7
        if not value:
            return bytes(out)


def put_cached_image(drawable, gc, x, y, index):
    """Message 25: drawable and GC as varints, i16 x and y, the cache index (0 the newest)."""
    return varint(drawable) + varint(gc) + struct.pack("<hh", x, y) + varint(index)


def get_image(drawable, x, y, width, height, tag=None):
    """Message 21: 12 bytes, or 14 with the reply tag."""
    body = struct.pack("<IhhHH", drawable, x, y, width, height)
    return body if tag is None else body + struct.pack("<H", tag)


def video_start(window, codec, width, height, flags=0):
    """Message 123."""
    return struct.pack("<IBBHH", window, codec, flags, width, height)


def video_end(window):
    """Message 124."""
    return struct.pack("<I", window)


def video_frame(window, gc, frame):
    """Message 125: window, GC, one compressed frame."""
    return struct.pack("<II", window, gc) + bytes(frame)


def image_reply(body):
    """A GetImage reply (request minor 14): (flags, tag, coded data)."""
    flags, tag, length = body[1], struct.unpack_from("<H", body, 2)[0], struct.unpack_from("<I", body, 8)[0]
    return flags, tag, bytes(body[12:12 + length])


def image_decoding(depth, flags, coded, count):
    """Undoes image_coding (zlib, then palette or delta) for `count` pixels of depth 8, 16, 24 or
    32: the raw bytes (depth 24: R, G, B per pixel)."""
    data = bytes(coded)
    if flags & IMAGE_ZLIB:
        # The client's stream ends at a sync flush, without the final block.
        data = zlib.decompressobj().decompress(data)
    size = {8: 1, 16: 2, 24: 3, 32: 4}[depth]
    if flags & IMAGE_PALETTE:
        entries = data[0] or 256
        table = [data[1 + i * size:1 + (i + 1) * size] for i in range(entries)]
        bits = 0 if entries == 1 else 1 if entries == 2 else 2 if entries <= 4 else 4 if entries <= 16 else 8
        packed = data[1 + entries * size:]
        out = bytearray()
        for i in range(count):
            index = 0
            if bits:
                bit = i * bits
                index = (packed[bit // 8] >> (bit % 8)) & ((1 << bits) - 1)
            out += table[index]
        return bytes(out)
    if flags & IMAGE_DELTA:
        out = bytearray(data)
        for i in range(size, len(out)):
            out[i] = (out[i] + out[i - size]) & 255
        return bytes(out)
    return data


def map_window(window):
    """Messages 59 and 60, and 2: the window's id."""
    return struct.pack("<I", window)


unmap_window = map_window


def create_window(window, parent, x, y, width, height, border_width=0, visual=0, **attributes):
    """Message 72: byte 8 is not read; the attribute mask and values follow from offset 23."""
    body = struct.pack("<IIBhhHHHI", window, parent, 0, x, y, width, height, border_width, visual)
    if attributes:
        mask, values = 0, b""
        for bit, (name, fmt) in enumerate(WINDOW_ATTRIBUTES):
            if name in attributes:
                mask |= 1 << bit
                values += struct.pack("<" + fmt, attributes[name])
        body += struct.pack("<I", mask) + values
    return body


def clear_area(window, x, y, width, height):
    """Message 75."""
    return struct.pack("<IhhHH", window, x, y, width, height)


def server_reset():
    """Message 18: no payload is read."""
    return b""


def display_control(sub_operation, value=0):
    """Message 55: the sub-operation byte and a 16-bit value."""
    return struct.pack("<BH", sub_operation, value)


def client_gone(client_index):
    """Message 91: the 16-bit index of the client that went away."""
    return struct.pack("<H", client_index)


def server_counters(document, first=0):
    """Message 51: a zero byte, then a JSON text (a dict is serialised)."""
    text = document if isinstance(document, (bytes, bytearray)) else json.dumps(document).encode()
    return bytes([first]) + bytes(text)


def set_font_info(font, first_row, last_row, first_col, last_col, ascent, descent):
    """Message 87."""
    return struct.pack("<IBBBBhh", font, first_row, last_row, first_col, last_col, ascent, descent)


def put_glyph(font, row, col, left, right, width, ascent, descent, rows):
    """Message 88 with byte metrics (flag 2): rows are bytes objects of (right - left + 7) // 8
    bytes, bit 0 the leftmost pixel."""
    return struct.pack("<IBBB5b", font, row, col, 2, left, right, width, ascent, descent) + b"".join(rows)


def text(drawable, gc, x, y, chars, image=False):
    """Message 84 with one-byte characters."""
    return struct.pack("<IIBhh", drawable, gc, 1 | (4 if image else 0), x, y) + bytes(chars)


# --- file transfers ---------------------------------------------------------------------------
OP_FILE_TRANSFER = 115


def file_transfer(direction, kind, sub_kind, status, value=0, first=b"", second=b"", data=b""):
    """A file-transfer message (operation 115): direction, kind, sub-kind and status bytes, the
    64-bit value, the two name lengths and the data length, then both names and the data."""
    return (struct.pack("<BBBBQiiI", direction, kind, sub_kind, status, value, len(first), len(second), len(data))
            + first + second + data)


class ForwardPipe(io.RawIOBase):
    """A write-only stream that cannot seek, as a pipe: zipfile writes a data descriptor after every
    entry into it. The bytes written are in `data`."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def zip_forward(files, zip64=False):
    """A zip archive of {name: bytes} as Python's zipfile writes it into a pipe: it cannot seek, so
    every entry carries a data descriptor (zip64 sizes with force_zip64)."""
    import zipfile

    pipe = ForwardPipe()
    with zipfile.ZipFile(pipe, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name, content in files.items():
            with archive.open(name, "w", force_zip64=zip64) as entry:
                entry.write(content)
    return bytes(pipe.data)


OP_RENDER, OP_COMPOSITE = 120, 121
# Picture formats by their pixman codes: bits per pixel, type, a, r, g, b.
PICT_X8R8G8B8, PICT_A8R8G8B8 = 0x20020888, 0x20028888


def render_create_picture(picture, drawable, format_code=PICT_X8R8G8B8):
    """RENDER sub-op 6: a picture of a drawable, no attributes."""
    return struct.pack("<BIII", 6, picture, drawable, format_code)


def render_solid_fill(picture, argb):
    """RENDER sub-op 16: a solid source picture of a premultiplied ARGB value."""
    return struct.pack("<BII", 16, picture, argb)


def render_fill_rectangles(op, picture, argb, rectangles):
    """RENDER sub-op 2: rectangles (x, y, width, height) filled with a premultiplied ARGB value."""
    return struct.pack("<BBII", 2, op, picture, argb) + b"".join(struct.pack("<hhHH", *r) for r in rectangles)


def render_composite(op, source, mask, destination, src, mask_at, dst, width, height):
    """RENDER sub-op 0: source (and mask, 0 for none) onto destination; src, mask_at and dst are
    (x, y) pairs."""
    return struct.pack("<BBIIIhhhhhhHH", 0, op, source, mask, destination, *src, *mask_at, *dst, width, height)


def composite_redirect(window, manual=False):
    """Composite sub-op 1: the window's subtree redirected (automatically unless manual)."""
    return struct.pack("<BIB", 1, window, 1 if manual else 0)
