#!/usr/bin/env python3
"""The Windows programs end to end under Wine, against the Linux simulator.

1. --list: a complete set of three images packed by isp-pack.exe into
   isp-cli.exe lists, line for line, what the Linux isp-pack and isp-cli
   list of the same set (the Windows console's line ends aside).
2. update: isp-devsim (Linux) simulates a device behind a pseudo-terminal,
   the Wine prefix's dosdevices/<com> links to it and the registry's
   serial-port map lists it; the packed "isp-cli.exe N AUTO" updates the
   device (exit 6, the flash the simulator dumps equal to the image).
3. same: the device now holds that image; the run finds it the same and
   writes nothing (exit 5, the flash unchanged).
4. question-stdin-closed: an attended run (no mode word) with standard input
   closed answers the question before writing "no" at once (exit 4, the
   flash unchanged).
Beside them Ctrl+C at the quit prompt ends isp-cli.exe as it ends isp-cli.

WINEPREFIX names the prefix to use (its wineserver may run already).
Every wait is bounded and every child process is stopped on every path.
"""

import argparse
import os
import select
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

DEVICE = "139"  # a module whose family needs no entry dialogue, at 115200 bit/s
RAW_KIND = "0x8004"
SUCCESS = "firmware successfully updated"
RUN_WAIT_S = 120
COM_NUMBER = 5
SERIALCOMM = r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"


def wine(*args, expect_rc=0, **kw):
    return e2e.run(["wine", *args], expect_rc, **kw)


def listed(text):
    """The lines of a listing after its heading (which names the file: a
    Linux path there, a Windows one here)."""
    lines = text.replace("\r\n", "\n").splitlines()
    return lines[1:] if lines and lines[0].startswith("Firmware set of ") else lines


def list_equal(a, rig, checks):
    def demo(name, *opts):
        return e2e.demo(a.linux_pack, rig.path(name), *opts)

    k1 = demo("k1", "--device", "263", "--kind", "1", "--length", "4096", "--format", "5",
              "--version", "2.04", "--date", "2023-11-20", "--desc", "Board B", "--language",
              "GERMAN")
    k0 = demo("k0", "--device", "45", "--raw-kind", "0x7004", "--format", "3", "--version",
              "1.23", "--date", "2024-05-01", "--desc", "Board A ENGLISH")
    k2 = demo("k2", "--device", "264", "--kind", "2", "--length", "2048", "--format", "6",
              "--version", "3.01.002", "--date", "2022-01-31", "--desc", "Board C",
              "--language", "15")
    blocks = ["--kind1", k1, "--kind0", k0, "--kind2", k2]
    linux = rig.path("isp-cli-linux")
    e2e.pack(a.linux_pack, a.linux_cli, linux, blocks)
    win = rig.path("isp-cli-set.exe")
    wine(a.pack, "--exe", a.cli, "--out", win, *blocks)
    want = e2e.run([linux, "--list"]).stdout
    got = wine(win, "--list").stdout
    print(got.replace("\r\n", "\n"), end="")
    same = listed(got) == listed(want)
    print(f"[list] isp-cli.exe --list (packed by isp-pack.exe): {len(listed(got))} lines, "
          f"{'equal line for line to' if same else 'DIFFERENT from'} the Linux program's")
    checks.check(same, "--list differs from the Linux program's",
                 "Linux:\n" + want + "\nWindows:\n" + got)
    checks.check("Set: complete" in got, "the set is not complete", got)
    # The Linux packer packs Windows programs as well (their PE layout).
    cross = rig.path("isp-cli-cross.exe")
    e2e.pack(a.linux_pack, a.cli, cross, blocks)
    checks.check(listed(wine(cross, "--list").stdout) == listed(want),
                 "isp-cli.exe packed by the Linux isp-pack lists differently")


def interrupt_at_prompt(cmd, wait_s=30):
    """Starts a program at its idle prompt (standard input an open pipe),
    presses Ctrl+C (SIGINT, which Wine turns into the console's Ctrl+C
    event) once the prompt is there; its exit status and last line."""
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + wait_s
        seen = b""
        while b"quits" not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
        proc.send_signal(signal.SIGINT)
        rest, _ = proc.communicate(timeout=wait_s)
        lines = (seen + rest).decode(errors="replace").replace("\r\n", "\n").splitlines()
        return proc.returncode, lines[-1] if lines else ""
    finally:
        e2e.stop(proc)


