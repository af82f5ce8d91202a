"""Draws the file and print manager's icons as ICO files: a file (127), a folder (126), the parent
entry (128), the refresh button's arrow (129), and the print manager's rows: printable (139),
printable with a warning (135) and not printable (136). Run it with /usr/bin/python3 from this folder;
the files it writes are kept in the repository."""

from draw_images import write_icon

CLEAR = (0, 0, 0, 0)


def unit(x, y, size):
    return (x + 0.5) / size, (y + 0.5) / size


def file_page(x, y, size):
    """A white page with a folded corner and three grey lines."""
    u, v = unit(x, y, size)
    if not (0.2 <= u <= 0.8 and 0.08 <= v <= 0.92) or u - 0.55 > v - 0.08 + 0.0:
        if 0.55 <= u <= 0.8 and 0.08 <= v <= 0.33 and u - 0.55 <= v - 0.08 + 0.06:
            return (150, 150, 150, 255)
        return CLEAR
    if u < 0.26 or u > 0.74 or v < 0.14 or v > 0.86:
        return (90, 90, 90, 255)
    if 0.3 <= u <= 0.7 and any(abs(v - line) < 0.03 for line in (0.45, 0.58, 0.71)):
        return (150, 150, 150, 255)
    return (255, 255, 255, 255)


def folder(x, y, size):
    """A yellow folder with its tab."""
    u, v = unit(x, y, size)
    tab = 0.1 <= u <= 0.45 and 0.2 <= v <= 0.32
    body = 0.1 <= u <= 0.9 and 0.3 <= v <= 0.85
    if not (tab or body):
        return CLEAR
    edge = u < 0.15 or u > 0.85 or v > 0.8 or (tab and v < 0.25)
    return (170, 120, 20, 255) if edge else (240, 200, 70, 255)


def parent(x, y, size):
    """A folder with an arrow pointing up."""
    u, v = unit(x, y, size)
    if abs(u - 0.5) < 0.08 and 0.3 <= v <= 0.75 or (0.15 <= v <= 0.45 and abs(u - 0.5) <= (v - 0.15)):
        return (30, 90, 170, 255)
    return folder(x, y, size)


def refresh(x, y, size):
    """A round arrow."""
    u, v = unit(x, y, size)
    d = ((u - 0.5) ** 2 + (v - 0.5) ** 2) ** 0.5
    if 0.24 <= d <= 0.36 and not (u > 0.5 and v < 0.5):
        return (30, 130, 60, 255)
    if 0.5 <= u <= 0.8 and 0.12 <= v <= 0.42 and (u - 0.5) + (0.42 - v) >= 0.3:
        return (30, 130, 60, 255)
    return CLEAR


def printer(x, y, size):
    """A grey printer with a white sheet coming out of its top."""
    u, v = unit(x, y, size)
    if 0.3 <= u <= 0.7 and 0.1 <= v <= 0.45:
        edge = u < 0.34 or u > 0.66 or v < 0.14
        return (90, 90, 90, 255) if edge else (255, 255, 255, 255)
    if 0.1 <= u <= 0.9 and 0.4 <= v <= 0.75:
        edge = u < 0.14 or u > 0.86 or v > 0.71 or v < 0.44
        return (60, 60, 60, 255) if edge else (170, 170, 170, 255)
    if 0.25 <= u <= 0.75 and 0.75 < v <= 0.85:
        return (60, 60, 60, 255)
    return CLEAR


def printer_warning(x, y, size):
    """The printer behind a yellow triangle holding an exclamation mark (bottom right)."""
    u, v = unit(x, y, size)
    du, dv = u - 0.75, v - 0.5
    if 0.5 <= v <= 0.98 and abs(du) <= (v - 0.5) * 0.55:
        if abs(du) < 0.04 and (0.62 <= v <= 0.82 or 0.87 <= v <= 0.92):
            return (0, 0, 0, 255)
        return (250, 200, 30, 255)
    return printer(x, y, size)


def printer_refused(x, y, size):
    """The printer behind a red disc crossed by a white bar (bottom right)."""
    u, v = unit(x, y, size)
    d = ((u - 0.72) ** 2 + (v - 0.72) ** 2) ** 0.5
    if d <= 0.26:
        if abs(v - 0.72) < 0.05 and abs(u - 0.72) < 0.17:
            return (255, 255, 255, 255)
        return (200, 30, 30, 255)
    return printer(x, y, size)


if __name__ == "__main__":
    for name, pixel in (("file.ico", file_page), ("folder.ico", folder), ("parent.ico", parent),
                        ("refresh.ico", refresh), ("print-ok.ico", printer),
                        ("print-warn.ico", printer_warning), ("print-no.ico", printer_refused)):
        write_icon(name, [16, 32], pixel)
