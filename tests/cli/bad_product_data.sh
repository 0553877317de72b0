#!/bin/sh
# A product-data file that lacks a key or is not JSON stops a program with a
# message naming the file, the key and the fault, and exit status 2.
# usage: bad_product_data.sh PROGRAM [ARGS...]
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

printf '{"container": {"key_seed": "0x1"}}' > "$dir/incomplete.json"
out=$("$@" --product-data "$dir/incomplete.json" 2>&1); rc=$?
[ "$rc" -eq 2 ] || fail "incomplete file: exit status $rc, want 2"
echo "$out" | grep -q "incomplete.json: key 'container.sum_seed': missing" || fail "incomplete file: message was: $out"

printf '{"container": ' > "$dir/broken.json"
out=$(ISP_PRODUCT_DATA="$dir/broken.json" "$@" 2>&1); rc=$?
[ "$rc" -eq 2 ] || fail "broken file from the environment: exit status $rc, want 2"
echo "$out" | grep -q "broken.json: not valid JSON" || fail "broken file: message was: $out"

out=$("$@" --product-data "$dir/none.json" 2>&1); rc=$?
[ "$rc" -eq 2 ] || fail "missing file: exit status $rc, want 2"
echo "$out" | grep -q "none.json: cannot be read" || fail "missing file: message was: $out"
echo "ok"
