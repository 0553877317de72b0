#!/usr/bin/env python3
"""One unattended USB update by the real programs, as separate processes.

A demo image for a USB module is packed into a copy of isp-cli; isp-devsim
serves the simulated USB device on a Unix socket, holding another image in
its flash; the packed isp-cli finds the device through ISP_HID_SOCKET and
runs "PORT AUTO" (the port is not used over USB). The case decides what the
device holds and how it behaves, and what the run must end with: its exit
status, its status lines and the flash the simulator dumps at exit.

Every wait is bounded and every child process is killed on every path.
"""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEVICE = "41"  # a chunked USB module: boot command, re-enumeration, second pass
MODULE = "100"  # the communicator behind it, reached through its relay
RAW_KIND = "0x8004"
SUCCESS = "firmware successfully updated"

READY_WAIT_S = 10
RUN_WAIT_S = 120
EXIT_WAIT_S = 10


class Failure(Exception):
    pass


def run(cmd, **kw):
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=60, **kw)
    if r.returncode != 0:
        raise Failure(f"{cmd[0]} failed ({r.returncode}): {r.stdout}{r.stderr}")
    return r


def stop(proc):
    """Ends a child that is still there: SIGTERM, then SIGKILL."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)


def wait_ready(proc, deadline):
    seen = ""
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise Failure(f"isp-devsim ended early ({proc.returncode}): {seen}"
                          f"{proc.stderr.read()}")
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if not ready:
            continue
        line = proc.stdout.readline()
        seen += line
        if "isp-devsim: ready" in line:
            return
    raise Failure(f"isp-devsim did not get ready within {READY_WAIT_S} s: {seen}")


def pack(args, work, module):
    def demo(version, date, seed, out, device=DEVICE):
        run([args.isp_pack, "demo", "--device", device, "--raw-kind", RAW_KIND, "--format", "3",
             "--version", version, "--date", date, "--desc", "USB module ENGLISH",
             "--seed", seed, "--out", out])

    new = os.path.join(work, "new.bin")
    old = os.path.join(work, "old.bin")
    demo("1.20", "2025-05-20", "7", new)
    demo("1.10", "2024-05-20", "8", old)
    images = ["--kind0", new]
    if module:
        # The communicator's image travels after the module's.
        companion = os.path.join(work, "module.bin")
        demo("1.20", "2025-05-20", "9", companion, device=MODULE)
        images += ["--kind0", companion]
    cli = os.path.join(work, "isp-cli-packed")
    run([args.isp_pack, "--exe", args.isp_cli, "--out", cli] + images)
    return new, old, cli


# name: (image in the flash, isp-devsim options, accepted exit statuses,
#        success line, flash at the end)
CASES = {
    "update": ("old", [], {6}, True, "new"),
    "same": ("new", [], {5}, False, "new"),
    # Pulled out while the image is written: never reported as done.
    "unplug": ("old", ["--unplug-transfers", "60"], {3, 4}, False, None),
    # The module is up to date; the communicator behind it gets its image
    # and is probed through the relay until it runs again.
    "module": ("new", ["--usb-module", MODULE], {6}, True, "new"),
}


def run_case(args, name):
    held, extra, statuses, success, final = CASES[name]
    work = tempfile.mkdtemp(prefix=f"isp-usb-e2e-{name}-")
    devsim = None
    cli_proc = None
    try:
        new, old, cli = pack(args, work, module="--usb-module" in extra)
        images = {"new": new, "old": old}
        sock = os.path.join(work, "hid.sock")
        dump = os.path.join(work, "dump.bin")
        devsim = subprocess.Popen(
            [args.isp_devsim, "--device", DEVICE, "--image", images[held], "--usb", sock,
             "--dump", dump, "--once"] + extra,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_ready(devsim, time.monotonic() + READY_WAIT_S)

        env = dict(os.environ, ISP_HID_SOCKET=sock)
        started = time.monotonic()
        cli_proc = subprocess.Popen([cli, "1", "AUTO"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    env=env)
        try:
            output, _ = cli_proc.communicate(timeout=RUN_WAIT_S)
        except subprocess.TimeoutExpired:
            raise Failure(f"isp-cli did not end within {RUN_WAIT_S} s")
        elapsed = time.monotonic() - started
        print(output)
        print(f"[{name}] isp-cli exit status {cli_proc.returncode} after {elapsed:.1f} s")

        try:
            devsim.wait(timeout=EXIT_WAIT_S)
        except subprocess.TimeoutExpired:
            raise Failure(f"isp-devsim did not end within {EXIT_WAIT_S} s of the run")
        if devsim.returncode != 0:
            raise Failure(f"isp-devsim exit status {devsim.returncode}: {devsim.stderr.read()}")

        errors = []
        if cli_proc.returncode not in statuses:
            errors.append(f"exit status {cli_proc.returncode}, expected one of {sorted(statuses)}")
        if (SUCCESS in output) != success:
            errors.append(f"'{SUCCESS}' {'missing from' if success else 'in'} the status lines")
        with open(dump, "rb") as f:
            flash = f.read()
        if final is not None:
            with open(images[final], "rb") as f:
                if flash != f.read():
                    errors.append(f"the flash does not hold the {final} image")
        else:
            with open(new, "rb") as f:
                if flash == f.read():
                    errors.append("the flash holds the new image after the device was pulled out")
        if errors:
            raise Failure("; ".join(errors))
    finally:
        stop(cli_proc)
        stop(devsim)
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--isp-pack", required=True)
    p.add_argument("--isp-cli", required=True)
    p.add_argument("--isp-devsim", required=True)
    p.add_argument("--case", required=True, choices=sorted(CASES))
    args = p.parse_args()
    try:
        run_case(args, args.case)
    except (Failure, subprocess.TimeoutExpired, OSError) as e:
        print(f"FAIL [{args.case}]: {e}", file=sys.stderr)
        return 1
    print(f"PASS [{args.case}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
