#!/usr/bin/env python3
"""The Windows window program isp.exe under Wine, on a virtual X display.

0. isp.exe --version answers; unreadable product data ends it with exit
   code 2 before any window.
1. update: isp-pack.exe packs a demo image into isp.exe; isp-devsim (Linux)
   simulates a module that runs an older firmware behind a pseudo-terminal,
   which the Wine prefix's dosdevices/<com> links to and the registry's
   serial-port map lists. isp.exe starts without parameters and
   isp-win-driver.exe works it through its window messages as a user would:
   Ctrl+P (the Program command's key), the port dialog (the simulated COM
   port, OK), Yes in the question box before writing; it waits until the
   title shows the write's progress and until Program takes input again,
   then closes the window. isp.exe ends with exit code 6 and the flash the
   simulator dumps equals the image. On the way the driver saves pictures
   of the window at start, the port dialog, the question box, the window
   while the device is written and after the update.
2. port-dialog-esc (run first): ESC in the port dialog cancels it; the run
   ends before the device is touched (exit 0, the flash unchanged).
3. same-fullauto: "isp.exe N FULLAUTO" against the device that now holds
   the image starts the update at once from the command line, finds the
   firmware the same, writes nothing and ends by itself with exit code 5.
4. no-port-fullauto: "isp.exe 9 FULLAUTO" with no COM9 ends by itself
   with exit code 2.
5. info: with a set of three images packed in, the Info button opens the
   Info window (a picture of it), ESC closes it, closing the window ends
   the program with exit code 0.

--shots DIR keeps the pictures as DIR/windows-*.png (docs/screenshots);
without it they go to the work folder and are only checked (each a picture
of more than a few colours, that is not a blank window).

WINEPREFIX names the prefix to use (its wineserver may run already) and
DISPLAY the X display. Every wait is bounded and every child process is
stopped on every path.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import time
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

DEVICE = "139"  # a module whose family needs no entry dialogue, at 115200 bit/s
RAW_KIND = "0x8004"
COM_NUMBER = 6
SERIALCOMM = r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"
RUN_WAIT_S = 120
IDYES = 6
PICTURES = ("start", "port-dialog", "question", "writing", "updated", "info")


def wine(*args, expect_rc=0, **kw):
    return e2e.run(["wine", *args], expect_rc, **kw)


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def bmp_to_png(src, dst):
    """A 24-bit BMP (as the driver writes it) as an RGB PNG; the number of
    colours in it."""
    data = e2e.read(src)
    (offset,) = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width * 3 + 3) & ~3
    rows, colours = [], set()
    for y in range(abs(height)):
        at = offset + (abs(height) - 1 - y if height > 0 else y) * stride
        bgr = data[at:at + width * 3]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = bgr[2::3], bgr[1::3], bgr[0::3]
        rows.append(b"\x00" + bytes(rgb))
        colours.update(bgr[i:i + 3] for i in range(0, len(bgr), 3 * 7))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(dst, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", width, abs(height), 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))
    return len(colours)


def run_gui(rig, cmd, driver_steps, driver, name):
    """Starts isp.exe, runs the driver's steps beside it, waits for isp.exe
    to end; its exit status and the driver's lines."""
    started = time.monotonic()
    proc = subprocess.Popen(["wine", *cmd], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    rig.procs.append(proc)
    steps = ""
    if driver_steps:
        # Its steps' lines as they come, so that a hang shows where it was.
        steps_file = os.path.join(rig.work, f"driver-{name}.log")
        with open(steps_file, "w") as log:
            try:
                r = subprocess.run(["wine", driver, *driver_steps], stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT, timeout=RUN_WAIT_S)
            finally:
                with open(steps_file) as done:
                    steps = done.read()
                print(steps, end="")
        if r.returncode != 0:
            raise e2e.Failure(f"{name}: the driver failed: {steps.splitlines()[-1:]}")
    try:
        output, _ = proc.communicate(timeout=RUN_WAIT_S)
    except subprocess.TimeoutExpired:
        raise e2e.Failure(f"{name}: isp.exe did not end within {RUN_WAIT_S} s")
    print(f"[{name}] isp.exe exit status {proc.returncode} after "
          f"{time.monotonic() - started:.1f} s")
    return proc.returncode, output + steps


def main():
    p = argparse.ArgumentParser()
    for option in ("--gui", "--pack", "--driver", "--linux-pack", "--devsim"):
        p.add_argument(option, required=True)
    p.add_argument("--shots")
    a = p.parse_args()
    checks = e2e.Checks()
    # The prefix's server, apart from the programs' output (see
    # wine_e2e_test.py), and the prefix ready before the first program.
    subprocess.Popen(["wineserver", "-f", "-p60"], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    subprocess.run(["wine", "reg", "query", r"HKCU\Environment"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    com = f"COM{COM_NUMBER}"
    try:
        with e2e.Rig("isp-wine-gui-") as rig:
            def demo(name, version, date, seed):
                return e2e.demo(a.linux_pack, rig.path(name), "--device", DEVICE, "--raw-kind",
                                RAW_KIND, "--format", "3", "--version", version, "--date", date,
                                "--desc", "Demo module ENGLISH", "--seed", seed)

            new = demo("new.bin", "1.20", "2025-05-20", "7")
            old = demo("old.bin", "1.10", "2024-05-20", "8")
            gui = rig.path("isp-demo.exe")
            wine(a.pack, "--exe", a.gui, "--out", gui, "--kind0", new)
            version = wine(gui, "--version").stdout.strip()
            checks.check(version.startswith("isp "), f"isp.exe --version: '{version}'")
            # Product data that cannot be read: exit code 2 and the reason,
            # before any window.
            bad = wine(gui, "--product-data", rig.path("missing.json"), expect_rc=None)
            print(f"[wine gui product-data] exit {bad.returncode}: {bad.stderr.strip()}")
            checks.check(bad.returncode == 2 and "missing.json" in bad.stderr,
                         f"isp.exe with unreadable product data: exit {bad.returncode}",
                         bad.stdout + bad.stderr)

            link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", com.lower())
            wine("reg", "add", SERIALCOMM, "/v", rf"\Device\IspGui{COM_NUMBER}", "/t", "REG_SZ",
                 "/d", com, "/f")
            shot = {n: rig.path(f"windows-{n}.bmp") for n in PICTURES}
            steps = [
                "wait", "main", "20000", "enabled", "main", "Program (Ctrl+P)", "20000",
                "sleep", "300", "shot", "main", winpath(shot["start"]),
                "key", "main", "16",  # Ctrl+P
                "wait", "Choose port", "20000", "click", "Choose port", com,
                "shot", "Choose port", winpath(shot["port-dialog"]),
                "click", "Choose port", "Ok",
                "wait", "box", "30000", "shot", "box", winpath(shot["question"]),
                "clickid", "box", str(IDYES),
                "percent", "30", "Programming", "60000", "shot", "main", winpath(shot["writing"]),
                "enabled", "main", "Program (Ctrl+P)", "60000", "sleep", "300",
                "shot", "main", winpath(shot["updated"]),
                "close", "main",
            ]
            # ESC in the port dialog cancels it: the run ends before the
            # device is touched.
            cancel = ["wait", "main", "20000", "enabled", "main", "Program (Ctrl+P)", "20000",
                      "key", "main", "16",
                      "wait", "Choose port", "20000", "key", "Choose port", "27",
                      "gone", "Choose port", "10000", "enabled", "main", "Program (Ctrl+P)", "10000",
                      "close", "main"]
            # name: (image the device holds, parameters, driver steps, exit status, final image)
            runs = (("port-dialog-esc", old, [], cancel, 0, old),
                    ("update", old, [], steps, 6, new),
                    ("same-fullauto", None, [str(COM_NUMBER), "FULLAUTO"], [], 5, new))
            for name, held, params, driver_steps, status, final in runs:
                dump = rig.path(f"dump-{name}.bin")
                image = held if held else rig.path("dump-update.bin")
                devsim = rig.start_devsim([a.devsim, "--device", DEVICE, "--image", image,
                                           "--link", link, "--dump", dump])
                rc, output = run_gui(rig, [gui, *params], driver_steps, a.driver, name)
                # The port dialog's scan opens the port too: the simulator
                # is ended once the program has ended.
                e2e.end_devsim(devsim, terminate=True)
                flash_ok = os.path.exists(dump) and e2e.read(dump) == e2e.read(final)
                print(f"[wine gui {name}] exit {rc} (wanted {status}); flash "
                      f"{'equal to' if flash_ok else 'DIFFERENT from'} the "
                      f"{'new' if final == new else 'old'} image")
                checks.check(rc == status, f"{name}: exit status {rc}, wanted {status}", output)
                checks.check(flash_ok, f"{name}: the flash does not hold the expected image")

            # A port that does not exist, unattended: the program ends by
            # itself with exit code 2.
            rc, output = run_gui(rig, [gui, "9", "FULLAUTO"], [], a.driver, "no-port-fullauto")
            checks.check(rc == 2 and "isp:" not in output,
                         f"no-port-fullauto: exit status {rc}, wanted 2 (from the port)", output)

            # A set of three images: the Info button shows, its window
            # lists them; ESC closes it.
            def image(name, *opts):
                return e2e.demo(a.linux_pack, rig.path(name), *opts)

            blocks = [
                "--kind0", image("k0.bin", "--device", "20", "--raw-kind", "0x1E004", "--format",
                                 "3", "--version", "2.14", "--date", "2024-05-02", "--desc",
                                 "Receiver line card ENGLISH", "--seed", "20"),
                "--kind1", image("k1.bin", "--device", "300", "--kind", "1", "--length", "16384",
                                 "--format", "5", "--version", "1.07", "--date", "2025-01-20",
                                 "--desc", "Wireless detector", "--language", "GERMAN"),
                "--kind2", image("k2.bin", "--device", "150", "--kind", "2", "--length", "8192",
                                 "--parts", "2", "--format", "6", "--version", "3.02.117",
                                 "--date", "2026-03-09", "--desc", "LTE communicator",
                                 "--language", "POLISH")]
            set_gui = rig.path("isp-set.exe")
            wine(a.pack, "--exe", a.gui, "--out", set_gui, *blocks)
            info = ["wait", "main", "20000", "enabled", "main", "Info (Ctrl+I)", "20000",
                    "click", "main", "Info (Ctrl+I)",
                    "wait", "Info", "10000", "sleep", "300", "shot", "Info", winpath(shot["info"]),
                    "key", "Info", "27", "gone", "Info", "10000", "close", "main"]
            rc, output = run_gui(rig, [set_gui], info, a.driver, "info")
            checks.check(rc == 0, f"info: exit status {rc}, wanted 0", output)

            for n in PICTURES:
                png = os.path.join(a.shots or rig.work, f"windows-{n}.png")
                colours = bmp_to_png(shot[n], png) if os.path.exists(shot[n]) else 0
                print(f"[wine gui picture] {png}: {colours} colours")
                checks.check(colours > 8, f"the picture {n} is blank or missing")
    except (e2e.Failure, subprocess.TimeoutExpired, OSError) as e:
        checks.check(False, str(e))
    finally:
        wine("reg", "delete", SERIALCOMM, "/v", rf"\Device\IspGui{COM_NUMBER}", "/f",
             expect_rc=None)
    rc = checks.report()
    print("PASS [wine window program]" if rc == 0 else "FAIL [wine window program]")
    return rc


if __name__ == "__main__":
    if shutil.which("wine") is None:
        sys.exit("wine_gui_test.py: wine is not installed")
    sys.exit(main())
