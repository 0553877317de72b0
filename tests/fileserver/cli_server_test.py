#!/usr/bin/env python3
"""isp-cli --expander-server over a pseudo-terminal, in real time.

A packed copy carrying a panel image serves the .gcd files of its current
directory; this script plays the panel: it sends requests in the panel's
CRC-32 frames and checks the replies, including names that try to leave the
directory, then presses Ctrl+C (the Stop command) and expects exit code 6.
"""
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
import tty

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

SECRET = b"SECRET-BYTES-OUTSIDE-THE-DIRECTORY"


def crc32(data):
    # Most significant bit first, polynomial 0x04C11DB7, start 0xFFFFFFFF.
    c = 0xFFFFFFFF
    for x in data:
        c ^= x << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if c & 0x80000000 else (c << 1) & 0xFFFFFFFF
    return c


def frame(body):
    f = bytes([0, len(body)]) + body
    return f + struct.pack(">I", crc32(f))


def request(name, offset, length):
    n = name.encode("latin1")[:32]
    return bytes([0xFD]) + struct.pack(">II", offset, length) + n + bytes(32 - len(n))


def read_frame(fd, timeout):
    """One CRC-32 frame from the tool: its payload, or None."""
    buf = b""
    end = time.time() + timeout
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            buf += os.read(fd, 4096)
        while buf and buf[0] != 0:
            buf = buf[1:]
        if len(buf) >= 2 and len(buf) >= buf[1] + 6:
            n = buf[1]
            f = buf[: n + 6]
            if struct.unpack(">I", f[-4:])[0] != crc32(f[:-4]):
                return None
            return f[2:-4]
    return None


def main():
    a = e2e.parse_args("--isp-cli", "--isp-pack", "--product-data")
    pd = ["--product-data", os.path.abspath(a.product_data)]
    checks = e2e.Checks()
    check = checks.check

    with tempfile.TemporaryDirectory() as tmp:
        served = os.path.join(tmp, "served")
        os.mkdir(served)
        with open(os.path.join(tmp, "secret.gcd"), "wb") as f:
            f.write(SECRET * 20)
        data = bytes((i * 7 + 3) & 0xFF for i in range(1000))
        with open(os.path.join(served, "exp.gcd"), "wb") as f:
            f.write(data)
        os.symlink("../secret.gcd", os.path.join(served, "link.gcd"))
        img = os.path.join(tmp, "img")
        exe = os.path.join(tmp, "isp-cli-panel")
        e2e.demo(a.isp_pack, img, "--device", "166", "--raw-kind", "0x8004", "--format", "3",
                 "--seed", "4", product_data=pd)
        e2e.pack(a.isp_pack, a.isp_cli, exe, ["--kind0", img], product_data=pd)

        master, slave = pty.openpty()
        tty.setraw(master)
        proc = subprocess.Popen([exe] + pd + ["--expander-server", os.ttyname(slave), "AUTO"],
                                cwd=served, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        try:
            script = [("exp.gcd", 0, 224), ("exp.gcd", 224, 224), ("exp.gcd", 0, 225),
                      ("link.gcd", 0, 100), ("../secret.gcd", 0, 100), ("/etc/passwd", 0, 100)]
            replies = []
            for name, offset, length in script:
                reply = None
                # The tool may still be starting: ask again until it answers.
                for _ in range(40):
                    os.write(master, frame(request(name, offset, length)))
                    reply = read_frame(master, 0.25)
                    if reply is not None:
                        break
                replies.append(reply)
            check(all(r is not None for r in replies), "a request got no reply: %r" % replies)
            if all(r is not None for r in replies):
                check(replies[0] == bytes([0xFD]) + struct.pack(">II", 0, 1000) + data[:224],
                      "first piece")
                check(replies[1] == bytes([0xFD]) + struct.pack(">II", 224, 1000) + data[224:448],
                      "second piece")
                check(replies[2] == bytes([0xFD]) + struct.pack(">II", 0, 1000), "length 225")
                for r in replies[3:]:
                    check(r == bytes([0xFD]) + bytes(8), "a name outside the directory: %r" % r)
                    check(SECRET not in r, "the secret left the directory")
            proc.send_signal(signal.SIGINT)
            out, _ = proc.communicate(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
            os.close(master)
            os.close(slave)
        text = out.decode("latin1")
        check(proc.returncode == 6, "exit status %d, want 6" % proc.returncode)
        check("File server for updating ORBITEX 2 expanders" in text, "no title line")
        check("not found" in text, "no 'not found' line")
        check(text.rstrip().endswith("exit code 6"), "final line")
        if checks.failures:
            print(text)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
