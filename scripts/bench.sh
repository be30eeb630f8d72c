#!/usr/bin/env bash
# Sets up, builds the benchmarks (Release), runs the benchmark of the upgrade
# path beside its mandated floor and its physical limit, then measures the
# peak memory of one upload of a 64 MiB image and the tool's whole upgrade
# beside the library's own, and prints PASS or FALLS SHORT for every target. Arguments go to the benchmark (e.g.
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

echo
echo "== the tool's whole upgrade beside the library's own"
# quarvel-upgrade upgrade --yes of a signed package of 8 images of 16 MiB
# (snapshot and its hashes, the signature, rehearsal on the twin, checks,
# read-back), and the library's own exports in
# the host's order on the same package (tool_upgrade_driver), each on a fresh
# copy of the package and its file-backed simulated sensor, in turn; the
# medians of five runs of each.
tool_target=2.5
runs=5
tool="$PWD/build/bench/bin/quarvel-upgrade"
library="$PWD/build/bench/lib/libquarvel_upgrade.so.1"
template="$work/package"
mkdir "$template"
"$bin/tool_upgrade_driver" prepare "$template"
# signed as a vendor signs it (docs/usage.md), with a throwaway key
minisign -G -W -p "$work/bench.pub" -s "$work/bench.key" >/dev/null
(cd "$template" &&
  find . -type f ! -name 'SHA256SUMS*' ! -path './ULog/*' -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum >SHA256SUMS &&
  minisign -S -s "$work/bench.key" -m SHA256SUMS >/dev/null)
fresh() {
  rm -rf "$work/run"
  cp -r "$template" "$work/run"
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
tool_ms=()
library_ms=()
for _ in $(seq "$runs"); do
  fresh
  tool_ms+=("$(elapsed_ms "$tool" --library "$library" -C "$work/run" -q upgrade --yes --trusted-key "$work/bench.pub")")
  fresh
  library_ms+=("$(elapsed_ms "$bin/tool_upgrade_driver" upgrade "$work/run" "$library")")
done
tool_median="$(median "${tool_ms[@]}")"
library_median="$(median "${library_ms[@]}")"
ratio="$(awk -v t="$tool_median" -v l="$library_median" 'BEGIN { printf "%.2f", t / l }')"
verdict="$(awk -v r="$ratio" -v m="$tool_target" 'BEGIN { print (r <= m) ? "PASS" : "FALLS SHORT" }')"
echo "  tool ${tool_ms[*]} ms, library ${library_ms[*]} ms"
printf '  %-62s %-12s %s\n' "quarvel-upgrade upgrade --yes of 8 x 16 MiB within ${tool_target}x the library's" "$verdict" \
  "${tool_median} ms against ${library_median} ms: ${ratio}"

echo
echo "== the signature's verification alone beside sha256sum"
# the package's 8 x 16 MiB and its other files hashed, its list's signature
# and every line checked (signature_driver), against sha256sum -c of the
# same list, in turn, from the page cache; the medians of five runs of each.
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
