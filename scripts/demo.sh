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

echo
echo "== one update of a simulated device by the real programs (isp-devsim, packed isp-cli) =="
# The device (code 139, raw kind 0x8004) runs version 1.10 behind a
# pseudo-terminal; the packed program carries version 1.20 and updates it
# unattended. The simulator dumps its flash when the program has closed the port.
"$pack" demo --device 139 --raw-kind 0x8004 --version 1.20 --date 2025-05-20 \
        --desc "Demo module ENGLISH" --seed 7 --out "$demo/module-new.bin"
"$pack" demo --device 139 --raw-kind 0x8004 --version 1.10 --date 2024-05-20 \
        --desc "Demo module ENGLISH" --seed 8 --out "$demo/module-old.bin"
"$pack" --exe build/frontends/term/isp-cli --out "$demo/isp-cli-module" --kind0 "$demo/module-new.bin"
link="$demo/ttyDEMO"

# update_simulated IMAGE DUMP WANT: runs isp-devsim with IMAGE in its flash and
# the packed isp-cli on it unattended; the exit status must be WANT.
update_simulated() {
  rm -f "$link" "$2"
  build/tools/devsim/isp-devsim --device 139 --image "$1" --link "$link" --dump "$2" --once &
  devsim_pid=$!
  trap 'kill "$devsim_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do [ -e "$link" ] && break; sleep 0.1; done
  echo "\$ $demo/isp-cli-module $link AUTO"
  status=0
  timeout 120 "$demo/isp-cli-module" "$link" AUTO </dev/null || status=$?
  # --once: the simulator ends by itself once the program has closed the port.
  for _ in $(seq 100); do kill -0 "$devsim_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$devsim_pid" 2>/dev/null || true
  wait "$devsim_pid" 2>/dev/null || true
  trap - EXIT
  echo "isp-cli exit status $status (want $3)"
  if [ "$status" -ne "$3" ] || ! cmp -s "$2" "$demo/module-new.bin"; then
    echo "the update of the simulated device did not end as it should" >&2
    exit 1
  fi
  echo "device flash holds the packed image (1.20)"
}

# First the device runs 1.10: it is updated (6). Then it starts again with
# the flash it was left with: the memory compares equal (5).
update_simulated "$demo/module-old.bin" "$demo/module-dump.bin" 6
echo
update_simulated "$demo/module-dump.bin" "$demo/module-dump2.bin" 5
