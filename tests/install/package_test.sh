#!/usr/bin/env bash
# Builds the Debian packages of the build tree with CPack, inspects them
# (dpkg-deb -I and -c: names, version, architecture, computed Depends, file
# modes, maintainer scripts), unpacks them into a scratch root (dpkg -x) and
# runs the programs from there: --help and --version of each, and
# isp-cli --list of a copy that the unpacked isp-pack has packed. Removes
# everything at the end.
#   package_test.sh CPACK CMAKE BUILD_DIR VERSION WITH_GUI(0|1)
set -euo pipefail
cpack=$1 cmake=$2 build=$3 version=$4 gui=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in dpkg-deb dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install dpkg-dev file)"; exit 1; }
done

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

arch=$(dpkg --print-architecture)
packages=(isp-cli isp-devsim)
[ "$gui" = 1 ] && packages+=(isp)
built=$(cd "$work/out" && find . -maxdepth 1 -name '*.deb' | sed 's|^\./||' | sort)
want=$(for p in "${packages[@]}"; do echo "${p}_${version}_${arch}.deb"; done | sort)
[ "$built" = "$want" ] || fail "packages built: $(tr '\n' ' ' <<<"$built"), want: $(tr '\n' ' ' <<<"$want")"

# field DEB NAME: one control field.
field() { dpkg-deb -f "$work/out/$1" "$2"; }
for p in "${packages[@]}"; do
  deb=${p}_${version}_${arch}.deb
  [ -f "$work/out/$deb" ] || continue
  [ "$(field "$deb" Package)" = "$p" ] || fail "$deb: Package is $(field "$deb" Package)"
  [ "$(field "$deb" Version)" = "$version" ] || fail "$deb: Version is $(field "$deb" Version)"
  [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture is not $arch"
  [ -n "$(field "$deb" Maintainer)" ] || fail "$deb: no Maintainer"
  desc=$(field "$deb" Description)
  [ "$(wc -l <<<"$desc")" -ge 2 ] || fail "$deb: Description has no long description"
  depends=$(field "$deb" Depends)
  # Computed from the binaries: the C and C++ run-time libraries always.
  for lib in libc6 libstdc++6; do
    grep -qE "(^|, )${lib//+/\\+}( |,|$)" <<<"$depends" || fail "$deb: Depends lacks $lib: $depends"
  done
  # Every file belongs to root; programs are executable, the rest is not.
  while read -r mode owner _ _ _ path; do
    [ "$owner" = root/root ] || fail "$deb: $path belongs to $owner"
    case $mode in
      d*) ;;
      -rwxr-xr-x) [[ $path == ./usr/bin/* ]] || fail "$deb: $path is executable" ;;
      -rw-r--r--) [[ $path != ./usr/bin/* ]] || fail "$deb: $path is not executable" ;;
      *) fail "$deb: $path has mode $mode" ;;
    esac
  done < <(dpkg-deb -c "$work/out/$deb")
done

cli=isp-cli_${version}_${arch}.deb
# isp-cli computes its USB HID library; the window needs Qt and the terminal
# program's package (the udev rule, the packer).
grep -q 'libhidapi' <<<"$(field "$cli" Depends)" || fail "isp-cli: Depends lacks hidapi"
if [ "$gui" = 1 ]; then
  gdeps=$(field "isp_${version}_${arch}.deb" Depends)
  grep -q 'libqt6widgets6' <<<"$gdeps" || fail "isp: Depends lacks libqt6widgets6: $gdeps"
  grep -qF "isp-cli (= $version)" <<<"$gdeps" || fail "isp: Depends lacks isp-cli (= $version)"
fi
# The maintainer scripts of isp-cli reload the udev rules.
dpkg-deb -e "$work/out/$cli" "$work/control"
for s in postinst postrm; do
  [ -x "$work/control/$s" ] || { fail "isp-cli: no executable $s"; continue; }
  sh -n "$work/control/$s" || fail "isp-cli: $s does not parse"
  grep -q 'udevadm control --reload-rules' "$work/control/$s" || fail "isp-cli: $s does not reload udev"
done

# The packages together hold exactly what cmake --install installs.
DESTDIR=$work/dest "$cmake" --install "$build" --prefix /usr >/dev/null
installed=$(cd "$work/dest" && find . -type f | sort)
packaged=$(for p in "${packages[@]}"; do dpkg-deb -c "$work/out/${p}_${version}_${arch}.deb"; done |
           awk '$1 !~ /^d/ {print $6}' | sort)
if [ "$installed" != "$packaged" ]; then
  fail "the packages do not hold what cmake --install installs (< install only, > package only):"
  diff <(echo "$installed") <(echo "$packaged") | grep '^[<>]' || true
fi
dups=$(uniq -d <<<"$packaged")
[ -z "$dups" ] || fail "files in more than one package: $dups"

# Unpack into a scratch root and run the programs from there.
root=$work/root
for p in "${packages[@]}"; do dpkg -x "$work/out/${p}_${version}_${arch}.deb" "$root"; done
programs=(isp-cli isp-pack isp-devsim isp-station)
# --version must print "NAME VERSION" in these; any other program that
# answers --version with its name must print the same version.
versioned=(isp-cli isp-station isp-pack isp-devsim)
if [ "$gui" = 1 ]; then programs+=(isp); versioned+=(isp); fi
for p in "${programs[@]}"; do
  out=$("$root/usr/bin/$p" --help </dev/null 2>&1) || fail "unpacked $p --help failed"
  [[ $out == usage:\ $p* ]] || fail "unpacked $p --help: ${out:0:60}"
done
for p in "${programs[@]}"; do
  status=0
  out=$("$root/usr/bin/$p" --version </dev/null 2>/dev/null) || status=$?
  if [[ " ${versioned[*]} " == *" $p "* ]] || [[ $out == "$p "* ]]; then
    if [ "$status" != 0 ] || [ "$out" != "$p $version" ]; then
      fail "unpacked $p --version printed '$out' (exit status $status), not '$p $version'"
    fi
  fi
done
if file "$root/usr/bin/isp-cli" | grep -q 'not stripped'; then fail "isp-cli is not stripped"; fi

# The unpacked packer packs two demo images into a copy of the unpacked
# isp-cli, which lists them.
pack=$root/usr/bin/isp-pack
"$pack" demo --device 139 --raw-kind 0x8004 --version 1.20 --date 2025-05-20 \
        --desc "Demo module ENGLISH" --seed 7 --out "$work/module.bin" >/dev/null
"$pack" demo --device 150 --kind 2 --length 8192 --parts 2 --format 6 --version 3.02.117 \
        --date 2026-03-09 --desc "LTE communicator" --language POLISH --seed 150 \
        --out "$work/lte.bin" >/dev/null
"$pack" --exe "$root/usr/bin/isp-cli" --out "$work/isp-cli-packed" \
        --kind0 "$work/module.bin" --kind2 "$work/lte.bin" >/dev/null
list=$("$work/isp-cli-packed" --list </dev/null 2>&1) || fail "isp-cli --list of the packed copy failed"
grep -q 'block 1: device 139, kind 0, raw kind 0x8004' <<<"$list" || fail "--list lacks the module: $list"
grep -q 'block 2: device 150, kind 2' <<<"$list" || fail "--list lacks the LTE image: $list"
grep -q '^Set: complete' <<<"$list" || fail "--list does not say the set is complete"

if ((fails)); then
  echo "$fails check(s) failed"
  exit 1
fi
echo "packages $(tr '\n' ' ' <<<"$built")built, inspected, unpacked and run"
