#!/usr/bin/env bash
# Installs the build tree into a scratch DESTDIR with prefix /usr and checks
# what cmake --install left there: exactly the expected files, programs that
# run and print their version, man pages that man renders, the bash
# completion of isp-cli, the udev rule and the desktop entry.
#   install_test.sh CMAKE BUILD_DIR VERSION WITH_GUI(0|1) SOURCE_DIR
set -euo pipefail
shopt -s nullglob
cmake=$1 build=$2 version=$3 gui=$4 src=$5
here=$(cd "$(dirname "$0")" && pwd)
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

DESTDIR=$dest "$cmake" --install "$build" --prefix /usr >/dev/null
root=$dest/usr

want=(
  bin/isp-cli bin/isp-pack bin/isp-devsim bin/isp-station
  lib/udev/rules.d/70-isp-hid.rules lib/udev/rules.d/60-isp-usb-serial-latency.rules
  share/bash-completion/completions/isp-cli
  share/zsh/vendor-completions/_isp-cli
  share/man/man1/isp-cli.1.gz share/man/man1/isp-pack.1.gz share/man/man1/isp-devsim.1.gz
  share/doc/isp-cli/copyright share/doc/isp-cli/changelog.gz
  share/doc/isp-devsim/copyright share/doc/isp-devsim/changelog.gz
  share/doc/isp-cli/README.md
)
for f in "$src"/docs/*.md; do want+=("share/doc/isp-cli/docs/${f##*/}"); done
for f in "$src"/docs/screenshots/*; do want+=("share/doc/isp-cli/docs/screenshots/${f##*/}"); done
if [ "$gui" = 1 ]; then
  want+=(bin/isp share/applications/isp.desktop share/man/man1/isp.1.gz
         share/doc/isp/copyright share/doc/isp/changelog.gz)
  for s in 16 22 24 32 48 64 128; do want+=("share/icons/hicolor/${s}x${s}/apps/isp.png"); done
fi

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

got=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
expected=$(printf '%s\n' "${want[@]}" | sort)
if [ "$got" != "$expected" ]; then
  fail "installed files differ from the expected list (< missing, > not expected):"
  diff <(echo "$expected") <(echo "$got") | grep '^[<>]' || true
fi
if [ -n "$(find "$dest" -mindepth 1 -maxdepth 1 ! -name usr)" ]; then
  fail "files installed outside the prefix: $(find "$dest" -mindepth 1 -maxdepth 1 ! -name usr)"
fi

# The programs run from their installed place and print the build's version.
programs=(isp-cli isp-pack isp-devsim isp-station)
# --version must print "NAME VERSION" in these; any other program that
# answers --version with its name must print the same version.
versioned=(isp-cli isp-station isp-pack isp-devsim)
if [ "$gui" = 1 ]; then programs+=(isp); versioned+=(isp); fi
for p in "${programs[@]}"; do
  [ -x "$root/bin/$p" ] || { fail "$p is not executable"; continue; }
  out=$("$root/bin/$p" --help </dev/null 2>&1) || fail "$p --help failed"
  [[ $out == usage:\ $p* ]] || fail "$p --help does not begin with its usage line: ${out:0:60}"
done
for p in "${programs[@]}"; do
  status=0
  out=$("$root/bin/$p" --version </dev/null 2>/dev/null) || status=$?
  if [[ " ${versioned[*]} " == *" $p "* ]] || [[ $out == "$p "* ]]; then
    if [ "$status" != 0 ] || [ "$out" != "$p $version" ]; then
      fail "$p --version printed '$out' (exit status $status), not '$p $version'"
    fi
  fi
done

# Man pages: each renders with man -l, names its program and says its exit
# status; the version stands in its footer.
if command -v man >/dev/null; then
  for page in "$root"/share/man/man1/*.1.gz; do
    name=$(basename "$page" .1.gz)
    text=$(MANWIDTH=80 MANROFFSEQ='' man --warnings -l "$page" 2>"$dest/man.err" | col -b) ||
      { fail "man -l $page failed"; continue; }
    grep -q "^NAME" <<<"$text" || fail "$name(1) has no NAME section"
    grep -q "^ *$name - " <<<"$text" || fail "$name(1) does not name $name"
    grep -q "^EXIT STATUS" <<<"$text" || fail "$name(1) has no EXIT STATUS section"
    grep -q "^EXAMPLES" <<<"$text" || fail "$name(1) has no EXAMPLES section"
    grep -q "isp $version" <<<"$text" || fail "$name(1) does not carry version $version"
    if [ -s "$dest/man.err" ]; then
      fail "$name(1) renders with warnings: $(head -3 "$dest/man.err")"
    fi
  done
else
  echo "man not installed: rendering of the man pages not checked"
fi
# Every option of isp-cli --help has its own entry in isp-cli(1).
if [ -f "$root/share/man/man1/isp-cli.1.gz" ] && command -v man >/dev/null; then
  page=$(MANWIDTH=80 man -l "$root/share/man/man1/isp-cli.1.gz" 2>/dev/null | col -b)
  for opt in $("$root/bin/isp-cli" --help | grep -oE '^  --[a-z0-9-]+' | sort -u); do
    grep -qE -- "^ {7}$opt( |,|\$)" <<<"$page" || fail "isp-cli(1) has no entry for $opt"
  done
fi

# Completion: the installed bash file loads and offers the expected words;
# the zsh file parses.
bash "$here/completion_check.sh" "$root/share/bash-completion/completions/isp-cli" ||
  fail "bash completion"
if command -v zsh >/dev/null; then
  zsh -n "$root/share/zsh/vendor-completions/_isp-cli" || fail "zsh completion does not parse"
fi

# The udev rule tags the HID nodes of the product data's vendor id.
vid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["usb"]["vendor_id"])' \
      "$src/data/product-data.json" 2>/dev/null || echo "")
rule=$root/lib/udev/rules.d/70-isp-hid.rules
if [ -n "$vid" ]; then
  vid=$(printf '%04x' "$((vid))")
  grep -q "^KERNEL==\"hidraw\*\", ATTRS{idVendor}==\"$vid\", TAG+=\"uaccess\"" "$rule" ||
    fail "the udev rule does not tag vendor $vid"
fi

if [ "$gui" = 1 ]; then
  desktop=$root/share/applications/isp.desktop
  grep -qx 'Exec=isp' "$desktop" || fail "desktop entry does not start isp"
  grep -qx 'Icon=isp' "$desktop" || fail "desktop entry does not name the isp icon"
  for s in 16 22 24 32 48 64 128; do
    icon=$root/share/icons/hicolor/${s}x${s}/apps/isp.png
    size=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24)
print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8] == b"\x89PNG\r\n\x1a\n" else "none")' "$icon")
    [ "$size" = "${s}x${s}" ] || fail "icon $icon is $size, not ${s}x${s}"
  done
fi

if ((fails)); then
  echo "$fails check(s) failed"
  exit 1
fi
echo "install into DESTDIR: every file present and checked"
