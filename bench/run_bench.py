#!/usr/bin/env python3
"""Speed and resource benchmarks of the real programs.

Runs, from one build directory:

  update    isp-cli updates isp-devsim over a pseudo-terminal, a large image
            (raw kind 0x20BE44, 2 MiB, 15240 blocks holding data) and a small
            one (raw kind 0x8004, 32 KiB, 256 blocks), once with the wire
            paced in both directions at 115200 bit/s and three times with
            pacing off.
  latency   the large update, paced, behind a modelled USB-serial adapter
            (isp-devsim --latency) of 1, 2 and 16 ms per direction; the
            runs go side by side (they mostly sleep).
  startup   isp-cli --list on a program carrying 20 images of 1 MiB, and on
            one carrying a single image of 10 MiB: wall time and peak memory.

Every program the figures are about runs under /usr/bin/time, which forks
it: its peak memory (%M) is the tool's own, not the harness's (a child
forked from Python starts with Python's resident size). Processor time is
taken from wait4 on that /usr/bin/time (microseconds; it adds its own
fraction of a millisecond).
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
from concurrent.futures import ThreadPoolExecutor

TIME = "/usr/bin/time"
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
TARGET_RATIO = {"large": 1.015, "small": 1.05}
TARGET_BLOCK_US = 40.0  # paced, per written block: < 0.35 % of a block's 12.3 ms
TARGET_START_S = {"20 x 1 MiB": 0.040, "1 x 10 MiB": 0.5}
TARGET_EXTRA_MIB = 8  # peak memory: at most twice the largest image plus this
LATENCIES_MS = (1, 2, 16)
MIB = 1 << 20

# The waits the tool's protocol prescribes, in milliseconds: the input
# discarded before each identification query (60), the pauses of the
# protection query and of slow devices (125), the pause after the line-speed
# switch (175). A tool-side gap of the transcript (from the device's last
# answer to the tool's next frame) of at least one of these holds the
# largest that fits; shorter gaps above GAP_MS are the tool's own.
PRESCRIBED_MS = (60, 125, 175)
GAP_MS = 20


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


def timed(cmd, out_file):
    """cmd under /usr/bin/time: the program's own peak memory goes to out_file."""
    return [TIME, "-f", "%M", "-o", out_file] + list(cmd)


def own_peak(out_file):
    """Peak resident memory (bytes) /usr/bin/time wrote for its child."""
    with open(out_file) as f:
        lines = [l for l in f.read().split() if l.isdigit()]
    if not lines:
        raise BenchError(f"{out_file}: no peak memory")
    return int(lines[-1]) * 1024


def read_stats(path):
    stats = {}
    with open(path) as f:
        for line in f:
            name, value = line.split()
            stats[name] = float(value)
    return stats


def transcript_gaps(transcript):
    """The tool's prescribed waits found in a transcript: (sum s, count, the
    other tool-side gaps above GAP_MS in s, how many exchanges)."""
    prescribed = 0.0
    count = 0
    other = 0.0
    exchanges = 0
    last_answer = None
    with open(transcript) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 3:
                continue
            t = float(parts[0])
            if parts[1] == "<":
                last_answer = t
                continue
            if parts[2] != "frame":
                continue
            exchanges += 1
            if last_answer is None:
                continue
            gap_ms = (t - last_answer) * 1000
            last_answer = None
            if gap_ms < GAP_MS:
                continue
            fits = [p for p in PRESCRIBED_MS if p <= gap_ms]
            if fits:
                prescribed += max(fits) / 1000
                count += 1
                other += (gap_ms - max(fits)) / 1000
            else:
                other += gap_ms / 1000
    return prescribed, count, other, exchanges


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
        for p in (self.pack, self.cli, self.devsim, TIME):
            if not os.access(p, os.X_OK):
                raise BenchError(f"{p}: not built")


def prepare_update(progs, work, name, raw_kind):
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    image = os.path.join(d, "image.bin")
    cli = os.path.join(d, "isp-cli-bench")
    if not os.path.exists(cli):
        run([progs.pack, "demo", "--device", str(DEVICE), "--raw-kind", raw_kind, "--version",
             "1.20", "--desc", "Bench module ENGLISH", "--seed", "7", "--out", image])
        run([progs.pack, "--exe", progs.cli, "--out", cli, "--kind0", image])


