#!/usr/bin/env python3
"""Writes small product-data documents for the fuzz_product_data seeds: the
real file with every list and map cut to its first few members, plus a few
near misses."""
import json
import os
import sys


def trim(v, n=3):
    """Long maps and lists (more than 8 members) keep their first n."""
    if isinstance(v, dict):
        items = list(v.items())
        return {k: trim(x, n) for k, x in (items[:n] if len(items) > 8 else items)}
    if isinstance(v, list):
        return [trim(x, n) for x in (v[:n] if len(v) > 8 else v)]
    return v


src, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
doc = json.load(open(src))
small = {k: trim(v) for k, v in doc.items()}
text = json.dumps(small, indent=1)
open(os.path.join(out, "trimmed.json"), "w").write(text + "\n")
# Near misses: a cut document, a wrong type, a bad hex value.
open(os.path.join(out, "cut.json"), "w").write(text[: len(text) // 2])
bad = dict(small)
bad["container"] = dict(small["container"], key_seed=12)
open(os.path.join(out, "wrong_type.json"), "w").write(json.dumps(bad))
bad["container"] = dict(small["container"], key_seed="0x1G")
open(os.path.join(out, "bad_hex.json"), "w").write(json.dumps(bad))
open(os.path.join(out, "escapes.json"), "w").write(
    '{"a": "\\u00e9\\n\\"", "b": [1, -2.5e3, true, null], "c": {"d": {}}}')
