#!/usr/bin/env python3
"""isp-cli --list on packed copies of itself.

A complete set of three images (record formats 3, 5 and 6 in blocks of kinds
0, 1 and 2) lists its lines, versions, dates, languages and sorted
descriptions; damaged or inconsistent sets end with the loader's messages:
a flipped payload byte and a truncated file give "File read error" and end
the enumeration at that block, 21 slot-stored images give "No space to load
firmwares.", two images for one code "Doubly defined firmware.", an
incomplete family "Incomplete set of firmwares.".
"""
import os
import re
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

CHECKS = e2e.Checks()
check = CHECKS.check


def run(cmd, expect_rc=0):
    return e2e.run(cmd, expect_rc, errors="replace")


class Env:
    def __init__(self, a, tmp):
        self.a, self.tmp, self.n = a, tmp, 0
        self.pd = ["--product-data", a.product_data]

    def path(self, name):
        return os.path.join(self.tmp, name)

    def demo(self, *opts):
        self.n += 1
        return e2e.demo(self.a.isp_pack, self.path("img%d" % self.n), *opts, product_data=self.pd)

    def small(self, code):
        """A small kind-1 image with a format-5 record for a device code."""
        return self.demo("--device", str(code), "--kind", "1", "--length", "256", "--format", "5",
                         "--seed", str(code))

    def pack(self, name, blocks, expect_rc=0):
        out = self.path(name)
        return out, e2e.pack(self.a.isp_pack, self.a.isp_cli, out, blocks, self.pd, expect_rc)

    def indep(self, name, blocks):
        out = self.path(name)
        run([sys.executable, self.a.indep] + self.pd + ["--exe", self.a.isp_cli, "--out", out] + blocks)
        return out

    def listing(self, exe, expect_rc):
        r = run([exe] + self.pd + ["--list"], expect_rc)
        return r.stdout, r.stderr


def set_lines(stdout):
    """The numbered list lines that follow the "Firmware set of" heading."""
    out = []
    for line in stdout.splitlines()[1:]:
        if not re.match(r"^\s?\d+: ", line):
            break
        out.append(line)
    return out


def descriptions(stdout):
    lines = stdout.splitlines()
    i = lines.index("Descriptions:") + 1
    out = []
    while i < len(lines) and lines[i].startswith("  "):
        out.append(lines[i].strip())
        i += 1
    return out


def good_set(env):
    # Codes of no family, so that every set line shows its own image; the
    # pack order differs from the sorted order of the descriptions.
    k1 = env.demo("--device", "263", "--kind", "1", "--length", "4096", "--format", "5",
                  "--version", "2.04", "--date", "2023-11-20", "--desc", "Board B", "--language", "GERMAN")
    k0 = env.demo("--device", "45", "--raw-kind", "0x7004", "--format", "3", "--version", "1.23",
                  "--date", "2024-05-01", "--desc", "Board A ENGLISH")
    k2 = env.demo("--device", "264", "--kind", "2", "--length", "2048", "--format", "6",
                  "--version", "3.01.002", "--date", "2022-01-31", "--desc", "Board C", "--language", "15")
    blocks = ["--kind1", k1, "--kind0", k0, "--kind2", k2]
    exe, _ = env.pack("good", blocks)
    check(os.access(exe, os.X_OK), "the packed program is not executable")
    out, err = env.listing(exe, 0)
    lines = set_lines(out)
    check(len(lines) == 3, "three set lines expected", out)
    for line, idx, name, ver in zip(lines, (1, 2, 3), ("D263", "D045", "D264"),
                                    ("v2.04 2023-11-20", "v1.23 2024-05-01", "v3.01.002 2022-01-31")):
        check(line.startswith("%2d: " % idx) and name in line and ver in line,
              "set line %d: %r" % (idx, line), out)
    descs = descriptions(out)
    check(len(descs) == 3, "three descriptions expected", out)
    check(descs == sorted(descs), "descriptions not sorted", out)
    for d, name, ver, text in zip(descs, ("D045", "D263", "D264"),
                                  ("v1.23 2024-05-01", "v2.04 2023-11-20", "v3.01.002 2022-01-31"),
                                  ("Board A ENGLISH", "Board B", "Board C")):
        check(name in d and ver in d and text in d, "description %r" % d, out)
    check("Set: complete" in out, "complete set", out)
    # No default device among these codes: block 1 is loaded.
    check("Loaded: device 263" in out and "language GERMAN" in out, "loaded image", out)
    check(err.strip() == "", "no messages expected", err)

    # Device codes and languages of every block, as the loader's
    # identification reads them.
    listed = run([env.a.isp_pack] + env.pd + ["list", exe]).stdout
    for code, lang in ((263, "GERMAN"), (45, "ENGLISH"), (264, "FRENCH")):
        check("device %d, language %s" % (code, lang) in listed, "language of %d" % code, listed)
    return exe, [k1, k0, k2]


