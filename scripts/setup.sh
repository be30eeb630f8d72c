#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the fuzzers, the
# benchmarks and the host need, and unpacks the i386 OpenNI sysroot into the
# build tree (OpenNI's two architectures can't be installed side by side).
# libdeflate's CRC-32 is linked by both builds, so it comes for both
# architectures; zlib and ISA-L are CRC-32 candidates that only the
# benchmark measures.
set -euo pipefail
cd "$(dirname "$0")/.."

SYSROOT_I386="${SYSROOT_I386:-$PWD/build/sysroot-i386}"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(
  cmake make g++ g++-multilib binutils pkg-config
  libopenni-dev libcli11-dev nlohmann-json3-dev
  libdeflate-dev libdeflate-dev:i386
  googletest libbenchmark-dev
  zlib1g-dev libisal-dev
  clang libclang-rt-14-dev
  valgrind time
  libjpeg62-turbo:i386 libtinyxml2.6.2v5:i386 libusb-1.0-0:i386
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
  missing+=(libjpeg62-turbo:i386)
fi
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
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
echo "setup: packages installed, i386 OpenNI in $SYSROOT_I386"
