#!/usr/bin/env python3
"""isp-station against simulated devices, with the real programs.

Demo images are packed into copies of isp-cli (one per device family);
isp-devsim simulates each device behind a pseudo-terminal or serves a USB
device on a Unix socket; isp-station updates them all at once. The cases:

  four       four devices of different families at once: one updated, one
             already current, one that never answers, one USB device pulled
             out mid-way; the lines, the summary, the record, the flash of
             every device and the exit status (the first failure's)
  json       --json: every line is an object tagged by port and source, the
             children's events in their order, the station's start, end and
             summary events
  screen     on a terminal: one line per device redrawn in place (replayed
             through a small terminal model), coloured results
  interrupt  Ctrl+C while one device is written and another waits for its
             boot loader: the waiting one is stopped, the written one is not
             (also not by a second Ctrl+C) and ends updated with the whole
             image in its flash
  watch      --watch on a folder where pseudo-terminal links come and go:
             each new device is updated once, a device that stays (also
             across a moment's absence, as in a restart) is not updated
             again, a port that comes back after being unplugged is
  all        --all on a made-up /sys and /dev: the USB-serial adapter with a
             driver is updated, the maker's USB device is listed and not
             updated (isp-cli cannot be told which one to take)

Every wait is bounded; every process started here, and every isp-cli the
station started, is ended on every path.
"""

import argparse
import fcntl
import json
import os
import pty
import re
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

STATION_WAIT_S = 150  # a whole station run, far above the children's own time-outs
STEP_WAIT_S = 60  # one awaited line of the station


def image(args, rig, device, version, seed, raw_kind="0x8004"):
    date = "2025-05-20" if version == "1.20" else "2024-05-20"
    name = f"d{device}-{version}-{raw_kind}.bin"
    return e2e.demo(args.isp_pack, rig.path(name), "--device", device, "--raw-kind", raw_kind,
                    "--format", "3", "--version", version, "--date", date, "--desc",
                    "Demo ENGLISH", "--seed", seed)


def family(args, rig, device, raw_kind="0x8004"):
    """The new and old image of a device and a copy of isp-cli carrying the new one."""
    new = image(args, rig, device, "1.20", "7", raw_kind)
    old = image(args, rig, device, "1.10", "8", raw_kind)
    cli = rig.path(f"isp-cli-{device}-{raw_kind}")
    e2e.pack(args.isp_pack, args.isp_cli, cli, ["--kind0", new])
    return new, old, cli


