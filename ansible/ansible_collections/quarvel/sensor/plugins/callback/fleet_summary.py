# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: fleet_summary
type: aggregate
short_description: The summary of a rolling firmware upgrade, after the recap
description:
  - Ends a playbook run with the summary of its firmware upgrades, from the results of
    C(quarvel.sensor.firmware_upgrade) and the recap. It lists the hosts upgraded (in check mode, to be
    upgraded), already up to date, failed with the tool's exit code, its name and whether the upload
    marker was left, unreachable, and not reached because the rollout stopped, with the waves that ran.
  - It is made when the playbook ends, so a rollout that C(max_fail_percentage) stopped gets it too,
    where a later play of the playbook would not run.
version_added: 1.0.0
author:
  - quarvel-upgrade maintainers (@quarvel)
requirements:
  - enabled in C(callbacks_enabled) (C(ANSIBLE_CALLBACKS_ENABLED=quarvel.sensor.fleet_summary))
options:
  summary_file:
    description:
      - Also write the summary as JSON to this file, for scripts.
      - The file is replaced (a new file renamed over it), never written through a link.
    type: path
    env:
      - name: QUARVEL_FLEET_SUMMARY
    ini:
      - section: callback_quarvel_fleet_summary
        key: summary_file
"""

import json
import os
import tempfile

from ansible.plugins.callback import CallbackBase

UPGRADE_MODULE = "firmware_upgrade"
FACTS_MODULE = "firmware_facts"


def write_replacing(path, text):
    """Writes text to a new file beside path and renames it over path: a link
    planted at path (in a shared directory, for a run as root) is replaced,
    never written through, and a reader sees the old summary or the new one."""
    directory = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".fleet-summary-", dir=directory)
    try:
        with os.fdopen(handle, "w") as out:
            out.write(text)
        os.chmod(temporary, 0o644)
        os.rename(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def module_of(task):
    action = getattr(task, "resolved_action", None) or task.action or ""
    return action.rsplit(".", 1)[-1]


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "quarvel.sensor.fleet_summary"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self._hosts = []
        self._firmware = {}
        self._upgrades = {}
        self._failures = {}
        self._unreachable = {}
        self._waves = []

    def _see(self, host):
        if host not in self._hosts:
            self._hosts.append(host)

    def v2_playbook_on_play_start(self, play):
        # the inventory is restricted to the play's wave here: each wave of
        # a serial play starts the play again
        try:
            inventory = play.get_variable_manager()._inventory
            for host in inventory.get_hosts(play.hosts, ignore_restrictions=True):
                self._see(host.name)
            wave = [host.name for host in inventory.get_hosts(play.hosts)]
        except (AttributeError, TypeError):
            wave = []
        if play.serial:
            self._waves.append(wave)

    def v2_runner_on_ok(self, result):
        host = result._host.get_name()
        self._see(host)
        module = module_of(result._task)
        if module == FACTS_MODULE and result._result.get("firmware"):
            self._firmware.setdefault(host, result._result["firmware"])
        elif module == UPGRADE_MODULE:
            self._upgrades[host] = dict(result._result)
            self._failures.pop(host, None)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        host = result._host.get_name()
        self._see(host)
        if ignore_errors:
            return
        outcome = result._result
        self._failures[host] = {
            "task": result._task.get_name(),
            "exit_code": outcome.get("exit_code"),
            "exit_name": outcome.get("exit_name"),
            "reason": outcome.get("reason") or outcome.get("msg"),
            "marker_left": outcome.get("marker_left"),
        }

    def v2_runner_on_unreachable(self, result):
        host = result._host.get_name()
        self._see(host)
        self._unreachable[host] = result._result.get("msg")

    def summary(self):
        upgraded, would_upgrade, up_to_date, not_reached = [], [], [], []
        for host in self._hosts:
            if host in self._failures or host in self._unreachable:
                continue
            outcome = self._upgrades.get(host)
            if outcome is None:
                not_reached.append(host)
            elif not outcome.get("changed"):
                up_to_date.append(host)
            elif outcome.get("check_mode"):
                would_upgrade.append(host)
            else:
                upgraded.append(host)
        failed = [dict(host=host, **self._failures[host]) for host in self._hosts if host in self._failures]
        return {
            "schema": 1,
            "hosts": len(self._hosts),
            "waves": self._waves,
            "upgraded": upgraded,
            "would_upgrade": would_upgrade,
            "up_to_date": up_to_date,
            "failed": failed,
            "unreachable": [host for host in self._hosts if host in self._unreachable],
            "not_reached": not_reached,
            "stopped": bool(not_reached),
            "firmware_before": self._firmware,
            "firmware_after": dict(
                (host, outcome.get("firmware_after"))
                for host, outcome in self._upgrades.items()
                if outcome.get("firmware_after")
            ),
        }

    def v2_playbook_on_stats(self, stats):
        summary = self.summary()
        display = self._display
        display.banner("FLEET SUMMARY")
        sizes = ", ".join(str(len(wave)) for wave in summary["waves"])
        display.display(
            "%d hosts, %d waves%s" % (summary["hosts"], len(summary["waves"]), " (%s hosts)" % sizes if sizes else "")
        )

        def line(label, hosts):
            display.display("%-34s %d%s" % (label + ":", len(hosts), "  " + " ".join(hosts) if hosts else ""))

        line("upgraded", summary["upgraded"])
        if summary["would_upgrade"]:
            line("to be upgraded (check mode)", summary["would_upgrade"])
        line("already up to date", summary["up_to_date"])
        line("failed", [failure["host"] for failure in summary["failed"]])
        for failure in summary["failed"]:
            code = "exit %s (%s)" % (failure["exit_code"], failure["exit_name"]) if failure["exit_code"] is not None else ""
            marker = {True: "; the upload marker is left", False: "; no upload marker left"}.get(failure["marker_left"], "")
            display.display("  %s: %s %s%s%s" % (failure["host"], failure["task"], code, marker,
                                                 ": " + failure["reason"] if failure["reason"] else ""))
        line("unreachable", summary["unreachable"])
        line("not reached (the rollout stopped)", summary["not_reached"])
        if summary["stopped"]:
            display.display("The rollout stopped: a wave's failures passed max_fail_percentage; "
                            "the hosts not reached are untouched.")
        path = self.get_option("summary_file")
        if path:
            write_replacing(path, json.dumps(summary, indent=2, sort_keys=True) + "\n")
