#!/usr/bin/env bash
# Line coverage per file of what the fuzz targets reach, from their corpora:
# "before" runs the nine targets that existed before fuzz_update and
# fuzz_part_headers, "after" all of them. Needs build-fuzz configured with
# coverage on top of the fuzzing flags:
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
#     -DCMAKE_BUILD_TYPE=RelWithDebInfo -DISP_FUZZ=ON -DISP_SANITIZE=ON \
#     -DISP_BUILD_BENCH=OFF -DISP_TEST_DIRS=fuzz \
#     "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping"
#   cmake --build build-fuzz --target isp_fuzz
#   tests/fuzz/coverage.sh [extra corpus root, e.g. build-fuzz/corpus]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ISP_FUZZ_BUILD:-build-fuzz}
extra=${1:-}
old=(fuzz_container fuzz_images fuzz_identify fuzz_frame_layer fuzz_sealed fuzz_command_line
     fuzz_product_data fuzz_file_server fuzz_usb_reassembly)
new=(fuzz_part_headers fuzz_update)
files=(src/isp/boot_loader.cpp src/isp/compare.cpp src/isp/entry.cpp src/isp/expander_bus.cpp
       src/isp/line_speed.cpp src/isp/protection.cpp src/update/version_rules.cpp
       src/update/update_sequence.cpp src/update/programming_cycle.cpp
       src/firmware/image_layout.cpp src/isp/file_server.cpp src/platform/hid_socket.cpp)
export ASAN_OPTIONS=detect_leaks=0
run() {  # run <profile dir> <targets...>
  local dir=$1; shift
  rm -rf "$dir"; mkdir -p "$dir"
  for t in "$@"; do
    local corpora=("tests/fuzz/corpus/$t")
    if [ -n "$extra" ] && [ -d "$extra/$t" ]; then corpora+=("$extra/$t"); fi
    LLVM_PROFILE_FILE="$dir/$t.profraw" "$build/tests/fuzz/$t" -runs=0 "${corpora[@]}" \
      >/dev/null 2>&1 || true
  done
  llvm-profdata merge -o "$dir/all.profdata" "$dir"/*.profraw
}
report() {  # report <profile dir> <targets...>
  local dir=$1; shift
  local first=$1; shift
  local objects=()
  for t in "$@"; do objects+=(-object "$build/tests/fuzz/$t"); done
  # Columns of the report: file, regions, missed, cover, functions, missed,
  # executed, lines, missed, cover, branches...; the lines are kept.
  llvm-cov report "$build/tests/fuzz/$first" "${objects[@]}" -instr-profile="$dir/all.profdata" \
    "${files[@]}" | awk 'NR > 2 && NF >= 10 {print $1, $8, $9, $10}'
}
if [ -z "${ISP_COVERAGE_REPORT_ONLY:-}" ]; then
  run "$build/cov-before" "${old[@]}"
  run "$build/cov-after" "${old[@]}" "${new[@]}"
fi
echo "== before (file, lines, missed, cover)"
report "$build/cov-before" "${old[@]}"
echo "== after"
report "$build/cov-after" "${old[@]}" "${new[@]}"
