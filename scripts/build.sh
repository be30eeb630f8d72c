#!/usr/bin/env bash
# Configures and builds one target with its CMake preset (CMakePresets.json):
# x86-64 (default), i386, sanitize (x86-64 with AddressSanitizer and
# UndefinedBehaviorSanitizer), fuzz, bench, or windows (the 32-bit Windows
# build with mingw-w64, whose tests scripts/windows_tests.sh runs under
# Wine). Each builds into build/<target>.
# Usage: scripts/build.sh [x86-64|i386|sanitize|fuzz|bench|windows] [extra cmake args]
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:-x86-64}"
shift || true
case "$target" in
  x86-64|i386|sanitize|fuzz|bench|windows) ;;
  *) echo "unknown target $target (one of x86-64, i386, sanitize, fuzz, bench, windows)" >&2; exit 2 ;;
esac
cmake --preset "$target" "$@" >/dev/null
cmake --build --preset "$target" -j "$(nproc)"
