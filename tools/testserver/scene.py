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


# --- the drawing scene: every drawing message, into nested bordered windows and pixmaps ----------

DRAW_WIDTH, DRAW_HEIGHT = 320, 240
BITMAP, WINDOW_C, WINDOW_V = 0x00200005, 0x00200006, 0x00200007
GC_ROOT, GC_BITS, GC_PLANE, GC_THIN = 0x00200013, 0x00200014, 0x00200015, 0x00200016
# (id, parent, x, y, width, height, border, background, border pixel); created and mapped in order.
DRAW_WINDOWS = [
    (WINDOW_A, ROOT, 10, 10, 200, 150, 3, 0xE0E0E0, 0x202020),
    (WINDOW_C, WINDOW_A, 20, 20, 100, 60, 2, 0xFFFFFF, 0x800000),
    (WINDOW_B, ROOT, 170, 100, 130, 120, 1, 0xC0F0C0, 0x004000),
    (WINDOW_V, ROOT, 230, 10, 64, 48, 0, 0x000000, 0x000000),
]
VIDEO_CODEC_AUTO_H264 = 10
VIDEO_WIDTH, VIDEO_HEIGHT = 64, 48
# The codings of the image packets: (palette, delta, zlib, planar YCoCg), each with its target,
# place and GC.
IMAGE_CODINGS = [
    ((False, False, False, False), ROOT, 4, 200, GC_FILL),
    ((True, False, False, False), WINDOW_A, 10, 100, 0),
    ((False, True, False, False), WINDOW_C, 85, 30, GC_FILL),
    ((False, False, True, False), WINDOW_B, 5, 5, 0),
    ((True, False, True, False), PIXMAP, 30, 40, GC_FILL),
    ((False, True, True, False), ROOT, 300, 225, 0),
    ((False, False, False, True), ROOT, 40, 222, GC_FILL),
    ((False, True, True, True), ROOT, 150, 222, 0),
]
IMAGE_WIDTH, IMAGE_HEIGHT = 24, 16


