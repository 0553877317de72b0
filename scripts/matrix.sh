#!/usr/bin/env bash
# Regenerates docs/device-matrix.md: every catalogued device code updated by
# the real programs against the simulator (tests/matrix/matrix.py), and the
# README's state-of-the-work sentence from its summary.
# Usage: scripts/matrix.sh [BUILD_DIR] [JOBS]   (default build, 8)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
jobs="${2:-8}"
cmake --build "$build" --target isp-cli isp-pack isp-devsim -j3
python3 "$root/tests/matrix/matrix.py" \
  --isp-pack "$build/tools/pack/isp-pack" --isp-cli "$build/frontends/term/isp-cli" \
  --isp-devsim "$build/tools/devsim/isp-devsim" --jobs "$jobs" \
  --out "$root/docs/device-matrix.md"
python3 "$root/tests/matrix/readme_state.py" --write "$root"
