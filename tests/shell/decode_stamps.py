#!/usr/bin/python3
"""Decodes a request-trace stamp file with cbor2 and prints it as JSON:
{"signature": bool, "frequency": n, "names": [...], "pairs": [[id, ticks], ...], "closed": bool}.
A file cut short (no break byte) yields the whole pairs it holds and "closed": false."""
import io
import json
import sys

import cbor2

SIGNATURE = b"TraceStamp\r\n\x1a\n"

data = open(sys.argv[1], "rb").read()
stream = io.BytesIO(data[len(SIGNATURE):])
decoder = cbor2.CBORDecoder(stream)
header = decoder.decode()
out = {"signature": data[:len(SIGNATURE)] == SIGNATURE, "frequency": header["Frequency"],
       "names": header["PredefinedNames"], "pairs": [], "closed": False}
assert stream.read(1) == b"\xbf", "no indefinite map after the header"
while True:
    mark = stream.read(1)
    if not mark:
        break
    if mark == b"\xff":
        out["closed"] = stream.read() == b""
        break
    stream.seek(-1, io.SEEK_CUR)
    try:
        key = decoder.decode()
        value = decoder.decode()
    except cbor2.CBORDecodeEOF:
        out["partial"] = True
        break
    out["pairs"].append([key, value])
json.dump(out, sys.stdout)
