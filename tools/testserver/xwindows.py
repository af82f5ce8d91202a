"""Wire builders and readers for the X windows of the multiple-window modes: ConfigureWindow
(message 58), ChangeProperty (64), the window-control message (74) with its echo, and the client's answers to them (the
echo, minor 38 sub-code 16; the stacking report, minor 38 sub-code 255; StackSync, minor 97)."""

import struct

OP_CONFIGURE_WINDOW, OP_DISPLAY_CONTROL, OP_CHANGE_PROPERTY = 58, 55, 64
ATOM_WINDOW_TYPE, WINDOW_TYPE_DESKTOP, XA_ATOM = 86, 87, 4
MINOR_REQ, MINOR_STACK_SYNC, MINOR_CONFIGURE_NOTIFY = 38, 97, 40
SUB_WM_SYNC, SUB_STACK_REPORT = 16, 255
ABOVE, BELOW = 0, 1

# Configure values in bit order with their widths.
CONFIGURE_VALUES = [("x", "h"), ("y", "h"), ("width", "H"), ("height", "H"), ("border_width", "H"),
                    ("sibling", "I"), ("stack_mode", "B")]


def configure_window(window, **values):
    """Message 58: the window, the value mask and the values in bit order."""
    mask, body = 0, b""
    for bit, (name, fmt) in enumerate(CONFIGURE_VALUES):
        if name in values:
            mask |= 1 << bit
            body += struct.pack("<" + fmt, values[name])
    return struct.pack("<II", window, mask) + body


def change_property(window, atom, type_atom, values):
    """Message 64 of 32-bit values: the format, the window, the property, its type, the values."""
    return struct.pack("<BIII", 32, window, atom, type_atom) + struct.pack("<%dI" % len(values), *values)


def window_control(kind, window=0, data=b""):
    """Message 74: the sub-kind, the window id and the sub-kind's data."""
    return struct.pack("<BI", kind, window) + data


def echo(value, window):
    """Message 74 sub-kind 7 for an existing window: the client sends the 16-bit value back."""
    return window_control(7, window, struct.pack("<H", value))


def echoed(conn, value):
    """Whether the client's echo of the value arrived."""
    return any(r.u16(2) == value for r in conn.matching(minor=MINOR_REQ, sub_code=SUB_WM_SYNC))


def stack_report(req):
    """The window ids of a stacking report (top first)."""
    count = (len(req.body) - 4) // 4
    return list(struct.unpack_from("<%dI" % count, req.body, 4))


def stack_sync(req):
    """The window ids of a StackSync (all children of the root, top first)."""
    return list(struct.unpack_from("<%dI" % (len(req.body) // 4), req.body, 0))
