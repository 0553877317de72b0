#!/usr/bin/env bash
# Renders pictures of the window program to docs/screenshots/: the main
# window after start-up with a packed demo firmware set and every dialog
# (isp --screenshot-demo), and the main window during and after a real
# update of a simulated device, started from the Program button, and widened
# while the expander file server runs (isp-screenshot-run: the in-process
# device simulator on a virtual clock).
# Uses Qt's offscreen platform, so no display is needed.
#   scripts/screenshots.sh              set-up and build in build/ first
#   BUILD=build-x scripts/screenshots.sh   use an existing build folder as it is
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-}
if [ -z "$build" ]; then
  scripts/setup.sh
  build=build
fi
pack=$build/tools/pack/isp-pack
gui=$build/frontends/gui/isp
run=$build/frontends/gui/isp-screenshot-run
if [ ! -x "$gui" ] || [ ! -x "$run" ]; then
  echo "screenshots.sh: $gui not built (is Qt 6 installed?)" >&2
  exit 1
fi

demo=$build/demo-gui
mkdir -p "$demo"
# The demo set of scripts/demo.sh: three images of unrelated devices.
"$pack" demo --device 20 --raw-kind 0x1E004 --format 3 --version 2.14 --date 2024-05-02 \
        --desc "Receiver line card ENGLISH" --seed 20 --out "$demo/receiver.bin"
"$pack" demo --device 300 --kind 1 --length 16384 --format 5 --version 1.07 --date 2025-01-20 \
        --desc "Wireless detector" --language GERMAN --seed 7 --out "$demo/tester.bin"
"$pack" demo --device 150 --kind 2 --length 8192 --parts 2 --format 6 --version 3.02.117 \
        --date 2026-03-09 --desc "LTE communicator" --language POLISH --seed 150 --out "$demo/lte.bin"
"$pack" --exe "$gui" --out "$demo/isp-demo" \
        --kind0 "$demo/receiver.bin" --kind1 "$demo/tester.bin" --kind2 "$demo/lte.bin"

out=docs/screenshots
mkdir -p "$out"
QT_QPA_PLATFORM=offscreen "$demo/isp-demo" --screenshot-demo "$out"
QT_QPA_PLATFORM=offscreen "$run" "$out"
