#!/usr/bin/env bash
# Builds the .debs of the x86-64 build (the tool, the library, its
# development files), checks them with lintian (any error or warning fails),
# installs them on this machine, runs `quarvel-upgrade demo`, the command it
# ends with and `check` from the installed tree with the build tree moved
# out of the way, checks that nothing installed points into the build tree,
# that the man page's FILES are where it says and that a program links
# against the library through its pkg-config file, and removes the packages
# again, leaving the machine as it was.
# Needs root (or sudo) and a built build/x86-64.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="build/x86-64"
away="build/x86-64.away-for-package-test"
packages=(quarvel-upgrade libquarvel-upgrade1 libquarvel-upgrade-dev)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
fail() { echo "package test: $*" >&2; exit 1; }

for package in "${packages[@]}"; do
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
  as_root dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

command -v lintian >/dev/null || fail "lintian is not installed: run scripts/setup.sh"
# lintian's own remark on running as root is no finding of the packages'
if ! lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" >"$work/lintian.out" 2>&1; then
  grep -v "running with root privileges" "$work/lintian.out" >&2
  fail "lintian found errors or warnings in the packages"
fi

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
  # shellcheck disable=SC2086 # the path's * is a pattern
  ls $file >/dev/null 2>&1 || fail "the man page names $file, which the packages do not install"
done

# a program that calls the library, linked through its pkg-config file
printf '#include <quarvel_upgrade.h>\nint main(void) { return IsServerBusy() ? 1 : 0; }\n' >"$work/linked.c"
# shellcheck disable=SC2046 # pkg-config gives several words
cc -o "$work/linked" "$work/linked.c" $(pkg-config --cflags --libs quarvel-upgrade) ||
  fail "a program does not link against the library through pkg-config"

mv "$root/$away" "$root/$build"
as_root dpkg --purge "${packages[@]}" >/dev/null
for left in /usr/bin/quarvel-upgrade /usr/lib/quarvel-upgrade "/usr/lib/$multiarch/libquarvel_upgrade.so.1" \
            /usr/include/quarvel_upgrade.h /usr/share/man/man1/quarvel-upgrade.1.gz; do
  [ ! -e "$left" ] || fail "$left is left after removing the packages"
done
echo "package test: ${debs[*]##*/} lintian-clean, installed, demo and check from /usr passed, removed"
