"""The demo X session: a root window, a pixmap, two mapped windows, fills, lines, text in an
uploaded font and an image packet. `demo_packets()` gives the packets in the order they are sent."""

from . import wire

ROOT_WIDTH, ROOT_HEIGHT = 640, 480
# Ids of X client 1 (the set-up's resource mask leaves 21 bits to each client).
ROOT, PIXMAP, WINDOW_A, WINDOW_B = 0x00200001, 0x00200002, 0x00200003, 0x00200004
GC_FILL, GC_LINE, GC_TEXT, FONT = 0x00200010, 0x00200011, 0x00200012, 0x00200020

# Glyphs of the uploaded font: 5 x 7 pixel letters, rows top first, bit 0 the leftmost pixel.
GLYPHS = {
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
}


def _glyph_rows(rows):
    return [bytes([sum(1 << i for i, c in enumerate(r) if c == "1")]) for r in rows]


def image_pixels(width, height):
    """Depth-24 image bytes (R, G, B per pixel): a colour ramp."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            out += bytes([(x * 255) // max(width - 1, 1), (y * 255) // max(height - 1, 1), 128])
    return bytes(out)


def demo_packets():
    """(opcode, payload) pairs; the image packet is coded as the image path expects."""
    items = [
        (wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, ROOT_WIDTH, ROOT_HEIGHT, 24)),
        (wire.OP_CREATE_DRAWABLE, wire.create_drawable(PIXMAP, 1, 64, 64, 24)),
        (wire.OP_CREATE_GC, wire.create_gc(GC_FILL, 24, foreground=0x3060C0)),
        (wire.OP_CREATE_GC, wire.create_gc(GC_LINE, 24, foreground=0xF0C020, line_width=3)),
        (wire.OP_CREATE_GC, wire.create_gc(GC_TEXT, 24, foreground=0x000000, font=FONT)),
        (wire.OP_POLY_FILL_RECTANGLE, wire.poly_fill_rectangle(ROOT, GC_FILL, [(0, 0, ROOT_WIDTH, ROOT_HEIGHT)])),
        (wire.OP_CREATE_WINDOW, wire.create_window(WINDOW_A, ROOT, 40, 40, 300, 200, 2, 0,
                                                   background_pixel=0xE0E0E0, border_pixel=0x202020)),
        (wire.OP_CREATE_WINDOW, wire.create_window(WINDOW_B, ROOT, 280, 180, 320, 260, 0, 0,
                                                   background_pixel=0xFFFFFF)),
        (wire.OP_MAP_WINDOW, wire.map_window(WINDOW_A)),
        (wire.OP_MAP_WINDOW, wire.map_window(WINDOW_B)),
        (wire.OP_POLY_FILL_RECTANGLE, wire.poly_fill_rectangle(PIXMAP, 0, [(0, 0, 64, 64)])),
        (wire.OP_POLY_FILL_ARC, wire.poly_fill_arc(PIXMAP, GC_LINE, [(4, 4, 56, 56, 0, 360 * 64)])),
        (wire.OP_COPY_AREA, wire.copy_area(PIXMAP, WINDOW_A, GC_FILL, 0, 0, 20, 20, 64, 64)),
        (wire.OP_POLY_LINE, wire.poly_line(WINDOW_A, GC_LINE, [(10, 190), (150, 110), (290, 190)])),
        (wire.OP_POLY_SEGMENT, wire.poly_segment(WINDOW_B, GC_LINE, [(10, 10, 310, 250), (10, 250, 310, 10)])),
        (wire.OP_POLY_RECTANGLE, wire.poly_rectangle(WINDOW_B, GC_FILL, [(20, 20, 280, 220)])),
        (wire.OP_FILL_POLY, wire.fill_poly(WINDOW_B, GC_FILL, 2, [(160, 60), (220, 160), (100, 160)])),
        (wire.OP_SET_FONT_INFO, wire.set_font_info(FONT, 0, 0, 32, 126, 7, 1)),
    ]
    for ch, rows in GLYPHS.items():
        items.append((wire.OP_PUT_GLYPH, wire.put_glyph(FONT, 0, ord(ch), 0, 5, 6, 7, 0, _glyph_rows(rows))))
    items.append((wire.OP_TEXT, wire.text(WINDOW_A, GC_TEXT, 120, 30, b"KVL KVL")))
    return items


def demo_image():
    """The image packet of the demo: 96 x 48 pixels into window B at (200, 190)."""
    width, height = 96, 48
    flags, coded = wire.image_coding(24, image_pixels(width, height))
    return wire.image_payload(width, height, 24, coded, flags, WINDOW_B, GC_FILL, 200, 190)