def update_once(progs, work, name, raw_kind, pace, latency_ms=0, tag="", tool_args=()):
    """One unattended update; returns the figures of the tool and the line."""
    prepare_update(progs, work, name, raw_kind)
    d = os.path.join(work, name)
    image = os.path.join(d, "image.bin")
    cli = os.path.join(d, "isp-cli-bench")
    key = f"{pace}-{latency_ms}{tag}"
    link = os.path.join(d, f"tty-{key}")
    stats = os.path.join(d, f"stats-{key}.txt")
    dump = os.path.join(d, f"dump-{key}.bin")
    transcript = os.path.join(d, f"transcript-{key}.txt")
    peak_file = os.path.join(d, f"peak-{key}.txt")
    sim_cmd = [progs.devsim, "--device", str(DEVICE), "--raw-kind", raw_kind, "--link", link,
               "--once", "--baud", str(BAUD), "--pace", pace, "--stats", stats, "--dump", dump,
               "--transcript", transcript]
    if latency_ms:
        sim_cmd += ["--latency", str(latency_ms)]
    sim = subprocess.Popen(sim_cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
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
        tool = subprocess.Popen(timed([cli, link, "AUTO", *tool_args], peak_file),
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = tool.stdout.read()
        status, user, system, _ = wait_child(tool)
        rss = own_peak(peak_file)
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
    prescribed, prescribed_n, other_gaps, exchanges = transcript_gaps(transcript)
    return {
        "prescribed": prescribed,
        "prescribed_n": prescribed_n,
        "other_gaps": other_gaps,
        "exchanges": exchanges,
        "wall": wall,
        "cpu": user + system,
        "user": user,
        "system": system,
        "rss": rss,
        "sim_cpu": sim_user + sim_system,
        "bytes": s["bytes_to_device"] + s["bytes_to_tool"],
        "bytes_to_device": s["bytes_to_device"],
        "wire": (s["wire_us_to_device"] + s["wire_us_to_tool"]) / 1e6,
        "device_wait": s["device_wait_us"] / 1e6,
        "blocks": count_writes(transcript),
        "with_data": with_data,
    }


def line_use(r):
    """Characters x 10 bits / speed / wall: how much of the run the line carried data."""
    return r["bytes"] * BITS_PER_CHAR / BAUD / r["wall"]


def bench_update(progs, work, rows, results):
    ok = True
    for name, (raw_kind, _) in IMAGES.items():
        runs = sorted((update_once(progs, work, name, raw_kind, "off", tag=f"-{i}")
                       for i in range(OFF_RUNS)), key=lambda r: r["cpu"])
        off = runs[len(runs) // 2]
        paced = update_once(progs, work, name, raw_kind, "both")
        results[name] = paced
        if paced["blocks"] != off["with_data"] or off["blocks"] != off["with_data"]:
            raise BenchError(f"{name}: {paced['blocks']} and {off['blocks']} blocks written, "
                             f"{off['with_data']} expected")
        # The ideal: every character on the wire, the device's own times and
        # the waits the protocol prescribes to the tool, counted in the
        # transcript. Whatever else the run took is the tool's (and the
        # pseudo-terminal's) doing.
        ideal = paced["wire"] + paced["device_wait"] + paced["prescribed"]
        ratio = paced["wall"] / ideal
        target = TARGET_RATIO[name]
        ok &= ratio <= target
        rows.append((f"update {name} ({raw_kind}, {paced['blocks']} blocks), paced 115200",
                     f"wall {paced['wall']:.2f} s; wire {paced['wire']:.2f} s "
                     f"({paced['bytes']:.0f} chars) + device {paced['device_wait']:.2f} s "
                     f"+ prescribed waits {paced['prescribed']:.2f} s "
                     f"({paced['prescribed_n']}) = {ideal:.2f} s; line use "
                     f"{line_use(paced) * 100:.1f} %; other tool-side gaps "
                     f"{paced['other_gaps'] * 1000:.0f} ms",
                     f"{ratio:.4f}", f"<= {target}", ratio <= target))
        n = paced["blocks"]
        cpu_us = paced["cpu"] / n * 1e6
        limit = 2 * int(raw_kind, 16) + TARGET_EXTRA_MIB * MIB
        good = cpu_us < TARGET_BLOCK_US and paced["rss"] <= limit
        ok &= good
        rows.append((f"update {name}, paced: tool per written block / own peak",
                     f"cpu {cpu_us:.1f} us (user {paced['user'] / n * 1e6:.1f}, "
                     f"sys {paced['system'] / n * 1e6:.1f}) of {BLOCK_WIRE_MS:.1f} ms; "
                     f"own peak {paced['rss'] / MIB:.1f} MiB (limit {limit / MIB:.1f})",
                     f"{cpu_us:.1f} / {paced['rss'] / limit:.3f}",
                     f"< {TARGET_BLOCK_US:.0f} us, <= 2 x image + {TARGET_EXTRA_MIB} MiB", good))
        n = off["blocks"]
        cpu_us = off["cpu"] / n * 1e6
        rows.append((f"update {name}, pacing off: tool per written block",
                     f"wall {off['wall'] / n * 1e6:.1f} us, cpu {cpu_us:.1f} us "
                     f"(user {off['user'] / n * 1e6:.1f}, sys {off['system'] / n * 1e6:.1f}); "
                     f"own peak {off['rss'] / MIB:.1f} MiB (median of {OFF_RUNS} by cpu)",
                     f"{cpu_us:.1f}", "(reported)", True))
    return ok


TARGET_TRACE = 1.05  # the trace on costs less than 5 % of the tool's CPU per block


def bench_trace(progs, work, rows):
    """The communication trace: the tool's CPU per written block, unpaced, with
    no trace (the hooks are null-pointer tests) and with --trace to a file;
    the median of OFF_RUNS runs each, runs of both kinds taken in turn."""
    name = "large"
    raw_kind = IMAGES[name][0]
    off, on = [], []
    trace = os.path.join(work, "trace.txt")
    for i in range(OFF_RUNS):
        off.append(update_once(progs, work, name, raw_kind, "off", tag=f"-trace-off-{i}"))
        on.append(update_once(progs, work, name, raw_kind, "off", tag=f"-trace-on-{i}",
                              tool_args=("--trace", trace)))
    off.sort(key=lambda r: r["cpu"])
    on.sort(key=lambda r: r["cpu"])
    a, b = off[len(off) // 2], on[len(on) // 2]
    per_off = a["cpu"] / a["blocks"] * 1e6
    per_on = b["cpu"] / b["blocks"] * 1e6
    ratio = per_on / per_off
    good = ratio < TARGET_TRACE
    rows.append((f"trace: tool per written block, {name}, pacing off",
                 f"cpu without --trace {per_off:.1f} us, with --trace {per_on:.1f} us "
                 f"(trace file {os.path.getsize(trace) / MIB:.1f} MiB); median of {OFF_RUNS} each",
                 f"{ratio:.3f}", f"< {TARGET_TRACE}", good))
    return good


def bench_latency(progs, work, rows, results):
    """The large update behind a modelled adapter, all latencies side by side."""
    name = "large"
    raw_kind = IMAGES[name][0]
    prepare_update(progs, work, name, raw_kind)
    base = results.get(name)
    with ThreadPoolExecutor(max_workers=len(LATENCIES_MS) + (0 if base else 1)) as pool:
        futures = {ms: pool.submit(update_once, progs, work, name, raw_kind, "both", ms)
                   for ms in LATENCIES_MS}
        if base is None:
            futures[0] = pool.submit(update_once, progs, work, name, raw_kind, "both", 0)
        got = {ms: f.result() for ms, f in futures.items()}
    if base is not None:
        got[0] = base
    zero = got[0]
    for ms in sorted(got):
        r = got[ms]
        ideal = r["wire"] + r["device_wait"] + r["prescribed"]
        # Each exchange waits for its answer: the adapter delays the command
        # and the answer, MS each.
        modelled = ideal + 2 * ms / 1000 * r["exchanges"]
        per_exchange = (r["wall"] - zero["wall"]) / r["exchanges"] * 1000
        rows.append((f"update large, adapter latency {ms} ms per direction",
                     f"wall {r['wall']:.1f} s; {r['exchanges']} exchanges, "
                     f"{per_exchange:.2f} ms more each than at 0 ms; line use "
                     f"{line_use(r) * 100:.1f} %; cpu {r['cpu']:.2f} s",
                     f"{r['wall'] / modelled:.4f}", "wall / (ideal + 2 x latency x exch.)", True))
    return True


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
        peak_file = os.path.join(d, "peak.txt")
        for _ in range(5):
            t0 = time.monotonic()
            proc = subprocess.Popen(timed([exe, "--list"], peak_file), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            out = proc.stdout.read()
            status, user, system, _ = wait_child(proc)
            wall = time.monotonic() - t0
            rss = own_peak(peak_file)
            if status != 0 or b"Loaded:" not in out:
                raise BenchError(f"{exe} --list ended with {status}: {out[-300:]!r}")
            if best is None or wall < best[0]:
                best = (wall, user + system, rss)
        wall, cpu, rss = best
        largest = max(os.path.getsize(p) for p in paths)
        limit = 2 * largest + TARGET_EXTRA_MIB * MIB
        target_s = TARGET_START_S[name]
        good = wall < target_s and rss <= limit
        ok &= good
        rows.append((f"start-up, {name} ({total / MIB:.1f} MiB)",
                     f"to the first state {wall * 1000:.1f} ms (cpu {cpu * 1000:.1f} ms), "
                     f"own peak {rss / MIB:.1f} MiB (limit {limit / MIB:.1f})",
                     f"{wall / target_s:.3f} / {rss / limit:.3f}",
                     f"< {target_s * 1000:.0f} ms, <= 2 x largest + {TARGET_EXTRA_MIB} MiB",
                     good))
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
    ap.add_argument("--only",
                    choices=["update", "trace", "latency", "startup", "wait_cpu", "status"],
                    action="append", help="run only these (repeatable)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()
    progs = Programs(args.build)
    work = tempfile.mkdtemp(prefix="isp-bench-")
    rows = []
    ok = True
    which = args.only or ["update", "trace", "latency", "startup", "wait_cpu", "status"]
    results = {}
    try:
        if "update" in which:
            ok &= bench_update(progs, work, rows, results)
        if "trace" in which:
            ok &= bench_trace(progs, work, rows)
        if "latency" in which:
            ok &= bench_latency(progs, work, rows, results)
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
