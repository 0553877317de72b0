#!/usr/bin/env bash
# scripts/setup.sh --no-build against stand-ins for id, dpkg-query, apt-get,
# apt-cache, sudo and clang: who installs (apt-get as root, through sudo, or
# a message when neither can), what is installed (only what is missing, the
# clang run-time package by the name the release has), and nothing run when
# nothing is missing.
#   setup_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/repo/scripts"
cp "$src/scripts/setup.sh" "$work/repo/scripts/"
# Only the stand-ins and the plain tools the script needs are on PATH, so a
# real sudo or apt-get of this machine is never reached.
for t in bash sh dirname grep sed head cat; do ln -s "$(command -v "$t")" "$work/bin/$t"; done
log=$work/calls
cat >"$work/bin/id" <<'STUB'
#!/bin/sh
echo "$STUB_UID"
STUB
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
# Installed unless named in STUB_MISSING.
for a; do pkg=$a; done
case " $STUB_MISSING " in *" $pkg "*) exit 1 ;; esac
printf 'install ok installed'
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$STUB_LOG"
STUB
cat >"$work/bin/apt-cache" <<'STUB'
#!/bin/sh
if [ "$1" = show ] && [ "$2" = libclang-rt-dev ]; then
  [ "$STUB_UNVERSIONED_RT" = 1 ] && { echo "Package: libclang-rt-dev"; echo "Version: 1:19.0-63"; exit 0; }
  exit 100
fi
if [ "$1" = depends ] && [ "$2" = clang ]; then
  printf 'clang\n  Depends: clang-19\n  Depends: llvm-defaults\n'
fi
STUB
cat >"$work/bin/sudo-stub" <<'STUB'
#!/bin/sh
echo "sudo $*" >>"$STUB_LOG"
STUB
cat >"$work/bin/clang" <<'STUB'
#!/bin/sh
echo "Debian clang version 19.1.7 (3)"
STUB
chmod +x "$work/bin"/*

fails=0
# run NAME UID SUDO(0|1) MISSING UNVERSIONED_RT ARGS...: runs the script;
# leaves its status in $status, its output in $work/out, the calls in $log.
run() {
  local name=$1 uid=$2 sudo=$3 missing=$4 unversioned=$5
  shift 5
  rm -f "$log" "$work/bin/sudo"
  : >"$log"
  ((sudo)) && ln -s sudo-stub "$work/bin/sudo"
  status=0
  env -i PATH="$work/bin" STUB_UID="$uid" STUB_MISSING="$missing" STUB_LOG="$log" \
    STUB_UNVERSIONED_RT="$unversioned" bash "$work/repo/scripts/setup.sh" --no-build "$@" \
    >"$work/out" 2>&1 || status=$?
  current=$name
}
expect_calls() {
  local want got
  want=$(printf '%s\n' "$@")
  got=$(cat "$log")
  if [ "$got" != "$want" ]; then
    echo "FAIL ($current): calls"
    echo "  got:  $got" | sed '2,$s/^/        /'
    echo "  want: $want" | sed '2,$s/^/        /'
    fails=$((fails + 1))
  fi
}
expect_status() {
  [ "$status" = "$1" ] || { echo "FAIL ($current): exit status $status, want $1"; cat "$work/out"; fails=$((fails + 1)); }
}
expect_output() {
  grep -qF -- "$1" "$work/out" || { echo "FAIL ($current): output lacks '$1'"; cat "$work/out"; fails=$((fails + 1)); }
}

run "root, nothing missing" 0 0 "" 0
expect_status 0; expect_calls

run "root installs with apt-get itself" 0 1 "scdoc qt6-base-dev" 0
expect_status 0
expect_calls "apt-get update -qq" "apt-get install -y -qq --no-install-recommends qt6-base-dev scdoc"

run "user with sudo" 1000 1 "scdoc" 0
expect_status 0
expect_calls "sudo apt-get update -qq" "sudo apt-get install -y -qq --no-install-recommends scdoc"

run "user without sudo" 1000 0 "scdoc dpkg-dev" 0
expect_status 1; expect_calls
expect_output "these Debian packages are missing: scdoc dpkg-dev"
expect_output "apt-get install --no-install-recommends scdoc dpkg-dev"

run "normal build needs no clang" 0 0 "clang libclang-rt-19-dev" 0
expect_status 0; expect_calls

run "clang runtime, unversioned name (Debian 13)" 0 0 "libclang-rt-19-dev" 1 --asan
expect_status 0
expect_calls "apt-get update -qq" "apt-get install -y -qq --no-install-recommends libclang-rt-dev"

run "clang runtime, versioned name" 0 0 "libclang-rt-19-dev" 0 --asan
expect_status 0
expect_calls "apt-get update -qq" "apt-get install -y -qq --no-install-recommends libclang-rt-19-dev"

run "clang runtime present" 0 0 "" 0 --asan
expect_status 0; expect_calls

run "user without sudo, clang runtime missing" 1000 0 "libclang-rt-19-dev" 0 --asan
expect_status 1; expect_calls
expect_output "apt-get install --no-install-recommends libclang-rt-19-dev"

if ((fails)); then
  echo "$fails check(s) failed"
  exit 1
fi
echo "setup.sh: every case installs as expected"
