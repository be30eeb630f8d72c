#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: firmware_upgrade
short_description: Upgrade a quarvel sensor's firmware with the package in one directory
description:
  - Runs C(quarvel-upgrade --json upgrade --yes) in the package directory I(path). The tool rehearses
    the upgrade on a simulated twin of the sensor, writes the flash only when the rehearsal passed,
    and reads the sensor back before it says done.
  - In check mode it runs C(quarvel-upgrade --json upgrade --dry-run) instead, which writes nothing,
    and returns the tool's plan.
  - The tool's question is never answered for it. C(--yes) is given only in a run that is not in
    check mode; the task itself is what says yes.
  - I(changed) is true only when the flash was written (in check mode, when it would be). A sensor
    that is up to date gives I(changed=false), so a second run of a play changes nothing.
  - A failure carries the tool's exit code, its name in the tool's table, the tool's reason, and
    whether the upload marker was left in the flash (from C(quarvel-upgrade --json info), run after
    the failure).
version_added: 1.0.0
author:
  - quarvel-upgrade maintainers (@quarvel)
extends_documentation_fragment:
  - quarvel.sensor.tool
options:
  state:
    description:
      - C(latest) upgrades the sensor to the package's target, or finishes an earlier upgrade that did
        not end done and verified.
    type: str
    choices: [latest]
    default: latest
  allow_unsigned:
    description:
      - Upgrade from a package without C(SHA256SUMS.minisig) (the tool's C(--allow-unsigned)).
      - Given to the tool only when true; a tool without signed packages refuses it as a usage error
        (exit code named C(usage)).
    type: bool
    default: false
attributes:
  check_mode:
    support: full
    description: The tool's C(--dry-run), with the plan in the result; nothing is written.
notes:
  - The module sets no time limit on the tool. A run killed while it writes the flash leaves the
    upload marker there, and the next run finishes the upgrade; the rehearsal and the checks before
    the first write take seconds, the write itself as long as the sensor's flash needs.
  - Ansible's C(timeout) keyword on the task ends the module after that many seconds, and the tool
    with it, wherever the tool is; while the flash is written that is a power cut, with the marker
    left. Do not set it on this task, or set it far above the longest upgrade.
  - With Ansible's C(async) keyword the run goes on in the background on the host, and is killed
    once C(async) seconds have passed, with the same effect; give it well above the longest upgrade,
    and C(poll) to wait for it. The tool's lock on the package keeps a second run beside it out.
"""

EXAMPLES = r"""
- name: Upgrade the sensor's firmware
  quarvel.sensor.firmware_upgrade:
    path: /opt/quarvel/package
    state: latest
  register: upgrade

- name: Rehearse only, and show the plan (ansible-playbook --check does the same)
  quarvel.sensor.firmware_upgrade:
    path: /opt/quarvel/package
  check_mode: true
  register: plan

- name: Upgrade from a package signed with a key of our own
  quarvel.sensor.firmware_upgrade:
    path: /opt/quarvel/package
    trusted_key: /etc/quarvel/fleet.pub
"""

RETURN = r"""
changed:
  description: The flash was written (in check mode, would be).
  returned: always
  type: bool
result:
  description: The tool's result, as its report gives it (C(upgraded), C(up to date), C(dry run), C(failed),
    C(refused), C(not verified), ...); null when the tool printed no report.
  returned: always
  type: str
  sample: upgraded
exit_code:
  description: The tool's exit code.
  returned: always
  type: int
  sample: 1
exit_name:
  description: The name of the exit code in the tool's table (C(unknown) for a code not in it).
  returned: always
  type: str
  sample: upgrade_failed
exit_meaning:
  description: The meaning of the exit code in the tool's table.
  returned: always
  type: str
reason:
  description: The tool's message on a failure.
  returned: always
  type: str
marker_left:
  description: After a failure, whether the upload marker stands in the sensor's flash, so that the next run
    finishes the upgrade; null after success, or when info could not tell.
  returned: always
  type: bool
firmware:
  description: The sensor's firmware version before the run.
  returned: always
  type: str
  sample: 5.3.20
target:
  description: The package's target firmware.
  returned: always
  type: str
  sample: 5.3.45
firmware_after:
  description: The version that the sensor reported when it was read back.
  returned: always
  type: str
  sample: 5.3.45
plan:
  description: The rehearsed plan, with the files to delete, write and keep.
  returned: always
  type: dict
rehearsal:
  description: The rehearsal's outcome on the simulated twin.
  returned: always
  type: dict
uploaded:
  description: The configuration's entries that were uploaded.
  returned: always
  type: int
skipped_entries:
  description: The configuration's entries that were skipped, as the rehearsal skipped them (the tool's C(skipped)).
  returned: always
  type: int
verified:
  description: The read-back matched the plan.
  returned: always
  type: bool
verification:
  description: The read-back's differences from the plan (empty when verified).
  returned: always
  type: list
  elements: str
failed_step:
  description: The step at which the upgrade failed.
  returned: always
  type: str
failed_entry:
  description: The configuration entry at which it failed.
  returned: always
  type: int
failure:
  description: The failure as the tool reports it (step, entry, image, the library's log line and status).
  returned: always
  type: dict
rerun:
  description: Why an earlier run that did not end done and verified is run again, or verified now.
  returned: always
  type: dict
package_changed:
  description: The package changed while it was being written (the sensor holds the rehearsed bytes).
  returned: always
  type: bool
signature:
  description: The package's signature as the tool verified it; null from a tool that does not verify signatures.
  returned: always
  type: dict
config:
  description: The configuration file that applied.
  returned: always
  type: str
up_to_date:
  description: The sensor was up to date before the run.
  returned: always
  type: bool
log:
  description: The upgrade log of the run.
  returned: always
  type: str
check_mode:
  description: The run was the tool's dry run.
  returned: always
  type: bool
command:
  description: The tool's command line that ran.
  returned: always
  type: list
  elements: str
  sample: ["quarvel-upgrade", "--json", "-C", "/opt/quarvel/package", "upgrade", "--yes"]
"""

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.quarvel.sensor.plugins.module_utils.quarvel_upgrade import (
    COMMON_OPTIONS,
    DONE,
    marker_from_info,
    parse_report,
    start,
    tool_command,
    upgrade_result,
)


def main():
    argument_spec = dict(COMMON_OPTIONS)
    argument_spec["state"] = {"type": "str", "choices": ["latest"], "default": "latest"}
    argument_spec["allow_unsigned"] = {"type": "bool", "default": False}
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    params = module.params
    tool, run, table = start(module)

    argv = tool_command(
        tool,
        params["path"],
        "upgrade",
        params["library"],
        params["trusted_key"],
        params["allow_unsigned"],
        yes=not module.check_mode,
        dry_run=module.check_mode,
    )
    rc, out, err = run(argv)
    report = parse_report(out)
    marker_left = None
    if table.name(rc) != DONE:
        # what the failure left in the flash, as the sensor lists it now
        info_rc, info_out, _ = run(tool_command(tool, params["path"], "info", params["library"]))
        marker_left = marker_from_info(table, info_rc, parse_report(info_out))
    result, failure = upgrade_result(table, rc, report, err, module.check_mode, marker_left)
    result["command"] = argv
    result["check_mode"] = module.check_mode
    if failure is not None:
        module.fail_json(msg=failure, **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
