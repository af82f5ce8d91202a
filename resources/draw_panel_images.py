"""Draws the performance panel's toolbar images (24 by 24, magenta where the toolbar's background
shows): pin (150), transparency (151), compact view (148) and close (149). Run it with
/usr/bin/python3 from this folder; the files it writes are kept in the repository."""

from draw_images import bmp24

BACK = (255, 0, 255)
INK = (40, 70, 120)


def pin(x, y):
    if 6 <= x <= 17 and 3 <= y <= 5:
        return INK
    if 8 <= x <= 15 and 6 <= y <= 12:
        return INK
    if 5 <= x <= 18 and 13 <= y <= 14:
        return INK
    if 11 <= x <= 12 and 15 <= y <= 21:
        return INK
    return BACK


def transparency(x, y):
    if 3 <= x <= 20 and 3 <= y <= 20:
        return INK if (x // 3 + y // 3) % 2 == 0 else (200, 210, 225)
    return BACK


def compact(x, y):
    if 3 <= x <= 20 and 5 <= y <= 18 and (x in (3, 20) or y in (5, 18) or (y == 12 and x % 2 == 0)):
        return INK
    return BACK


def close(x, y):
    if 5 <= x <= 18 and 5 <= y <= 18 and (abs(x - y) <= 1 or abs(x + y - 23) <= 1):
        return INK
    return BACK


if __name__ == "__main__":
    for name, pixel in (("panel-pin.bmp", pin), ("panel-transparency.bmp", transparency),
                        ("panel-compact.bmp", compact), ("panel-close.bmp", close)):
        with open(name, "wb") as f:
            f.write(bmp24(24, 24, pixel))
