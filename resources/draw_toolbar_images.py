"""Draws the full-screen toolbar's bitmaps: the bar (130, 1024 x 32), its left and right ends (152,
153, 32 x 32) and the 16 x 16 button images (716 pin, 717 menu, 729 Ctrl+Alt+Delete, 613 minimise,
612 restore, 614 close) on the mask colour RGB(255, 0, 255). Run it with /usr/bin/python3 from this
folder; the files it writes are kept in the repository."""

from draw_images import bmp24

MASK = (255, 0, 255)
BAR = (40, 64, 96)
EDGE = (90, 120, 160)
INK = (240, 240, 240)


def bar(x, y):
    return EDGE if y < 2 else BAR


def left_end(x, y):
    return bar(x, y) if x >= y else MASK


def right_end(x, y):
    return bar(x, y) if 31 - x >= y else MASK


def glyph(shape):
    def pixel(x, y):
        return INK if shape(x, y) else MASK
    return pixel


SHAPES = {
    "toolbar_pin.bmp": lambda x, y: (5 <= x <= 10 and 2 <= y <= 8) or (x in (7, 8) and 8 < y <= 14),
    "toolbar_menu.bmp": lambda x, y: 3 <= x <= 12 and y in (4, 5, 8, 9, 12, 13),
    "toolbar_ctrlaltdel.bmp": lambda x, y: (2 <= x <= 13 and y in (3, 12)) or (x in (2, 13) and 3 <= y <= 12)
    or (5 <= x <= 10 and y == 8),
    "toolbar_minimize.bmp": lambda x, y: 3 <= x <= 12 and 11 <= y <= 12,
    "toolbar_restore.bmp": lambda x, y: (3 <= x <= 12 and y in (3, 4, 12)) or (x in (3, 12) and 3 <= y <= 12),
    "toolbar_close.bmp": lambda x, y: 3 <= x <= 12 and (abs(x - y) <= 1 or abs(x - (15 - y)) <= 1) and 3 <= y <= 12,
}

if __name__ == "__main__":
    with open("toolbar_bar.bmp", "wb") as f:
        f.write(bmp24(1024, 32, bar))
    with open("toolbar_left.bmp", "wb") as f:
        f.write(bmp24(32, 32, left_end))
    with open("toolbar_right.bmp", "wb") as f:
        f.write(bmp24(32, 32, right_end))
    for name, shape in SHAPES.items():
        with open(name, "wb") as f:
            f.write(bmp24(16, 16, glyph(shape)))