def block_offsets(exe_in, payloads):
    """Payload offsets of the blocks appended to exe_in, in order."""
    at = os.path.getsize(exe_in)
    offsets = []
    for p in payloads:
        size = os.path.getsize(p)
        offsets.append(at + 20)
        at += 20 + size + 4
    return offsets


def damaged(env, good, payloads):
    offsets = block_offsets(env.a.isp_cli, payloads)
    flipped = env.path("flipped")
    shutil.copy(good, flipped)
    with open(flipped, "r+b") as f:
        f.seek(offsets[1] + 100)
        b = f.read(1)
        f.seek(offsets[1] + 100)
        f.write(bytes([b[0] ^ 0x01]))
    out, err = env.listing(flipped, 1)
    check("File read error" in err, "flipped byte: File read error", out + err)
    check(len(set_lines(out)) == 1, "flipped byte: the enumeration ends at block 2", out)

    cut = env.path("cut")
    data = e2e.read(good)
    with open(cut, "wb") as f:
        f.write(data[:-100])
    os.chmod(cut, 0o755)
    out, err = env.listing(cut, 1)
    check("File read error" in err, "truncated: File read error", out + err)
    check(len(set_lines(out)) == 2, "truncated: the enumeration ends at block 3", out)


def inconsistent(env):
    tavernix = [146, 147, 152, 148, 169, 171, 170, 172, 174, 175,
                173, 153, 241, 243, 242, 244, 246, 248, 245, 247]
    blocks = []
    for code in tavernix + [166]:
        blocks += ["--kind1", env.small(code)]
    # isp-pack refuses the 21st image; the independent packer writes it.
    _, r = env.pack("refused", blocks, expect_rc=1)
    check("21 images" in r.stderr, "isp-pack refuses 21 images", r.stderr)
    check(not os.path.exists(env.path("refused")), "nothing written on refusal")
    exe = env.indep("twentyone", blocks)
    out, err = env.listing(exe, 1)
    check("No space to load firmwares." in err, "21 slot-stored images", out + err)

    gsm = env.small(99)
    exe, _ = env.pack("doubly", ["--kind1", gsm, "--kind1", env.small(34), "--kind1", gsm])
    out, err = env.listing(exe, 1)
    check("Doubly defined firmware." in err, "two images for one code", out + err)

    family = []
    for code in (168, 166, 167):
        family += ["--kind1", env.small(code)]
    exe, _ = env.pack("family", family)
    out, err = env.listing(exe, 0)
    check("Present: 166 167 168" in out and "Set: complete" in out, "complete family", out + err)

    exe, _ = env.pack("incomplete", ["--kind1", env.small(99)])
    out, err = env.listing(exe, 0)
    check("Incomplete set of firmwares." in err, "incomplete family message", out + err)
    check("Set: incomplete" in out, "incomplete family listed", out)


def main():
    a = e2e.parse_args("--isp-pack", "--isp-cli", "--indep", "--product-data")
    with tempfile.TemporaryDirectory() as tmp:
        env = Env(a, tmp)
        try:
            good, payloads = good_set(env)
            damaged(env, good, payloads)
            inconsistent(env)
        except e2e.Failure as e:
            print("FAILED: %s" % e)
            return 1
    if CHECKS.report("FAILED: ", "\n\n"):
        return 1
    print("isp-cli --list: all cases as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
