#!/usr/bin/env python3
"""The window program with the real programs: `isp PORT FULLAUTO --trace FILE
--record FILE` on Qt's offscreen platform updates a simulated device behind
a pseudo-terminal (exit 6, flash equal to the image), writes a trace whose
entry dialogue is redacted and a record line with the run's facts; a
missing file name is refused before any window opens."""

import json
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402


def main():
    args = e2e.parse_args("--isp-pack", "--isp", "--isp-devsim")
    checks = e2e.Checks()
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    with e2e.Rig("isp-gui-run-") as rig:
        env["XDG_RUNTIME_DIR"] = rig.path("xdg")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        common = ["--device", "139", "--raw-kind", "0x8004", "--format", "3", "--date",
                  "2025-05-20", "--desc", "Demo module ENGLISH"]
        new = e2e.demo(args.isp_pack, rig.path("new.bin"), *common, "--version", "1.20",
                       "--seed", "7")
        old = e2e.demo(args.isp_pack, rig.path("old.bin"), *common, "--version", "1.10",
                       "--seed", "8")
        isp = rig.path("isp-packed")
        e2e.pack(args.isp_pack, args.isp, isp, ["--kind0", new])
        link, dump = rig.path("tty"), rig.path("dump.bin")
        devsim = rig.start_devsim([args.isp_devsim, "--device", "139", "--image", old, "--link",
                                   link, "--dump", dump, "--once"])
        trace, record = rig.path("trace.txt"), rig.path("runs.jsonl")
        r = subprocess.run([isp, "--trace", trace, "--record", record, link, "FULLAUTO"],
                           env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=120)
        e2e.end_devsim(devsim)
        checks.check(r.returncode == 6, f"isp exit status {r.returncode}, expected 6", r.stderr)
        checks.check(e2e.read(dump) == e2e.read(new), "the flash does not hold the new image")
        text = open(trace, encoding="utf-8", errors="replace").read()
        checks.check(text.startswith(" ") and " isp " in text.splitlines()[0],
                     "the trace does not begin with the program's note")
        checks.check("<redacted" in text and "firmware successfully updated" in text,
                     "the trace lacks the redacted entry or the final status")
        rows = [json.loads(line) for line in open(record) if line.strip()]
        checks.check(len(rows) == 1 and rows[0]["result"]["exit_code"] == 6
                     and rows[0]["tool"].startswith("isp ")
                     and str(rows[0]["version_after"]).startswith("1.20"),
                     f"record: {rows}")
        bad = subprocess.run([isp, "--trace"], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
        checks.check(bad.returncode == 2 and "--trace needs a file name" in bad.stderr,
                     f"--trace without a file: status {bad.returncode} {bad.stderr!r}")
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
