#!/usr/bin/env bash
# Makes the Windows packages of the Windows build (build/windows): an MSI,
# built with wixl from cmake/windows/quarvel-upgrade.wxs (any warning of
# wixl's fails it, since wixl drops what it does not know with only a
# warning), with the PATH row added by msibuild, and a ZIP of the same
# files. Both go to build/windows/package/ (or QU_PACKAGE_DIR); prints
# their paths. QU_WXS names another installer source (the test's).
# Usage: scripts/windows_package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$root/build/windows"
out="${QU_PACKAGE_DIR:-$build/package}"
wxs="${QU_WXS:-$root/cmake/windows/quarvel-upgrade.wxs}"
fail() { echo "windows package: $*" >&2; exit 1; }

[ -f "$build/bin/quarvel-upgrade.exe" ] || fail "no Windows build in $build: run scripts/build.sh windows"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
for tool in wixl msibuild zip i686-w64-mingw32-strip; do
  command -v "$tool" >/dev/null || fail "$tool is not installed: run scripts/setup.sh"
done

# The files, as they are installed: stripped of their debugging symbols.
rm -rf "$out"
stage="$out/quarvel-upgrade-$version"
mkdir -p "$stage/quarvel-upgrade" "$stage/licences"
for file in quarvel-upgrade.exe quarvel_upgrade.dll OpenNI.dll quarvel-upgrade/XnEECore.dll; do
  i686-w64-mingw32-strip -o "$stage/$file" "$build/bin/$file"
done
install -m 644 cmake/debian/copyright "$stage/licences/copyright.txt"
for text in OpenNI-copyright.txt OpenNI-GPL.txt OpenNI-LGPL.txt; do
  install -m 644 "$build/bin/$text" "$stage/licences/$text"
done
# libdeflate and the MinGW-w64 runtime are linked into the programs
install -m 644 build/libdeflate-src/COPYING "$stage/licences/libdeflate-COPYING.txt"
install -m 644 /usr/share/doc/mingw-w64-common/copyright "$stage/licences/mingw-w64-copyright.txt"
install -m 644 /usr/share/doc/gcc-mingw-w64-i686-posix-runtime/copyright "$stage/licences/gcc-runtime-copyright.txt"

msi="$out/quarvel-upgrade-$version-x86.msi"
# (wixl takes the files' sources relative to its working directory)
(cd "$out" && wixl -a x86 -D Version="$version" -D SourceDir="${stage##*/}" -o "$msi" \
  "$wxs") >"$out/wixl.log" 2>&1 || { cat "$out/wixl.log" >&2; fail "wixl failed"; }
if [ -s "$out/wixl.log" ]; then
  cat "$out/wixl.log" >&2
  fail "wixl warned (it drops what it does not know): fix $wxs"
fi

# The install folder first on the system's PATH, removed again at
# uninstall: "=-*" sets it at install, removes it at uninstall, in the
# system's environment; "[INSTALLDIR];[~]" puts it before what PATH holds.
# (Appended last, an uninstall under Wine leaves an empty entry, at which
# its cmd stops searching.)
# shellcheck disable=SC2016 # the backquotes quote the names of the SQL
msibuild "$msi" -q 'CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)'
msibuild "$msi" -q "INSERT INTO \`Environment\` (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`) VALUES ('PathEntry', '=-*PATH', '[INSTALLDIR];[~]', 'Tool')"
msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)"
msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)"

zip_file="$out/quarvel-upgrade-$version-x86.zip"
(cd "$out" && zip -q -r -X "$zip_file" "quarvel-upgrade-$version")
echo "$msi"
echo "$zip_file"
