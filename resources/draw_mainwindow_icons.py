"""Draws the main window's icons as ICO files: the panning icon with edge scrolling on (720) and
off (721), the auto-scroll marker (722) and the five load levels of the status icon (410 to 414).
Run it with /usr/bin/python3 from this folder; the files it writes are kept in the repository."""

from draw_images import write_icon


def write(path, pixel, sizes=(16, 32)):
    write_icon(path, list(sizes), pixel)


def arrows(colour):
    """Four arrow heads around a dot, in the colour on a clear ground."""
    def pixel(x, y, size):
        u, v = (x + 0.5) / size - 0.5, (y + 0.5) / size - 0.5
        au, av = abs(u), abs(v)
        head = (au < 0.12 and 0.28 < av < 0.48 and au < (0.48 - av)) or \
               (av < 0.12 and 0.28 < au < 0.48 and av < (0.48 - au))
        dot = u * u + v * v < 0.012
        return colour + (255,) if head or dot else (0, 0, 0, 0)
    return pixel


def marker(x, y, size):
    """A ring with a centre dot, the auto-scroll marker."""
    u, v = (x + 0.5) / size - 0.5, (y + 0.5) / size - 0.5
    d = (u * u + v * v) ** 0.5
    if d < 0.08 or 0.36 < d < 0.46:
        return (40, 40, 40, 255)
    return (0, 0, 0, 0)


def load(level):
    """Bars up to the level (1 to 5), green to red."""
    colours = [(40, 170, 60), (120, 190, 40), (220, 200, 30), (230, 130, 30), (210, 40, 40)]

    def pixel(x, y, size):
        bar = int((x + 0.5) / size * 5)
        top = size - (bar + 1) * size / 5.5
        if bar < level and y >= top and (x % max(1, size // 5)) < max(1, size // 5) - 1:
            return colours[level - 1] + (255,)
        return (0, 0, 0, 0)
    return pixel


if __name__ == "__main__":
    write("panning-on.ico", arrows((20, 120, 200)))
    write("panning-off.ico", arrows((150, 150, 150)))
    write("autoscroll.ico", marker, (24, 32))
    for i in range(5):
        write("load%d.ico" % (i + 1), load(i + 1))
