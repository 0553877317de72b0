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

import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

DEVICE = "41"  # a chunked USB module: boot command, re-enumeration, second pass
MODULE = "100"  # the communicator behind it, reached through its relay
RAW_KIND = "0x8004"
SUCCESS = "firmware successfully updated"

RUN_WAIT_S = 120


def pack(args, rig, module):
    def demo(version, date, seed, out, device=DEVICE):
        return e2e.demo(args.isp_pack, rig.path(out), "--device", device, "--raw-kind", RAW_KIND,
                        "--format", "3", "--version", version, "--date", date, "--desc",
                        "USB module ENGLISH", "--seed", seed)

    new = demo("1.20", "2025-05-20", "7", "new.bin")
    old = demo("1.10", "2024-05-20", "8", "old.bin")
    images = ["--kind0", new]
    if module:
        # The communicator's image travels after the module's.
        images += ["--kind0", demo("1.20", "2025-05-20", "9", "module.bin", device=MODULE)]
    cli = rig.path("isp-cli-packed")
    e2e.pack(args.isp_pack, args.isp_cli, cli, images)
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
    with e2e.Rig(f"isp-usb-e2e-{name}-") as rig:
        new, old, cli = pack(args, rig, module="--usb-module" in extra)
        images = {"new": new, "old": old}
        sock = rig.path("hid.sock")
        dump = rig.path("dump.bin")
        devsim = rig.start_devsim(
            [args.isp_devsim, "--device", DEVICE, "--image", images[held], "--usb", sock,
             "--dump", dump, "--once"] + extra)

        rc, output = rig.run_cli([cli, "1", "AUTO"], name, RUN_WAIT_S,
                                 env=dict(os.environ, ISP_HID_SOCKET=sock))
        e2e.end_devsim(devsim)

        errors = []
        if rc not in statuses:
            errors.append(f"exit status {rc}, expected one of {sorted(statuses)}")
        if (SUCCESS in output) != success:
            errors.append(f"'{SUCCESS}' {'missing from' if success else 'in'} the status lines")
        flash = e2e.read(dump)
        if final is not None:
            if flash != e2e.read(images[final]):
                errors.append(f"the flash does not hold the {final} image")
        elif flash == e2e.read(new):
            errors.append("the flash holds the new image after the device was pulled out")
        if errors:
            raise e2e.Failure("; ".join(errors))


if __name__ == "__main__":
    sys.exit(e2e.case_main(CASES, run_case))
