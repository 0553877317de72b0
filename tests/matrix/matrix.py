#!/usr/bin/env python3
"""The device matrix: every catalogued device code updated by the real programs.

For each code, isp-pack packs a demo image into a copy of isp-cli, isp-devsim
simulates the device (behind a pseudo-terminal, or on the USB socket for the
USB devices) holding an older image, and the packed isp-cli runs it
unattended ("AUTO"). A row is proven when

  entry      the run got past the entry into the boot loader ("ISP module
             version" follows the entry line);
  update     the run ends with exit status 6 and the simulated flash holds
             the image, and a second run against a device that holds the
             image ends with 5 without writing.

With --out the rows are written as a Markdown table (docs/device-matrix.md,
by scripts/matrix.sh); with --require-proven the script fails unless every
row it ran is proven (the test command runs a few representatives so).
Every wait is bounded; every child process is stopped on every path.
"""

import argparse
import concurrent.futures
import json
import os
import pty
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import e2e  # noqa: E402

RAW_KIND = "0x8004"
SUCCESS = "firmware successfully updated"
RUN_WAIT_S = 150
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

# Entry methods the simulator's running firmware does not act out yet: the
# device starts in its boot loader, so the entry itself is not proven.
NOT_MODELLED = {
    "Combined": "the combined family's floods, phrases and hand-over are not modelled",
    "HexText": "the hex-text boot loader (57600, hex-text frames) is not modelled",
    "QueryReset": "the CRC-32 panel's query-and-reset entry is not modelled on the line",
    "Query": "the 0xFF-led boot-loader query entry is not modelled on the line",
    "PanelRoute": "reached through a panel's bus: the expander update, not run by the matrix",
}
# Families proven only where the tool's unattended run restarts the device
# (RestartMode): the device then starts in its boot loader, prompting.
RESTART_ONLY = {"Combined"}
# The codes every run enters by a restart of the device (RestartMode): the
# simulated user restarts it, so it starts in its boot loader, prompting.
RESTART_CODES = ("28, 38, 68..75, 80..85, 88, 97, 101, 102, 109, 114..118, 123, 134, 151, 159, "
                 "160, 162, 163, 176, 179, 189, 190, 193..198, 200..217, 220, 223..226, "
                 "228..230, 233..238, 249..253, 294..300")


def in_list(text, code):
    for item in text.split(","):
        lo, _, hi = item.strip().partition("..")
        if int(lo) <= code <= int(hi or lo):
            return True
    return False
RESTART_WAIT_S = 60
# Families whose frames the boot-loader model does not speak.
NOT_FRAMED = {"HexText", "Addressed", "ByteSum", "STagged", "Crc32", "FfLed"}


def describe(isp_devsim):
    rows = {}
    out = e2e.run([isp_devsim, "--describe"]).stdout
    for line in out.splitlines():
        parts = line.split()
        facts = dict(p.split("=", 1) for p in parts[1:])
        rows[int(parts[0])] = facts
    return rows


def catalog_codes():
    with open(os.path.join(ROOT, "data", "product-data.json")) as f:
        names = json.load(f)["catalog"]["device_names"]
    return sorted(int(c) for c in names)


