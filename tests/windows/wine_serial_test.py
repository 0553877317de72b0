#!/usr/bin/env python3
"""Runs the Win32 serial layer's tests under Wine against a real serial path.

A pseudo-terminal is made here; the Wine prefix's dosdevices/<com> links to
it and the serial-port map of the registry lists it (as a Windows serial
driver would); the test program opens it as \\\\.\\COMn. This script is the
device on the other end: it echoes every byte and answers 0x05 with the line
settings the Linux terminal holds, as Wine set them from the program's DCB.

Usage: wine_serial_test.py --exe win_serial_layer_tests.exe [--com COM7]
WINEPREFIX names the prefix (its wineserver must be running or startable).
"""

import argparse
import array
import fcntl
import os
import select
import subprocess
import sys
import termios
import threading

TCGETS2 = 0x802C542A  # struct termios2: 4 flags, line, 19 control bytes, 2 speeds
BOTHER = 0o010000
CBAUD = 0o010017
CLASSIC = {getattr(termios, f"B{b}"): b for b in
           (300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400,
            460800)}
ASK = 0x05
RUN_WAIT_S = 120


def line_settings(fd):
    """'<speed> <N|E|O> <bits> <stop bits> <flow>' of the terminal fd."""
    buf = array.array("B", bytes(44))
    fcntl.ioctl(fd, TCGETS2, buf)
    iflag, _, cflag, _ = (int.from_bytes(buf[i:i + 4], "little") for i in range(0, 16, 4))
    ospeed = int.from_bytes(buf[40:44], "little")
    code = cflag & CBAUD
    speed = ospeed if code == BOTHER else CLASSIC.get(code, ospeed)
    parity = "N"
    if cflag & termios.PARENB:
        parity = "O" if cflag & termios.PARODD else "E"
    bits = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
    stop = 2 if cflag & termios.CSTOPB else 1
    flow = []
    if cflag & termios.CRTSCTS:
        flow.append("rtscts")
    if iflag & (termios.IXON | termios.IXOFF):
        flow.append("xonxoff")
    return f"{speed} {parity} {bits} {stop} {'+'.join(flow) or 'none'}"


def serve(master, slave, stop):
    """Echoes, and answers ASK with the settings, until stop is set."""
    while not stop.is_set():
        ready, _, _ = select.select([master], [], [], 0.1)
        if not ready:
            continue
        try:
            data = os.read(master, 4096)
        except OSError:
            continue  # the program closed the port; it may open it again
        out = bytearray()
        for b in data:
            if b == ASK:
                out += (line_settings(slave) + "\n").encode()
            else:
                out.append(b)
        os.write(master, bytes(out))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--exe", required=True)
    p.add_argument("--com", default="COM7")
    args = p.parse_args()
    prefix = os.environ["WINEPREFIX"]
    # The prefix's server, started apart from the programs' output: one that
    # a program starts keeps that program's output pipes and prints there
    # (an object dump when a pseudo-terminal it opened hangs up). It goes 60 s
    # after its last client; with one running already it ends at once.
    subprocess.Popen(["wineserver", "-f", "-p60"], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    subprocess.run(["wine", "reg", "query", r"HKCU\Environment"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    link = os.path.join(prefix, "dosdevices", args.com.lower())
    master, slave = os.openpty()  # the slave stays open here: no hang-up between opens
    stop = threading.Event()
    server = threading.Thread(target=serve, args=(master, slave, stop), daemon=True)
    try:
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.ttyname(slave), link)
        number = int(args.com[3:])
        subprocess.run(["wine", "reg", "add", r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM", "/v",
                        rf"\Device\IspTest{number}", "/t", "REG_SZ", "/d", args.com, "/f"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        server.start()
        env = dict(os.environ, ISP_TEST_PORT=args.com)
        r = subprocess.run(["wine", args.exe], env=env, stdin=subprocess.DEVNULL,
                           timeout=RUN_WAIT_S)
        return r.returncode
    finally:
        stop.set()
        if server.is_alive():
            server.join(timeout=2)
        subprocess.run(["wine", "reg", "delete", r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM", "/v",
                        rf"\Device\IspTest{int(args.com[3:])}", "/f"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        if os.path.lexists(link):
            os.remove(link)
        os.close(master)
        os.close(slave)


if __name__ == "__main__":
    sys.exit(main())
