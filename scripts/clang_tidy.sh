#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy on every source of the
# library (lib/) and the host (host/) that a build's compile_commands.json
# lists, and on their headers and the shared ones that they include
# (common/, include/), JOBS files at a time. Fails on any warning,
# with each file's report; prints one line when every file passed. The
# x86-64 build's test Lint.ClangTidy runs it.
# Usage: scripts/clang_tidy.sh BUILD_DIR [JOBS] [FOLDER...]
#   FOLDER: a folder of the tree to check (default: lib host), or one by its
#   absolute path (the test of this check gives its own)
# CLANG_TIDY names the program (default: clang-tidy-14).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd -P)"
build="$(cd "${1:?usage: scripts/clang_tidy.sh BUILD_DIR [JOBS] [FOLDER...]}" && pwd -P)"
jobs="${2:-$(nproc)}"
shift $(($# >= 2 ? 2 : 1))
folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=(lib host)
tidy="${CLANG_TIDY:-clang-tidy-14}"
command -v "$tidy" >/dev/null || {
  echo "$tidy is not installed: scripts/setup.sh installs it (Debian's clang-tidy-14)" >&2
  exit 1
}
[ -f "$build/compile_commands.json" ] || {
  echo "$build has no compile_commands.json: configure it with a preset of CMakePresets.json" >&2
  exit 1
}

# a path as a regular expression: its special characters escaped
as_regex() {
  printf %s "$1" | sed 's/[].[*^$()+?{}|\\]/\\&/g'
}
# the folders' sources, as the compile database names them
checked=()
for folder in "${folders[@]}"; do
  case "$folder" in
    /*) checked+=("$folder") ;;
    *) checked+=("$root/$folder") ;;
  esac
done
paths=()
for folder in "${checked[@]}"; do
  paths+=("$(as_regex "$folder")/")
done
pattern="^($(IFS='|'; echo "${paths[*]}"))"
# Their headers, and the shared ones of common/ and include/, also where the
# build reaches them through links of its own (a layer's folder of include
# links): a link that leads into one of these folders is checked as it.
shared=("${checked[@]}" "$root/common" "$root/include")
for folder in "$root/common" "$root/include"; do
  paths+=("$(as_regex "$folder")/")
done
while IFS= read -r link; do
  target="$(readlink -f "$link")"
  for folder in "${shared[@]}"; do
    if [ "$target" = "$folder" ] || [[ "$target" == "$folder"/* ]]; then
      if [ -d "$target" ]; then
        paths+=("$(as_regex "$link")/")
      else
        paths+=("$(as_regex "$link")\$")
      fi
      break
    fi
  done
done < <(find "$build" -type l 2>/dev/null)
headers="^($(IFS='|'; echo "${paths[*]}"))"
mapfile -t files < <(python3 -c '
import json, re, sys
entries = json.load(open(sys.argv[1]))
print("\n".join(sorted({e["file"] for e in entries if re.match(sys.argv[2], e["file"])})))' \
  "$build/compile_commands.json" "$pattern")
if [ ${#files[@]} -eq 0 ]; then
  echo "no source of ${folders[*]} in $build/compile_commands.json" >&2
  exit 1
fi

reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT
# One report a file. The build's compiler is GCC, whose warning options
# clang does not all know; clang's own warnings are the build's concern.
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} sh -c '
  report="$1/$(printf %s "$2" | tr / _).txt"
  "$3" -p "$4" --quiet --header-filter="$5" --extra-arg=-Wno-unknown-warning-option "$2" >"$report" 2>&1 ||
    mv "$report" "$report.failed"' _ "$reports" {} "$tidy" "$build" "$headers" || true

failed=("$reports"/*.failed)
if [ -e "${failed[0]}" ]; then
  for report in "${failed[@]}"; do
    # the count of warnings that clang suppressed is not news
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter=|^[0-9]+ warnings? treated as errors?$' \
      "$report" || true
  done
  echo "clang-tidy: ${#failed[@]} of the ${#files[@]} sources of ${folders[*]} have warnings (above); fix them, or leave a check out in .clang-tidy with its reason" >&2
  exit 1
fi
echo "clang-tidy: the ${#files[@]} sources of ${folders[*]} and the headers they include pass .clang-tidy's checks"
