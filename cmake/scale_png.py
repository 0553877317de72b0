#!/usr/bin/env python3
"""Scales a square 8-bit RGBA PNG to SIZE x SIZE pixels (area filter on
premultiplied colour) and writes it to OUT: the icon sizes of the hicolor
theme from the 31 x 31 program icon, with the standard library alone.

    scale_png.py IN OUT SIZE
"""
import struct
import sys
import zlib


def read_rgba(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        sys.exit(f"{path}: no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        sys.exit(f"{path}: only 8-bit RGBA non-interlaced PNG files are read")
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        kind = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 0xFF
            elif kind != 0:
                sys.exit(f"{path}: bad filter type {kind}")
        rows.append(line)
        prev = line
    return width, height, rows


def scale(width, height, rows, size):
    """Each target pixel averages the source area it covers, weighted by the
    covered fraction of every source pixel, colour premultiplied by alpha."""
    def spans(n_src, n_dst):
        out = []
        for d in range(n_dst):
            lo, hi = d * n_src / n_dst, (d + 1) * n_src / n_dst
            parts, s = [], int(lo)
            while s < hi and s < n_src:
                w = min(hi, s + 1) - max(lo, s)
                if w > 0:
                    parts.append((s, w))
                s += 1
            out.append(parts)
        return out

    xs, ys = spans(width, size), spans(height, size)
    out = []
    for yparts in ys:
        line = bytearray()
        for xparts in xs:
            acc = [0.0, 0.0, 0.0, 0.0]
            total = 0.0
            for sy, wy in yparts:
                row = rows[sy]
                for sx, wx in xparts:
                    w = wx * wy
                    r, g, b, a = row[sx * 4:sx * 4 + 4]
                    acc[0] += r * a * w
                    acc[1] += g * a * w
                    acc[2] += b * a * w
                    acc[3] += a * w
                    total += w
            alpha = acc[3] / total
            if acc[3] > 0:
                colour = [min(255, round(acc[k] / acc[3])) for k in range(3)]
            else:
                colour = [0, 0, 0]
            line += bytes(colour + [min(255, round(alpha))])
        out.append(line)
    return out


def write_rgba(path, size, rows):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: scale_png.py IN OUT SIZE")
    width, height, rows = read_rgba(sys.argv[1])
    size = int(sys.argv[3])
    write_rgba(sys.argv[2], size, scale(width, height, rows, size))


if __name__ == "__main__":
    main()
