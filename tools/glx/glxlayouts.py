#!/usr/bin/env python3
"""Command layouts of the GLX render opcodes for the GLX tests, from Khronos' gl.xml.

  glxlayouts.py [--gl-xml PATH] > GlxRenderLayouts.inc

Each gl.xml command with a GLX render opcode gives the body layout of its command: its
parameters in order, each field as wide as its type, an array as the run of its elements. The
exceptions below are the protocol's own (bodies that do not follow the parameter order, the pixel
commands' store headers, the entry each opcode calls where gl.xml names several or the wrong
one). Every variable array gets a count chosen here, so every field has a known offset.

Output: one LAYOUT(opcode, "entry aliases", refused, pixel, {fields}) per opcode, a field being
{kind, type, offset, count, value}: kind 's' scalar, 'a' array (count elements), 'h' a field in
the body that GL does not receive; type one of b B s S i u f d; value the scalar's value, or 0 for
one the test chooses."""
import re
import sys
import xml.etree.ElementTree as ET

WIDTH = {"b": 1, "B": 1, "s": 2, "S": 2, "i": 4, "u": 4, "f": 4, "d": 8}
PTYPE = {"GLbyte": "b", "GLubyte": "B", "GLboolean": "B", "GLshort": "s", "GLushort": "S", "GLint": "i",
         "GLsizei": "i", "GLenum": "u", "GLuint": "u", "GLbitfield": "u", "GLfloat": "f", "GLclampf": "f",
         "GLdouble": "d", "GLclampd": "d", "GLchar": "B", "GLcharARB": "B"}

# Opcodes with no command (the walker refuses them) inside the six ranges of the table.
NO_COMMAND = {0, 140, 4116, 4135, 4229, 4264, 4278, 4279, 4326, 4327} | set(range(220, 229)) | \
    set(range(234, 240)) | set(range(2050, 2053)) | set(range(2057, 2065)) | set(range(2067, 2072)) | \
    set(range(4176, 4180)) | set(range(4223, 4228)) | set(range(4312, 4316))
RANGES = [(0, 239), (2048, 2071), (4096, 4135), (4176, 4239), (4264, 4279), (4312, 4327)]

# The entry an opcode calls where gl.xml gives several candidates or a wrong one.
ENTRY = {230: "glWindowPos3fv", 200: "glMultiTexCoord1ivARB", 4180: "glBindProgramNV", 4184: "glProgramParameter4fvNV",
         4185: "glProgramEnvParameter4dvARB", 4215: "glProgramLocalParameter4fvARB",
         4216: "glProgramLocalParameter4dvARB", 2065: "glPointParameterfEXT", 2066: "glPointParameterfvEXT",
         4221: "glPointParameteriNV", 4222: "glPointParameterivNV", 4098: "glPolygonOffsetEXT"}
# gl.xml parameter lists for entries it gives no opcode of their own (the layout of the opcode).
SIGNATURE_OF = {230: "glWindowPos3fv"}
# Opcodes gl.xml does not record, with the entry each calls (its parameters are in gl.xml).
UNRECORDED = {4215: "glProgramLocalParameter4fvARB", 4216: "glProgramLocalParameter4dvARB",
              4217: "glProgramStringARB"}
for k, suffix in enumerate(["bv", "iv", "ubv", "usv", "uiv", "Nbv", "Nsv", "Niv", "Nusv", "Nuiv"]):
    UNRECORDED[4230 + k] = "glVertexAttrib4%sARB" % suffix
for k, form in enumerate(["1sv", "2sv", "3sv", "4sv", "1fv", "2fv", "3fv", "4fv", "1dv", "2dv", "3dv", "4dv", "4ubv"]):
    UNRECORDED[4265 + k] = "glVertexAttrib%sNV" % form

# Bodies that do not follow the parameter order: parameter name -> offset.
OFFSETS = {
    77: {"equation": 0, "plane": 32},
    115: {"param": 0, "coord": 8, "pname": 12},
    147: {"u1": 0, "u2": 8, "un": 16},
    149: {"u1": 0, "u2": 8, "v1": 16, "v2": 24, "un": 32, "vn": 36},
    198: {"v": 0, "target": 8}, 202: {"v": 0, "target": 16}, 206: {"v": 0, "target": 24},
    210: {"v": 0, "target": 32},
    4218: {"id": 0, "len": 4, "v": 8, "name": 24},
    4219: {"v": 0, "id": 32, "len": 36, "name": 40},
}

