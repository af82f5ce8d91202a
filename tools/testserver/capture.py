"""The client's copy audit: minor 94 carries the JPEG of a copied image (a 32-bit count, then the
bytes). `decode_audit` gives the JPEG and the decoded image (Debian's python3-pil)."""

import io
import struct

MINOR_AUDIT_COPY_RECT = 94


def decode_audit(req):
    """Minor 94 as a dict: jpeg (bytes), width, height, image (PIL, RGB)."""
    from PIL import Image
    (n,) = struct.unpack_from("<I", req.body, 0)
    jpeg = bytes(req.body[4:4 + n])
    if len(jpeg) != n:
        raise ValueError("audit image shorter than its count: %d of %d bytes" % (len(jpeg), n))
    image = Image.open(io.BytesIO(jpeg))
    image.load()
    return {"jpeg": jpeg, "width": image.width, "height": image.height, "image": image.convert("RGB")}
