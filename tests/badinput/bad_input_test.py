#!/usr/bin/env python3
"""Bad input from people and files, given to the real isp-cli.

Each case runs a copy of isp-cli with a demo image packed into it (or a
damaged copy of that file) and checks the exit status and the messages:
ports that cannot be used (not a terminal, a directory, missing, busy,
not permitted), port numbers out of range, malformed region and
serial-number parameters, bad product-data files and executables whose
firmware blocks are cut or overlap. Every run ends within a bound; a run
that does not is a failure.
"""

import argparse
import fcntl
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import termios

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

RUN_WAIT_S = 30
DEMO = ["--device", "139", "--raw-kind", "0x8004", "--format", "3", "--date", "2025-05-20",
        "--desc", "Demo module ENGLISH"]
# The length of a kind-0 block of raw kind 0x8004 and the size of its marker.
RAW_LENGTH = 0x8004
MARKER = 16

NOT_REGION = "is not a region parameter"
NO_START = "no update starts by itself"


Failure = e2e.Failure


def run(cmd, **kw):
    r = e2e.run(cmd, expect_rc=None, timeout=RUN_WAIT_S, **kw)
    return r.returncode, r.stdout + r.stderr


def check(name, cmd, want_rc, want=(), unwanted=(), **kw):
    try:
        rc, out = run(cmd, **kw)
    except subprocess.TimeoutExpired:
        raise Failure(f"{name}: no end within {RUN_WAIT_S} s")
    if rc != want_rc:
        raise Failure(f"{name}: exit status {rc}, want {want_rc}; output:\n{out}")
    for w in want:
        if w not in out:
            raise Failure(f"{name}: no {w!r} in the output:\n{out}")
    for u in unwanted:
        if u in out:
            raise Failure(f"{name}: {u!r} in the output:\n{out}")
    print(f"ok   {name}")


class Work:
    def __init__(self, args, root):
        self.root = root
        self.plain_cli = args.isp_cli
        self.isp_pack = args.isp_pack
        new = self.path("new.bin")
        other = self.path("other.bin")
        for version, seed, out, device in (("1.20", "7", new, "139"), ("1.30", "9", other, "117")):
            spec = list(DEMO)
            spec[1] = device
            e2e.demo(args.isp_pack, out, *spec, "--version", version, "--seed", seed)
        self.cli = self.path("isp-cli-packed")
        self.two = self.path("isp-cli-two")
        e2e.pack(args.isp_pack, args.isp_cli, self.cli, ["--kind0", new])
        e2e.pack(args.isp_pack, args.isp_cli, self.two, ["--kind0", new, "--kind0", other])
        # isp-pack appends the blocks to the program.
        self.first_block = os.path.getsize(args.isp_cli)

    def path(self, name):
        return os.path.join(self.root, name)

    def variant(self, name, edit):
        """A copy of the two-image program changed by edit(bytearray)."""
        data = bytearray(e2e.read(self.two))
        data = edit(data) or data
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, 0o755)
        return p


def port_cases(w):
    cli = w.cli
    regular = w.path("new.bin")
    check("port: /dev/null is not a terminal", [cli, "/dev/null", "FULLAUTO"], 2,
          ["/dev/null: cannot open the port (not a terminal device)"])
    check("port: a regular file", [cli, regular, "FULLAUTO"], 2,
          [regular + ": cannot open the port (not a terminal device)"])
    check("port: a directory", [cli, w.root, "FULLAUTO"], 2,
          [w.root + ": cannot open the port"])
    check("port: a path that does not exist", [cli, "/dev/ttyNOSUCH9", "FULLAUTO"], 2,
          ["/dev/ttyNOSUCH9: no such port"])
    check("port: an attended run says it as well", [cli, "/dev/null"], 2,
          ["/dev/null: cannot open the port"])
    check("port: --json names it in an event", [cli, "--json", "/dev/null", "FULLAUTO"], 2,
          ['{"event":"port_error","seq":', '"text":"/dev/null: cannot open the port'])

    # A terminal that another program holds locked.
    master, slave = os.openpty()
    try:
        tty = os.ttyname(slave)
        fcntl.flock(slave, fcntl.LOCK_EX | fcntl.LOCK_NB)
        check("port: busy (locked by another program)", [cli, tty, "FULLAUTO"], 2,
              [tty + " is in use by another program"])
        fcntl.flock(slave, fcntl.LOCK_UN)
        # Held in exclusive mode without the lock: the kernel refuses the
        # open (EBUSY), or, for a privileged user, lets it through and tells
        # with TIOCGEXCL; either way the port is in use, not a device that
        # did not answer.
        fcntl.ioctl(slave, termios.TIOCEXCL)
        check("port: busy (held in exclusive mode by another program)", [cli, tty, "FULLAUTO"],
              2, [tty + " is in use by another program"], ["Starting ISP mode"])
        fcntl.ioctl(slave, termios.TIOCNXCL)
        permission_case(w, tty)
    finally:
        os.close(slave)
        os.close(master)


