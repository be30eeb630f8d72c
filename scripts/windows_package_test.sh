#!/usr/bin/env bash
# Makes the Windows packages (scripts/windows_package.sh) and tests them
# under Wine, in a Wine prefix of their own made anew: the MSI installs
# quietly into Program Files with the tool first on the system's PATH, the
# installed quarvel-upgrade.exe runs the demo when called by name alone, and
# the uninstall leaves no file and no PATH entry behind; the ZIP holds the
# same files, and its tool runs the demo from wherever it is unpacked. Also
# checks that a warning of wixl's fails the MSI's build.
# Needs a built build/windows.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$root/build/windows"
fail() { echo "windows package test: $*" >&2; exit 1; }

mapfile -t made < <(bash scripts/windows_package.sh)
msi="${made[0]}"
zip_file="${made[1]}"
[ -f "$msi" ] && [ -f "$zip_file" ] || fail "scripts/windows_package.sh made no MSI and ZIP"

# wixl drops an attribute it does not know with only a warning: the build
# must stop there rather than make an MSI without it
work="$build/package-test"
rm -rf "$work"
mkdir -p "$work"
sed 's/<MajorUpgrade /<MajorUpgrade AllowSameVersionUpgrades="yes" /' cmake/windows/quarvel-upgrade.wxs >"$work/unknown.wxs"
if QU_WXS="$work/unknown.wxs" QU_PACKAGE_DIR="$work/unknown" bash scripts/windows_package.sh >"$work/unknown.log" 2>&1; then
  fail "an attribute that wixl does not know did not fail the MSI's build"
fi
grep -q "AllowSameVersionUpgrades" "$work/unknown.log" || { cat "$work/unknown.log" >&2; fail "the failed build does not name what wixl dropped"; }

export WINEPREFIX="$work/wine-prefix"
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WINEPATH
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true; wineserver -w </dev/null >/dev/null 2>&1 || true' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1
wineserver -w
drive_c="$WINEPREFIX/drive_c"
installed="$drive_c/Program Files/quarvel-upgrade"
environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
system_path() { wine reg query "$environment" /v PATH </dev/null 2>/dev/null | tr -d '\r' | sed -n 's/^ *PATH *REG_[A-Z_]* *//p'; }
# the prefix's files, but the logs and caches that any program run leaves
files() { (cd "$drive_c" && find . -path ./windows/Installer -prune -o -path ./windows/temp -prune -o \
  -path ./users -prune -o -path ./windows/logs -prune -o -print | LC_ALL=C sort); }
# the products that the system knows of, in the registry
products() { wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' </dev/null 2>/dev/null | tr -d '\r'; }
files >"$work/files.before"
products >"$work/products.before"
path_before="$(system_path)"

msi_windows="$(winepath -w "$msi")"
wine msiexec /i "$msi_windows" /qn /l*v "$(winepath -w "$work/install.log")" </dev/null >/dev/null 2>&1 ||
  { iconv -f UTF-16LE -t UTF-8 "$work/install.log" 2>/dev/null | tail -n 40 >&2; fail "msiexec /i failed"; }
wineserver -w
for file in quarvel-upgrade.exe quarvel_upgrade.dll OpenNI.dll quarvel-upgrade/XnEECore.dll licences/copyright.txt; do
  [ -f "$installed/$file" ] || fail "the MSI did not install Program Files/quarvel-upgrade/$file"
done
# the ZIP's files are the MSI's
(cd "$installed" && find . -type f | LC_ALL=C sort) >"$work/msi.files"
mkdir -p "$work/unzipped"
(cd "$work/unzipped" && unzip -q "$zip_file")
unzipped="$(ls -d "$work/unzipped"/quarvel-upgrade-*)"
(cd "$unzipped" && find . -type f | LC_ALL=C sort) >"$work/zip.files"
diff -u "$work/msi.files" "$work/zip.files" >&2 || fail "the ZIP's files are not the MSI's"

path_installed="$(system_path)"
[[ "$path_installed" == 'C:\Program Files\quarvel-upgrade\;'* ]] ||
  fail "the install folder is not first on the system's PATH: $path_installed"
[ "${path_installed#*;}" = "$path_before" ] || fail "the PATH after install is not the folder, then the one before: $path_installed"

# The installed tool by its name alone, as a user types it in a new
# console (Wine's cmd prints nothing for a program that it does not find,
# so the demo's own words are what count).
demo_windows='C:\quarvel-demo'
wine cmd /c "quarvel-upgrade.exe demo --dir $demo_windows" </dev/null >"$work/demo.out" 2>&1 || true
grep -q "^Demo done" "$work/demo.out" || { cat "$work/demo.out" >&2; fail "the installed quarvel-upgrade.exe, found on the PATH, did not run the demo"; }
# the tool found on the PATH is the installed one, and loads the installed library
wine cmd /c "quarvel-upgrade.exe --version" </dev/null >"$work/version.out" 2>&1 || true
grep -qF 'C:\Program Files\quarvel-upgrade\quarvel_upgrade.dll' "$work/version.out" ||
  { cat "$work/version.out" >&2; fail "the tool on the PATH does not load the installed library"; }
rm -rf "$drive_c/quarvel-demo"

wine msiexec /x "$msi_windows" /qn /l*v "$(winepath -w "$work/uninstall.log")" </dev/null >/dev/null 2>&1 ||
  { iconv -f UTF-16LE -t UTF-8 "$work/uninstall.log" 2>/dev/null | tail -n 40 >&2; fail "msiexec /x failed"; }
wineserver -w
[ "$(system_path)" = "$path_before" ] || fail "the uninstall left the PATH as '$(system_path)', not '$path_before'"
files >"$work/files.after"
diff -u "$work/files.before" "$work/files.after" >&2 || fail "the uninstall left files behind"
products >"$work/products.after"
diff -u "$work/products.before" "$work/products.after" >&2 || fail "the uninstall left the product registered"

# The ZIP's tool, run from where it was unpacked, off the PATH.
wine "$unzipped/quarvel-upgrade.exe" demo --dir "$(winepath -w "$work/zip-demo")" </dev/null >"$work/zip-demo.out" 2>&1 ||
  { cat "$work/zip-demo.out" >&2; fail "the ZIP's quarvel-upgrade.exe did not run the demo"; }
grep -q "^Demo done" "$work/zip-demo.out" || { cat "$work/zip-demo.out" >&2; fail "the ZIP's demo did not end done"; }

# the prefix (some 600 MB) is kept only when a check failed, to be looked into
wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -w </dev/null >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
echo "windows package test: ${msi##*/} installed, its demo run from the PATH, uninstalled leaving nothing; ${zip_file##*/} the same files, its demo run"
