#!/usr/bin/env python3
"""Speed and resource benchmarks of the real programs.

Runs, from one build directory:

  update    isp-cli updates isp-devsim over a pseudo-terminal, a large image
            (raw kind 0x20BE44, 2 MiB, 15240 blocks holding data) and a small
            one (raw kind 0x8004, 32 KiB, 256 blocks), once with the wire
            paced in both directions at 115200 bit/s and once with pacing off.
  startup   isp-cli --list on a program carrying 20 images of 1 MiB, and on
            one carrying a single image of 10 MiB: wall time and peak memory.
  wait_cpu  processor time of the idle waits (bench/wait_cpu).
  status    cost of one status-display call as lines accumulate
            (bench/status_paint).

Every figure is measured in this run; the ratios compare figures of the same
run. Exit status 0 when every target is met, 1 when one is missed, 2 when a
run went wrong (an update that did not end with the new flash, a program
that could not start).
"""

import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

BAUD = 115200
BITS_PER_CHAR = 10
BLOCK_WIRE_MS = (141 + 1) * BITS_PER_CHAR * 1000 / BAUD  # one block and its "+"

DEVICE = 139  # a module in its boot loader behind the simulator, no entry dialogue
IMAGES = {
    # name: (raw kind, blocks of the kind). The device writes every block
    # that holds data; the demo image's erased tail (all 0xFF) is skipped.
    "large": ("0x20BE44", 16256),
    "small": ("0x8004", 256),
}

OFF_RUNS = 3  # unpaced runs are short: the median of three steadies the figures
TARGET_RATIO = 1.05
TARGET_BLOCK_US = 0.01 * BLOCK_WIRE_MS * 1000
TARGET_START_S = 0.5
TARGET_EXTRA_MIB = 50
MIB = 1 << 20


class BenchError(Exception):
    pass


def run(cmd, **kw):
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise BenchError(f"{' '.join(map(str, cmd))} failed ({r.returncode}): {r.stderr}")
    return r


def wait_child(proc):
    """Waits for a child; returns (status, user s, system s, peak RSS bytes)."""
    _, status, ru = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, ru.ru_utime, ru.ru_stime, ru.ru_maxrss * 1024


def read_stats(path):
    stats = {}
    with open(path) as f:
        for line in f:
            name, value = line.split()
            stats[name] = float(value)
    return stats


def count_writes(transcript):
    """Block writes the device received: frames that start with "#" or 0x83."""
    n = 0
    with open(transcript) as f:
        for line in f:
            parts = line.split()
            if len(parts) > 3 and parts[1] == ">" and parts[2] == "frame" and parts[3] in ("23", "83"):
                n += 1
    return n


class Programs:
    def __init__(self, build):
        self.pack = os.path.join(build, "tools/pack/isp-pack")
        self.cli = os.path.join(build, "frontends/term/isp-cli")
        self.devsim = os.path.join(build, "tools/devsim/isp-devsim")
        self.wait_cpu = os.path.join(build, "bench/wait_cpu")
        self.status_paint = os.path.join(build, "bench/status_paint")
        for p in (self.pack, self.cli, self.devsim):
            if not os.access(p, os.X_OK):
                raise BenchError(f"{p}: not built")


