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
# quarvel-upgrade upgrade --yes of a package of 8 images of 16 MiB
# (snapshot, rehearsal on the twin, checks, read-back), and the library's own
# exports in the host's order on the same package (tool_upgrade_driver),
# each on a fresh copy of the package and its file-backed simulated sensor,
# alternating. The package signed, its hashes and signature checked as well
# (beside the 2.5x target); and unsigned (--allow-unsigned) beside the
# library plus the tool's floor, the least it must add: one copy of the
# package into a scratch directory, in the kernel as the snapshot copies,
# and one CRC-32 pass over its images (tool_upgrade_driver floor). Medians
# of nine runs of each, and their spread (fastest to slowest).
tool_target=2.5
floor_target=1.1
growth_target=1.2
runs=9
tool="$PWD/build/bench/bin/quarvel-upgrade"
library="$PWD/build/bench/lib/libquarvel_upgrade.so.1"
unsigned="$work/unsigned"
mkdir "$unsigned"
"$bin/tool_upgrade_driver" prepare "$unsigned"
template="$work/package"
cp -r "$unsigned" "$template"
# signed as a vendor signs it (docs/usage.md), with a throwaway key
minisign -G -W -p "$work/bench.pub" -s "$work/bench.key" >/dev/null
(cd "$template" &&
  find . -type f ! -name 'SHA256SUMS*' ! -path './ULog/*' -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum >SHA256SUMS &&
  minisign -S -s "$work/bench.key" -m SHA256SUMS >/dev/null)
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
# tool_ms, library_ms and floor_ms of runs alternating on the package $1,
# the tool's upgrade given the options after it
measure() {
  local package="$1"
  shift
  tool_ms=()
  library_ms=()
  floor_ms=()
  for _ in $(seq "$runs"); do
    fresh "$package"
    tool_ms+=("$(elapsed_ms "$tool" --library "$library" -C "$work/run" -q upgrade --yes "$@")")
    fresh "$package"
    library_ms+=("$(elapsed_ms "$bin/tool_upgrade_driver" upgrade "$work/run" "$library")")
    fresh "$package"
    floor_ms+=("$(elapsed_ms "$bin/tool_upgrade_driver" floor "$work/run" "$work/floor")")
  done
  tool_median="$(median "${tool_ms[@]}")"
  library_median="$(median "${library_ms[@]}")"
  floor_median="$(median "${floor_ms[@]}")"
}
verdict() { awk -v r="$1" -v m="$2" 'BEGIN { print (r <= m) ? "PASS" : "FALLS SHORT" }'; }
show() {
  echo "  $1: tool ${tool_ms[*]} ms (median ${tool_median}, spread $(spread "${tool_ms[@]}"))"
  echo "  $1: library ${library_ms[*]} ms (median ${library_median}, spread $(spread "${library_ms[@]}"))"
  echo "  $1: floor ${floor_ms[*]} ms (median ${floor_median}, spread $(spread "${floor_ms[@]}"))"
}

measure "$template" --trusted-key "$work/bench.pub"
show signed
ratio="$(awk -v t="$tool_median" -v l="$library_median" 'BEGIN { printf "%.2f", t / l }')"
printf '  %-72s %-12s %s\n' "quarvel-upgrade upgrade --yes of 8 x 16 MiB signed within ${tool_target}x the library's" \
  "$(verdict "$ratio" "$tool_target")" "${tool_median} ms against ${library_median} ms: ${ratio}"
measure "$unsigned" --allow-unsigned
show unsigned
ratio="$(awk -v t="$tool_median" -v l="$library_median" -v f="$floor_median" 'BEGIN { printf "%.2f", t / (l + f) }')"
printf '  %-72s %-12s %s\n' "quarvel-upgrade upgrade --yes of 8 x 16 MiB within ${floor_target}x of the library plus its floor" \
  "$(verdict "$ratio" "$floor_target")" "${tool_median} ms against ${library_median} + ${floor_median} ms: ${ratio}"

echo
echo "== growth of the tool's whole upgrade, entries of 64 KiB, unsigned"
growth="$work/growth"
for entries in 8 64 512; do
  rm -rf "$growth"
  mkdir "$growth"
  "$bin/tool_upgrade_driver" prepare "$growth" "$entries" 64
  measure "$growth" --allow-unsigned
  tool_entry="$(awk -v t="$tool_median" -v n="$entries" 'BEGIN { printf "%.2f", t / n }')"
  library_entry="$(awk -v l="$library_median" -v n="$entries" 'BEGIN { printf "%.2f", l / n }')"
  printf '  %4d entries: tool %6d ms (spread %s), library %6d ms (spread %s); per entry %s against %s ms\n' \
    "$entries" "$tool_median" "$(spread "${tool_ms[@]}")" "$library_median" "$(spread "${library_ms[@]}")" \
    "$tool_entry" "$library_entry"
done
ratio="$(awk -v t="$tool_entry" -v l="$library_entry" 'BEGIN { printf "%.2f", t / l }')"
printf '  %-72s %-12s %s\n' "the tool's cost per entry at 512 entries within ${growth_target}x the library's" \
  "$(verdict "$ratio" "$growth_target")" "${tool_entry} ms against ${library_entry} ms: ${ratio}"

echo
echo "== the signature's verification alone beside sha256sum"
# the package's 8 x 16 MiB and its other files hashed, its list's signature
# and every line checked (signature_driver), against sha256sum -c of the
# same list, in turn, from the page cache; the medians of nine runs of each.
verify_target=1.0
verify_ms=()
sha256sum_ms=()
for _ in $(seq "$runs"); do
  verify_ms+=("$(elapsed_ms "$bin/signature_driver" "$template" "$work/bench.pub")")
  sha256sum_ms+=("$(elapsed_ms sh -c "cd '$template' && sha256sum --quiet -c SHA256SUMS")")
done
verify_median="$(median "${verify_ms[@]}")"
sha256sum_median="$(median "${sha256sum_ms[@]}")"
ratio="$(awk -v t="$verify_median" -v l="$sha256sum_median" 'BEGIN { printf "%.2f", t / l }')"
verdict="$(awk -v r="$ratio" -v m="$verify_target" 'BEGIN { print (r <= m) ? "PASS" : "FALLS SHORT" }')"
echo "  verification ${verify_ms[*]} ms, sha256sum ${sha256sum_ms[*]} ms"
printf '  %-62s %-12s %s\n' "verification of 8 x 16 MiB signed within sha256sum's time" "$verdict" \
  "${verify_median} ms against ${sha256sum_median} ms: ${ratio}"
