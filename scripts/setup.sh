#!/usr/bin/env bash
# Installs every Debian package the project needs, then configures and builds.
#   scripts/setup.sh            normal build in build/
#   scripts/setup.sh --asan     also the sanitizer build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          nlohmann-json3-dev libssl-dev libhidapi-dev python3 qt6-base-dev xvfb xauth
          clang libclang-rt-14-dev
          g++-mingw-w64-x86-64-posix wine wine64)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DISP_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

if [ "${1:-}" = "--asan" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DISP_SANITIZE=ON -DISP_WERROR=ON >/dev/null
  cmake --build build-asan -j "$jobs"
fi
