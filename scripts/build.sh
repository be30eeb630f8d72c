#!/usr/bin/env bash
# Configures and builds one target: x86-64 (default), i386, sanitize
# (x86-64 with AddressSanitizer and UndefinedBehaviorSanitizer), fuzz, bench,
# or windows (the 32-bit Windows build with mingw-w64: OpenNI.dll, the library,
# the simulated engine, the tool and the tests, which scripts/windows_tests.sh
# runs under Wine).
# Usage: scripts/build.sh [x86-64|i386|sanitize|fuzz|bench|windows] [extra cmake args]
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:-x86-64}"
shift || true
jobs="$(nproc)"
case "$target" in
  x86-64)   args=() ;;
  i386)     args=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i386.cmake") ;;
  sanitize) args=(-DQU_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  fuzz)     args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQU_FUZZ=ON -DQU_SANITIZE=ON -DQU_TESTS=OFF) ;;
  bench)    args=(-DQU_BENCH=ON -DQU_TESTS=OFF -DCMAKE_BUILD_TYPE=Release) ;;
  windows)  args=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/windows.cmake") ;;
  *) echo "unknown target $target" >&2; exit 2 ;;
esac
cmake -S . -B "build/$target" "${args[@]}" "$@" >/dev/null
cmake --build "build/$target" -j "$jobs"
