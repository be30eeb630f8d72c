#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: firmware_facts
short_description: The firmware of a quarvel sensor, and whether its package upgrades it
description:
  - Runs C(quarvel-upgrade --json check) in a package directory and, unless I(info=false),
    C(quarvel-upgrade --json info).
  - Returns the sensor's firmware version, whether it is up to date, the package's target, an
    unfinished earlier run if the tool's run record shows one, the upload marker, and the package's
    signature where the tool reports one.
  - Writes nothing to the sensor; the tool adds its log to the package's C(ULog/).
  - The facts are also set as C(quarvel_sensor), for the plays that follow.
version_added: 1.0.0
author:
  - quarvel-upgrade maintainers (@quarvel)
extends_documentation_fragment:
  - quarvel.sensor.tool
options:
  info:
    description:
      - Also run C(info), for the upload marker and the flash file table.
    type: bool
    default: true
attributes:
  check_mode:
    support: full
    description: Runs the same commands, which write nothing to the sensor.
notes:
  - C(check) answers with the codes named C(done), C(upgrade_available) and C(unfinished_run) (a tool
    from before those codes, with 0 in every case); all of these are answers, not failures. So is the
    code named C(not_supported) (I(supported=false)).
"""

EXAMPLES = r"""
- name: Read the sensor's firmware
  quarvel.sensor.firmware_facts:
    path: /opt/quarvel/package
  register: sensor

- name: Say which sensors are behind
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }} runs {{ sensor.firmware }}, the package has {{ sensor.target }}"
  when: sensor.upgrade_available
"""

RETURN = r"""
firmware:
  description: The sensor's firmware version.
  returned: when check could look at the sensor
  type: str
  sample: 5.3.20
target:
  description: The firmware that the package's configuration upgrades to.
  returned: when check could look at the sensor
  type: str
  sample: 5.3.45
config:
  description: The configuration file that applies at the sensor's firmware.
  returned: when check could look at the sensor
  type: str
  sample: 5.3/./Config.002
supported:
  description: Whether the package supports the sensor's firmware.
  returned: when check could look at the sensor
  type: bool
up_to_date:
  description: The sensor reports the target and no earlier run is unfinished.
  returned: always
  type: bool
upgrade_available:
  description: Whether C(firmware_upgrade) would write to the flash (to upgrade, or to finish an earlier run).
  returned: always
  type: bool
unfinished_upgrade:
  description: An earlier upgrade began writing and did not end done and verified.
  returned: when check could look at the sensor
  type: bool
unfinished_run:
  description: That run, as the tool's run record has it.
  returned: when check could look at the sensor
  type: dict
  sample: {"began": "2027-01-04T01:32:03Z", "ended": "2027-01-04T01:32:03Z", "from": "5.3.20", "to": "5.3.45",
           "outcome": "failed", "exit_code": 1, "log": "/opt/quarvel/package/ULog/quarvel_log_Mon_Jan_04_27_01_32_03.log"}
run_record_readable:
  description: Whether the tool could read its run record.
  returned: when check could look at the sensor
  type: bool
signature:
  description: The package's signature as the tool verified it (key_id, trusted_comment, verified); null from
    a tool that does not verify signatures.
  returned: when check could look at the sensor
  type: dict
marker:
  description: Whether the upload marker stands in the sensor's flash (an upgrade that did not finish); null when
    info did not run or could not look.
  returned: always
  type: bool
flash_files:
  description: The sensor's flash file table as info lists it.
  returned: when info ran
  type: list
  elements: dict
exit_code:
  description: check's exit code.
  returned: always
  type: int
  sample: 0
exit_name:
  description: The name of check's exit code in the tool's table.
  returned: always
  type: str
  sample: done
exit_meaning:
  description: Its meaning in the tool's table.
  returned: always
  type: str
reason:
  description: Why check failed, as the tool said it.
  returned: always
  type: str
log:
  description: The upgrade log that check's run wrote.
  returned: when check could look at the sensor
  type: str
"""

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.quarvel.sensor.plugins.module_utils.quarvel_upgrade import (
    COMMON_OPTIONS,
    facts_from_check,
    facts_from_info,
    parse_report,
    start,
    tool_command,
)


def main():
    argument_spec = dict(COMMON_OPTIONS)
    argument_spec["info"] = {"type": "bool", "default": True}
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    params = module.params
    tool, run, table = start(module)

    rc, out, err = run(tool_command(tool, params["path"], "check", params["library"], params["trusted_key"]))
    facts, failure = facts_from_check(table, rc, parse_report(out), err)
    if params["info"] and failure is None:
        # the signature is check's to report; info reads only the sensor
        rc, out, err = run(tool_command(tool, params["path"], "info", params["library"]))
        facts.update(facts_from_info(table, rc, parse_report(out)))
    else:
        facts.update({"marker": None, "flash_files": None})
    if failure is not None:
        module.fail_json(msg=failure, **facts)
    module.exit_json(changed=False, ansible_facts={"quarvel_sensor": facts}, **facts)


if __name__ == "__main__":
    main()