def descendants(pid):
    """The processes below pid (the station's isp-cli children)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            found.append(c)
            todo.append(c)
    return found


class Station:
    """isp-station as a child: its output collected line by line on a
    thread (from a pipe, or from a pseudo-terminal with terminal=True)."""

    def __init__(self, rig, cmd, terminal=False, keyboard=False):
        """keyboard: standard input is the controlling terminal of a session
        of the station's own, so that press_ctrl_c() sends Ctrl+C the way a
        terminal does: SIGINT to its whole foreground process group."""
        self.rig = rig
        self.keyboard = None
        self.lines = []
        self.raw = b""
        self.cond = threading.Condition()
        if terminal:
            master, slave = pty.openpty()
            # Wide enough for whole lines with the long test paths.
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 220, 0, 0))
            os.set_blocking(master, True)
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=slave,
                                         stderr=subprocess.STDOUT, env=dict(os.environ,
                                                                            TERM="xterm"))
            os.close(slave)
            self.read_fd = master
        else:
            stdin, setup = subprocess.DEVNULL, None
            if keyboard:
                self.keyboard, stdin = pty.openpty()

                def setup():
                    os.setsid()
                    fcntl.ioctl(0, termios.TIOCSCTTY, 0)

            self.proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, preexec_fn=setup)
            if keyboard:
                os.close(stdin)
            self.read_fd = self.proc.stdout.fileno()
        rig.procs.append(self)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self.read_fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            with self.cond:
                self.raw += chunk
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    self.lines.append(line.decode("utf-8", "replace").rstrip("\r"))
                self.cond.notify_all()
        with self.cond:
            if pending:
                self.lines.append(pending.decode("utf-8", "replace"))
            self.cond.notify_all()

    def wait_line(self, pattern, wait_s=STEP_WAIT_S, start=0):
        """The index of the first line from `start` that matches pattern."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + wait_s
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if rx.search(self.lines[i]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.thread.is_alive()):
                    raise e2e.Failure(f"no line matching {pattern!r} within {wait_s} s:\n"
                                      + "\n".join(self.lines))
                self.cond.wait(min(left, 0.2))

    def press_ctrl_c(self):
        os.write(self.keyboard, b"\x03")

    def count(self, pattern):
        rx = re.compile(pattern)
        with self.cond:
            return sum(1 for line in self.lines if rx.search(line))

    def finish(self, wait_s=STATION_WAIT_S):
        try:
            self.proc.wait(timeout=wait_s)
        except subprocess.TimeoutExpired:
            raise e2e.Failure(f"isp-station did not end within {wait_s} s:\n"
                              + "\n".join(self.lines))
        self.thread.join(timeout=10)
        if self.keyboard is not None:
            os.close(self.keyboard)
            self.keyboard = None
        print("\n".join(self.lines))
        return self.proc.returncode

    # A Rig stops what it started: the station's children first (they are in
    # process groups of their own and outlive a killed station).
    def poll(self):
        return self.proc.poll() if not descendants(self.proc.pid) else None

    def send_signal(self, sig):
        for pid in descendants(self.proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.proc.send_signal(sig)

    def wait(self, timeout):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        self.proc.kill()


def serial_devsim(args, rig, device, flash, link, *extra, once=True):
    return rig.start_devsim([args.isp_devsim, "--device", device, "--image", flash, "--link",
                             link, "--dump", link + ".dump"] + (["--once"] if once else [])
                            + list(extra))


def read_record(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def case_four(args, rig, checks):
    new139, old139, cli139 = family(args, rig, "139")
    new13, _, cli13 = family(args, rig, "13")
    _, old117, cli117 = family(args, rig, "117")
    new41, old41, cli41 = family(args, rig, "41")
    a, b, c = rig.path("ttyA"), rig.path("ttyB"), rig.path("ttyC")
    sock = rig.path("hid.sock")
    # A module, a tester, another module family that never answers, and a
    # USB module pulled out while it is written.
    devs = [serial_devsim(args, rig, "139", old139, a),
            serial_devsim(args, rig, "13", new13, b),
            serial_devsim(args, rig, "117", old117, c, "--silent-after", "0"),
            rig.start_devsim([args.isp_devsim, "--device", "41", "--image", old41, "--usb", sock,
                              "--dump", sock + ".dump", "--once", "--unplug-transfers", "60"])]
    record = rig.path("record.jsonl")
    st = Station(rig, [args.isp_station, "--record", record, "--cli", cli139, a, "--cli", cli13,
                       b, "--cli", cli117, c, "--cli", cli41, "usb:" + sock])
    rc = st.finish()
    for d in devs:
        e2e.end_devsim(d, terminate=d.poll() is None)
    out = "\n".join(st.lines)
    # The first failure in the order of the lines: the silent device's 3.
    checks.check(rc == 3, f"exit status {rc}, expected 3", out)
    checks.check(st.count(rf"^{re.escape(a)}: updated \[Communication module D139\] "
                          r"1\.10 -> 1\.20$") == 1, "the updated device's line")
    checks.check(st.count(rf"^{re.escape(b)}: already current \[Tester D013\] 1\.20 -> 1\.20$")
                 == 1, "the current device's line")
    checks.check(st.count(rf"^{re.escape(c)}: FAILED 3 .*did not enter its boot loader") == 1,
                 "the silent device's line")
    checks.check(st.count(rf"^usb:{re.escape(sock)}: FAILED [34] ") == 1,
                 "the pulled-out USB device's line")
    checks.check("1 updated, 1 already current, 2 failed" in out, "summary count line")
    checks.check(e2e.read(a + ".dump") == e2e.read(new139), "device A does not hold the image")
    checks.check(e2e.read(b + ".dump") == e2e.read(new13), "device B was changed")
    checks.check(e2e.read(c + ".dump") == e2e.read(old117), "the silent device was changed")
    checks.check(e2e.read(sock + ".dump") != e2e.read(new41),
                 "the pulled-out device holds the whole image")
    rec = {r["port"]: r for r in read_record(record)}
    checks.check(len(rec) == 4, f"record has {len(rec)} devices, expected 4")
    want = {a: (6, "updated"), b: (5, "already current"), c: (3, "FAILED 3")}
    for port, (status, result) in want.items():
        r = rec.get(port, {})
        checks.check(r.get("status") == status and r.get("result") == result,
                     f"record of {port}: {r}")
    checks.check(rec.get(a, {}).get("before", "").startswith("1.10")
                 and rec.get(a, {}).get("after", "").startswith("1.20"), "record versions of A")
    checks.check(rec.get(c, {}).get("reason", "").startswith(
        "the device did not enter its boot loader"), f"record reason of C: {rec.get(c)}")
    checks.check(rec.get("usb:" + sock, {}).get("status") in (3, 4), "record of the USB device")


def case_json(args, rig, checks):
    new139, old139, cli139 = family(args, rig, "139")
    a, c = rig.path("ttyA"), rig.path("ttyC")
    devs = [serial_devsim(args, rig, "139", old139, a),
            serial_devsim(args, rig, "139", old139, c, "--silent-after", "0")]
    st = Station(rig, [args.isp_station, "--json", "--cli", cli139, a, c])
    rc = st.finish()
    for d in devs:
        e2e.end_devsim(d)
    checks.check(rc == 3, f"exit status {rc}, expected 3")
    events = []
    for line in st.lines:
        if not line.startswith("{"):
            continue  # the summary goes to standard error, merged here
        try:
            events.append(json.loads(line))
        except ValueError:
            checks.check(False, f"not JSON: {line}")
    checks.check(all(e.get("source") in ("cli", "station") for e in events), "source tags")
    for port in (a, c):
        mine = [e for e in events if e.get("port") == port and e["source"] == "cli"]
        seqs = [e.get("seq") for e in mine]
        checks.check(seqs and seqs == list(range(1, len(seqs) + 1)),
                     f"{port}: the child's events out of order or missing: {seqs[:20]}")
        checks.check(mine and mine[-1].get("event") == "result", f"{port}: last event")
        starts = [e for e in events if e.get("port") == port and e.get("event") == "start"
                  and e["source"] == "station"]
        checks.check(len(starts) == 1 and isinstance(starts[0].get("pid"), int),
                     f"{port}: start event")
    ends = {e["port"]: e for e in events if e.get("event") == "end" and e["source"] == "station"}
    checks.check(ends.get(a, {}).get("status") == 6, f"end of A: {ends.get(a)}")
    checks.check(ends.get(c, {}).get("status") == 3, f"end of C: {ends.get(c)}")
    summary = [e for e in events if e.get("event") == "summary"]
    checks.check(len(summary) == 1 and summary[0].get("exitStatus") == 3
                 and summary[0].get("updated") == 1 and summary[0].get("failed") == 1,
                 f"summary event: {summary}")


def replay(raw):
    """The screen that the station's output leaves: a model of the few
    terminal controls it uses (carriage return, line feed, cursor up,
    erase line, erase below, colours)."""
    rows, row, col = [[]], 0, 0
    i, text = 0, raw.decode("utf-8", "replace")
    max_rows = 0
    while i < len(text):
        ch = text[i]
        if ch == "\x1b":
            m = re.match(r"\x1b\[(\d*)([A-Za-z])", text[i:])
            if m:
                n, op = int(m.group(1) or 1), m.group(2)
                if op == "A":
                    row = max(0, row - n)
                elif op == "K":
                    rows[row] = []
                elif op == "J":
                    rows[row] = rows[row][:col]
                    del rows[row + 1:]
                i += m.end()
                continue
        if ch == "\r":
            col = 0
        elif ch == "\n":
            row += 1
            col = 0
            while len(rows) <= row:
                rows.append([])
        else:
            line = rows[row]
            while len(line) < col:
                line.append(" ")
            if col < len(line):
                line[col] = ch
            else:
                line.append(ch)
            col += 1
        max_rows = max(max_rows, len(rows))
        i += 1
    return ["".join(r).rstrip() for r in rows], max_rows


def case_screen(args, rig, checks):
    new139, old139, cli139 = family(args, rig, "139")
    new13, old13, cli13 = family(args, rig, "13")
    a, b, c = rig.path("ttyA"), rig.path("ttyB"), rig.path("ttyC")
    devs = [serial_devsim(args, rig, "139", old139, a),
            serial_devsim(args, rig, "13", old13, b),
            serial_devsim(args, rig, "139", old139, c, "--silent-after", "0")]
    st = Station(rig, [args.isp_station, "--cli", cli139, a, c, "--cli", cli13, b],
                 terminal=True)
    rc = st.finish()
    for d in devs:
        e2e.end_devsim(d)
    screen, max_rows = replay(st.raw)
    print("--- screen ---\n" + "\n".join(screen))
    checks.check(rc == 3, f"exit status {rc}, expected 3")
    # The device lines were drawn many times but stay three lines under a
    # header; the summary follows them.
    redraws = st.raw.count(b"\x1b[4A")
    checks.check(redraws >= 3, f"the lines were redrawn {redraws} times in place")
    head = screen[:4]
    checks.check(head[0].startswith("isp-station: 0 running"), f"header: {head[0]!r}")
    for i, (port, text) in enumerate([(a, r"1\.10 → +1\.20 +updated$"),
                                      (c, r"FAILED 3: the device did not enter"),
                                      (b, r"Tester D013 +1\.10 → +1\.20 +updated$")]):
        checks.check(len(head) > i + 1 and head[i + 1].startswith(port)
                     and re.search(text, head[i + 1]) is not None,
                     f"screen line {i + 1}: {head[i + 1] if len(head) > i + 1 else None!r}")
    checks.check(max_rows <= 4 + 8, f"the screen grew to {max_rows} lines")
    checks.check(b"\x1b[32m" in st.raw and b"\x1b[31m" in st.raw, "green and red results")
    checks.check(any("1 updated" not in s and "2 updated, 0 already current, 1 failed" in s
                     for s in screen), "summary on the screen")


def case_interrupt(args, rig, checks):
    # A 64 KiB image on a paced line takes seconds to write; the USB device
    # stays off the bus after its boot command, so its run waits (without
    # writing) for it to come back.
    new_w, old_w, cli_w = family(args, rig, "139", "0x10004")
    _, old41, cli41 = family(args, rig, "41")
    w = rig.path("ttyW")
    sock = rig.path("hid.sock")
    devs = [serial_devsim(args, rig, "139", old_w, w, "--pace", "both"),
            rig.start_devsim([args.isp_devsim, "--device", "41", "--image", old41, "--usb", sock,
                              "--once", "--usb-off-bus-ms", "60000"])]
    record = rig.path("record.jsonl")
    st = Station(rig, [args.isp_station, "--record", record, "--cli", cli_w, w, "--cli", cli41,
                       "usb:" + sock], keyboard=True)
    st.wait_line(rf"^{re.escape(w)}: Programming$")
    # Ctrl+C on the terminal reaches the station's process group only.
    st.press_ctrl_c()
    first = st.wait_line(r"^isp-station: Stopping the devices that are not being written")
    st.press_ctrl_c()
    second = st.wait_line(r"^isp-station: Ending the devices that are not being written",
                          start=first + 1)
    rc = st.finish()
    for d in devs:
        e2e.end_devsim(d, terminate=d.poll() is None)
    lines = st.lines
    checks.check(f"(usb:{sock})" in lines[first] and f"written (never stopped, they finish "
                 f"first): {w}." in lines[first], f"first notice: {lines[first]}")
    checks.check(f"being written (never stopped, they finish first): {w}." in lines[second],
                 f"second notice: {lines[second]}")
    usb_end = st.wait_line(rf"^usb:{re.escape(sock)}: FAILED 4", wait_s=1)
    w_end = st.wait_line(rf"^{re.escape(w)}: updated ", wait_s=1)
    checks.check(usb_end < w_end, "the stopped device did not end before the written one")
    checks.check(e2e.read(w + ".dump") == e2e.read(new_w),
                 "the device written during Ctrl+C does not hold the whole image")
    checks.check(rc == 4, f"exit status {rc}, expected 4 (the stopped device)")
    statuses = {r["port"]: r["status"] for r in read_record(record)}
    checks.check(statuses == {w: 6, "usb:" + sock: 4}, f"record: {statuses}")


def case_watch(args, rig, checks):
    new139, old139, cli139 = family(args, rig, "139")
    watched = rig.path("ports")
    os.mkdir(watched)
    one, two = os.path.join(watched, "tty1"), os.path.join(watched, "tty2")
    record = rig.path("record.jsonl")
    st = Station(rig, [args.isp_station, "--watch", "--settle-ms", "400", "--poll-ms", "200",
                       "--record", record, "--cli", cli139, os.path.join(watched, "tty*")])
    st.wait_line(r"^isp-station: watching")
    # A device that ends its connection with the run: its link goes away
    # after the update, as an unplugged device's port does.
    d1 = serial_devsim(args, rig, "139", old139, one)
    st.wait_line(rf"^{re.escape(one)}: updated ")
    st.wait_line(rf"^{re.escape(one)}: unplugged$")
    e2e.end_devsim(d1)
    # A device that stays plugged in is updated once only.
    d2 = serial_devsim(args, rig, "139", old139, two, once=False)
    st.wait_line(rf"^{re.escape(two)}: updated ")
    # A restart that takes the port away for a moment (shorter than the
    # settling time) is no unplug: the device is not updated again.
    target = os.readlink(two)
    os.unlink(two)
    time.sleep(0.1)
    os.symlink(target, two)
    # The same port again after the unplug: a new device, updated.
    d3 = serial_devsim(args, rig, "139", old139, one)
    at = st.wait_line(rf"^{re.escape(one)}: updated ", start=st.wait_line(
        rf"^{re.escape(one)}: unplugged$") + 1)
    st.wait_line(rf"^{re.escape(one)}: unplugged$", start=at + 1)
    e2e.end_devsim(d3)
    time.sleep(1.5)  # several scans and settling times with tty2 still there
    checks.check(st.count(rf"^{re.escape(two)}: started$") == 1,
                 "the device that stayed plugged in was updated again")
    checks.check(st.count(rf"^{re.escape(two)}: unplugged$") == 0, "tty2 counted as unplugged")
    st.proc.send_signal(signal.SIGTERM)
    rc = st.finish(wait_s=30)
    e2e.end_devsim(d2, terminate=True)
    out = "\n".join(st.lines)
    checks.check(rc == 0, f"exit status {rc}, expected 0", out)
    checks.check("3 updated, 0 already current, 0 failed" in out, "summary count line")
    ports = [r["port"] for r in read_record(record)]
    checks.check(sorted(ports) == sorted([one, one, two]), f"record ports: {ports}")
    checks.check(e2e.read(two + ".dump") == e2e.read(new139), "tty2 does not hold the image")


def case_all(args, rig, checks):
    """--all on a made-up /sys and /dev: a USB-serial adapter with a driver
    (a link to a simulated device's pseudo-terminal) is updated; one without
    a driver is left out; a USB device of the maker's vendor identifier with
    a serial number gets a run of its own told to take that device
    (--usb=SERIAL USB); one without a serial number cannot be told apart and
    is listed, not updated, and says why."""
    new139, old139, cli139 = family(args, rig, "139")
    with open(args.product_data) as f:
        vendor = json.load(f)["usb"]["vendor_id"]  # "0x...."
    sys_root, dev_root = rig.path("sys"), rig.path("dev")
    for name, driver in (("ttyUSB0", True), ("ttyUSB1", False), ("ttyS0", True)):
        os.makedirs(os.path.join(sys_root, "class/tty", name, "device",
                                 "driver" if driver else ""))
    for name, v, serial in (("1-1", vendor[2:], "SN-STATION-1"), ("1-2", "0403", "X"),
                            ("1-3", vendor[2:], None)):
        os.makedirs(os.path.join(sys_root, "bus/usb/devices", name))
        with open(os.path.join(sys_root, "bus/usb/devices", name, "idVendor"), "w") as f:
            f.write(v + "\n")
        if serial:
            with open(os.path.join(sys_root, "bus/usb/devices", name, "serial"), "w") as f:
                f.write(serial + "\n")
    os.makedirs(dev_root)
    link = rig.path("tty")
    dev = serial_devsim(args, rig, "139", old139, link)
    os.symlink(link, os.path.join(dev_root, "ttyUSB0"))
    st = Station(rig, [args.isp_station, "--json", "--all", "--sys-root", sys_root,
                       "--dev-root", dev_root, "--cli", cli139])
    rc = st.finish()
    e2e.end_devsim(dev)
    out = "\n".join(st.lines)
    events = [json.loads(l) for l in st.lines if l.startswith("{")]
    adapter = os.path.join(dev_root, "ttyUSB0")
    ends = {e.get("port"): e for e in events if e.get("event") == "end"}
    checks.check(ends.get(adapter, {}).get("status") == 6, "the adapter's device is updated", out)
    # The run for the serial-numbered device was told which device to take
    # (the packed image is a serial module's, so that run fails at its port).
    starts = [e for e in events if e.get("source") == "cli" and
              e.get("port") == "usb-device 1-1"]
    checks.check(bool(starts), "no isp-cli run for the USB device with a serial number", out)
    one = ends.get("usb-device 1-1", {})
    checks.check(one.get("status") not in (None, 5, 6) and
                 "no serial number" not in str(one.get("reason")),
                 f"the serial-numbered USB device's end: {one}", out)
    three = ends.get("usb-device 1-3", {})
    checks.check(three.get("status") == 4 and "reports no serial number" in str(three.get("reason")),
                 f"the USB device without a serial number: {three}", out)
    checks.check(not any("ttyUSB1" in str(e.get("port")) or "ttyS0" in str(e.get("port")) or
                         "usb-device 1-2" == e.get("port") for e in events),
                 "ports that are not for --all", out)
    checks.check(rc == one.get("status"),
                 f"exit status {rc}, expected the first failing device's {one.get('status')}")
    checks.check(e2e.read(link + ".dump") == e2e.read(new139), "the adapter's device")


CASES = {"all": case_all, "four": case_four, "json": case_json, "screen": case_screen,
         "interrupt": case_interrupt, "watch": case_watch}


def main():
    p = argparse.ArgumentParser()
    for option in ("--isp-pack", "--isp-cli", "--isp-devsim", "--isp-station",
                   "--product-data"):
        p.add_argument(option, required=True)
    p.add_argument("--case", required=True, choices=sorted(CASES))
    args = p.parse_args()
    checks = e2e.Checks()
    try:
        with e2e.Rig(f"isp-station-{args.case}-") as rig:
            CASES[args.case](args, rig, checks)
    except (e2e.Failure, subprocess.TimeoutExpired, OSError) as e:
        print(f"FAIL [{args.case}]: {e}", file=sys.stderr)
        return 1
    if checks.report() != 0:
        print(f"FAIL [{args.case}]")
        return 1
    print(f"PASS [{args.case}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
