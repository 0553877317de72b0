#!/usr/bin/env python3
"""The bus expanders of a panel updated unattended by the real programs.

An expander image is packed into a copy of isp-cli; isp-devsim simulates a
panel with a bus of expanders behind a pseudo-terminal, each holding an
image in its flash; the packed isp-cli runs "PATH AUTO" against it with its
standard input closed, so nobody answers the expander check list: the
unattended run takes the entries checked in advance (the expanders whose
version differs from the image's). The case decides the panel, the bus and
what the run must end with: its exit status, the texts of its output (the
report box) and the flash of every expander, dumped at exit.

The simulated expanders program their code blocks only; the whole-image
value and the identification record behind them stay as they were.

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

CODE_BYTES = 2048  # 16 blocks of code
TAIL = 4 + 64  # the whole-image value and the identification record

READY_WAIT_S = 10
RUN_WAIT_S = 180  # the bus-wide restart alone waits 60 steps of 350 ms
EXIT_WAIT_S = 10

TAKEN = "the checked entries are taken"
CANCELLED = "cancelled (no answer can be read from standard input)"


class Failure(Exception):
    pass


def run(cmd):
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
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


# name: (panel code, the bus as --expanders entries ({p}: the panel's code),
#        image in their flash,
#        exit status, texts the output holds, texts it must not hold, the
#        dump files (by their suffix) whose code blocks end with the new
#        image; the other expanders keep what they held)
UPDATED_195 = ["0x0003: ORBITEX expander E195 - updated",
               "0x0014: ORBITEX expander E195 - updated"]
UPDATED_159 = [f"0x{a:04X}: Communication module D159 - updated" for a in (5, 17, 40)]
CONFLICT = "ADDRESS CONFLICT (MORE THAN ONE EXPANDER ON THIS ADDRESS)"
CASES = {
    # One expander after the other through the normal update.
    "sequential": ("195", ["3:{p}", "20:{p}"], "old", 6,
                   [TAKEN, "Identification 2/2"] + UPDATED_195, [], {"3", "20"}),
    # All expanders of the type written together over the bus.
    "bus-wide": ("159", ["5:{p}", "17:{p}", "40:{p}"], "old", 6,
                 [TAKEN, "Preparing", "Restarting", "Verifying"] + UPDATED_159, [],
                 {"5", "17", "40"}),
    # Two expanders of different types share address 3: their answers to
    # "Y" differ, so the address is listed as a conflict that cannot be
    # chosen; only the one at 20 is updated and reported.
    "conflict": ("195", ["3:{p}", "3:196", "20:{p}"], "old", 6,
                 [TAKEN, CONFLICT, "0x0014: ORBITEX expander E195 - updated"], ["0x0003: ORB"],
                 {"20"}),
    # Every expander already holds the image: nothing is checked in advance,
    # so the list is cancelled, nothing is written and no report appears.
    "same": ("195", ["3:{p}", "20:{p}"], "new", 3, [CANCELLED], [TAKEN, "updated", "Erasing"],
             set()),
}


def dump_names(entries):
    """The dump suffix of each bus entry: ADDR, then ADDR-2, ... for repeats."""
    names, seen = [], {}
    for e in entries:
        address = e.split(":")[0]
        seen[address] = seen.get(address, 0) + 1
        names.append(address if seen[address] == 1 else f"{address}-{seen[address]}")
    return names


def demo(args, code, version, date, seed, out):
    run([args.isp_pack, "demo", "--device", code, "--kind", "1", "--length", str(CODE_BYTES),
         "--format", "5", "--version", version, "--date", date, "--desc",
         "Bus expander ENGLISH", "--seed", seed, "--out", out])


def run_case(args, name):
    panel, entries, held, status, holds, lacks, written = CASES[name]
    work = tempfile.mkdtemp(prefix=f"isp-expe2e-{name}-")
    devsim = None
    cli_proc = None
    try:
        images = {"new": os.path.join(work, "new.bin"), "old": os.path.join(work, "old.bin")}
        demo(args, panel, "1.20", "2025-06-02", "7", images["new"])
        demo(args, panel, "1.10", "2024-06-02", "8", images["old"])
        cli = os.path.join(work, "isp-cli-packed")
        run([args.isp_pack, "--exe", args.isp_cli, "--out", cli, "--kind1", images["new"]])

        link = os.path.join(work, "tty")
        dump = os.path.join(work, "flash")
        bus = ",".join(e.format(p=panel) for e in entries)
        devsim = subprocess.Popen(
            [args.isp_devsim, "--device", panel, "--expanders", bus, "--image", images[held],
             "--link", link, "--dump", dump],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_ready(devsim, time.monotonic() + READY_WAIT_S)

        started = time.monotonic()
        cli_proc = subprocess.Popen([cli, link, "AUTO"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            output, _ = cli_proc.communicate(timeout=RUN_WAIT_S)
        except subprocess.TimeoutExpired:
            raise Failure(f"isp-cli did not end within {RUN_WAIT_S} s")
        print(output)
        print(f"[{name}] isp-cli exit status {cli_proc.returncode} after "
              f"{time.monotonic() - started:.1f} s")

        # Not --once: the tool closes and reopens the port between the
        # expanders of a sequential update. SIGTERM ends the simulator and
        # dumps the flash.
        devsim.send_signal(signal.SIGTERM)
        try:
            devsim.wait(timeout=EXIT_WAIT_S)
        except subprocess.TimeoutExpired:
            raise Failure(f"isp-devsim did not end within {EXIT_WAIT_S} s of SIGTERM")
        if devsim.returncode != 0:
            raise Failure(f"isp-devsim exit status {devsim.returncode}: {devsim.stderr.read()}")

        errors = []
        if cli_proc.returncode != status:
            errors.append(f"exit status {cli_proc.returncode}, expected {status}")
        errors += [f"'{t}' missing from the output" for t in holds if t not in output]
        errors += [f"'{t}' in the output" for t in lacks if t in output]
        with open(images["new"], "rb") as f:
            new = f.read()
        with open(images[held], "rb") as f:
            start = f.read()
        for suffix in dump_names(entries):
            expected = (new[:-TAIL] if suffix in written else start[:-TAIL]) + start[-TAIL:]
            try:
                with open(f"{dump}.{suffix}", "rb") as f:
                    flash = f.read()
            except OSError as e:
                errors.append(f"no flash dump {suffix}: {e}")
                continue
            if flash != expected:
                errors.append(f"expander {suffix}: the flash does not hold the "
                              f"{'new' if suffix in written else 'starting'} image")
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
