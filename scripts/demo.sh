#!/usr/bin/env bash
# The tool's main job on a fresh machine: set up and build, pack a demo
# firmware set into a copy of the terminal program, and show what it carries.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

pack=build/tools/pack/isp-pack
demo=build/demo
mkdir -p "$demo"

# Three images of unrelated devices, one of each block kind and a different
# identification record format each.
"$pack" demo --device 20 --raw-kind 0x1E004 --format 3 --version 2.14 --date 2024-05-02 \
        --desc "Receiver line card ENGLISH" --seed 20 --out "$demo/receiver.bin"
"$pack" demo --device 300 --kind 1 --length 16384 --format 5 --version 1.07 --date 2025-01-20 \
        --desc "Wireless detector" --language GERMAN --seed 7 --out "$demo/tester.bin"
"$pack" demo --device 150 --kind 2 --length 8192 --parts 2 --format 6 --version 3.02.117 \
        --date 2026-03-09 --desc "LTE communicator" --language POLISH --seed 150 --out "$demo/lte.bin"

"$pack" --exe build/frontends/term/isp-cli --out "$demo/isp-cli-demo" \
        --kind0 "$demo/receiver.bin" --kind1 "$demo/tester.bin" --kind2 "$demo/lte.bin"

echo
echo "== isp-cli --list on the packed program ($demo/isp-cli-demo) =="
"$demo/isp-cli-demo" --list </dev/null

echo
echo "== one update of a simulated device, in process on a virtual clock (sequence-demo) =="
build/tests/sequence/sequence-demo "$demo/sequence-demo-image.bin"
