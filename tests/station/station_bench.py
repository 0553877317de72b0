#!/usr/bin/env python3
"""Benchmark of isp-station (run by hand, not by ctest):

  parallel  8 simulated devices (isp-devsim on 8 pseudo-terminals, the wire
            paced in both directions at 115200 bit/s) updated at once by
            isp-station, against one device updated by isp-cli alone and by
            isp-station alone, in the same run. Target: 8 at once take at
            most 1.05 x the time of one alone.
  idle      the station's own processor time while it waits (watch mode on
            an empty folder for 10 s). Target: < 0.5 % of a core.

    python3 tests/station/station_bench.py --build build [--rounds 3]

Each figure is the median of the rounds. Exit status 0 when both targets are
met, 1 when one is missed, 2 when a run went wrong (an update that did not
end with 6 and the image in every device's flash).
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

DEVICES = 8
RAW_KIND = "0x10004"  # 64 KiB, 512 blocks: about 8 s on the paced wire
TICKS = os.sysconf("SC_CLK_TCK")


def own_cpu_s(pid):
    """utime + stime of the process itself (not of its children)."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def start_devices(rig, args, old, n, tag):
    links, procs = [], []
    for i in range(n):
        link = rig.path(f"{tag}-tty{i}")
        procs.append(rig.start_devsim([args.devsim, "--device", "139", "--image", old, "--link",
                                       link, "--dump", link + ".dump", "--once", "--pace",
                                       "both", "--baud", "115200"]))
        links.append(link)
    return links, procs


def check_flash(links, new):
    for link in links:
        if e2e.read(link + ".dump") != e2e.read(new):
            raise e2e.Failure(f"{link}: the flash does not hold the image")


def timed(cmd):
    """Wall time and the last own-CPU sample of a run that must end 0 or 6."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    cpu = 0.0
    while proc.poll() is None:
        try:
            cpu = own_cpu_s(proc.pid)
        except OSError:
            pass
        time.sleep(0.05)
    wall = time.monotonic() - start
    if proc.returncode not in (0, 6):
        raise e2e.Failure(f"{cmd[0]} ended with {proc.returncode}")
    return wall, cpu


def round_(args, rig, new, old, cli, k):
    links, procs = start_devices(rig, args, old, 1, f"r{k}-cli")
    alone, _ = timed([cli, links[0], "AUTO"])
    for p in procs:
        e2e.end_devsim(p)
    check_flash(links, new)

    links, procs = start_devices(rig, args, old, 1, f"r{k}-one")
    one, _ = timed([args.station, "--cli", cli] + links)
    for p in procs:
        e2e.end_devsim(p)
    check_flash(links, new)

    links, procs = start_devices(rig, args, old, DEVICES, f"r{k}-many")
    many, cpu = timed([args.station, "--cli", cli] + links)
    for p in procs:
        e2e.end_devsim(p)
    check_flash(links, new)
    return alone, one, many, cpu


def idle(args, rig):
    folder = rig.path("empty")
    os.mkdir(folder)
    proc = subprocess.Popen([args.station, "--watch", "--cli", "/bin/false",
                             os.path.join(folder, "tty*")], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rig.procs.append(proc)
    time.sleep(1.0)  # start-up is not idling
    c0, t0 = own_cpu_s(proc.pid), time.monotonic()
    time.sleep(10.0)
    c1, t1 = own_cpu_s(proc.pid), time.monotonic()
    e2e.stop(proc)
    return (c1 - c0) / (t1 - t0) * 100


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    b = os.path.abspath(a.build)
    a.pack = os.path.join(b, "tools/pack/isp-pack")
    a.cli = os.path.join(b, "frontends/term/isp-cli")
    a.devsim = os.path.join(b, "tools/devsim/isp-devsim")
    a.station = os.path.join(b, "frontends/station/isp-station")
    try:
        with e2e.Rig("isp-station-bench-") as rig:
            def demo(version, seed, out):
                return e2e.demo(a.pack, rig.path(out), "--device", "139", "--raw-kind", RAW_KIND,
                                "--format", "3", "--version", version, "--desc",
                                "Demo module ENGLISH", "--seed", seed)
            new, old = demo("1.20", "7", "new.bin"), demo("1.10", "8", "old.bin")
            cli = rig.path("isp-cli-packed")
            e2e.pack(a.pack, a.cli, cli, ["--kind0", new])
            rounds = [round_(a, rig, new, old, cli, k) for k in range(a.rounds)]
            idle_pct = idle(a, rig)
    except (e2e.Failure, subprocess.TimeoutExpired, OSError) as e:
        print(f"bench failed: {e}", file=sys.stderr)
        return 2
    alone = statistics.median(r[0] for r in rounds)
    one = statistics.median(r[1] for r in rounds)
    many = statistics.median(r[2] for r in rounds)
    cpu = statistics.median(r[3] for r in rounds)
    ratio = many / alone
    print(f"rounds: {a.rounds}, image raw kind {RAW_KIND}, wire paced both ways at 115200 bit/s")
    print(f"one device, isp-cli alone         {alone:7.2f} s")
    print(f"one device, isp-station           {one:7.2f} s   ({one / alone:.3f} x)")
    print(f"{DEVICES} devices at once, isp-station   {many:7.2f} s   ({ratio:.3f} x, target <= 1.05)")
    print(f"station's own CPU for {DEVICES} devices  {cpu:7.3f} s")
    print(f"station idle (watching)           {idle_pct:7.3f} % of a core (target < 0.5)")
    for k, r in enumerate(rounds):
        print(f"  round {k + 1}: alone {r[0]:.2f} s, station 1 {r[1]:.2f} s, "
              f"station {DEVICES} {r[2]:.2f} s")
    return 0 if ratio <= 1.05 and idle_pct < 0.5 else 1


if __name__ == "__main__":
    sys.exit(main())
