#!/usr/bin/env bash
# Sets up, builds the benchmarks (Release), runs the benchmark of the upgrade
# path beside its mandated floor and its physical limit, then measures the
# peak memory of one upload of a 64 MiB image, and prints PASS or FALLS SHORT
# for every target. Arguments go to the benchmark (e.g.
# --benchmark_filter=UploadFile). Not a test: the test command never runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh bench
bin="build/bench/bench"

echo "== benchmark"
"$bin/upgrade_bench" "$@"

echo
echo "== peak memory of one upload"
image_mib=64
margin_kib=4096
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin/peak_memory_driver" prepare "$work" "$image_mib"

# Peak resident set of the driver in kilobytes; the smallest of three runs,
# as the allocator's and the kernel's slack only ever adds to it.
peak_kib() {
  local best=""
  for _ in 1 2 3; do
    local kib
    kib="$(/usr/bin/time -v "$bin/peak_memory_driver" "$1" "$work" 2>&1 >/dev/null |
      awk -F': ' '/Maximum resident set size/ {print $2}')"
    [ -n "$kib" ] || { echo "peak_memory_driver $1 failed" >&2; exit 1; }
    if [ -z "$best" ] || [ "$kib" -lt "$best" ]; then best="$kib"; fi
  done
  echo "$best"
}
idle="$(peak_kib idle)"
upload="$(peak_kib upload)"
above=$((upload - idle))
limit=$((image_mib * 1024 + margin_kib))
verdict="FALLS SHORT"
[ "$above" -le "$limit" ] && verdict="PASS"
echo "  idle session ${idle} KiB, with the upload ${upload} KiB: ${above} KiB above idle"
printf '  %-62s %-12s %s\n' "peak memory of a ${image_mib} MiB upload within image + 4 MiB" "$verdict" \
  "${above} KiB above idle (limit ${limit} KiB)"
