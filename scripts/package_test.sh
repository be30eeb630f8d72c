#!/usr/bin/env bash
# Builds the .deb of the x86-64 build, installs it on this machine, runs
# `quarvel-upgrade demo` and `check` from the installed tree with the build
# tree moved out of the way, checks that nothing installed points into the
# build tree, and removes the package again, leaving the machine as it was.
# Needs root (or sudo) and a built build/x86-64.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="build/x86-64"
away="build/x86-64.away-for-package-test"
package=quarvel-upgrade

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
  echo "package test: $package is already installed on this machine; not touching it" >&2
  exit 1
fi

rm -f "$build"/"$package"_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$root/$build"/"$package"_*.deb)"
work="$(mktemp -d)"
cleanup() {
  [ -d "$root/$away" ] && mv "$root/$away" "$root/$build"
  as_root dpkg --purge "$package" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

cp "$deb" "$work/"
as_root dpkg -i "$work/$(basename "$deb")" >/dev/null
mv "$root/$build" "$root/$away"

tool="$(command -v quarvel-upgrade)"
[ "$tool" = /usr/bin/quarvel-upgrade ] || { echo "package test: quarvel-upgrade is $tool, not /usr/bin's" >&2; exit 1; }
for file in $(dpkg -L "$package"); do
  [ -f "$file" ] && [ ! -L "$file" ] || continue
  if grep -q -F "$root/build" "$file"; then
    echo "package test: $file names the build tree" >&2
    exit 1
  fi
done
(cd "$work" && quarvel-upgrade demo --dir "$work/demo" >"$work/demo.out") ||
  { cat "$work/demo.out"; echo "package test: the installed demo failed" >&2; exit 1; }
quarvel-upgrade -C "$work/demo" check >"$work/check.out" ||
  { cat "$work/check.out"; echo "package test: the installed check failed" >&2; exit 1; }
grep -q "Up to date          yes" "$work/check.out" ||
  { cat "$work/check.out"; echo "package test: the sensor is not up to date after the demo" >&2; exit 1; }
quarvel-upgrade --version | head -n 2
man -w quarvel-upgrade >/dev/null 2>&1 || [ -f /usr/share/man/man1/quarvel-upgrade.1.gz ] || [ -f /usr/share/man/man1/quarvel-upgrade.1 ] ||
  { echo "package test: no man page installed" >&2; exit 1; }

mv "$root/$away" "$root/$build"
as_root dpkg --purge "$package" >/dev/null
if [ -e /usr/bin/quarvel-upgrade ] || [ -e /usr/lib/quarvel-upgrade ]; then
  echo "package test: files left after removing the package" >&2
  exit 1
fi
echo "package test: $(basename "$deb") installed, demo and check from /usr passed, removed"