def permission_case(w, tty):
    """A terminal the user may not open: as root, run as user nobody."""
    os.chmod(tty, 0o600)
    cmd = [w.cli, tty, "FULLAUTO"]
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            print("skip port: permission denied (no setpriv to leave root)")
            return
        os.chmod(w.root, 0o755)
        cmd = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", *cmd]
    else:
        os.chmod(tty, 0o000)
    check("port: permission denied", cmd, 2, [tty, "permission"])


def parameter_cases(w):
    cli = w.cli
    # Not a port: the program starts interactively (exit 0) and says why.
    for p1, why in (("0", "is not a port number (1..256)"),
                    ("257", "is not a port number (1..256)"),
                    ("-3", "is not a port number (1..256)"),
                    ("99999999999", "is not a port number (1..256)"),
                    ("COM3x", "is neither a port number (1..256) nor a device path"),
                    ("/dev/" + "x" * 300, "device path longer than 255 characters")):
        check(f"parameter 1 {p1[:20]!r} with FULLAUTO", [cli, p1, "FULLAUTO"], 0, [why, NO_START],
              ["Starting ISP mode"])
    check("parameter 1 alone that is no port is no error", [cli, "hello"], 0, [],
          [NO_START, "isp-cli:"])

    # Region and serial-number parameters that are not taken are named; the
    # run goes on as without them (here: to the port, which does not open).
    table = (
        ("REG=w=", NOT_REGION),
        ("REG=0102=", NOT_REGION),
        ("REG=01020304050607080=", NOT_REGION),
        ("REG=0102030405060708", NOT_REGION),
        ("REG=01020304050607G8=", NOT_REGION),
        ("REG=01020304050607a8=", NOT_REGION),
        ("SetSN=0", "the serial number must be a decimal number 1..1048575"),
        ("SetSN=1048576", "the serial number must be a decimal number 1..1048575"),
        ("SetSN=12ab", "the serial number must be a decimal number 1..1048575"),
        ("SetSN=", "the serial number must be a decimal number 1..1048575"),
        ("setsn=5", "is not a serial-number parameter"),
        ("SETSN", "is not a serial-number parameter"),
    )
    for param, why in table:
        check(f"parameter {param!r}", [cli, "/dev/null", "FULLAUTO", param], 2,
              [f'"{param}"', why, "/dev/null: cannot open the port"])
    check("SetSN= that is not the last parameter", [cli, "/dev/null", "FULLAUTO", "SetSN=5",
                                                     "REG=W="], 2, ["taken only as the last"])
    for good in ("REG=W=", "REG=0102030405060708=", "SetSN", "SetSN=1048575", "SetSN=0007"):
        check(f"parameter {good!r} is taken", [cli, "/dev/null", "FULLAUTO", good], 2,
              ["/dev/null: cannot open the port"], ["isp-cli:"])


