#!/usr/bin/env bash
# Installs the Debian packages the chosen build needs (Debian 12 or 13), then
# configures and builds.
#   scripts/setup.sh            normal build in build/
#   scripts/setup.sh --asan     also the sanitizer build in build-asan/, and
#                               clang with its run-time libraries for the fuzz
#                               build (scripts/fuzz.sh)
#   scripts/setup.sh --no-build [--asan]   the packages only
# Packages are installed with apt-get as root, through sudo when run as a
# user who has it; otherwise the script says what to install and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
asan=0
build=1
for arg; do
  case $arg in
    --asan) asan=1 ;;
    --no-build) build=0 ;;
    *) echo "usage: scripts/setup.sh [--asan] [--no-build]" >&2; exit 2 ;;
  esac
done

# The normal build and its tests (GUI tests under xvfb, man pages, the
# install and package tests).
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          nlohmann-json3-dev libssl-dev libhidapi-dev python3 qt6-base-dev xvfb xauth
          scdoc man-db dpkg-dev file)
# The test command's other builds: clang for the fuzz build (its run-time
# package is chosen below: its name differs between Debian releases), and
# MinGW-w64 with Wine for the Windows programs (scripts/windows.sh).
asan_packages=(clang g++-mingw-w64-x86-64-posix wine wine64)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# The clang run-time libraries (libFuzzer, sanitizers) of the clang that
# apt installs: libclang-rt-dev where the release has that unversioned
# package (Debian 13, later Debian 12 point releases), else
# libclang-rt-<N>-dev for the version N of the clang metapackage.
clang_runtime_package() {
  if apt-cache show libclang-rt-dev 2>/dev/null | grep -q '^Version:'; then
    echo libclang-rt-dev
    return
  fi
  local n
  n=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -1)
  [ -n "$n" ] && echo "libclang-rt-$n-dev"
}

# True when the run-time libraries of the installed clang are there.
clang_runtime_installed() {
  command -v clang >/dev/null || return 1
  local n
  n=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -1)
  installed "libclang-rt-$n-dev"
}

want=("${packages[@]}")
((asan)) && want+=("${asan_packages[@]}")
missing=()
for p in "${want[@]}"; do
  installed "$p" || missing+=("$p")
done
need_runtime=0
if ((asan)) && ! clang_runtime_installed; then need_runtime=1; fi

if ((${#missing[@]} || need_runtime)); then
  if [ "$(id -u)" -eq 0 ]; then
    as_root=()
  elif command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    ((need_runtime)) && missing+=("$(clang_runtime_package || echo 'libclang-rt-dev (or libclang-rt-<N>-dev of your clang)')")
    echo "setup.sh: these Debian packages are missing: ${missing[*]}" >&2
    echo "setup.sh: there is no sudo here; as root, run:" >&2
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    echo "then run this script again." >&2
    exit 1
  fi
  "${as_root[@]}" apt-get update -qq
  if ((need_runtime)); then
    runtime=$(clang_runtime_package) || true
    if [ -z "$runtime" ]; then
      echo "setup.sh: apt knows no clang run-time package (libclang-rt-dev or libclang-rt-<N>-dev)" >&2
      exit 1
    fi
    missing+=("$runtime")
  fi
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

((build)) || exit 0
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DISP_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

if ((asan)); then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DISP_SANITIZE=ON -DISP_WERROR=ON >/dev/null
  cmake --build build-asan -j "$jobs"
fi