def coding_image(index):
    """Depth-24 image bytes (R, G, B) of coding number `index`: stripes of at most 16 colours."""
    out = bytearray()
    for y in range(IMAGE_HEIGHT):
        for x in range(IMAGE_WIDTH):
            out += bytes([((x // 3) * 32 + index * 5) & 255, (y // 4) * 60, (200 - index * 30) & 255])
    return bytes(out)


def drawing_image_packets():
    """(payload, raw R, G, B bytes) of each coding's image packet, in the order they are sent."""
    out = []
    for i, ((palette, delta, zlib_layer, ycocg), target, x, y, gc) in enumerate(IMAGE_CODINGS):
        raw = coding_image(i)
        flags, coded = wire.image_coding(24, raw, palette=palette, delta=delta, zlib_layer=zlib_layer, ycocg=ycocg)
        out.append((wire.image_payload(IMAGE_WIDTH, IMAGE_HEIGHT, 24, coded, flags, target, gc, x, y), raw))
    return out


def drawing_packets(video_units):
    """(opcode, payload) pairs of the drawing scene; image packets (opcode 20) among them. The video
    stream's access units go to WINDOW_V, its last picture staying."""
    items = [
        (wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, DRAW_WIDTH, DRAW_HEIGHT, 24)),
        (wire.OP_CREATE_DRAWABLE, wire.create_drawable(PIXMAP, 1, 64, 64, 24)),
        (wire.OP_CREATE_DRAWABLE, wire.create_drawable(BITMAP, 1, 16, 16, 1)),
        (wire.OP_CREATE_GC, wire.create_gc(GC_ROOT, 24, foreground=0x406080)),
        (wire.OP_CREATE_GC, wire.create_gc(GC_FILL, 24, foreground=0x3060C0)),
        (wire.OP_CREATE_GC, wire.create_gc(GC_LINE, 24, foreground=0xF0C020, line_width=3)),
        (wire.OP_CREATE_GC, wire.create_gc(GC_BITS, 1, foreground=1)),
        (wire.OP_CREATE_GC, wire.create_gc(GC_PLANE, 24, foreground=0xC02020, background=0x20C020)),
        (wire.OP_CREATE_GC, wire.create_gc(GC_THIN, 24, foreground=0x8040A0)),
        (wire.OP_POLY_FILL_RECTANGLE, wire.poly_fill_rectangle(ROOT, GC_ROOT, [(0, 0, DRAW_WIDTH, DRAW_HEIGHT)])),
    ]
    for wid, parent, x, y, w, h, border, background, border_pixel in DRAW_WINDOWS:
        items.append((wire.OP_CREATE_WINDOW, wire.create_window(wid, parent, x, y, w, h, border, 0,
                                                                background_pixel=background,
                                                                border_pixel=border_pixel)))
        items.append((wire.OP_MAP_WINDOW, wire.map_window(wid)))
    star = [(65, 10), (80, 100), (10, 40), (120, 40), (50, 100)]
    items += [
        (wire.OP_POLY_FILL_RECTANGLE, wire.poly_fill_rectangle(PIXMAP, 0, [(0, 0, 64, 64)])),
        (wire.OP_POLY_FILL_ARC, wire.poly_fill_arc(PIXMAP, GC_LINE, [(4, 4, 56, 56, 0, 360 * 64)])),
        (wire.OP_POLY_FILL_RECTANGLE, wire.poly_fill_rectangle(BITMAP, 0, [(0, 0, 16, 16)])),
        (wire.OP_POLY_FILL_RECTANGLE, wire.poly_fill_rectangle(BITMAP, GC_BITS, [(2, 2, 6, 12), (10, 4, 4, 4)])),
        (wire.OP_POLY_POINT, wire.poly_point(WINDOW_C, GC_FILL, [(2, 2), (4, 2), (6, 3), (98, 58), (99, 59)])),
        (wire.OP_POLY_LINE, wire.poly_line(WINDOW_A, GC_LINE, [(5, 140), (100, 5), (195, 140)])),
        (wire.OP_POLY_SEGMENT, wire.poly_segment(WINDOW_B, 0, [(0, 0, 129, 119), (0, 119, 129, 0)])),
        (wire.OP_POLY_RECTANGLE, wire.poly_rectangle(ROOT, GC_THIN, [(5, 5, 310, 230), (0, 0, 319, 239)])),
        (wire.OP_POLY_ARC, wire.poly_arc(WINDOW_C, GC_LINE, [(10, 10, 60, 40, 0, 270 * 64)])),
        (wire.OP_POLY_FILL_ARC, wire.poly_fill_arc(WINDOW_A, 0, [(150, 100, 40, 40, 0, 360 * 64)])),
        (wire.OP_FILL_POLY, wire.fill_poly(WINDOW_B, GC_FILL, 1, star)),
    ]
    for payload, _ in drawing_image_packets():
        items.append((wire.OP_IMAGE, payload))
    items += [
        (wire.OP_COPY_AREA, wire.copy_area(PIXMAP, WINDOW_C, GC_FILL, 0, 0, 60, 10, 50, 40)),
        (wire.OP_COPY_PLANE, wire.copy_plane(BITMAP, WINDOW_A, GC_PLANE, 0, 0, 150, 10, 16, 16, 1)),
        (wire.OP_CLEAR_AREA, wire.clear_area(WINDOW_A, 0, 120, 0, 0)),
        (wire.OP_CLEAR_AREA, wire.clear_area(WINDOW_C, 10, 10, 30, 20)),
        # The cache's newest image, then the fourth newest (the delta-coded one), which becomes the newest.
        (wire.OP_PUT_CACHED_IMAGE, wire.put_cached_image(WINDOW_B, GC_FILL, 60, 80, 0)),
        (wire.OP_PUT_CACHED_IMAGE, wire.put_cached_image(ROOT, 0, 40, 200, 3)),
        (wire.OP_PUT_CACHED_IMAGE, wire.put_cached_image(ROOT, 0, 70, 200, 0)),
        (wire.OP_VIDEO_START, wire.video_start(WINDOW_V, VIDEO_CODEC_AUTO_H264, VIDEO_WIDTH, VIDEO_HEIGHT)),
    ]
    for unit in video_units:
        items.append((wire.OP_VIDEO_FRAME, wire.video_frame(WINDOW_V, 0, unit)))
    items.append((wire.OP_VIDEO_END, wire.video_end(WINDOW_V)))
    return items


def access_units(stream):
    """The access units of an Annex B H.264 stream that puts a delimiter (type 9) before each."""
    starts = []
    i = 0
    while True:
        i = stream.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        if stream[i + 3] & 0x1F == 9:
            starts.append(i - 1 if i > 0 and stream[i - 1] == 0 else i)
        i += 3
    return [stream[a:b] for a, b in zip(starts, starts[1:] + [len(stream)])]


# The composite scene: a top-level window holding a child that is redirected on its own
# (automatically: copied into the top-level whenever the presenter reads), drawn into through
# RENDER and the core after the redirection.
COMP_WINDOW, COMP_CHILD = 0x00200005, 0x00200006
PICT_CHILD, PICT_WINDOW, PICT_GREEN = 0x00200030, 0x00200031, 0x00200032
RENDER_SRC, RENDER_OVER = 1, 3


def composite_packets():
    """(opcode, payload) pairs of the composite scene, after which the root shows: blue around a
    white top-level at (20, 20) whose child at (10, 10) inside it is grey with a red RENDER fill
    and a core-drawn black bar, and half-transparent green composited over the top-level."""
    return [
        (wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, ROOT_WIDTH, ROOT_HEIGHT, 24)),
        (wire.OP_CREATE_GC, wire.create_gc(GC_FILL, 24, foreground=0x2040A0)),
        (wire.OP_POLY_FILL_RECTANGLE, wire.poly_fill_rectangle(ROOT, GC_FILL, [(0, 0, ROOT_WIDTH, ROOT_HEIGHT)])),
        (wire.OP_CREATE_WINDOW, wire.create_window(COMP_WINDOW, ROOT, 20, 20, 240, 160, 0, 0,
                                                   background_pixel=0xFFFFFF)),
        (wire.OP_CREATE_WINDOW, wire.create_window(COMP_CHILD, COMP_WINDOW, 10, 10, 120, 80, 0, 0,
                                                   background_pixel=0x808080)),
        (wire.OP_MAP_WINDOW, wire.map_window(COMP_WINDOW)),
        (wire.OP_MAP_WINDOW, wire.map_window(COMP_CHILD)),
        (wire.OP_COMPOSITE, wire.composite_redirect(COMP_CHILD)),
        (wire.OP_RENDER, wire.render_create_picture(PICT_CHILD, COMP_CHILD)),
        (wire.OP_RENDER, wire.render_fill_rectangles(RENDER_SRC, PICT_CHILD, 0xFFFF0000, [(8, 8, 50, 30)])),
        (wire.OP_CREATE_GC, wire.create_gc(GC_LINE, 24, foreground=0x000000)),
        (wire.OP_POLY_FILL_RECTANGLE, wire.poly_fill_rectangle(COMP_CHILD, GC_LINE, [(0, 60, 120, 6)])),
        (wire.OP_RENDER, wire.render_create_picture(PICT_WINDOW, COMP_WINDOW)),
        (wire.OP_RENDER, wire.render_solid_fill(PICT_GREEN, 0x80008000)),
        (wire.OP_RENDER, wire.render_composite(RENDER_OVER, PICT_GREEN, 0, PICT_WINDOW, (0, 0), (0, 0), (150, 100),
                                               60, 40)),
    ]


# --- top-levels of the multiple-window modes: bordered and plain windows apart on a large root ---

TOP_ROOT_WIDTH, TOP_ROOT_HEIGHT = 1280, 900
# (id, x, y, width, height, border, background, border pixel)
TOP_WINDOWS = [
    (WINDOW_A, 80, 120, 300, 200, 2, 0xE0E0E0, 0x202020),
    (WINDOW_B, 560, 160, 320, 260, 0, 0xFFFFFF, 0x000000),
]


def top_level_packets():
    """Two parts of (opcode, payload) pairs: the windows made, drawn into and mapped; then more
    drawing into the shown windows."""
    first = [
        (wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, TOP_ROOT_WIDTH, TOP_ROOT_HEIGHT, 24)),
        (wire.OP_CREATE_GC, wire.create_gc(GC_FILL, 24, foreground=0x3060C0)),
        (wire.OP_CREATE_GC, wire.create_gc(GC_LINE, 24, foreground=0xF0C020, line_width=3)),
        (wire.OP_CREATE_GC, wire.create_gc(GC_TEXT, 24, foreground=0x000000, font=FONT)),
        (wire.OP_SET_FONT_INFO, wire.set_font_info(FONT, 0, 0, 32, 126, 7, 1)),
    ]
    for ch, rows in GLYPHS.items():
        first.append((wire.OP_PUT_GLYPH, wire.put_glyph(FONT, 0, ord(ch), 0, 5, 6, 7, 0, _glyph_rows(rows))))
    for wid, x, y, w, h, border, background, border_pixel in TOP_WINDOWS:
        first.append((wire.OP_CREATE_WINDOW, wire.create_window(wid, ROOT, x, y, w, h, border, 0,
                                                                background_pixel=background,
                                                                border_pixel=border_pixel)))
        first.append((wire.OP_MAP_WINDOW, wire.map_window(wid)))
    first += [
        (wire.OP_POLY_LINE, wire.poly_line(WINDOW_A, GC_LINE, [(10, 190), (150, 110), (290, 190)])),
        (wire.OP_TEXT, wire.text(WINDOW_A, GC_TEXT, 120, 30, b"KVL KVL")),
        (wire.OP_POLY_SEGMENT, wire.poly_segment(WINDOW_B, GC_LINE, [(10, 10, 310, 250), (10, 250, 310, 10)])),
        (wire.OP_FILL_POLY, wire.fill_poly(WINDOW_B, GC_FILL, 2, [(160, 60), (220, 160), (100, 160)])),
    ]
    second = [
        (wire.OP_POLY_FILL_RECTANGLE, wire.poly_fill_rectangle(WINDOW_A, GC_FILL, [(20, 60, 90, 40)])),
        (wire.OP_POLY_RECTANGLE, wire.poly_rectangle(WINDOW_B, GC_LINE, [(20, 20, 280, 220)])),
        (wire.OP_TEXT, wire.text(WINDOW_B, GC_TEXT, 40, 200, b"LKV")),
    ]
    return first, second
