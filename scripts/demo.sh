#!/usr/bin/env bash
# Sets everything up, builds, and runs a whole upgrade of a simulated sensor.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh x86-64
exec build/x86-64/bin/quarvel-upgrade demo "$@"
