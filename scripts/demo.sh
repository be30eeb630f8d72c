#!/usr/bin/env bash
# Sets up what the demo needs, builds only what it runs (the tool, the
# library and the simulated engine) in a build folder of its own, and runs a
# whole upgrade of a simulated sensor. One line per stage; what set-up and
# the build print goes to a log file, which is named when a stage fails.
# Usage: scripts/demo.sh [demo options, e.g. --dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/demo
log="$build/build.log"
mkdir -p "$build"
: >"$log"

# stage TEXT COMMAND...: runs the command with its output in the log, on one line
stage() {
  local text="$1" start=$SECONDS
  shift
  printf 'demo: %s ... ' "$text"
  if ! "$@" >>"$log" 2>&1; then
    echo "failed"
    # the end of what failed, without the build's progress lines
    grep -v '^\[[0-9]*/[0-9]*\] ' "$log" | tail -n 20 | sed 's/^/  /' >&2
    echo "demo: $text failed; its whole output is in $PWD/$log" >&2
    exit 1
  fi
  echo "done ($((SECONDS - start)) s)"
}

stage "installing the packages it needs" bash scripts/setup.sh --demo
# the demo preset: Ninja, which compiles a target's files while the
# libraries it links are still being built; no tests; and no optimisation
# or debug information: the three targets compile in a third of the time,
# and the demo's upgrade runs at the pace of the simulated flash, not of the
# code
stage "configuring $build" cmake --preset demo
stage "building the tool, the library and the simulated engine" cmake --build --preset demo -j "$(nproc)"
echo
exec "$build/bin/quarvel-upgrade" demo "$@"
