#!/usr/bin/env bash
# Tests the Ansible collection quarvel.sensor (ansible/) with Debian's
# ansible-core and the tool of an x86-64 build (build/x86-64, built first):
#   - the modules' mapping of the tool's exit codes and reports (pytest,
#     without Ansible running);
#   - ansible-doc of each module and of the summary callback;
#   - the offline part of ansible-test sanity;
#   - the rolling upgrade over a fleet of 20 simulated sensors on this
#     machine (tests/fleet), within and past the budget, again, and in check
#     mode; its figures at the end.
# Everything Ansible writes (its home, temporary and cache directories)
# stays in build/x86-64/fleet-test.
# Usage: scripts/fleet_test.sh [build directory, default build/x86-64]
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$(cd "${1:-build/x86-64}" && pwd)"
work="$build/fleet-test"
collection="$root/ansible/ansible_collections/quarvel/sensor"
status=0
failed=()

for program in "$build/bin/quarvel-upgrade" "$build/tests/demo_package_writer"; do
  if [ ! -x "$program" ]; then
    echo "fleet_test: $program is missing: build the x86-64 preset first" >&2
    exit 2
  fi
done

rm -rf "$work"
mkdir -p "$work/home" "$work/tmp"
# /usr/bin/python3 runs Ansible and the tests: another python3 may stand
# first on the PATH, without Debian's ansible and pytest
export PATH="/usr/bin:$PATH"
export HOME="$work/home" ANSIBLE_HOME="$work/home/.ansible" \
  ANSIBLE_LOCAL_TEMP="$work/tmp/local" ANSIBLE_REMOTE_TEMP="$work/tmp/remote" \
  ANSIBLE_CONFIG="$work/ansible.cfg" ANSIBLE_COLLECTIONS_PATH="$root/ansible" \
  ANSIBLE_NOCOLOR=1 PYTHONDONTWRITEBYTECODE=1
printf '[defaults]\n' >"$ANSIBLE_CONFIG"
export QU_TOOL="$build/bin/quarvel-upgrade" QU_BUILD_DIR="$build" QU_FLEET_DIR="$work/fleet"

echo "== fleet: the modules' mapping of the tool's exit codes (pytest)"
/usr/bin/python3 -m pytest -q -p no:cacheprovider "$collection/tests/unit" ||
  { status=1; failed+=("mapping"); }

echo "== fleet: ansible-doc of each plugin"
for plugin in module:quarvel.sensor.firmware_facts module:quarvel.sensor.firmware_upgrade \
    callback:quarvel.sensor.fleet_summary; do
  if ansible-doc -t "${plugin%%:*}" "${plugin#*:}" >"$work/ansible-doc.txt" 2>&1 &&
      ! grep -q "ERROR\|WARNING" "$work/ansible-doc.txt"; then
    echo "  ${plugin#*:}: $(grep -c . "$work/ansible-doc.txt") lines"
  else
    cat "$work/ansible-doc.txt"
    status=1
    failed+=("ansible-doc ${plugin#*:}")
  fi
done

# The sanity tests that build a virtual environment of their own fetch pip
# from a host that is no package registry, so they can't run here:
# ansible-doc (run above), import, pep8, pylint, runtime-metadata,
# validate-modules and yamllint. The others run on the system's Python.
echo "== fleet: ansible-test sanity, its offline tests"
offline_only=(--skip-test ansible-doc --skip-test import --skip-test pep8 --skip-test pylint
              --skip-test runtime-metadata --skip-test validate-modules --skip-test yamllint)
# it writes its results to tests/output of the collection, which git ignores
if (cd "$collection" &&
    ansible-test sanity --python "$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')" \
      "${offline_only[@]}") >"$work/sanity.log" 2>&1 && ! grep -q "All targets skipped" "$work/sanity.log"; then
  sed -n 's/^Running sanity test /  /p' "$work/sanity.log"
else
  cat "$work/sanity.log"
  status=1
  failed+=("ansible-test sanity")
fi

echo "== fleet: the rolling upgrade of 20 simulated sensors"
/usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/fleet" || { status=1; failed+=("rolling upgrade"); }
if [ -s "$work/fleet/figures.txt" ]; then
  sed 's/^/  /' "$work/fleet/figures.txt"
fi

if [ "$status" -ne 0 ]; then
  echo "fleet: FAILED: ${failed[*]}"
fi
exit $status
