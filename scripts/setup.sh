#!/usr/bin/env bash
# Installs the Debian packages that the demo needs (with --demo), or every
# one that the build, the tests, the fuzzers, the benchmarks, the package
# and the host need (without it). For the latter it also unpacks the i386
# OpenNI sysroot into the build tree (OpenNI's two architectures can't be
# installed side by side), and fetches the sources of OpenNI (for the
# Windows DLL and the sanitizers' own OpenNI), libdeflate and OpenSSL (for the
# Windows build) into the build tree. libdeflate's CRC-32 is linked by both
# Linux builds, so it comes for both architectures; the x86-64 library takes
# its image CRC from ISA-L (no i386 build of it exists); zlib is a CRC-32
# candidate that only the benchmark measures.
# Usage: scripts/setup.sh [--demo]
set -euo pipefail
cd "$(dirname "$0")/.."

demo_only=false
case "${1:-}" in
  --demo) demo_only=true ;;
  "") ;;
  *) echo "usage: scripts/setup.sh [--demo]" >&2; exit 2 ;;
esac

SYSROOT_I386="${SYSROOT_I386:-$PWD/build/sysroot-i386}"
OPENNI_SRC="${OPENNI_SRC:-$PWD/build/openni-src}"
LIBDEFLATE_SRC="${LIBDEFLATE_SRC:-$PWD/build/libdeflate-src}"
OPENSSL_SRC="${OPENSSL_SRC:-$PWD/build/openssl-src}"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# what scripts/demo.sh builds and runs: the tool, the library and the
# simulated engine of the x86-64 build
demo_packages=(
  cmake ninja-build g++
  libopenni-dev libcli11-dev nlohmann-json3-dev libdeflate-dev libisal-dev
  libssl-dev minisign
)
# and what the rest needs: the i386 and Windows builds, the tests, the
# sanitizers, the fuzzers, the benchmarks, the man page, the packages and
# the fleet's Ansible collection
packages=(
  "${demo_packages[@]}"
  make g++-multilib binutils pkg-config
  libdeflate-dev:i386 libssl-dev:i386
  googletest libbenchmark-dev
  zlib1g-dev
  clang libclang-rt-14-dev lld llvm
  clang-format-14 clang-tidy-14
  valgrind time patch xz-utils
  help2man dpkg-dev file lintian
  libjpeg62-turbo:i386 libtinyxml2.6.2v5:i386 libusb-1.0-0:i386
  g++-mingw-w64-i686-posix wine wine32:i386
  wixl msitools zip unzip
  acl
  ansible-core python3-pytest
)
if $demo_only; then
  packages=("${demo_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ! $demo_only && ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
  missing+=(libjpeg62-turbo:i386)
fi
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
fi
if $demo_only; then
  echo "setup: the demo's packages installed"
  exit 0
fi

if [ ! -e "$SYSROOT_I386/usr/lib/libOpenNI.so" ]; then
  download="$(mktemp -d)"
  chmod 777 "$download"
  (cd "$download" && apt-get download libopenni0:i386 libopenni-dev:i386 >/dev/null 2>&1) || {
    as_root apt-get update -qq
    (cd "$download" && apt-get download libopenni0:i386 libopenni-dev:i386 >/dev/null)
  }
  mkdir -p "$SYSROOT_I386"
  for deb in "$download"/*.deb; do dpkg-deb -x "$deb" "$SYSROOT_I386"; done
  rm -rf "$download"
fi

# A Debian source package, of the version whose binaries are installed:
# downloaded through a source list of our own (the machine's apt lists and
# caches stay as they are), unpacked, and Debian's patch series applied.
# Usage: fetch_source SOURCE-PACKAGE INSTALLED-BINARY-PACKAGE DESTINATION
fetch_source() {
  local name="$1" binary="$2" dest="$3" version work f unpacked
  [ -e "$dest/.patched" ] && return 0
  version="$(dpkg-query -W -f='${source:Version}\n' "$binary" | head -n 1)"
  work="$(mktemp -d)"
  chmod 755 "$work"
  mkdir -p "$work/sources" "$work/lists/partial" "$work/cache/archives/partial" "$work/download"
  chmod 777 "$work/download"
  # a deb-src stanza for every Debian stanza of the machine's deb822 sources
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb/ && /(^|\n)URIs:[^\n]*debian/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
  done >"$work/sources/project-src.sources"
  # and a deb-src line for every Debian line of a one-line-style list
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\(.*debian.*\)$/deb-src \1/p' "$f"
  done >"$work/sources/project-src.list"
  local own_lists=(-o Dir::Etc::sourcelist=/dev/null -o Dir::Etc::sourceparts="$work/sources"
                   -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache")
  apt-get "${own_lists[@]}" update -qq
  (cd "$work/download" && apt-get "${own_lists[@]}" source --download-only -qq "$name=$version" >/dev/null)
  unpacked="$work/$name"
  mkdir -p "$unpacked"
  # the tarballs, without the signatures that some source packages carry beside them
  for f in "$work"/download/"$name"_*.orig.tar.*; do
    case "$f" in *.asc) ;; *) tar -xf "$f" -C "$unpacked" --strip-components=1 ;; esac
  done
  tar -xf "$work"/download/"$name"_*.debian.tar.* -C "$unpacked"
  if [ -f "$unpacked/debian/patches/series" ]; then
    sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$unpacked/debian/patches/series" | while read -r p opts; do
      patch -d "$unpacked" -s -p1 ${opts:-} <"$unpacked/debian/patches/$p"
    done
  fi
  echo "$version" >"$unpacked/.patched"
  rm -rf "$dest"
  mkdir -p "$(dirname "$dest")"
  mv "$unpacked" "$dest"
  rm -rf "$work"
}

# OpenNI's source, for the Windows DLL and the sanitizers' own OpenNI;
# libdeflate's, for the Windows build's CRC-32, and OpenSSL's, for its
# libcrypto (Debian has no mingw build of either).
fetch_source openni libopenni-dev "$OPENNI_SRC"
fetch_source libdeflate libdeflate-dev "$LIBDEFLATE_SRC"
fetch_source openssl libssl-dev "$OPENSSL_SRC"
echo "setup: packages installed, i386 OpenNI in $SYSROOT_I386, OpenNI's source in $OPENNI_SRC, libdeflate's in $LIBDEFLATE_SRC, OpenSSL's in $OPENSSL_SRC"