def product_data_cases(w):
    cli = w.cli
    base = json.load(open(os.path.join(os.path.dirname(__file__), "..", "..", "data",
                                       "product-data.json")))

    def write(name, edit=None, text=None):
        p = w.path(name)
        if text is None:
            data = json.loads(json.dumps(base))
            edit(data)
            text = json.dumps(data)
        with open(p, "w") as f:
            f.write(text)
        return p

    secret = "0x5EC12E7A9"  # nine digits: refused, and never to be shown
    cases = (
        ("an empty file", write("empty.json", text=""), ["empty.json: not valid JSON"]),
        ("a JSON list", write("list.json", text="[1, 2]"), ["list.json: not a JSON object"]),
        ("a directory", w.root, [w.root + ": cannot be read (a directory)"]),
        ("a number for a seed",
         write("number.json", lambda d: d["container"].__setitem__("key_seed", 5)),
         ["key 'container.key_seed': expected a hexadecimal string"]),
        ("a malformed seed is not shown",
         write("seed.json", lambda d: d["container"].__setitem__("key_seed", secret)),
         ["key 'container.key_seed'", "the value is not shown"]),
        ("a malformed link secret is not shown",
         write("link.json", lambda d: d["link"].__setitem__("scramble_addend", secret)),
         ["key 'link.scramble_addend'"]),
        ("a missing section", write("nolink.json", lambda d: d.pop("link")),
         ["key 'link.key': missing"]),
    )
    for name, path, want in cases:
        check(f"product data: {name}", [cli, "--product-data", path, "/dev/null", "FULLAUTO"], 2,
              want, [secret, secret[2:]])

    # A syntax error right after the link key: the parser's own message
    # would quote the key's digits; only the file, the line and the key
    # are named.
    key = base["link"]["key"]
    text = json.dumps(base, indent=1)
    broken = text.replace(f'"{key}"', f'"{key}" !', 1)
    assert broken != text
    line = text[:text.index(f'"{key}"')].count("\n") + 1
    path = write("syntax.json", text=broken)
    check("product data: a syntax error after a secret does not show it",
          [cli, "--product-data", path, "/dev/null", "FULLAUTO"], 2,
          [f"syntax.json: not valid JSON: line {line}, after key 'key'"], [key[2:], key[2:10]])
    # Files that are no regular file (a device that never ends, a pipe
    # nobody writes to) and an oversized file are refused at once.
    fifo = w.path("fifo.json")
    os.mkfifo(fifo)
    big = write("big.json", text=" " * (1024 * 1024 + 1) + json.dumps(base))
    for name, path, want in (("/dev/zero", "/dev/zero", "not a regular file"),
                             ("a pipe nobody writes to", fifo, "not a regular file"),
                             ("a file over 1 MiB", big, "larger than 1048576 bytes")):
        check(f"product data: {name}", [cli, "--product-data", path, "/dev/null", "FULLAUTO"], 2,
              [f"{path}: cannot be read ({want}"])
    check("product data: the option without a file name", [cli, "--product-data"], 2,
          ["--product-data: a file name must follow"])


def executable_cases(w):
    first = w.first_block
    second = first + MARKER + 4 + RAW_LENGTH

    def length_at(offset, value):
        return lambda d: struct.pack_into("<I", d, offset + MARKER, value)

    # Runs with a port that does not open: 2 when an image was loaded, 1 when none.
    table = (
        ("cut in the first block's payload", lambda d: d[:first + 5000], 1,
         ["File read error", "No firmware image is loaded."]),
        ("cut in the first block's length field", lambda d: d[:first + MARKER + 2], 1,
         ["No firmware image is loaded."]),
        ("the first block overlaps the second", length_at(first, RAW_LENGTH + 100), 1,
         ["File read error", "No firmware image is loaded."]),
        ("the first block is shorter than its data", length_at(first, RAW_LENGTH - 100), 1,
         ["File read error", "No firmware image is loaded."]),
        ("the first block claims 4 GiB", length_at(first, 0xFFFFFFF0), 1,
         ["File read error", "No firmware image is loaded."]),
        # The second block runs past the end: it is reported, the intact
        # first image is the one used.
        ("the second block runs past the end", length_at(second, 0x10004), 2,
         ["File read error", "v1.20", "/dev/null: cannot open the port"]),
    )
    for i, (name, edit, rc, want) in enumerate(table):
        exe = w.variant(f"damaged{i}", edit)
        check(f"executable: {name}", [exe, "/dev/null", "FULLAUTO"], rc, want)
    check("executable: without any block", [w.plain_cli, "/dev/null", "FULLAUTO"], 1,
          ["No firmware image is loaded."])
    # The packer given a directory for an image: a message, not an abort.
    check("packer: an image that is a directory",
          [w.isp_pack, "--exe", w.plain_cli, "--out", w.path("never"), "--kind0", w.root], 1,
          ["cannot read " + w.root + ": a directory"])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--isp-cli", required=True)
    p.add_argument("--isp-pack", required=True)
    p.add_argument("--only", choices=["ports", "parameters", "product-data", "executables"])
    args = p.parse_args()
    groups = {"ports": port_cases, "parameters": parameter_cases,
              "product-data": product_data_cases, "executables": executable_cases}
    root = tempfile.mkdtemp(prefix="isp-badinput-")
    try:
        w = Work(args, root)
        for name, group in groups.items():
            if args.only in (None, name):
                group(w)
    except Failure as e:
        print(f"FAIL {e}")
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
