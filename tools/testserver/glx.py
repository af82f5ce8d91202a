"""GLX over the session: the bodies of message 100 that carry a GLX request of an X client, and
the minor-51 replies the client answers with. Written from the GLX protocol (an X request: major,
minor, 16-bit length in 4-byte units, fields in the X client's byte order) and the session's
framing of message 100 and reply 51.

    body = glx.message(client=3, request=glx.request(7, [1, 4], swapped=True), swapped=True,
                       compress=True, sequence=0x1234)
    reply = glx.decode_reply(req.body)    # req: a minor-51 request the client sent
"""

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
