#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite on x86-64 (its
# tests include the format and clang-tidy checks, Lint.*) and i386, then
# again on x86-64 under AddressSanitizer and
# UndefinedBehaviorSanitizer; runs the Ansible collection's tests with the
# x86-64 build's tool; builds the Windows target and runs its tests
# and the demo under Wine, then installs its MSI there, runs it and removes
# it, and runs the demo from its ZIP; runs the demo under valgrind's memcheck; builds the libFuzzer
# targets and runs each for QU_FUZZ_SECONDS (60 by default).
# Ends with the reliability figures of the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
bash scripts/setup.sh
jobs="$(nproc)"
fuzz_seconds="${QU_FUZZ_SECONDS:-60}"
status=0
failed=()

# Every sanitizer report is fatal. The sanitizer builds build OpenNI from its
# source, instrumented; its one fault that the library cannot avoid (a delete
# through a base pointer of another size in xnOSOpenNamedEvent, whenever no
# event exists) is kept from AddressSanitizer in that one file by
# cmake/openni_instrumented.cmake, not by switching the check off here.
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

for target in x86-64 i386 sanitize; do
  echo "== $target: build"
  bash scripts/build.sh "$target"
  echo "== $target: tests"
  figures="build/$target/reliability-figures.txt"
  rm -f "$figures"
  QU_FIGURES_FILE="$root/$figures" ctest --test-dir "build/$target" --output-on-failure -j "$jobs" --timeout 300 ||
    { status=1; failed+=("$target tests"); }
done

echo "== fleet: the Ansible collection, a rolling upgrade of 20 simulated sensors with the x86-64 build's tool"
bash scripts/fleet_test.sh build/x86-64 || { status=1; failed+=("fleet"); }

echo "== windows: build"
bash scripts/build.sh windows
echo "== windows: tests under Wine, then the demo"
rm -f build/windows/reliability-figures.txt
QU_FIGURES_FILE="$root/build/windows/reliability-figures.txt" \
  bash scripts/windows_tests.sh --output-on-failure -j "$jobs" --timeout 300 ||
  { status=1; failed+=("windows tests"); }
windows_demo="build/windows/demo"
rm -rf "$windows_demo"
if bash scripts/windows_tests.sh --run bin/quarvel-upgrade.exe demo --dir "$windows_demo" >build/windows/demo.log 2>&1; then
  grep "^Demo done" build/windows/demo.log | sed "s/^/  /"
else
  cat build/windows/demo.log
  status=1
  failed+=("windows demo")
fi

echo "== windows: the MSI and the ZIP, installed, run and uninstalled under Wine"
if bash scripts/windows_package_test.sh >build/windows/package-test.log 2>&1; then
  windows_package_result="installed, demo run from the PATH, uninstalled leaving nothing; the ZIP's demo run"
  tail -n 1 build/windows/package-test.log | sed "s/^/  /"
else
  cat build/windows/package-test.log
  status=1
  failed+=("windows package")
  windows_package_result="FAILED"
fi

echo "== valgrind: the demo under memcheck"
demo_dir="build/x86-64/valgrind-demo"
rm -rf "$demo_dir"
valgrind_log="build/x86-64/valgrind-demo.log"
if valgrind --leak-check=full --error-exitcode=1 --log-file="$valgrind_log" \
    build/x86-64/bin/quarvel-upgrade demo --dir "$demo_dir" >/dev/null; then
  grep -E "ERROR SUMMARY|definitely lost|All heap blocks" "$valgrind_log" | sed 's/^==[0-9]*== */  /'
else
  cat "$valgrind_log"
  status=1
  failed+=("valgrind demo")
fi

echo "== package: the .debs checked by lintian, installed, the demo and check run from the installed tree"
if bash scripts/package_test.sh; then
  package_result="lintian-clean, installed, demo and check passed, removed"
else
  status=1
  failed+=("package")
  package_result="FAILED"
fi

echo "== fuzz: build"
bash scripts/build.sh fuzz
echo "== fuzz: each target for ${fuzz_seconds} s"
fuzz_targets=(fuzz_parse_config_number fuzz_config_upgrade fuzz_config_lines)
pids=()
for target in "${fuzz_targets[@]}"; do
  work="$root/build/fuzz/run/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  options=(-max_total_time="$fuzz_seconds" -timeout=1 -max_len=4096 -print_final_stats=1
           -artifact_prefix="$work/artifacts/")
  [ "$target" != fuzz_parse_config_number ] && options+=(-dict="$root/tests/fuzz/config.dict")
  # new inputs go to the run's own corpus; the checked-in seeds are only read
  ASAN_OPTIONS="detect_leaks=1" "build/fuzz/tests/fuzz/$target" "${options[@]}" \
    "$work/corpus" "$root/tests/fuzz/corpus/$target" >"$work/fuzz.log" 2>&1 &
  pids+=($!)
done
for i in "${!fuzz_targets[@]}"; do
  target="${fuzz_targets[$i]}"
  work="$root/build/fuzz/run/$target"
  if ! wait "${pids[$i]}" || [ -n "$(ls -A "$work/artifacts")" ]; then
    tail -n 40 "$work/fuzz.log"
    status=1
    failed+=("$target")
  fi
done

echo
echo "== Reliability figures"
for target in x86-64 i386 sanitize windows; do
  echo "  $target:"
  if [ -s "build/$target/reliability-figures.txt" ]; then
    awk -F'\t' '{ sum[$1] += $2 } END { for (k in sum) printf "    %-36s %d\n", k, sum[k] }' \
      "build/$target/reliability-figures.txt" | sort
  fi
done
for target in "${fuzz_targets[@]}"; do
  log="build/fuzz/run/$target/fuzz.log"
  runs="$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 executions in \2 s/p' "$log")"
  crashes="$(ls -A "build/fuzz/run/$target/artifacts" | wc -l)"
  corpus="$(ls -A "build/fuzz/run/$target/corpus" | wc -l)"
  printf "  %-38s %s, %s new corpus inputs, %s crashes or slow inputs\n" "$target:" "${runs:-no run}" "$corpus" "$crashes"
done
printf "  %-38s %s\n" "valgrind demo:" "$(sed -n 's/^==[0-9]*== ERROR SUMMARY: \([0-9]*\) errors.*/\1 errors/p' "$valgrind_log")"
printf "  %-38s %s\n" "package:" "$package_result"
printf "  %-38s %s\n" "windows package:" "$windows_package_result"
echo "  total time: $((SECONDS / 60)) min $((SECONDS % 60)) s"
if [ "$status" -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
fi
exit $status
