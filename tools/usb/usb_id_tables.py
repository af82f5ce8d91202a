#!/usr/bin/python3
"""Turns the public USB id list (usb.ids) into the client's two name tables, in the list's order:
products {product id, vendor id, name} ended by a record without a name, vendors {vendor id, name}
ended by vendor id 0. Usage: usb_id_tables.py usb.ids out.cpp"""
import re
import sys

VENDOR = re.compile(r"^([0-9a-fA-F]{4})  (.*)$")
PRODUCT = re.compile(r"^\t([0-9a-fA-F]{4})  (.*)$")


def c_string(text):
    out = []
    for byte in text.encode("utf-8"):
        if byte in (0x22, 0x5C):
            out.append("\\" + chr(byte))
        elif 0x20 <= byte < 0x7F and byte != 0x3F:  # '?' escaped: no trigraphs
            out.append(chr(byte))
        else:
            out.append("\\%03o" % byte)
    return '"' + "".join(out) + '"'


def main():
    source, target = sys.argv[1], sys.argv[2]
    vendors, products = [], []
    vendor = None
    with open(source, "rb") as f:
        for raw in f:
            line = raw.decode("utf-8", errors="replace").rstrip("\r\n")
            if not line or line.startswith("#"):
                continue
            m = VENDOR.match(line)
            if m:
                vendor = int(m.group(1), 16)
                vendors.append((vendor, m.group(2).strip()))
                continue
            m = PRODUCT.match(line)
            if m and vendor is not None:
                products.append((int(m.group(1), 16), vendor, m.group(2).strip()))
                continue
            if not line.startswith("\t"):
                vendor = None  # another section (classes, languages, ...): the vendor list is over
    lines = ["// Generated from %s by tools/usb/usb_id_tables.py; do not edit." % source,
             '#include "devices/UsbDeviceList.h"', "",
             "const UsbProductRecord UsbProductTable[] = {"]
    lines += ["    {0x%04x, 0x%04x, %s}," % (p, v, c_string(n)) for p, v, n in products]
    lines += ["    {0, 0, nullptr}};", "", "const UsbVendorRecord UsbVendorTable[] = {"]
    lines += ["    {0x%04x, %s}," % (v, c_string(n)) for v, n in vendors if v != 0]
    lines += ["    {0, nullptr}};", ""]
    with open(target, "w", encoding="ascii") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
