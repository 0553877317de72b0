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

import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

CODE_BYTES = 2048  # 16 blocks of code
TAIL = 4 + 64  # the whole-image value and the identification record

RUN_WAIT_S = 180  # the bus-wide restart alone waits 60 steps of 350 ms

TAKEN = "the checked entries are taken"
CANCELLED = "cancelled (unattended run: nobody answers)"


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
    # chosen; only the one at 20 is updated and reported, the two at 3 are
    # reported as found and not updated, and the update ends with 4.
    "conflict": ("195", ["3:{p}", "3:196", "20:{p}"], "old", 4,
                 [TAKEN, CONFLICT, "0x0014: ORBITEX expander E195 - updated",
                  "Found on the bus but not updated", "ADDRESS CONFLICT (MORE THAN ONE EXPANDER ON "
                  "THIS ADDRESS) - not updated"], ["0x0003: ORB"], {"20"}),
    # One-by-one: the first expander's writes keep a wrong bit, so its
    # verification fails; the update goes on with the next one, reports
    # both and ends with 4.
    "one-fails": ("195", ["3:{p}:corrupt", "20:{p}"], "old", 4,
                  [TAKEN, "0x0003: ORBITEX expander E195 - error, not updated",
                   "0x0014: ORBITEX expander E195 - updated"], [], {"20"}),
    # Panel 159's frame carries one address byte: an expander at 300 cannot
    # be told apart from address 0 and is listed as a conflict. It is
    # named as found and not updated, keeps its firmware, and the update of
    # the one at 5 ends with 4, never with 6.
    "high-address": ("159", ["5:{p}", "300:{p}"], "old", 4,
                     [TAKEN, "0x0005: Communication module D159 - updated",
                      "Found on the bus but not updated", "0x012C (ADDRESS CONFLICT",
                      "Expanders found but not updated: 1", "give each expander its own address"],
                     [], {"5"}),
    # Every expander already holds the image: the versions leave nothing
    # checked, so the unattended run takes every expander, each run compares
    # the whole image "the same", nothing is written, each is restarted and
    # reported, and the update ends with 6.
    "same": ("195", ["3:{p}", "20:{p}"], "new", 6,
             [TAKEN, "0x0003: ORBITEX expander E195 - the same",
              "0x0014: ORBITEX expander E195 - the same"], [CANCELLED, "Erasing", "- updated"],
             set()),
}


# Expanders whose flash a case leaves as neither image (a failed write).
FLASH_UNCHECKED = {"one-fails": {"3"}}


def dump_names(entries):
    """The dump suffix of each bus entry: ADDR, then ADDR-2, ... for repeats."""
    names, seen = [], {}
    for e in entries:
        address = e.split(":")[0]
        seen[address] = seen.get(address, 0) + 1
        names.append(address if seen[address] == 1 else f"{address}-{seen[address]}")
    return names


def demo(args, code, version, date, seed, out):
    return e2e.demo(args.isp_pack, out, "--device", code, "--kind", "1", "--length",
                    str(CODE_BYTES), "--format", "5", "--version", version, "--date", date,
                    "--desc", "Bus expander ENGLISH", "--seed", seed)


def run_case(args, name):
    panel, entries, held, status, holds, lacks, written = CASES[name]
    with e2e.Rig(f"isp-expe2e-{name}-") as rig:
        images = {"new": rig.path("new.bin"), "old": rig.path("old.bin")}
        demo(args, panel, "1.20", "2025-06-02", "7", images["new"])
        demo(args, panel, "1.10", "2024-06-02", "8", images["old"])
        cli = rig.path("isp-cli-packed")
        e2e.pack(args.isp_pack, args.isp_cli, cli, ["--kind1", images["new"]])

        link = rig.path("tty")
        dump = rig.path("flash")
        bus = ",".join(e.format(p=panel) for e in entries)
        devsim = rig.start_devsim(
            [args.isp_devsim, "--device", panel, "--expanders", bus, "--image", images[held],
             "--link", link, "--dump", dump])

        rc, output = rig.run_cli([cli, link, "AUTO"], name, RUN_WAIT_S)
        # Not --once: the tool closes and reopens the port between the
        # expanders of a sequential update. SIGTERM ends the simulator and
        # dumps the flash.
        e2e.end_devsim(devsim, terminate=True)

        errors = []
        if rc != status:
            errors.append(f"exit status {rc}, expected {status}")
        errors += [f"'{t}' missing from the output" for t in holds if t not in output]
        errors += [f"'{t}' in the output" for t in lacks if t in output]
        new = e2e.read(images["new"])
        start = e2e.read(images[held])
        for suffix in dump_names(entries):
            if suffix in FLASH_UNCHECKED.get(name, set()):
                continue
            expected = (new[:-TAIL] if suffix in written else start[:-TAIL]) + start[-TAIL:]
            try:
                flash = e2e.read(f"{dump}.{suffix}")
            except OSError as e:
                errors.append(f"no flash dump {suffix}: {e}")
                continue
            if flash != expected:
                errors.append(f"expander {suffix}: the flash does not hold the "
                              f"{'new' if suffix in written else 'starting'} image")
        if errors:
            raise e2e.Failure("; ".join(errors))


if __name__ == "__main__":
    sys.exit(e2e.case_main(CASES, run_case))
