#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, address and undefined-behaviour
# sanitizers) in build-fuzz and runs each for SECONDS (default 60), starting
# from its seed corpus in tests/fuzz/corpus/<target>/. Fails on the first
# target that finds a crash; the crashing input is left in
# build-fuzz/findings/<target>/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   (ISP_FUZZ_BUILD: another build dir)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${ISP_FUZZ_BUILD:-build-fuzz}  # the build directory
targets=(fuzz_container fuzz_images fuzz_identify fuzz_frame_layer fuzz_sealed
         fuzz_command_line fuzz_product_data fuzz_file_server fuzz_usb_reassembly
         fuzz_part_headers fuzz_update)
if [ $# -gt 0 ]; then targets=("$@"); fi

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DISP_FUZZ=ON -DISP_SANITIZE=ON -DISP_WERROR=ON -DISP_BUILD_BENCH=OFF -DISP_TEST_DIRS=fuzz \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --target isp_fuzz -j "$(nproc)"
# Every static library a fuzz target links must come from this clang build:
# a g++-built archive (another build dir, a system .a) would carry no
# coverage and no sanitizer checks.
foreign=$(ninja -C "$build" -t commands isp_fuzz | grep -- '-fsanitize=fuzzer ' |
          grep -oE '[^ ]+\.a\b' | grep -E '^/|^\.\.' | sort -u || true)
if [ -n "$foreign" ]; then
  echo "fuzz: static libraries from outside $build: $foreign" >&2
  exit 1
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in "${targets[@]}"; do
  echo "== $t: ${seconds}s =="
  work="$build/corpus/$t"      # what the run adds to the seeds (not committed)
  findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  if ! "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$findings/" "$work" "tests/fuzz/corpus/$t" \
       >"$build/$t.log" 2>&1; then
    tail -n 60 "$build/$t.log"
    echo "fuzz: $t failed; input in $findings/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_runs|^#[0-9]+.*DONE' "$build/$t.log" | tail -n 2 || true
done
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s without a finding"
