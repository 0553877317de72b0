#!/usr/bin/env python3
"""Writes a Windows icon file OUT from a square 8-bit RGBA PNG: the picture
scaled to each SIZE (scale_png.py's filter), each entry stored as a PNG
(which Windows Vista and later read), with the standard library alone.

    png_to_ico.py IN OUT SIZE...
"""
import os
import struct
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scale_png  # noqa: E402


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: png_to_ico.py IN OUT SIZE...")
    width, height, rows = scale_png.read_rgba(sys.argv[1])
    images = []
    with tempfile.TemporaryDirectory() as work:
        for size in map(int, sys.argv[3:]):
            path = os.path.join(work, f"{size}.png")
            scale_png.write_rgba(path, size, scale_png.scale(width, height, rows, size))
            with open(path, "rb") as f:
                images.append((size, f.read()))
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, data = b"", b""
    for size, png in images:
        side = size if size < 256 else 0
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    with open(sys.argv[2], "wb") as f:
        f.write(head + entries + data)


if __name__ == "__main__":
    main()
