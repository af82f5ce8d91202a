"""Wire builders and readers for the X windows of the multiple-window modes: ChangeWindowAttributes
(message 57), ConfigureWindow (58), ChangeProperty (64), ReparentWindow (73), the window-control
message (74) with its echo, and the client's answers to them (the echo, minor 38 sub-code 16; the
stacking report, minor 38 sub-code 255; StackSync, minor 97; configure notices, minor 40). XTree
keeps the server's side of a scripted session."""

import struct

from . import wire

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


OP_CHANGE_WINDOW_ATTRIBUTES, OP_REPARENT_WINDOW = 57, 73
ATOM_WM_TRANSIENT_FOR, XA_WINDOW = 68, 33
OVERRIDE_REDIRECT = 0x200


def reparent_window(window, parent, x, y):
    """Message 73: the window, its new parent and its place there."""
    return struct.pack("<IIhh", window, parent, x, y)


def delete_property(window, atom, type_atom):
    """Message 64 without values: the property is deleted."""
    return struct.pack("<BIII", 32, window, atom, type_atom)


def configure_notice(req):
    """The window and its new (x, y, width, height) of a configure notice (minor 40)."""
    return req.u32(0), struct.unpack_from("<hhHH", req.body, 8)


class XTree:
    """The server's side of a script: every window's parent, place, size, map state and
    override-redirect flag, and the root's children top first. Each operation returns the messages
    that make it; `follow` takes the client's configure notices in."""

    def __init__(self, root):
        self.root = root
        self.windows = {}
        self.stack = []  # the root's children, top first

    def create(self, window, parent, x, y, width, height, override_redirect=False):
        self.windows[window] = {"parent": parent, "place": (x, y, width, height), "mapped": False,
                                "override": override_redirect}
        if parent == self.root:
            self.stack.insert(0, window)
        attributes = {"background_pixel": 0x808080}
        if override_redirect:
            attributes["override_redirect"] = 1
        return [(wire.OP_CREATE_WINDOW, wire.create_window(window, parent, x, y, width, height, **attributes))]

    def map(self, window, mapped=True):
        self.windows[window]["mapped"] = mapped
        return [(wire.OP_MAP_WINDOW if mapped else wire.OP_UNMAP_WINDOW, wire.map_window(window))]

    def configure(self, window, **values):
        w = self.windows[window]
        x, y, width, height = w["place"]
        w["place"] = (values.get("x", x), values.get("y", y), values.get("width", width), values.get("height", height))
        if "stack_mode" in values and window in self.stack:
            self.stack.remove(window)
            sibling = values.get("sibling")
            at = self.stack.index(sibling) if sibling else (0 if values["stack_mode"] == ABOVE else len(self.stack))
            self.stack.insert(at + (1 if sibling and values["stack_mode"] == BELOW else 0), window)
        return [(OP_CONFIGURE_WINDOW, configure_window(window, **values))]

    def reparent(self, window, parent, x, y):
        w = self.windows[window]
        if window in self.stack:
            self.stack.remove(window)
        if parent == self.root:
            self.stack.insert(0, window)
        w["parent"], w["place"] = parent, (x, y) + w["place"][2:]
        return [(OP_REPARENT_WINDOW, reparent_window(window, parent, x, y))]

    def override_redirect(self, window, on):
        self.windows[window]["override"] = on
        return [(OP_CHANGE_WINDOW_ATTRIBUTES, struct.pack("<IIB", window, OVERRIDE_REDIRECT, int(on)))]

    def transient_for(self, window, owner):
        """WM_TRANSIENT_FOR of the window set to the owner, or deleted for None."""
        if owner is None:
            return [(OP_CHANGE_PROPERTY, delete_property(window, ATOM_WM_TRANSIENT_FOR, XA_WINDOW))]
        return [(OP_CHANGE_PROPERTY, change_property(window, ATOM_WM_TRANSIENT_FOR, XA_WINDOW, [owner]))]

    def destroy(self, window):
        for child in [c for c, w in self.windows.items() if w["parent"] == window]:
            self.destroy(child)
        del self.windows[window]
        if window in self.stack:
            self.stack.remove(window)
        return [(wire.OP_FREE_DRAWABLE, wire.free_drawable(window))]

    def viewable(self, window):
        w = self.windows.get(window)
        return bool(w and w["mapped"] and (w["parent"] == self.root or self.viewable(w["parent"])))

    def shown(self):
        """The viewable top-levels, top first."""
        return [w for w in self.stack if self.viewable(w)]

    def follow(self, notices):
        """Takes the client's configure notices (minor 40 requests) in."""
        for req in notices:
            window, place = configure_notice(req)
            if window in self.windows:
                self.windows[window]["place"] = place
