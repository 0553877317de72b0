#!/usr/bin/env bash
# Builds the Release tree in build-bench/ and runs every benchmark of bench/:
# the update against the wire limit and the tool's own cost per block, the
# idle waits, start-up with large firmware sets and the status display.
# Prints one table of figures and ratios, all measured in this run.
#   scripts/bench.sh                  everything (about 5 minutes)
#   scripts/bench.sh --only update    one part: update, trace, latency, startup, wait_cpu, status
# Exit status 0 when every target is met, 1 when one is missed, 2 on failure.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
# Release without -Werror: g++ 12 gives false -Wrestrict/-Warray-bounds
# warnings at -O3 in code that is clean at the other levels.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DISP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 3 --target isp-cli isp-pack isp-devsim wait_cpu status_paint \
  >/dev/null

echo "machine: $(uname -srm); $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) CPUs"
exec python3 bench/run_bench.py --build "$build" "$@"
