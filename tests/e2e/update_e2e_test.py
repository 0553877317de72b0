#!/usr/bin/env python3
"""One unattended update of a simulated device by the real programs.

A demo image is packed into a copy of isp-cli; isp-devsim simulates the
device behind a pseudo-terminal, holding another image in its flash; the
packed isp-cli runs "PATH AUTO" against it. The case decides what the
device holds and how it behaves, and what the run must end with: its exit
status, its status lines, the flash the simulator dumps at exit and the
boot-loader commands in the simulator's transcript.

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

DEVICE = "139"  # a module whose family needs no entry dialogue
RAW_KIND = "0x8004"
SUCCESS = "firmware successfully updated"

READY_WAIT_S = 10  # isp-devsim prints its ready line
RUN_WAIT_S = 120  # the whole isp-cli run, far above its own time-outs
EXIT_WAIT_S = 10  # isp-devsim ends once the tool has closed the port

# Escaped-frame command bytes of boot loaders below version 5.00.
ERASE = "6B"  # 'k'
WRITE = "23"  # '#'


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
    """Reads isp-devsim's stdout until its ready line, before the deadline."""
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


def frames_to_device(transcript):
    """The first byte of every frame the tool sent, as hex text."""
    firsts = []
    for line in transcript.splitlines():
        parts = line.split()
        if len(parts) >= 4 and parts[1] == ">" and parts[2] == "frame":
            firsts.append(parts[3])
    return firsts


def pack(args, work):
    def demo(version, date, seed, out):
        run([args.isp_pack, "demo", "--device", DEVICE, "--raw-kind", RAW_KIND, "--format", "3",
             "--version", version, "--date", date, "--desc", "Demo module ENGLISH",
             "--seed", seed, "--out", out])

    new = os.path.join(work, "new.bin")
    old = os.path.join(work, "old.bin")
    demo("1.20", "2025-05-20", "7", new)
    demo("1.10", "2024-05-20", "8", old)
    cli = os.path.join(work, "isp-cli-packed")
    run([args.isp_pack, "--exe", args.isp_cli, "--out", cli, "--kind0", new])
    return new, old, cli


# name: (image in the flash, isp-devsim options, exit status, success line,
#        flash at the end, erase and write commands sent)
CASES = {
    "update": ("old", [], 6, True, "new", True),
    "same": ("new", [], 5, False, "new", False),
    "silent": ("old", ["--silent-after", "0"], 3, False, "old", False),
    # An attended run (no mode word) whose standard input is closed: the
    # question before writing is answered "no" at once instead of waiting,
    # nothing is written and the program ends.
    "question-stdin-closed": ("old", [], 4, False, "old", False),
}
# The mode words after the port (default "AUTO"), the cases run with their
# standard input closed, and texts their output must hold.
CLI_MODE = {"question-stdin-closed": []}
CLOSED_STDIN = {"question-stdin-closed"}
OUTPUT_HOLDS = {"question-stdin-closed": ["Continue ?", "no ("]}


def run_case(args, name):
    held, extra, status, success, final, writes = CASES[name]
    work = tempfile.mkdtemp(prefix=f"isp-e2e-{name}-")
    devsim = None
    cli_proc = None
    try:
        new, old, cli = pack(args, work)
        images = {"new": new, "old": old}
        link = os.path.join(work, "tty")
        dump = os.path.join(work, "dump.bin")
        transcript = os.path.join(work, "transcript.txt")
        devsim = subprocess.Popen(
            [args.isp_devsim, "--device", DEVICE, "--image", images[held], "--link", link,
             "--dump", dump, "--transcript", transcript, "--once"] + extra,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_ready(devsim, time.monotonic() + READY_WAIT_S)

        started = time.monotonic()
        closed = name in CLOSED_STDIN
        cli_proc = subprocess.Popen([cli, link] + CLI_MODE.get(name, ["AUTO"]),
                                    stdin=None if closed else subprocess.DEVNULL,
                                    preexec_fn=(lambda: os.close(0)) if closed else None,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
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
        if cli_proc.returncode != status:
            errors.append(f"exit status {cli_proc.returncode}, expected {status}")
        for text in OUTPUT_HOLDS.get(name, []):
            if text not in output:
                errors.append(f"'{text}' missing from the output")
        if (SUCCESS in output) != success:
            errors.append(f"'{SUCCESS}' {'missing from' if success else 'in'} the status lines")
        with open(dump, "rb") as f:
            flash = f.read()
        with open(images[final], "rb") as f:
            expected = f.read()
        if flash != expected:
            errors.append(f"the flash does not hold the {final} image")
        with open(transcript) as f:
            firsts = frames_to_device(f.read())
        sent = ERASE in firsts or WRITE in firsts
        if sent != writes:
            errors.append("erase or write commands " + ("missing" if writes else "sent"))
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