# Pixel commands: store header (1 bits, 2 two-dimensional, 3 three-dimensional), the offsets of
# the parameters, fields GL does not receive, and the data offset.
PIXEL = {
    5: (1, {"width": 20, "height": 24, "xorig": 28, "yorig": 32, "xmove": 36, "ymove": 40}, {}, 44),
    102: (1, {}, {}, 20),
    109: (2, {"target": 20, "level": 24, "internalformat": 28, "width": 32, "border": 40, "format": 44,
              "type": 48}, {36: 1}, 52),
    110: (2, {"target": 20, "level": 24, "internalformat": 28, "width": 32, "height": 36, "border": 40,
              "format": 44, "type": 48}, {}, 52),
    173: (2, {"width": 20, "height": 24, "format": 28, "type": 32}, {}, 36),
    195: (2, {"target": 20, "start": 24, "count": 28, "format": 32, "type": 36}, {}, 40),
    2053: (2, {"target": 20, "internalformat": 24, "width": 28, "format": 32, "type": 36}, {}, 40),
    4099: (2, {"target": 20, "level": 24, "xoffset": 28, "width": 36, "format": 44, "type": 48},
           {32: 0, 40: 1, 52: 0}, 56),
    4100: (2, {"target": 20, "level": 24, "xoffset": 28, "yoffset": 32, "width": 36, "height": 40, "format": 44,
               "type": 48}, {52: 0}, 56),
    4101: (2, {"target": 20, "internalformat": 24, "width": 28, "format": 36, "type": 40}, {32: 1}, 44),
    4102: (2, {"target": 20, "internalformat": 24, "width": 28, "height": 32, "format": 36, "type": 40}, {}, 44),
    4114: (3, {"target": 36, "level": 40, "internalformat": 44, "width": 48, "height": 52, "depth": 56,
               "border": 64, "format": 68, "type": 72}, {60: 0, 76: 0}, 80),
    4115: (3, {"target": 36, "level": 40, "xoffset": 44, "yoffset": 48, "zoffset": 52, "width": 60, "height": 64,
               "depth": 68, "format": 76, "type": 80}, {56: 0, 72: 0, 84: 0}, 88),
}
# The image every pixel command carries: 3 x 2 RGB bytes (1-D: 3 x 1), rows padded to 4; a
# 10 x 3 bitmap; the 32 x 32 stipple.
IMAGE_VALUES = {"width": 3, "height": 2, "depth": 1, "count": 3, "format": 0x1907, "type": 0x1401,
                "target": 0x0DE1}
ONE_D = {109, 195, 2053, 4099, 4101}

# Parameter names and the count of values they take, per command family.
NAMED = {"glFog": (0x0B66, 4), "glLightModel": (0x0B53, 4), "glLight": (0x1204, 3), "glMaterial": (0x1603, 3),
         "glTexParameter": (0x1004, 4), "glTexEnv": (0x2201, 4), "glTexGen": (0x2501, 4),
         "glColorTableParameter": (0x80D6, 4), "glConvolutionParameter": (0x8154, 4),
         "glPointParameter": (0x8129, 3)}
COUNT = 3        # n, count, mapsize
TEXT = 5         # string lengths
IMAGE_SIZE = 6   # compressed image bytes
# Handled by the tests themselves: evaluator maps, vertex arrays, separable filters.
SKIP = {143, 144, 145, 146, 193, 4109}


def param_info(p):
    text = "".join(p.itertext())
    pt = p.find("ptype")
    ptr = "*" in text
    t = PTYPE.get(pt.text, "B") if pt is not None else "B"  # void data: bytes
    return p.find("name").text, t, ptr, p.get("len")


