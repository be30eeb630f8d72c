#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite on x86-64 and
# i386.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs="$(nproc)"
status=0
for target in x86-64 i386; do
  echo "== $target: build"
  bash scripts/build.sh "$target"
  echo "== $target: tests"
  ctest --test-dir "build/$target" --output-on-failure -j "$jobs" --timeout 300 || status=1
done
exit $status
