#!/usr/bin/env python3
"""The glxgears-like stream (tools/testserver/glx.py) as files for the GLX benchmark:

  gears_stream.py --size 256 --tag 1 --window 0x00200003 --out DIR

DIR/setup.glx and DIR/frame.glx hold GLX requests (the set-up on a fresh context, then one frame
ending in SwapBuffers), each as a 32-bit little-endian length and the request's bytes, for an X
client whose context tag and window are the ones given; DIR/setup.txt and DIR/frame.txt the same
GL calls as lines "Name arg ..." (the swap left out)."""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testserver import glx  # noqa: E402


def records(requests):
    return b"".join(struct.pack("<I", len(r)) + r for r in requests)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--tag", type=int, default=1)
    parser.add_argument("--window", type=lambda v: int(v, 0), default=0x00200003)
    parser.add_argument("--out", required=True)
    a = parser.parse_args()
    os.makedirs(a.out, exist_ok=True)
    setup, frame = glx.gears_setup(a.size, a.size), glx.gears_frame(0)
    files = {
        "setup.glx": records(glx.gl_requests(setup, a.tag)),
        "frame.glx": records(glx.gl_requests(frame, a.tag) + [glx.request(glx.SWAP_BUFFERS, [a.tag, a.window])]),
        "setup.txt": glx.calls_text(setup).encode(),
        "frame.txt": glx.calls_text(frame).encode(),
    }
    for name, data in files.items():
        with open(os.path.join(a.out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
