#!/usr/bin/env bash
# Builds the .debs of the x86-64 build (the tool, the library, the simulated
# engine, the library's development files), checks them with lintian (any
# error or warning fails) and their relations, installs them on this
# machine, runs `quarvel-upgrade demo`, the command it ends with and `check`
# from the installed tree with the build tree moved out of the way, checks
# that nothing installed points into the build tree and that the man page's
# FILES are where it says; then, with the tool's package removed, builds a
# program against the installed -dev through its pkg-config file and runs it
# on the demo's sensor with nothing but the system's loader, and again once
# an engine package of another vendor has taken the simulated engine's
# place; and removes the packages again, leaving the machine as it was.
# Needs root (or sudo) and a built build/x86-64.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="build/x86-64"
away="build/x86-64.away-for-package-test"
packages=(quarvel-upgrade libquarvel-upgrade1 quarvel-sim-engine libquarvel-upgrade-dev)
# an engine package of another vendor, made here, that stands in for the
# simulated one
vendor_engine=quarvel-package-test-vendor-engine

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
fail() { echo "package test: $*" >&2; exit 1; }

for package in "${packages[@]}" "$vendor_engine"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    fail "$package is already installed on this machine; not touching it"
  fi
done

for package in "${packages[@]}"; do rm -f "$build/${package}"_*.deb; done
(cd "$build" && cpack -G DEB) >"$build/cpack.log" 2>&1 || { cat "$build/cpack.log" >&2; fail "cpack failed"; }
debs=()
for package in "${packages[@]}"; do
  deb="$(ls "$root/$build/${package}"_*.deb 2>/dev/null)" || fail "cpack made no package $package"
  debs+=("$deb")
done
work="$(mktemp -d)"
chmod 755 "$work"
cleanup() {
  [ -d "$root/$away" ] && mv "$root/$away" "$root/$build"
  as_root dpkg --purge "${packages[@]}" "$vendor_engine" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

command -v lintian >/dev/null || fail "lintian is not installed: run scripts/setup.sh"
# lintian's own remark on running as root is no finding of the packages'
if ! lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" >"$work/lintian.out" 2>&1; then
  grep -v "running with root privileges" "$work/lintian.out" >&2
  fail "lintian found errors or warnings in the packages"
fi

# the relations: the library runs on any engine package, the simulated one
# is one of them, and the -dev package needs no tool
relation() { dpkg-deb -f "$1" "$2"; }
deb_of() { printf '%s\n' "${debs[@]}" | grep "/$1_"; }
library_deb="$(deb_of libquarvel-upgrade1)"
engine_deb="$(deb_of quarvel-sim-engine)"
dev_deb="$(deb_of libquarvel-upgrade-dev)"
relation "$library_deb" Depends | grep -qw xneecore-engine ||
  fail "libquarvel-upgrade1 does not depend on xneecore-engine: $(relation "$library_deb" Depends)"
for field in Provides Conflicts Replaces; do
  [ "$(relation "$engine_deb" "$field")" = xneecore-engine ] ||
    fail "quarvel-sim-engine's $field is '$(relation "$engine_deb" "$field")', not xneecore-engine"
done
! relation "$dev_deb" Depends | grep -qE '(^|[ ,])quarvel-upgrade( |,|$)' ||
  fail "libquarvel-upgrade-dev depends on the tool's package: $(relation "$dev_deb" Depends)"

copies=()
for deb in "${debs[@]}"; do
  cp "$deb" "$work/"
  copies+=("$work/${deb##*/}")
done
as_root dpkg -i "${copies[@]}" >/dev/null
mv "$root/$build" "$root/$away"

tool="$(command -v quarvel-upgrade)"
[ "$tool" = /usr/bin/quarvel-upgrade ] || fail "quarvel-upgrade is $tool, not /usr/bin's"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
[ -f "/usr/lib/$multiarch/libquarvel_upgrade.so.1" ] || fail "the library is not in /usr/lib/$multiarch"
engine="/usr/lib/$multiarch/libXnEECore.so.0"
twin_engine=/usr/lib/quarvel-upgrade/libXnEECore.so.0
[ "$(dpkg -S "$engine" 2>/dev/null)" = "quarvel-sim-engine: $engine" ] ||
  fail "$engine is not quarvel-sim-engine's"
[ "$(dpkg -S "$twin_engine" 2>/dev/null)" = "quarvel-upgrade: $twin_engine" ] ||
  fail "the tool's own engine $twin_engine is not quarvel-upgrade's"
for package in "${packages[@]}"; do
  for file in $(dpkg -L "$package"); do
    [ -f "$file" ] && [ ! -L "$file" ] || continue
    if grep -q -F "$root/build" "$file"; then
      fail "$file of $package names the build tree"
    fi
  done
done
(cd "$work" && quarvel-upgrade demo --dir "$work/demo" >"$work/demo.out") ||
  { cat "$work/demo.out"; fail "the installed demo failed"; }
quarvel-upgrade -C "$work/demo" check >"$work/check.out" ||
  { cat "$work/check.out"; fail "the installed check failed"; }
grep -q "Up to date          yes" "$work/check.out" ||
  { cat "$work/check.out"; fail "the sensor is not up to date after the demo"; }
# the demo's last line, typed as it stands
again="$(tail -n 1 "$work/demo.out")"
(cd / && eval "$again") >"$work/again.out" ||
  { cat "$work/again.out"; fail "the demo's last command failed: $again"; }
quarvel-upgrade --version | head -n 2

man_page=/usr/share/man/man1/quarvel-upgrade.1.gz
[ -f "$man_page" ] || fail "no man page installed"
# every installed file that the man page's FILES names (a * for the
# architecture's folder) is there
for file in $(zcat "$man_page" | sed -n '/^\.SH FILES/,/^\.SH/s/^\.I \(\/[^ ]*\)$/\1/p'); do
  # the administrator's own trusted keys and packages, which no package installs
  case "$file" in /etc/quarvel-upgrade/*) continue ;; esac
  # shellcheck disable=SC2086 # the path's * is a pattern
  ls $file >/dev/null 2>&1 || fail "the man page names $file, which the packages do not install"
done

firmware="$(quarvel-upgrade --json -C "$work/demo" check | sed -n 's/^  "firmware": "\(.*\)",$/\1/p')"
[ -n "$firmware" ] || fail "check reports no firmware of the demo's sensor"

# With no engine package at all (removed by force), the tool runs the
# library on its own simulated engine, and says so.
as_root dpkg --remove --force-depends quarvel-sim-engine >/dev/null 2>&1
[ ! -e "$engine" ] || fail "$engine is left after removing quarvel-sim-engine"
quarvel-upgrade -C "$work/demo" check >"$work/no-engine.out" 2>&1 ||
  { cat "$work/no-engine.out" >&2; fail "check without an engine package failed"; }
grep -q "none in the system: the simulated one shipped with the tool" "$work/no-engine.out" ||
  { cat "$work/no-engine.out" >&2; fail "check without an engine package does not say that it runs on the tool's own"; }
as_root dpkg -i "$(ls "$work"/quarvel-sim-engine_*.deb)" >/dev/null

# Without the tool, a program built against the -dev package through its
# pkg-config file, run by the system's loader alone: it connects to the
# demo's sensor and reads its firmware version.
as_root dpkg --purge quarvel-upgrade >/dev/null
[ ! -e /usr/bin/quarvel-upgrade ] || fail "the tool is left after removing its package"
cp "$root/tests/package/installed_library.c" "$work/"
# shellcheck disable=SC2046 # pkg-config gives several words
(cd "$work" && cc -Wall -Wextra -Werror -o installed_library installed_library.c \
  $(pkg-config --cflags --libs quarvel-upgrade)) ||
  fail "a program does not build against the installed -dev package"
run_installed_library() {
  local bound
  bound="$(env -u LD_LIBRARY_PATH -u LD_PRELOAD ldd "$work/installed_library" |
    sed -n 's/^[[:space:]]*libXnEECore\.so\.0 => \([^ ]*\) .*/\1/p')"
  # (through /lib, on a system whose /lib leads to /usr/lib)
  [ -n "$bound" ] && [ "$(realpath "$bound")" = "$engine" ] || fail "the program's engine is '$bound', not $engine ($1)"
  (cd "$work/demo" && env -u LD_LIBRARY_PATH -u LD_PRELOAD "$work/installed_library") >"$work/installed.out" 2>&1 ||
    { cat "$work/installed.out" >&2; fail "the program linked against the installed library failed ($1)"; }
  [ "$(cat "$work/installed.out")" = "$firmware" ] ||
    fail "the program read firmware '$(cat "$work/installed.out")', where check reads $firmware ($1)"
}
run_installed_library "on quarvel-sim-engine"

