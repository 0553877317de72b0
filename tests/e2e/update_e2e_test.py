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

import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

DEVICE = "139"  # a module whose family needs no entry dialogue
RAW_KIND = "0x8004"
SUCCESS = "firmware successfully updated"

RUN_WAIT_S = 120  # the whole isp-cli run, far above its own time-outs

# Escaped-frame command bytes of boot loaders below version 5.00.
ERASE = "6B"  # 'k'
WRITE = "23"  # '#'


def frames_to_device(transcript):
    """The first byte of every frame the tool sent, as hex text."""
    firsts = []
    for line in transcript.splitlines():
        parts = line.split()
        if len(parts) >= 4 and parts[1] == ">" and parts[2] == "frame":
            firsts.append(parts[3])
    return firsts


def pack(args, rig):
    def demo(version, date, seed, out):
        return e2e.demo(args.isp_pack, rig.path(out), "--device", DEVICE, "--raw-kind", RAW_KIND,
                        "--format", "3", "--version", version, "--date", date, "--desc",
                        "Demo module ENGLISH", "--seed", seed)

    new = demo("1.20", "2025-05-20", "7", "new.bin")
    old = demo("1.10", "2024-05-20", "8", "old.bin")
    cli = rig.path("isp-cli-packed")
    e2e.pack(args.isp_pack, args.isp_cli, cli, ["--kind0", new])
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
    with e2e.Rig(f"isp-e2e-{name}-") as rig:
        new, old, cli = pack(args, rig)
        images = {"new": new, "old": old}
        link = rig.path("tty")
        dump = rig.path("dump.bin")
        transcript = rig.path("transcript.txt")
        devsim = rig.start_devsim(
            [args.isp_devsim, "--device", DEVICE, "--image", images[held], "--link", link,
             "--dump", dump, "--transcript", transcript, "--once"] + extra)

        rc, output = rig.run_cli([cli, link] + CLI_MODE.get(name, ["AUTO"]), name, RUN_WAIT_S,
                                 close_stdin=name in CLOSED_STDIN)
        e2e.end_devsim(devsim)

        errors = []
        if rc != status:
            errors.append(f"exit status {rc}, expected {status}")
        for text in OUTPUT_HOLDS.get(name, []):
            if text not in output:
                errors.append(f"'{text}' missing from the output")
        if (SUCCESS in output) != success:
            errors.append(f"'{SUCCESS}' {'missing from' if success else 'in'} the status lines")
        if e2e.read(dump) != e2e.read(images[final]):
            errors.append(f"the flash does not hold the {final} image")
        with open(transcript) as f:
            firsts = frames_to_device(f.read())
        sent = ERASE in firsts or WRITE in firsts
        if sent != writes:
            errors.append("erase or write commands " + ("missing" if writes else "sent"))
        if errors:
            raise e2e.Failure("; ".join(errors))


if __name__ == "__main__":
    sys.exit(e2e.case_main(CASES, run_case))