def layout(op, cmd):
    params = [param_info(p) for p in cmd.findall("param")]
    name = cmd.find("proto").find("name").text
    values = {}
    fields = []
    if op in PIXEL:
        kind, offsets, hidden, data = PIXEL[op]
        w, h = (10, 3) if op == 5 else (3, 1 if op in ONE_D else 2)
        for pname, t, ptr, ln in params:
            if ptr:
                if op == 102:
                    size = 128
                elif op == 5:
                    size = ((w + 7) // 8 + 3) // 4 * 4 * h
                else:
                    size = (3 * w + 3) // 4 * 4 * h
                fields.append(("a", "B", data, size, 0))
                continue
            v = {"width": w, "height": h}.get(pname, IMAGE_VALUES.get(pname, 0))
            if pname == "internalformat":
                v = 0x1907
            fields.append(("s", t, offsets[pname], 0, v))
        for off, v in hidden.items():
            fields.append(("h", "i", off, 0, v))
        return kind, fields
    counts = {"n": COUNT} if op == 2 else {"len": TEXT} if op in (4218, 4219) else {}
    for pname, t, ptr, ln in params:
        if ln and not ln.isdigit() and not ln.startswith("COMPSIZE"):
            base = re.match(r"(\w+)", ln).group(1)
            counts[base] = TEXT if base in ("len",) else IMAGE_SIZE if base == "imageSize" else COUNT
    off = 0
    for pname, t, ptr, ln in params:
        if op in OFFSETS:
            off = OFFSETS[op][pname]
        if not ptr:
            v = counts.get(pname, 0)
            if pname == "pname" or (pname == "type" and op == 2):
                family = next((f for f in NAMED if name.startswith(f)), None)
                v = NAMED[family][0] if family else 0x1403
            fields.append(("s", t, off, 0, v))
            off += WIDTH[t]
            continue
        if ln is None or ln == "1" and op in (4218, 4219):
            n = TEXT  # the program name's bytes
        elif ln.isdigit():
            n = int(ln)
        elif ln.startswith("COMPSIZE(pname)"):
            family = next((f for f in NAMED if name.startswith(f)), None)
            if family is None:
                raise SystemExit("no parameter names for %s (%d)" % (name, op))
            n = NAMED[family][1]
        elif ln.startswith("COMPSIZE(n,type)"):
            n, t = COUNT, "S"
        else:
            m = re.match(r"(\w+)(?:\*(\d+))?$", ln)
            n = counts[m.group(1)] * int(m.group(2) or 1)
        if op in (4183, 4217):
            t = "B"
        fields.append(("a", t, off, n, 0))
        off += WIDTH[t] * n
    return 0, fields


def main():
    path = "/usr/share/khronos-api/gl.xml"
    if len(sys.argv) > 2 and sys.argv[1] == "--gl-xml":
        path = sys.argv[2]
    root = ET.parse(path).getroot()
    by_name, ops, aliases = {}, {}, {}
    for c in root.find("commands").iter("command"):
        n = c.find("proto").find("name").text
        by_name[n] = c
        a = c.find("alias")
        if a is not None:
            aliases.setdefault(n, set()).add(a.get("name"))
            aliases.setdefault(a.get("name"), set()).add(n)
        for g in c.findall("glx"):
            if g.get("type") == "render":
                ops.setdefault(int(g.get("opcode")), []).append(n)
    for op, entry in UNRECORDED.items():
        if op not in ops:
            ops[op] = [entry]
            ENTRY.setdefault(op, entry)
    out = sys.stdout
    out.write("// Generated by tools/glx/glxlayouts.py from Khronos' gl.xml. Do not edit.\n")
    for op in sorted(ops):
        names = ops[op]
        if op in ENTRY:
            entry = ENTRY[op]
            names_text = entry
            cmd = by_name[SIGNATURE_OF.get(op, entry if entry in by_name else names[0])]
        else:
            # Other names of the same command, unless they carry an opcode of their own.
            carriers = {n: o for o, ns in ops.items() for n in ns}
            group = set(names)
            for n in names:
                group |= {a for a in aliases.get(n, set()) if carriers.get(a, op) == op}
            # The NV vertex-attribute commands have opcodes of their own (4265-4277), which gl.xml
            # gives to the ARB ones: they are not other names of the ARB commands.
            if any(n.endswith("ARB") for n in group):
                group = {n for n in group if not n.endswith("NV")}
            names_text = " ".join(sorted(group))
            cmd = by_name[names[0]]
        in_table = any(lo <= op <= hi for lo, hi in RANGES) and op not in NO_COMMAND
        refused = 0 if in_table else 1
        if op in SKIP or refused:
            out.write('LAYOUT(%d, "%s", %d, %d, 0, {})\n' % (op, names_text, refused, 0 if not refused else 0))
            continue
        pixel, fields = layout(op, cmd)
        text = ", ".join("{'%s', '%s', %d, %d, 0x%X}" % f for f in fields)
        out.write('LAYOUT(%d, "%s", %d, %d, 1, {%s})\n' % (op, names_text, refused, pixel, text))


if __name__ == "__main__":
    main()
