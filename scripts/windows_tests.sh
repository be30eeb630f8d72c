#!/usr/bin/env bash
# Runs the Windows build's tests (build/windows) under Wine, with a Wine
# prefix of the build's own. Wine's server and services are started before
# ctest, outside its pipes: started by a test, they would keep ctest's pipes
# open, and ctest would wait for them for ever. They are stopped at the end.
# With --run, runs one program of the build under the same Wine instead
# (the test command runs the demo so).
# Usage: scripts/windows_tests.sh [extra ctest args]
#        scripts/windows_tests.sh --run bin/quarvel-upgrade.exe demo [args]
set -euo pipefail
cd "$(dirname "$0")/.."

windows_run() {
  local build="$PWD/build/windows"
  export WINEPREFIX="$build/wine-prefix"
  # no Wine debug channels; no Mono or Gecko, which console programs never need
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # the test programs that drive the simulated engine in-process find it in
  # the package's private folder, where the tool finds it too
  export WINEPATH="$build/bin/quarvel-upgrade"
  mkdir -p "$WINEPREFIX"
  # stopped however the run ends; a server left by a run that was killed is
  # taken over (starting a second one fails)
  trap 'wineserver -k </dev/null >/dev/null 2>&1 || true; wineserver -w </dev/null >/dev/null 2>&1 || true' EXIT
  wineserver -p </dev/null >/dev/null 2>&1 || true
  # the first run makes the prefix; each run starts Wine's services here
  wine cmd /c exit </dev/null >/dev/null 2>&1
  if [ "${1:-}" = --run ]; then
    shift
    local program="$build/$1"
    shift
    wine "$program" "$@"
  else
    ctest --test-dir "$build" "$@"
  fi
}

windows_run "$@"
