"""Draws the program's icon (resource 100), the dialogs' banner (124), the banner's help-button
sprite (125) and the About window's background (bitmap 100) as plain BMP and ICO files. Run it with /usr/bin/python3 from this folder; the files
it writes are kept in the repository."""

import struct


def bmp24(width, height, pixel):
    """A bottom-up 24-bit BMP; pixel(x, y) gives (r, g, b) with y counted from the top."""
    row = (width * 3 + 3) & ~3
    data = bytearray()
    for y in range(height - 1, -1, -1):
        line = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)
            line += bytes((b, g, r))
        data += line + b"\0" * (row - len(line))
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(header) + len(data), 0, 0, 14 + len(header)) + header + data


def icon_image(size, pixel):
    """One 32-bit icon image (BMP without file header, height doubled, AND mask all clear)."""
    xor = bytearray()
    for y in range(size - 1, -1, -1):
        for x in range(size):
            r, g, b, a = pixel(x, y, size)
            xor += bytes((b, g, r, a))
    mask_row = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + mask_row * size, 0, 0, 0, 0)
    return header + bytes(xor) + b"\0" * (mask_row * size)


def mark(x, y, size):
    """A rounded dark-teal square holding a white "K"."""
    s = size / 32.0
    inset = 1.5 * s
    radius = 6 * s
    cx = min(max(x + 0.5, inset + radius), size - inset - radius)
    cy = min(max(y + 0.5, inset + radius), size - inset - radius)
    if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 > radius ** 2:
        return (0, 0, 0, 0)
    u, v = (x + 0.5) / s, (y + 0.5) / s
    stem = 9 <= u <= 13 and 7 <= v <= 25
    arm = abs((u - 13) - abs(v - 16) * 0.9) < 2.2 and 7 <= v <= 25 and u >= 12
    if stem or arm:
        return (255, 255, 255, 255)
    return (16, 96 + int(v * 2), 112 + int(v * 2), 255)


def write_icon(path, sizes, pixel=None):
    images = [icon_image(n, pixel or mark) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, image in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


def banner(x, y):
    """48 pixels high: a teal gradient with a lighter band at the bottom edge."""
    if y >= 45:
        return (120, 200, 200)
    t = x / 640.0
    return (int(10 + 20 * t), int(70 + 60 * t), int(90 + 60 * t))


def help_sprite(x, y):
    """Three 20x20 cells at rows 0, 21 and 42 (normal, hot, pressed) on magenta, the colour
    drawn transparently: a ring holding a question mark."""
    cell, row = y // 21, y % 21
    if row >= 20:
        return (255, 0, 255)
    dx, dy = x - 9.5, row - 9.5
    d = (dx * dx + dy * dy) ** 0.5
    ring = [(200, 230, 230), (255, 255, 255), (150, 190, 190)][cell]
    fill = [(20, 90, 100), (30, 130, 140), (10, 60, 70)][cell]
    if d > 9.5:
        return (255, 0, 255)
    if d > 8:
        return ring
    glyph = ["  ###  ", " #   # ", "     # ", "    #  ", "   #   ", "   #   ", "       ", "   #   "]
    gx, gy = x - 6, row - 6
    if 0 <= gy < len(glyph) and 0 <= gx < 7 and glyph[gy][gx] == "#":
        return ring
    return fill


def about_background(x, y):
    """665 x 374: a teal field with the program's mark over white, where the About texts lie,
    parted by a light band."""
    if y >= 186:
        return (255, 255, 255)
    if y >= 180:
        return (120, 200, 200)
    t = x / 665.0
    shade = 8 if ((x + y) // 24) % 2 else 0
    base = (int(10 + 20 * t) + shade, int(70 + 60 * t) + shade, int(90 + 60 * t) + shade)
    size = 96
    mx, my = x - (665 - size) // 2, y - 42
    if 0 <= mx < size and 0 <= my < size:
        r, g, b, a = mark(mx, my, size)
        if a:
            return (r, g, b)
    return base


if __name__ == "__main__":
    write_icon("kvlc.ico", [16, 32, 48])
    with open("banner.bmp", "wb") as f:
        f.write(bmp24(640, 48, banner))
    with open("helpbutton.bmp", "wb") as f:
        f.write(bmp24(20, 62, help_sprite))
    with open("about.bmp", "wb") as f:
        f.write(bmp24(665, 374, about_background))