def update_once(progs, work, name, raw_kind, pace):
    """One unattended update; returns the figures of the tool and the line."""
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    image = os.path.join(d, "image.bin")
    cli = os.path.join(d, "isp-cli-bench")
    if not os.path.exists(cli):
        run([progs.pack, "demo", "--device", str(DEVICE), "--raw-kind", raw_kind, "--version",
             "1.20", "--desc", "Bench module ENGLISH", "--seed", "7", "--out", image])
        run([progs.pack, "--exe", progs.cli, "--out", cli, "--kind0", image])
    link = os.path.join(d, "tty")
    stats = os.path.join(d, f"stats-{pace}.txt")
    dump = os.path.join(d, f"dump-{pace}.bin")
    transcript = os.path.join(d, f"transcript-{pace}.txt")
    sim = subprocess.Popen(
        [progs.devsim, "--device", str(DEVICE), "--raw-kind", raw_kind, "--link", link, "--once",
         "--baud", str(BAUD), "--pace", pace, "--stats", stats, "--dump", dump, "--transcript",
         transcript], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    tool = None
    try:
        deadline = time.monotonic() + 10
        while True:
            if time.monotonic() > deadline or sim.poll() is not None:
                raise BenchError(f"isp-devsim did not get ready: {sim.stderr.read()}")
            ready, _, _ = select.select([sim.stdout], [], [], 0.2)
            if ready and "isp-devsim: ready" in sim.stdout.readline():
                break
        t0 = time.monotonic()
        tool = subprocess.Popen([cli, link, "AUTO"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = tool.stdout.read()
        status, user, system, rss = wait_child(tool)
        wall = time.monotonic() - t0
        sim_status, sim_user, sim_system, _ = wait_child(sim)
    finally:
        for p in (tool, sim):
            if p is not None and p.returncode is None:
                p.kill()
                p.wait()
    if status != 6 or sim_status != 0:
        raise BenchError(f"{name}/{pace}: isp-cli ended with {status}, isp-devsim with "
                         f"{sim_status}: {out[-400:]!r}")
    blocks = IMAGES[name][1]
    with open(image, "rb") as f:
        data = f.read()
    with_data = sum(1 for i in range(blocks) if data[i * 128:(i + 1) * 128] != b"\xff" * 128)
    # The blocks the update writes hold the image; the check-value table and
    # the record after them stay as the device had them.
    written = IMAGES[name][1] * 128
    with open(dump, "rb") as a, open(image, "rb") as b:
        if a.read()[:written] != b.read()[:written]:
            raise BenchError(f"{name}/{pace}: the device's flash is not the image")
    s = read_stats(stats)
    return {
        "wall": wall,
        "cpu": user + system,
        "user": user,
        "system": system,
        "rss": rss,
        "sim_cpu": sim_user + sim_system,
        "bytes": s["bytes_to_device"] + s["bytes_to_tool"],
        "wire": (s["wire_us_to_device"] + s["wire_us_to_tool"]) / 1e6,
        "device_wait": s["device_wait_us"] / 1e6,
        "blocks": count_writes(transcript),
        "with_data": with_data,
    }


def bench_update(progs, work, rows):
    ok = True
    for name, (raw_kind, _) in IMAGES.items():
        runs = sorted((update_once(progs, work, name, raw_kind, "off") for _ in range(OFF_RUNS)),
                      key=lambda r: r["cpu"])
        off = runs[len(runs) // 2]
        paced = update_once(progs, work, name, raw_kind, "both")
        if paced["blocks"] != off["with_data"] or off["blocks"] != off["with_data"]:
            raise BenchError(f"{name}: {paced['blocks']} and {off['blocks']} blocks written, "
                             f"{off['with_data']} expected")
        # The waits the protocol prescribes to the tool (drains, pauses, the
        # silence that ends a read-back) are what remains of the unpaced run
        # once both processes' processor time is taken away: a lower bound,
        # so the ratio below errs on the high side.
        waits = max(0.0, off["wall"] - off["cpu"] - off["sim_cpu"])
        ideal = paced["wire"] + paced["device_wait"] + waits
        ratio = paced["wall"] / ideal
        ok &= ratio <= TARGET_RATIO
        rows.append((f"update {name} ({raw_kind}, {paced['blocks']} blocks), paced 115200",
                     f"wall {paced['wall']:.2f} s; wire {paced['wire']:.2f} s "
                     f"({paced['bytes']:.0f} chars) + device {paced['device_wait']:.2f} s "
                     f"+ tool waits {waits:.2f} s = {ideal:.2f} s",
                     f"{ratio:.4f}", f"<= {TARGET_RATIO}", ratio <= TARGET_RATIO))
        n = off["blocks"]
        cpu_us = off["cpu"] / n * 1e6
        busy_us = (off["wall"] - waits) / n * 1e6
        ok &= cpu_us < TARGET_BLOCK_US
        rows.append((f"update {name}, pacing off: tool per written block",
                     f"wall {off['wall'] / n * 1e6:.1f} us ({busy_us:.1f} us without the waits), "
                     f"cpu {cpu_us:.1f} us (user {off['user'] / n * 1e6:.1f}, "
                     f"sys {off['system'] / n * 1e6:.1f}); peak RSS {off['rss'] / MIB:.1f} MiB",
                     f"{cpu_us / (BLOCK_WIRE_MS * 1000):.4f}", "cpu < 0.01 of 12.3 ms",
                     cpu_us < TARGET_BLOCK_US))
    return ok


def bench_startup(progs, work, rows):
    ok = True
    d = os.path.join(work, "startup")
    os.makedirs(d, exist_ok=True)
    sets = {}
    # 20 images of 1 MiB of code each (kind 1: code, then the record), one per device.
    images = []
    for i in range(20):
        path = os.path.join(d, f"img{i}.bin")
        run([progs.pack, "demo", "--device", str(300 + i), "--kind", "1", "--length", str(MIB),
             "--format", "5", "--version", "1.00", "--seed", str(i + 1), "--out", path])
        images.append(path)
    sets["20 x 1 MiB"] = images
    big = os.path.join(d, "big.bin")
    run([progs.pack, "demo", "--device", "300", "--kind", "1", "--length", str(10_420_224),
         "--format", "5", "--version", "1.00", "--seed", "99", "--out", big])
    sets["1 x 10 MiB"] = [big]
    for name, paths in sets.items():
        exe = os.path.join(d, "isp-cli-" + name.replace(" ", ""))
        cmd = [progs.pack, "--exe", progs.cli, "--out", exe]
        for p in paths:
            cmd += ["--kind1", p]
        run(cmd)
        total = sum(os.path.getsize(p) for p in paths)
        best = None
        for _ in range(5):
            t0 = time.monotonic()
            proc = subprocess.Popen([exe, "--list"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            out = proc.stdout.read()
            status, user, system, rss = wait_child(proc)
            wall = time.monotonic() - t0
            if status != 0 or b"Loaded:" not in out:
                raise BenchError(f"{exe} --list ended with {status}: {out[-300:]!r}")
            if best is None or wall < best[0]:
                best = (wall, user + system, rss)
        wall, cpu, rss = best
        limit = total + TARGET_EXTRA_MIB * MIB
        good = wall < TARGET_START_S and rss < limit
        ok &= good
        rows.append((f"start-up, {name} ({total / MIB:.1f} MiB)",
                     f"to the first state {wall * 1000:.0f} ms (cpu {cpu * 1000:.0f} ms), "
                     f"peak RSS {rss / MIB:.1f} MiB",
                     f"{wall / TARGET_START_S:.3f} / {rss / limit:.3f}",
                     f"< {TARGET_START_S} s, < images + {TARGET_EXTRA_MIB} MiB", good))
    return ok


def bench_program(path, rows, label):
    """Runs one of the C++ benchmarks; their 'row' lines join the table."""
    if not os.access(path, os.X_OK):
        raise BenchError(f"{path}: not built")
    r = subprocess.run([path], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if line.startswith("row\t"):
            _, what, figures, ratio, target, good = line.split("\t")
            rows.append((what, figures, ratio, target, good == "ok"))
    if r.returncode not in (0, 1):
        raise BenchError(f"{label} failed ({r.returncode}): {r.stdout}{r.stderr}")
    return r.returncode == 0


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build-bench", help="the build directory")
    ap.add_argument("--only", choices=["update", "startup", "wait_cpu", "status"],
                    action="append", help="run only these (repeatable)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()
    progs = Programs(args.build)
    work = tempfile.mkdtemp(prefix="isp-bench-")
    rows = []
    ok = True
    which = args.only or ["update", "startup", "wait_cpu", "status"]
    try:
        if "update" in which:
            ok &= bench_update(progs, work, rows)
        if "startup" in which:
            ok &= bench_startup(progs, work, rows)
        if "wait_cpu" in which:
            ok &= bench_program(progs.wait_cpu, rows, "wait_cpu")
        if "status" in which:
            ok &= bench_program(progs.status_paint, rows, "status_paint")
    except BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 2
    finally:
        if args.keep:
            print(f"work directory: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{'benchmark':<58} {'ratio':>15}  {'target':<30} result")
    for what, figures, ratio, target, good in rows:
        print(f"{what:<58} {ratio:>15}  {target:<30} {'ok' if good else 'MISSED'}")
        print(f"    {figures}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
