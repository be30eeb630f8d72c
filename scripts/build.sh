#!/usr/bin/env bash
# Configures and builds one target with its CMake preset (CMakePresets.json),
# into build/<target>: any preset that CMakePresets.json lists for building,
# e.g. x86-64 (default), i386, sanitize (x86-64 with AddressSanitizer and
# UndefinedBehaviorSanitizer), fuzz, bench, demo (what scripts/demo.sh runs),
# or windows (the 32-bit Windows build with mingw-w64, whose tests
# scripts/windows_tests.sh runs under Wine).
# Usage: scripts/build.sh [PRESET] [extra cmake args]
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:-x86-64}"
shift || true
# the build presets, each configured by the configure preset of its name
mapfile -t presets < <(cmake --list-presets=build | sed -n 's/^  "\([^"]*\)".*/\1/p')
if [[ ! " ${presets[*]} " == *" $target "* ]]; then
  echo "unknown target $target (one of the build presets of CMakePresets.json: ${presets[*]})" >&2
  exit 2
fi
cmake --preset "$target" "$@" >/dev/null
cmake --build --preset "$target" -j "$(nproc)"