def update_runs(a, rig, checks):
    def demo(name, version, date, seed):
        return e2e.demo(a.linux_pack, rig.path(name), "--device", DEVICE, "--raw-kind", RAW_KIND,
                        "--format", "3", "--version", version, "--date", date, "--desc",
                        "Demo module ENGLISH", "--seed", seed)

    new = demo("new.bin", "1.20", "2025-05-20", "7")
    old = demo("old.bin", "1.10", "2024-05-20", "8")
    cli = rig.path("isp-cli-packed.exe")
    wine(a.pack, "--exe", a.cli, "--out", cli, "--kind0", new)

    # Ctrl+C at the quit prompt ends both programs alike.
    linux = rig.path("isp-cli-packed")
    e2e.pack(a.linux_pack, a.linux_cli, linux, ["--kind0", new])
    want = interrupt_at_prompt([linux])
    got = interrupt_at_prompt(["wine", cli])
    print(f"[wine ctrl+c] at the prompt: exit {got[0]}, '{got[1]}' (Linux: exit {want[0]}, "
          f"'{want[1]}')")
    checks.check(got == want, f"Ctrl+C at the prompt: {got}, the Linux program {want}")

    link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", f"com{COM_NUMBER}")
    com = f"COM{COM_NUMBER}"
    # What a Windows serial driver does when the port appears.
    wine("reg", "add", SERIALCOMM, "/v", rf"\Device\IspSim{COM_NUMBER}", "/t", "REG_SZ", "/d",
         com, "/f")
    try:
        # name: (image the device holds, mode words, exit status, success line,
        #        the image the flash holds at the end, standard input closed)
        runs = (("update", old, ["AUTO"], 6, True, new, False),
                ("same", None, ["AUTO"], 5, False, new, False),
                # Attended, with standard input closed: the question before
                # writing is answered "no" at once and nothing is written.
                ("question-stdin-closed", old, [], 4, False, old, True))
        for name, held, mode, status, success, final, closed in runs:
            dump = rig.path(f"dump-{name}.bin")
            image = held if held else rig.path("dump-update.bin")
            devsim = rig.start_devsim([a.devsim, "--device", DEVICE, "--image", image, "--link",
                                       link, "--dump", dump, "--once"])
            rc, output = rig.run_cli(["wine", cli, str(COM_NUMBER)] + mode, f"wine {name}",
                                     RUN_WAIT_S, close_stdin=closed)
            e2e.end_devsim(devsim)
            flash_ok = os.path.exists(dump) and e2e.read(dump) == e2e.read(final)
            print(f"[wine {name}] exit {rc} (wanted {status}); flash "
                  f"{'equal to' if flash_ok else 'DIFFERENT from'} the "
                  f"{'new' if final == new else 'old'} image")
            checks.check(rc == status, f"{name}: exit status {rc}, wanted {status}", output)
            checks.check((SUCCESS in output) == success, f"{name}: success line", output)
            checks.check(flash_ok, f"{name}: the flash does not hold the expected image")
            if closed:
                checks.check("Continue ?" in output and "no (" in output,
                             f"{name}: the question and its answer", output)
    finally:
        wine("reg", "delete", SERIALCOMM, "/v", rf"\Device\IspSim{COM_NUMBER}", "/f",
             expect_rc=None)


def main():
    p = argparse.ArgumentParser()
    for option in ("--cli", "--pack", "--linux-cli", "--linux-pack", "--devsim"):
        p.add_argument(option, required=True)
    a = p.parse_args()
    checks = e2e.Checks()
    # The prefix's server, started apart from the programs' output: one that
    # a program starts keeps that program's output pipes and prints there
    # (an object dump when a pseudo-terminal it opened hangs up). It goes 60 s
    # after its last client; with one running already it ends at once.
    subprocess.Popen(["wineserver", "-f", "-p60"], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    subprocess.run(["wine", "reg", "query", r"HKCU\Environment"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    try:
        with e2e.Rig("isp-wine-e2e-") as rig:
            list_equal(a, rig, checks)
            update_runs(a, rig, checks)
    except (e2e.Failure, subprocess.TimeoutExpired, OSError) as e:
        checks.check(False, str(e))
    rc = checks.report()
    print("PASS [wine end to end]" if rc == 0 else "FAIL [wine end to end]")
    return rc


if __name__ == "__main__":
    sys.exit(main())
