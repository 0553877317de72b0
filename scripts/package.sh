#!/usr/bin/env bash
# Builds the Debian packages isp-cli, isp and isp-devsim in build-deb/ (built
# with Debian's own flags: -O2, hardening; without tests and benchmarks),
# shows their control fields and contents, and runs lintian on them when it is
# installed (failing on errors and warnings). The packages are left in
# build-deb/packages/.
#   scripts/package.sh            build and check
#   scripts/package.sh --install  also apt-get install -s ./packages (whether
#                                 apt resolves their Depends; installs nothing)
# ISP_JOBS sets the build's parallel jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
build="build-deb"
out=$build/packages
jobs=${ISP_JOBS:-$(nproc)}

for tool in cmake ninja dpkg-deb dpkg-shlibdeps dpkg-buildflags file scdoc; do
  command -v "$tool" >/dev/null || {
    echo "package.sh: $tool is missing; install it with scripts/setup.sh or apt-get" >&2
    exit 1
  }
done

# Debian's build flags, every hardening feature on (fortify, stack
# protector, relro, bind now, PIE).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)

# Build type None: only these flags (and -DNDEBUG, as in the tested build).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DISP_WERROR=ON \
  -DISP_BUILD_TESTS=OFF -DISP_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags -DNDEBUG" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" >/dev/null
cmake --build "$build" -j "$jobs"
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"

for deb in "$out"/*.deb; do
  echo "== $deb"
  dpkg-deb -I "$deb" | sed -n '/^ Package:/,$p;/^ Depends:/p'
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print "   " $1, $6}'
done

if command -v lintian >/dev/null; then
  # Left at information level, each explained:
  #  binary-has-unneeded-section .comment  the compiler's version note; CPack
  #                                        strips with plain strip
  #  spelling-error-in-binary acces       a piece of a merged string literal
  #                                        ("... read and write access"), not
  #                                        a text the programs show
  #  desktop-entry-lacks-keywords-entry   optional key of the desktop entry
  echo "== lintian"
  lintian --fail-on error,warning -I "$out"/*.deb
  echo "lintian: no errors or warnings"
else
  echo "lintian not installed: apt-get install lintian to check the packages"
fi

if [ "${1:-}" = "--install" ]; then
  echo "== apt-get install -s (simulated)"
  apt-get install -s "$(pwd)/$out"/*.deb | grep -E '^(Inst|Conf) ' || true
  apt-get install -s "$(pwd)/$out"/*.deb >/dev/null
fi
echo "packages in $out/"