def run_cli_tty(cmd, wait_s, env=None):
    """Runs isp-cli with a terminal as its standard input; an unattended run
    reads nothing from it (the card-address list of the address-scan
    families is answered by --address=auto), the terminal only makes the
    run meet its questions as a technician's would. Returns the exit status
    and the output."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen(cmd, stdin=slave, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, env=env)
        os.close(slave)
        slave = -1
        os.write(master, b"1\n\n\n")
        try:
            output, _ = proc.communicate(timeout=wait_s)
        except subprocess.TimeoutExpired:
            e2e.stop(proc)
            output, _ = proc.communicate()
            raise e2e.Failure(f"isp-cli did not end within {wait_s} s, at: " +
                              last_lines(output or ""))
        return proc.returncode, output
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)


def one_run(args, rig, code, facts, image, cli, tag, extra=(), wait_s=RUN_WAIT_S):
    """One unattended run against a device holding `image`. Returns the exit
    status, the output and the flash dump."""
    dump = rig.path(f"dump-{tag}.bin")
    usb = facts["usb"] == "1"
    env = None
    if usb:
        sock = rig.path(f"hid-{tag}.sock")
        devsim = rig.start_devsim([args.isp_devsim, "--device", str(code), "--image", image,
                                   "--usb", sock, "--dump", dump, "--once"])
        cmd = [cli, "--address=auto", "1", "AUTO"]
        env = dict(os.environ, ISP_HID_SOCKET=sock)
    else:
        link = rig.path(f"tty-{tag}")
        devsim = rig.start_devsim([args.isp_devsim, "--device", str(code), "--image", image,
                                   "--link", link, "--dump", dump, "--once", *extra])
        cmd = [cli, "--address=auto", link, "AUTO"]
    rc, output = run_cli_tty(cmd, wait_s, env)
    try:
        e2e.end_devsim(devsim, terminate=True)
    except e2e.Failure:
        pass
    flash = e2e.read(dump) if os.path.exists(dump) else b""
    return rc, output, flash


def last_lines(output, n=2):
    lines = [l.strip() for l in output.splitlines() if l.strip()
             and not l.startswith("p = Program") and not l.startswith("exit code")]
    return " / ".join(" ".join(l.split()) for l in lines[-n:])


def prove(args, code, facts):
    """The row of one device code."""
    row = {"code": code, "facts": facts}
    method = facts["method"]
    restart_only = method in RESTART_ONLY
    if method in NOT_MODELLED and not restart_only:
        # The tool would wait for an entry the simulated device never makes.
        row["entry"] = row["update"] = "not proven: " + NOT_MODELLED[method]
        return row
    with e2e.Rig(f"isp-matrix-{code}-") as rig:
        def demo(version, date, seed, out):
            # Record format 3 holds one-byte device codes; format 5 two.
            return e2e.demo(args.isp_pack, rig.path(out), "--device", str(code), "--raw-kind",
                            RAW_KIND, "--format", "3" if code <= 255 else "5", "--version",
                            version, "--date", date, "--desc", "Demo ENGLISH", "--seed", seed)
        try:
            new = demo("1.20", "2025-05-20", "7", "new.bin")
            old = demo("1.10", "2024-05-20", "8", "old.bin")
            cli = rig.path("isp-cli-packed")
            e2e.pack(args.isp_pack, args.isp_cli, cli, ["--kind0", new])
            restarted = restart_only or in_list(RESTART_CODES, code)
            extra = ["--state", "bootloader", "--prompt-ms", "25"] if restarted else []
            wait = RESTART_WAIT_S if restart_only else RUN_WAIT_S
            rc, output, flash = one_run(args, rig, code, facts, old, cli, "1", extra, wait)
        except (e2e.Failure, subprocess.TimeoutExpired, OSError) as e:
            if restart_only:
                row["entry"] = row["update"] = ("not proven: " + NOT_MODELLED[method] +
                                                "; with the device started in its boot loader: "
                                                + " ".join(str(e).split())[:80])
            else:
                row["entry"] = row["update"] = "fails: " + " ".join(str(e).split())[:220]
            return row
        entered = "ISP module version" in output
        if entered and restart_only:
            row["entry"] = ("restart entry only (the unattended run restarts the device into "
                            "its boot loader; " + NOT_MODELLED[method] + ")")
        elif restart_only:
            row["entry"] = "not proven: " + NOT_MODELLED[method]
        elif entered and restarted:
            row["entry"] = "proven (restart entry: the device is restarted into its boot loader)"
        elif entered:
            row["entry"] = "proven"
        else:
            row["entry"] = "fails: " + last_lines(output)
        # The flash is compared over the image's payload; devices 6 and 57
        # keep the unit's random value in block 127 (the tool writes it).
        want = e2e.read(new)
        got = flash[:len(want)]
        if code in (6, 57) and len(got) == len(want):
            want = want[:127 * 128] + want[128 * 128:]
            got = got[:127 * 128] + got[128 * 128:]
        if code in (28, 38, 176, 230):
            # These devices start every write at block 24.
            want, got = want[24 * 128:], got[24 * 128:]
        held = len(flash) >= len(e2e.read(new)) and got == want
        if rc != 6 or not held:
            row["update"] = (f"fails: exit {rc}, flash {'holds' if held else 'lacks'} the image; "
                             + last_lines(output))
            return row
        try:
            rc2, output2, _ = one_run(args, rig, code, facts, new, cli, "2", extra, wait)
        except (e2e.Failure, subprocess.TimeoutExpired, OSError) as e:
            row["update"] = "fails: second run: " + " ".join(str(e).split())[:160]
            return row
        if rc2 != 5:
            row["update"] = f"fails: second run exit {rc2} (wanted 5); " + last_lines(output2)
        else:
            row["update"] = "proven (6, flash = image, then 5)"
    return row


def link_of(facts):
    if facts["usb"] == "1":
        return "USB"
    if facts["method"] == "PanelRoute":
        return "panel bus"
    return "serial"


def speeds(facts):
    e, b, r = facts["entry"], facts["boot"], facts["restart"]
    if facts["method"] == "Usb":
        return "-"
    s = e if e == b else f"{e} → {b}"
    return s + (f" (restart {r})" if r != b else "")


def merged(rows, path):
    """The rows of an earlier matrix, with `rows` in place of theirs."""
    import re
    mine = {r["code"]: r for r in rows}
    out = []
    with open(path) as f:
        for line in f:
            m = re.match(r"\| (\d+) \| (\S+) \| .*\| (.*) \| (.*) \|$", line.rstrip("\n"))
            if not m:
                continue
            code = int(m.group(1))
            if code in mine:
                out.append(mine.pop(code))
            else:
                out.append({"code": code, "facts": None, "line": line.rstrip("\n"),
                            "entry": m.group(3), "update": m.group(4)})
    return sorted(out + list(mine.values()), key=lambda r: r["code"])


def markdown(rows, command):
    proven = [r for r in rows if r["update"].startswith("proven")
              and r["entry"].startswith("proven")]
    updated = [r for r in rows if r["update"].startswith("proven")]
    out = ["# Device matrix", "",
           f"Generated by `{command}` (tests/matrix/matrix.py); do not edit by hand.", "",
           "Each row: the simulated device (isp-devsim, its own device table) holding an older "
           "plain image of raw kind 0x8004, updated unattended by the real isp-cli (packed by "
           "isp-pack) over a pseudo-terminal, or over the USB socket for the USB devices. "
           "*Entry*: the run got past the entry into the boot loader. *Update*: exit status 6 "
           "with the simulated flash equal to the image, then a second run ends with 5. "
           "The in-process proofs of the families are the simproof tests (ctest).", "",
           f"<!-- summary -->{len(proven)} of {len(rows)} catalogued device codes proven end to "
           f"end (entry and whole update); {len(updated)} updated.<!-- /summary -->", "",
           "| code | entry method | link | frames (commands / answers) | speeds | image kinds "
           "| entry alone | whole update, real programs |",
           "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if r.get("line"):
            out.append(r["line"])
            continue
        f = r["facts"]
        out.append(f"| {r['code']} | {f['method']} | {link_of(f)} | {f['commands']} / "
                   f"{f['answers']} | {speeds(f)} | plain {RAW_KIND} | {r['entry']} | "
                   f"{r['update']} |".replace("\n", " "))
    return "\n".join(out) + "\n"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--isp-pack", required=True)
    p.add_argument("--isp-cli", required=True)
    p.add_argument("--isp-devsim", required=True)
    p.add_argument("--codes", help="comma-separated device codes (default: the catalog)")
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--out", help="write the Markdown table here")
    p.add_argument("--command", default="scripts/matrix.sh")
    p.add_argument("--require-proven", action="store_true")
    p.add_argument("--merge", action="store_true",
                   help="with --out: keep the other rows of the file, replace these codes'")
    args = p.parse_args()
    facts = describe(args.isp_devsim)
    codes = ([int(c) for c in args.codes.split(",")] if args.codes else catalog_codes())
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        rows = list(pool.map(lambda c: prove(args, c, facts[c]), codes))
    failed = 0
    for r in rows:
        ok = r["entry"].startswith("proven") and r["update"].startswith("proven")
        failed += not ok
        print(f"{r['code']:>3} {r['facts']['method']:<18} entry: {r['entry']}; "
              f"update: {r['update']}")
    print(f"{len(rows) - failed} of {len(rows)} proven in {time.monotonic() - started:.0f} s")
    if args.out:
        table = merged(rows, args.out) if args.merge and os.path.exists(args.out) else rows
        with open(args.out, "w") as f:
            f.write(markdown(table, args.command))
    return 1 if args.require_proven and failed else 0


if __name__ == "__main__":
    sys.exit(main())
