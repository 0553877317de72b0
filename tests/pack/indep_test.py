#!/usr/bin/env python3
"""Blocks written by the independent packer are read like isp-pack's.

Builds three demo payloads (kinds 0, 1 and 2), appends them to two copies of
a program executable, once with isp-pack and once with indep_pack.py, and
checks that both files are byte-identical and that the loader's scan,
de-scrambler and enumeration (pack_verify) find exactly those payloads.
"""
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402


def run(cmd):
    """The standard output of a command that must succeed."""
    try:
        return e2e.run(cmd).stdout
    except e2e.Failure as e:
        sys.exit("FAILED: %s" % e)


def main():
    a = e2e.parse_args("--isp-pack", "--verify", "--indep", "--product-data", "--exe")
    pd = ["--product-data", a.product_data]
    with tempfile.TemporaryDirectory() as tmp:
        p = lambda name: os.path.join(tmp, name)
        run([a.isp_pack] + pd + ["demo", "--device", "45", "--raw-kind", "0x7004", "--format", "3",
                                 "--desc", "Plain ENGLISH", "--out", p("k0")])
        run([a.isp_pack] + pd + ["demo", "--device", "263", "--kind", "1", "--length", "2048", "--format",
                                 "5", "--language", "4", "--out", p("k1")])
        run([a.isp_pack] + pd + ["demo", "--device", "264", "--kind", "2", "--length", "1024", "--parts",
                                 "2", "--format", "6", "--version", "3.02.001", "--out", p("k2")])
        blocks = ["--kind0", p("k0"), "--kind1", p("k1"), "--kind2", p("k2")]
        run([a.isp_pack] + pd + ["--exe", a.exe, "--out", p("by_isp_pack")] + blocks)
        run([sys.executable, a.indep] + pd + ["--exe", a.exe, "--out", p("by_indep")] + blocks)

        ours = e2e.read(p("by_isp_pack"))
        theirs = e2e.read(p("by_indep"))
        if ours != theirs:
            first = next(i for i in range(min(len(ours), len(theirs))) if ours[i] != theirs[i]) \
                if any(x != y for x, y in zip(ours, theirs)) else min(len(ours), len(theirs))
            sys.exit("FAILED: the packers' outputs differ from byte %d (sizes %d, %d)"
                     % (first, len(ours), len(theirs)))
        expect = ["0:" + p("k0"), "1:" + p("k1"), "2:" + p("k2")]
        for name in ("by_isp_pack", "by_indep"):
            out = run([a.verify] + pd + [p(name)] + expect)
            print(name + ":\n" + out)
            if not os.access(p(name), os.X_OK):
                sys.exit("FAILED: %s lost its run bit" % name)
    print("independent packer: identical output, read back by the loader")
    return 0


if __name__ == "__main__":
    sys.exit(main())
