#!/usr/bin/env bash
# Sets up, builds the benchmarks (Release), runs the benchmark of the upgrade
# path beside its mandated floor and its physical limit, then measures the
# peak memory of one upload of a 64 MiB image and the tool's whole upgrade
# beside the library's own and beside its floor, at 8 x 16 MiB and at 8, 64
# and 512 entries of 64 KiB, and prints PASS or FALLS SHORT for every
# target. Arguments go to the benchmark (e.g. --benchmark_filter=UploadFile).
# Not a test: the test command never runs it.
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

echo
echo "== the tool's whole upgrade beside the library's own"
# quarvel-upgrade upgrade --yes of a package (snapshot, rehearsal on the
# twin, checks, read-back), and the library's own exports in the host's
# order on the same package (tool_upgrade_driver), each on a fresh copy of
# the package and its file-backed simulated sensor, alternating; with them
# the tool's floor, the least it must add: one copy of the package into a
# scratch directory, in the kernel as the snapshot copies, and one CRC-32
# pass over its images (tool_upgrade_driver floor). Medians of nine runs of
# each, and their spread (fastest to slowest).
tool_target=2.5
floor_target=1.1
growth_target=1.2
runs=9
tool="$PWD/build/bench/bin/quarvel-upgrade"
library="$PWD/build/bench/lib/libquarvel_upgrade.so.1"
# the tool takes --allow-unsigned once it checks signatures
tool_args=(--library "$library")
if "$tool" upgrade --help 2>/dev/null | grep -q -- --allow-unsigned; then upgrade_args=(--yes --allow-unsigned); else upgrade_args=(--yes); fi
fresh() {
  rm -rf "$work/run" "$work/floor"
  cp -r "$1" "$work/run"
}
# milliseconds that the command takes
elapsed_ms() {
  local start end
  start="$(date +%s%N)"
  "$@" >/dev/null 2>"$work/errors" || { echo "$* failed: $(cat "$work/errors")" >&2; exit 1; }
  end="$(date +%s%N)"
  echo $(((end - start) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
spread() { printf '%s\n' "$@" | sort -n | sed -n '1p;$p' | paste -sd'-'; }
# tool_ms, library_ms and floor_ms of runs alternating runs on the package $1
measure() {
  tool_ms=()
  library_ms=()
  floor_ms=()
  for _ in $(seq "$runs"); do
    fresh "$1"
    tool_ms+=("$(elapsed_ms "$tool" "${tool_args[@]}" -C "$work/run" -q upgrade "${upgrade_args[@]}")")
    fresh "$1"
    library_ms+=("$(elapsed_ms "$bin/tool_upgrade_driver" upgrade "$work/run" "$library")")
    fresh "$1"
    floor_ms+=("$(elapsed_ms "$bin/tool_upgrade_driver" floor "$work/run" "$work/floor")")
  done
  tool_median="$(median "${tool_ms[@]}")"
  library_median="$(median "${library_ms[@]}")"
  floor_median="$(median "${floor_ms[@]}")"
}
verdict() { awk -v r="$1" -v m="$2" 'BEGIN { print (r <= m) ? "PASS" : "FALLS SHORT" }'; }

template="$work/package"
mkdir "$template"
"$bin/tool_upgrade_driver" prepare "$template"
measure "$template"
echo "  tool ${tool_ms[*]} ms (median ${tool_median}, spread $(spread "${tool_ms[@]}"))"
echo "  library ${library_ms[*]} ms (median ${library_median}, spread $(spread "${library_ms[@]}"))"
echo "  floor ${floor_ms[*]} ms (median ${floor_median}, spread $(spread "${floor_ms[@]}"))"
ratio="$(awk -v t="$tool_median" -v l="$library_median" 'BEGIN { printf "%.2f", t / l }')"
printf '  %-72s %-12s %s\n' "quarvel-upgrade upgrade --yes of 8 x 16 MiB within ${tool_target}x the library's" \
  "$(verdict "$ratio" "$tool_target")" "${tool_median} ms against ${library_median} ms: ${ratio}"
ratio="$(awk -v t="$tool_median" -v l="$library_median" -v f="$floor_median" 'BEGIN { printf "%.2f", t / (l + f) }')"
printf '  %-72s %-12s %s\n' "quarvel-upgrade upgrade --yes of 8 x 16 MiB within ${floor_target}x of the library plus its floor" \
  "$(verdict "$ratio" "$floor_target")" "${tool_median} ms against ${library_median} + ${floor_median} ms: ${ratio}"

echo
echo "== growth of the tool's whole upgrade, entries of 64 KiB"
for entries in 8 64 512; do
  rm -rf "$template"
  mkdir "$template"
  "$bin/tool_upgrade_driver" prepare "$template" "$entries" 64
  measure "$template"
  tool_entry="$(awk -v t="$tool_median" -v n="$entries" 'BEGIN { printf "%.2f", t / n }')"
  library_entry="$(awk -v l="$library_median" -v n="$entries" 'BEGIN { printf "%.2f", l / n }')"
  printf '  %4d entries: tool %6d ms (spread %s), library %6d ms (spread %s); per entry %s against %s ms\n' \
    "$entries" "$tool_median" "$(spread "${tool_ms[@]}")" "$library_median" "$(spread "${library_ms[@]}")" \
    "$tool_entry" "$library_entry"
done
ratio="$(awk -v t="$tool_entry" -v l="$library_entry" 'BEGIN { printf "%.2f", t / l }')"
printf '  %-72s %-12s %s\n' "the tool's cost per entry at 512 entries within ${growth_target}x the library's" \
  "$(verdict "$ratio" "$growth_target")" "${tool_entry} ms against ${library_entry} ms: ${ratio}"
