#!/usr/bin/env python3
"""The services after an update, with the real programs over a pseudo-terminal.

isp-devsim simulates the device, isp-cli packed with a demo image updates it
unattended and then runs the service the command line asks for: the region
write ("REG=…", device 19 with a 5.00 boot loader), the serial number
("SetSN=…" written without a question; "SetSN", which asks for the number,
left unanswered by the unattended run; device 118) and the default settings ("AUTODEFAULT", device 12). The "wrong" cases
give isp-devsim product data whose response function differs from the
tool's (or a device that does not answer): the run must not report the
service as done.
"""

import json
import os
import pty
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RUN_WAIT_S = 150

# name: (device, isp-devsim options, isp-cli words after the port, typed
#        input, altered product-data key for isp-devsim or None,
#        texts the output must hold, texts it must not hold, accepted exits)
CASES = {
    "region": ("19", ["--version", "5.00", "--region", "0100000000000000"], ["AUTO", "REG=G="],
               "", None, ["0000FCFF07000000 = G"], ["Error updating region"], {6}),
    "region-wrong-response": ("19", ["--version", "5.00", "--region", "0100000000000000"],
                              ["AUTO", "REG=G="], "", "region_response",
                              ["Error updating region"], ["0000FCFF07000000 = G"], None),
    "serial-set": ("118", ["--serial", "1234"], ["AUTO", "SetSN=4321"], "", None,
                   ["SN = 4321"], ["SN = 1234"], {6}),
    # "SetSN" asks for the number; an unattended run never waits for a
    # person, so the question goes unanswered even with a terminal there:
    # the run names the missing answer and its command-line form and ends
    # with 4, and nothing is written (the typed number is proven in process
    # by the services tests of the simulator proofs).
    "serial-ask": ("118", ["--serial", "1234", "--serial-complement", "0"], ["AUTO", "SetSN"],
                   "777\n", None, ['nobody answered "Serial number (SetSN=n)"'],
                   ["SN = 777"], {4}),
    "serial-wrong-response": ("118", ["--serial", "1234"], ["AUTO", "SetSN=4321"], "",
                              "serial_response", ["Writing serial number"], ["SN = 4321"],
                              None),
    "defaults": ("12", [], ["AUTODEFAULT"], "", None, ["Restoring default settings"], [],
                 {6}),
    "defaults-unanswered": ("12", ["--no-defaults"], ["AUTODEFAULT"], "", None,
                            ["Restoring default settings"], [], None),
}
# The device starts in its boot loader where the tool's unattended run
# restarts it (the serial-number devices' family).
BOOT_LOADER = {"118"}
# A device with a region takes no firmware below its lower version limit.
VERSIONS = {"19": ("6.20", "6.16")}


def altered_product_data(rig, key):
    """A copy of the product data whose response function `key` differs."""
    with open(os.path.join(ROOT, "data", "product-data.json")) as f:
        data = json.load(f)
    data["services"][key]["addend"] = "0x%08X" % (int(data["services"][key]["addend"], 16) ^ 1)
    path = rig.path("altered.json")
    with open(path, "w") as f:
        json.dump(data, f)
    return path


def run_cli_typing(cmd, typed, wait_s):
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen(cmd, stdin=slave, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        os.close(slave)
        slave = -1
        os.write(master, (typed + "\n\n").encode())
        try:
            output, _ = proc.communicate(timeout=wait_s)
        except subprocess.TimeoutExpired:
            e2e.stop(proc)
            raise e2e.Failure(f"isp-cli did not end within {wait_s} s")
        print(output)
        return proc.returncode, output
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)


def run_case(args, name):
    device, extra, words, typed, altered, holds, lacks, exits = CASES[name]
    with e2e.Rig(f"isp-services-{name}-") as rig:
        def demo(version, date, seed, out):
            return e2e.demo(args.isp_pack, rig.path(out), "--device", device, "--raw-kind",
                            "0x8004", "--format", "3", "--version", version, "--date", date,
                            "--desc", "Demo ENGLISH", "--seed", seed)
        newer, older = VERSIONS.get(device, ("1.20", "1.10"))
        new = demo(newer, "2025-05-20", "7", "new.bin")
        old = demo(older, "2024-05-20", "8", "old.bin")
        cli = rig.path("isp-cli-packed")
        e2e.pack(args.isp_pack, args.isp_cli, cli, ["--kind0", new])
        link = rig.path("tty")
        cmd = [args.isp_devsim, "--device", device, "--image", old, "--link", link, "--once"]
        if device in BOOT_LOADER:
            cmd += ["--state", "bootloader", "--prompt-ms", "25"]
        if altered:
            cmd += ["--product-data", altered_product_data(rig, altered)]
        devsim = rig.start_devsim(cmd + extra)
        record = rig.path("runs.jsonl")
        rc, output = run_cli_typing([cli, link] + words + ["--record", record], typed,
                                    RUN_WAIT_S)
        e2e.end_devsim(devsim, terminate=True)
        errors = []
        if exits is not None and rc not in exits:
            errors.append(f"exit status {rc}, expected one of {sorted(exits)}")
        for text in holds:
            if text not in output:
                errors.append(f"'{text}' missing from the output")
        for text in lacks:
            if text in output:
                errors.append(f"'{text}' in the output")
        # The run record names the serial number the device holds afterwards.
        if name == "serial-set":
            rows = [json.loads(line) for line in open(record) if line.strip()]
            if not rows or rows[-1].get("serial_number") != "4321":
                errors.append(f"the record's serial number: {rows[-1] if rows else None}")
        if name == "defaults" and "Restoring default settings" in output:
            line = [l for l in output.splitlines() if "Restoring default settings" in l][-1]
            if not line.rstrip().endswith("ok"):
                errors.append(f"the restore is not reported ok: {line.strip()}")
        if name == "defaults-unanswered":
            line = [l for l in output.splitlines() if "Restoring default settings" in l][-1:]
            if not line or not line[0].rstrip().endswith("ERROR"):
                errors.append(f"the unanswered restore is not reported ERROR: {line}")
        if name.endswith("wrong-response") and rc == 6 and "successfully" in output and \
                name.startswith("region"):
            errors.append("a region that was never written is reported as updated")
        if errors:
            raise e2e.Failure("; ".join(errors))


if __name__ == "__main__":
    sys.exit(e2e.case_main(CASES, run_case))
