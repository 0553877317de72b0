#!/usr/bin/env bash
# Set-up, both builds, then the whole test suite under the sanitizers and in
# the normal build. Ends with ctest's summary of the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --asan
jobs=$(nproc)
echo "== tests under address and undefined-behaviour sanitizers =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --timeout 300 -j "$jobs"
# Each fuzz target briefly (clang build in build-fuzz, see tests/fuzz/README.md).
scripts/fuzz.sh 5
scripts/windows.sh  # the Windows programs, cross-built and run under Wine
echo "== tests =="
ctest --test-dir build --output-on-failure --timeout 300 -j "$jobs"
