#!/usr/bin/env python3
"""A second, independent packer for tests (standard library only).

Written from the description of the container block alone: a 16-byte
marker of the block's kind, the length L (payload bytes + 4, unsigned 32-bit
little-endian), the scrambled payload, and the 32-bit little-endian
checksum of the plain payload. Scrambling, with 32-bit states key and sum
starting at the two seeds of product data (container.key_seed, sum_seed),
for every plain byte d at index j:
    e   = d XOR (key AND 0xFF)
    sum = rol1(sum + d)
    key = rol1(key + sum); key = rol1(key + j); key = rol1(key + e)
The checksum stored is the final sum.

It enforces none of the loader's limits, so tests can also build sets that
the loader must refuse.

usage: indep_pack.py --product-data FILE --exe IN --out OUT (--kind0|--kind1|--kind2 FILE)...
"""
import argparse
import json
import shutil
import struct
import sys

MASK = 0xFFFFFFFF

# Kind 0: the 16 primes from 167 to 251 ascending; kinds 1 and 2: the
# descending primes 251..173 followed by the kind number.
PRIMES = [167, 173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251]
MARKERS = {
    0: bytes(PRIMES),
    1: bytes(list(reversed(PRIMES))[:15] + [1]),
    2: bytes(list(reversed(PRIMES))[:15] + [2]),
}


def rol1(v):
    return ((v << 1) | (v >> 31)) & MASK


def scramble(plain, key, total):
    out = bytearray(len(plain))
    for j, d in enumerate(plain):
        e = d ^ (key & 0xFF)
        out[j] = e
        total = rol1((total + d) & MASK)
        key = rol1((key + total) & MASK)
        key = rol1((key + j) & MASK)
        key = rol1((key + e) & MASK)
    return bytes(out), total


def block(kind, payload, seeds):
    body, total = scramble(payload, seeds[0], seeds[1])
    return MARKERS[kind] + struct.pack("<I", len(payload) + 4) + body + struct.pack("<I", total)


def seeds_from(path):
    with open(path, encoding="utf-8") as f:
        container = json.load(f)["container"]
    return int(container["key_seed"], 16), int(container["sum_seed"], 16)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--product-data", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--out", required=True)
    for k in range(3):
        ap.add_argument("--kind%d" % k, action="append", default=[], dest="blocks",
                        type=lambda p, k=k: (k, p))
    args = ap.parse_args(argv)
    seeds = seeds_from(args.product_data)
    with open(args.exe, "rb") as f:
        data = f.read()
    for kind, path in args.blocks:
        with open(path, "rb") as f:
            data += block(kind, f.read(), seeds)
    with open(args.out, "wb") as f:
        f.write(data)
    shutil.copymode(args.exe, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
