#!/usr/bin/env bash
# The Windows programs: cross-built with MinGW-w64 (build-windows/) and
# tested under Wine in a fresh prefix made in a temporary folder.
#   scripts/windows.sh            build, then the unit suites, the Win32 serial
#                                 layer on a pseudo-terminal mapped as COM7, the
#                                 end-to-end update against isp-devsim and the
#                                 window program's update on a virtual display
#   scripts/windows.sh --build    build only
#   scripts/windows.sh --release  build, then out/isp-<version>-windows-x86_64.zip:
#                                 the three programs (stripped), the README, the
#                                 Windows notes (docs/windows.md), the licence
#   scripts/windows.sh --screenshots
#                                 build, then the window program's update only,
#                                 keeping its pictures as docs/screenshots/windows-*.png
# Needs the Linux build in build/ (its isp-pack makes the RXBOOT resource;
# its isp-cli, isp-pack and isp-devsim are the other side of the checks).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake --build build -j "$jobs" --target isp-pack isp-cli isp-devsim >/dev/null
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DISP_WERROR=ON -DISP_BUILD_BENCH=OFF -DISP_TEST_DIRS=windows \
  -DISP_HOST_PACK="$PWD/build/tools/pack/isp-pack" -DISP_LINUX_BUILD="$PWD/build" >/dev/null
cmake --build build-windows -j "$jobs"
[ "${1:-}" = "--build" ] && exit 0

if [ "${1:-}" = "--release" ]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)
  name="isp-$version-windows-x86_64"
  stage=$(mktemp -d /tmp/isp-release.XXXXXX)
  trap 'rm -rf "$stage"' EXIT
  mkdir -p "$stage/$name" out
  for exe in build-windows/frontends/win32/isp.exe build-windows/frontends/term/isp-cli.exe \
             build-windows/tools/pack/isp-pack.exe; do
    x86_64-w64-mingw32-strip -o "$stage/$name/$(basename "$exe")" "$exe"
  done
  cp README.md "$stage/$name/README.md"
  cp docs/windows.md "$stage/$name/WINDOWS.md"
  for licence in LICENSE LICENSE.md LICENCE COPYING; do
    [ -f "$licence" ] && cp "$licence" "$stage/$name/"
  done
  rm -f "out/$name.zip"
  (cd "$stage" && cmake -E tar cf "$OLDPWD/out/$name.zip" --format=zip "$name")
  echo "out/$name.zip:"
  (cd "$stage/$name" && ls -l)
  exit 0
fi

echo "== Windows programs under Wine =="
work=$(mktemp -d /tmp/isp-wine.XXXXXX)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
xvfb_pid=
cleanup() {
  timeout 20 wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# The window program's virtual display, on the first free display number;
# every Wine program of the run sees it (one desktop for the prefix).
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
if [ ! -s "$work/display" ]; then
  echo "windows.sh: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$(cat "$work/display")"
# One prefix for the whole run; its server is started here, apart from the
# programs' output, and kept until the end.
timeout 120 wineboot -i >/dev/null 2>&1
timeout 20 wineserver -w
(wineserver -f -p >/dev/null 2>&1 &)
# Without a window manager Wine draws the windows' frames itself.
timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
# The hardware keys (HKLM\HARDWARE\DEVICEMAP, where the tests list their
# COM ports) are made again by the start-up tasks of each new server, which
# run beside the first program: wait until they are there.
for _ in $(seq 60); do
  timeout 20 wine reg query 'HKLM\HARDWARE\DEVICEMAP' >/dev/null 2>&1 && break
  sleep 0.5
done
gui_test() {
  timeout 300 python3 tests/windows/wine_gui_test.py --gui build-windows/frontends/win32/isp.exe \
    --pack build-windows/tools/pack/isp-pack.exe --driver build-windows/tests/windows/isp-win-driver.exe \
    --linux-pack build/tools/pack/isp-pack --devsim build/tools/devsim/isp-devsim "$@"
}
if [ "${1:-}" = "--screenshots" ]; then
  mkdir -p docs/screenshots
  gui_test --shots docs/screenshots
  exit $?
fi

bin=build-windows/tests/windows
suites=$(cd "$bin" && ls win_*_tests.exe | grep -v '^win_serial_layer_tests.exe$')
filter_of() {  # the GTEST_FILTER a suite's ctest entry sets, if any
  ctest --test-dir build-windows -R "^${1%.exe}\$" --show-only=json-v1 2>/dev/null |
    python3 -c 'import json,sys; t=json.load(sys.stdin)["tests"]; print(next((e.split("=",1)[1] for p in (t[0].get("properties",[]) if t else []) if p["name"]=="ENVIRONMENT" for e in p["value"] if e.startswith("GTEST_FILTER=")), ""))'
}
run_suite() {
  local exe=$1 filter
  filter=$(filter_of "$exe")
  GTEST_FILTER="${filter:-*}" timeout 300 wine "$bin/$exe" >"$work/$exe.log" 2>&1
}
export -f run_suite filter_of
export bin work
status=0
# The suites in parallel, the serial layer, the end-to-end run and the
# window program beside them.
printf '%s\n' $suites | xargs -P "$jobs" -I{} bash -c 'run_suite {} || echo {} >>"$work/failed"' &
suites_pid=$!
(gui_test >"$work/gui.log" 2>&1 || echo gui >>"$work/failed") &
gui_pid=$!
timeout 300 python3 tests/windows/wine_serial_test.py --exe "$bin/win_serial_layer_tests.exe" \
  >"$work/serial.log" 2>&1 || echo serial >>"$work/failed"
timeout 600 python3 tests/windows/wine_e2e_test.py --cli build-windows/frontends/term/isp-cli.exe \
  --pack build-windows/tools/pack/isp-pack.exe --linux-cli build/frontends/term/isp-cli \
  --linux-pack build/tools/pack/isp-pack --devsim build/tools/devsim/isp-devsim \
  >"$work/e2e.log" 2>&1 || echo e2e >>"$work/failed"
wait "$suites_pid" "$gui_pid"

for exe in $suites win_serial_layer_tests.exe; do
  log="$work/$exe.log"
  [ "$exe" = win_serial_layer_tests.exe ] && log="$work/serial.log"
  printf '%-28s %s\n' "${exe%.exe}" "$(grep -E '^\[  (PASSED|FAILED)  \] [0-9]+ test' "$log" | tr '\n' ' ')"
done
grep -E '^\[(list|wine )|^(PASS|FAIL)' "$work/e2e.log" "$work/gui.log" | sed 's/^[^:]*://' || true
if [ -s "$work/failed" ]; then
  for f in $(cat "$work/failed"); do
    echo "--- $f ---"
    case $f in
      serial) cat "$work/serial.log" ;;
      e2e) cat "$work/e2e.log" ;;
      gui) cat "$work/gui.log" ;;
      *) cat "$work/$f.log" ;;
    esac
  done
  echo "Windows tests FAILED: $(tr '\n' ' ' <"$work/failed")"
  status=1
fi
exit $status