# Another vendor's engine package (here the same engine, under that
# vendor's package) takes the simulated engine's place as a user installs
# it: apt removes quarvel-sim-engine, and the library and its program run
# on the other.
vendor="$work/vendor"
mkdir -p "$vendor/DEBIAN" "$vendor/usr/lib/$multiarch"
cp "$engine" "$vendor/usr/lib/$multiarch/"
printf '%s\n' "Package: $vendor_engine" "Version: 1.0" "Architecture: $(dpkg --print-architecture)" \
  "Maintainer: package test <package-test@example.org>" \
  "Provides: xneecore-engine" "Conflicts: xneecore-engine" "Replaces: xneecore-engine" \
  "Description: an engine of another vendor, for the package test" >"$vendor/DEBIAN/control"
dpkg-deb --root-owner-group --build "$vendor" "$work/vendor.deb" >/dev/null
as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
  "$work/vendor.deb" >"$work/vendor.out" 2>&1 ||
  { cat "$work/vendor.out" >&2; fail "another vendor's engine package does not install in the simulated one's place"; }
! dpkg-query -W -f='${Status}' quarvel-sim-engine 2>/dev/null | grep -q 'install ok installed' ||
  fail "quarvel-sim-engine is still installed beside another engine package"
dpkg-query -W -f='${Status}' libquarvel-upgrade1 | grep -q 'install ok installed' ||
  fail "the library's package went with the simulated engine"
[ "$(dpkg -S "$engine" 2>/dev/null)" = "$vendor_engine: $engine" ] || fail "$engine is not the other vendor's"
run_installed_library "on another vendor's engine"

mv "$root/$away" "$root/$build"
# the tool's package and the simulated engine's went above
as_root dpkg --purge libquarvel-upgrade-dev libquarvel-upgrade1 "$vendor_engine" >/dev/null
for left in /usr/bin/quarvel-upgrade /usr/lib/quarvel-upgrade "/usr/lib/$multiarch/libquarvel_upgrade.so.1" "$engine" \
            /usr/include/quarvel_upgrade.h /usr/share/man/man1/quarvel-upgrade.1.gz; do
  [ ! -e "$left" ] || fail "$left is left after removing the packages"
done
echo "package test: ${debs[*]##*/} lintian-clean, installed, demo and check from /usr passed, a program built against the -dev package ran on the simulated and another vendor's engine, removed"
