# The rolling upgrade over a fleet of 20 simulated sensors on this machine,
# as ansible-playbook runs it: waves of 1, 10 % and 50 %, a budget of 30 %
# failed hosts a wave; two sensors whose flash write fails, one already up
# to date, one with an unfinished run.

import json
import os
import re
import shutil
import subprocess
import time

import pytest

import fleet

ROOT = os.environ.get("QU_FLEET_DIR", os.path.join(fleet.BUILD, "fleet-test"))
FIGURES = os.path.join(ROOT, "figures.txt")
HOSTS = 20
UPGRADED_TO = "5.3.45"
BEHIND_AT = "5.3.20"

# h01 is the canary, h02-h03 the 10 % wave, h04-h13 the first 50 % wave
# (its two failing hosts are 20 % of it, within the budget), h14-h20 the rest.
WITHIN_BUDGET = ["behind", "up_to_date", "unfinished"] + ["behind"] * 2 + ["failing"] + ["behind"] * 3 + ["failing"] + [
    "behind"] * 10
# the canary fails: 100 % of its wave
PAST_BUDGET = ["failing"] + WITHIN_BUDGET[1:5] + ["behind"] + WITHIN_BUDGET[6:]
WAVES = [["h01"], ["h02", "h03"], ["h%02d" % i for i in range(4, 14)], ["h%02d" % i for i in range(14, 21)]]


@pytest.fixture(scope="module", autouse=True)
def root():
    shutil.rmtree(ROOT, ignore_errors=True)
    os.makedirs(ROOT)
    return ROOT


@pytest.fixture(scope="module")
def codes():
    run = subprocess.run([fleet.TOOL, "--json", "help", "exit-codes"], capture_output=True, text=True, check=True)
    return dict((row["name"], row["code"]) for row in json.loads(run.stdout)["exit_codes"])


def note(figure):
    with open(FIGURES, "a") as f:
        f.write(figure + "\n")


def timed_playbook(fleet_, name, *arguments):
    begin = time.monotonic()
    rc, output, summary = fleet_.run_playbook(name, *arguments)
    seconds = time.monotonic() - begin
    assert summary is not None, output
    note("%-26s %d hosts, %d waves (%s), %d upgraded, %d would upgrade, %d up to date, %d failed, %d not reached, "
         "exit %d, %.1f s" % (name + ":", summary["hosts"], len(summary["waves"]),
                              " ".join(str(len(w)) for w in summary["waves"]), len(summary["upgraded"]),
                              len(summary["would_upgrade"]), len(summary["up_to_date"]), len(summary["failed"]),
                              len(summary["not_reached"]), rc, seconds))
    return rc, output, summary


def upgrade_results(output):
    """Each host's result of the upgrade task, as ansible-playbook -v prints it."""
    results = {}
    for match in re.finditer(r"^(?:ok|changed|fatal): \[(\w+)\](?:: FAILED!)? => (\{.*\})$", output, re.M):
        result = json.loads(match.group(2))
        if "command" in result:
            results[match.group(1)] = result
    return results


def check(package, codes):
    """check's report; its exit code one of its answers (a tool whose check
    exits 0 for all of them, or one that tells them apart)."""
    run = fleet.tool(package, "--json", "check")
    answers = [codes[name] for name in ("done", "upgrade_available", "unfinished_run") if name in codes]
    assert run.returncode in answers, (run.returncode, run.stderr)
    return json.loads(run.stdout)


def test_within_the_budget_every_wave_runs_and_only_the_failing_hosts_fail(root, codes):
    hosts = fleet.Fleet(os.path.join(root, "within"), WITHIN_BUDGET)
    assert len(hosts.hosts) == HOSTS
    failing = hosts.of_kind("failing")
    up_to_date = hosts.of_kind("up_to_date")
    finishing = [h for h in hosts.hosts if h not in failing + up_to_date]
    assert check(hosts.packages[hosts.of_kind("unfinished")[0]], codes)["unfinished_upgrade"] is True

    rc, output, summary = timed_playbook(hosts, "within-budget", "-v")
    assert rc == 2, output  # some hosts failed
    assert summary["waves"] == WAVES
    assert not summary["stopped"] and summary["not_reached"] == []
    assert summary["upgraded"] == finishing
    assert summary["up_to_date"] == up_to_date
    assert [f["host"] for f in summary["failed"]] == failing
    for failure in summary["failed"]:
        assert (failure["exit_code"], failure["exit_name"], failure["marker_left"]) == (
            codes["upgrade_failed"], "upgrade_failed", True), failure
        assert "while writing its image to flash" in failure["reason"]
    assert summary["firmware_before"][up_to_date[0]] == UPGRADED_TO
    assert all(summary["firmware_before"][h] == BEHIND_AT for h in finishing + failing)
    assert "FLEET SUMMARY" in output
    assert re.search(r"^upgraded:\s+%d\s" % len(finishing), output, re.M), output
    assert re.search(r"^failed:\s+2\s+%s$" % " ".join(failing), output, re.M), output

    results = upgrade_results(output)
    counts = fleet.recap(output)
    for host in finishing:
        assert results[host]["changed"] and results[host]["verified"], results[host]
        assert counts[host]["changed"] == 1 and counts[host]["failed"] == 0, host
        # the tool's own read-back, and its record: done and verified
        assert fleet.tool(hosts.packages[host], "verify").returncode == 0, host
        facts = check(hosts.packages[host], codes)
        assert (facts["firmware"], facts["up_to_date"], facts["unfinished_upgrade"]) == (UPGRADED_TO, True, False)
    for host in failing:
        assert counts[host]["failed"] == 1
        assert results[host]["exit_code"] == codes["upgrade_failed"]
        assert fleet.firmware(hosts.packages[host]) == BEHIND_AT
    assert counts[up_to_date[0]]["changed"] == 0 and not results[up_to_date[0]]["changed"]
    assert hosts.untouched(up_to_date[0])

    # again: every host that finished changes nothing, the failing ones fail again
    rc, output, summary = timed_playbook(hosts, "within-budget-again")
    assert rc == 2, output
    counts = fleet.recap(output)
    for host in finishing + up_to_date:
        assert counts[host]["changed"] == 0 and counts[host]["failed"] == 0, (host, counts[host])
    assert summary["upgraded"] == []
    assert summary["up_to_date"] == [h for h in hosts.hosts if h not in failing]
    assert [f["host"] for f in summary["failed"]] == failing


def test_past_the_budget_the_canary_stops_the_rollout(root, codes):
    hosts = fleet.Fleet(os.path.join(root, "past"), PAST_BUDGET)
    canary = hosts.hosts[0]
    assert hosts.kinds[canary] == "failing"

    rc, output, summary = timed_playbook(hosts, "past-budget")
    assert rc == 2, output
    assert summary["waves"] == [[canary]]
    assert [f["host"] for f in summary["failed"]] == [canary]
    assert summary["failed"][0]["exit_code"] == codes["upgrade_failed"]
    assert summary["failed"][0]["marker_left"] is True
    assert summary["stopped"] and summary["not_reached"] == hosts.hosts[1:]
    assert summary["upgraded"] == [] and summary["up_to_date"] == []
    assert "The rollout stopped" in output
    assert re.search(r"^not reached \(the rollout stopped\):\s+%d\s" % (HOSTS - 1), output, re.M), output
    for host in hosts.hosts[1:]:
        assert hosts.untouched(host), host
    assert fleet.recap(output)[hosts.hosts[1]]["changed"] == 0


def test_check_mode_writes_nothing_and_gives_each_host_its_plan(root):
    hosts = fleet.Fleet(os.path.join(root, "check"), WITHIN_BUDGET)
    up_to_date = hosts.of_kind("up_to_date")

    rc, output, summary = timed_playbook(hosts, "check-mode", "--check", "-v")
    assert rc == 0, output
    for host in hosts.hosts:
        assert hosts.untouched(host), host
    results = upgrade_results(output)
    assert sorted(results) == hosts.hosts
    for host, result in results.items():
        assert "--dry-run" in result["command"] and "--yes" not in result["command"], result["command"]
        if host in up_to_date:
            assert (result["changed"], result["result"], result["plan"]) == (False, "up to date", None)
            continue
        assert (result["changed"], result["result"]) == (True, "dry run"), host
        assert [w["offset"] for w in result["plan"]["write"]] == [0x40000, 0x80000, 0xA0000, 0xB0000], host
        assert result["rehearsal"]["firmware_after"] == UPGRADED_TO
    assert summary["would_upgrade"] == [h for h in hosts.hosts if h not in up_to_date]
    assert summary["upgraded"] == [] and summary["failed"] == []
    assert summary["up_to_date"] == up_to_date


def test_a_host_beside_another_run_or_with_a_tool_without_its_table_fails_untouched(root, codes):
    # h01's package is locked by another run of the tool (a process beside
    # it holding the package directory's lock); h02's tool prints no table
    # of exit codes, as one from before it; h03 upgrades as usual
    older_tool = os.path.join(root, "older-tool")
    with open(older_tool, "w") as f:
        f.write('#!/bin/sh\n[ "$3" = exit-codes ] && { echo "quarvel-upgrade: unknown command" >&2; exit 2; }\n'
                'exec %s "$@"\n' % fleet.TOOL)
    os.chmod(older_tool, 0o755)
    hosts = fleet.Fleet(os.path.join(root, "beside"), ["behind"] * 3, {"h02": {"quarvel_tool": older_tool}})
    with fleet.package_locked(hosts.packages["h01"]):
        rc, output, summary = timed_playbook(hosts, "beside", "-e", "quarvel_max_fail_percentage=100",
                                             "-e", '{"quarvel_serial": [3]}')
    assert rc == 2, output
    failed = dict((f["host"], f) for f in summary["failed"])
    assert sorted(failed) == ["h01", "h02"], summary
    # both already fail at the facts, before any upgrade is tried
    assert failed["h01"]["exit_code"] == codes["package_busy"]
    assert failed["h01"]["exit_name"] == "package_busy"
    assert "an upgrade is running in" in failed["h01"]["reason"], failed["h01"]
    assert failed["h02"]["exit_code"] is None
    assert "did not print its table of exit codes" in failed["h02"]["reason"], failed["h02"]
    assert summary["upgraded"] == ["h03"]
    assert hosts.untouched("h01") and hosts.untouched("h02")

    # the upgrade itself beside that run: refused, nothing written, and the
    # marker unknown, as info can't look either
    with fleet.package_locked(hosts.packages["h01"]):
        rc, failed, result = hosts.run_module("beside-upgrade", "h01", "quarvel.sensor.firmware_upgrade",
                                              {"path": hosts.packages["h01"], "tool": fleet.TOOL,
                                               "trusted_key": hosts.key})
    assert (rc, failed) == (2, True), result
    assert (result["changed"], result["exit_name"], result["marker_left"]) == (False, "package_busy", None), result
    assert hosts.untouched("h01")


def test_a_run_killed_mid_flash_fails_with_its_marker_and_the_next_run_finishes(root):
    hosts = fleet.Fleet(os.path.join(root, "killed"), ["behind"])
    package = hosts.packages["h01"]
    arguments = {"path": package, "tool": fleet.TOOL, "trusted_key": hosts.key}
    # each flash write and deletion takes a second: the kill comes between them
    started = hosts.start_module("killed", "h01", "quarvel.sensor.firmware_upgrade", arguments,
                                 {"XNEE_DELAY_MS": "1000"})
    assert fleet.kill_once_marker_written(package, started), "the upgrade ended before its flash was written"
    rc, failed, result = hosts.module_result(started)
    assert (rc, failed) == (2, True), result
    assert (result["changed"], result["marker_left"], result["exit_name"]) == (True, True, "unknown"), result
    assert result["reason"] == "quarvel-upgrade was ended by signal 9"
    assert fleet.firmware(package) == BEHIND_AT

    rc, failed, result = hosts.run_module("killed-again", "h01", "quarvel.sensor.firmware_upgrade", arguments)
    assert (rc, failed) == (0, False), result
    assert (result["changed"], result["verified"], result["firmware_after"]) == (True, True, UPGRADED_TO), result
    assert fleet.tool(package, "verify").returncode == 0


def test_the_summary_file_replaces_a_link_planted_at_its_name(root):
    # a run as root writes the summary where it is told, perhaps in a
    # shared directory: a link planted there is replaced, the file it names
    # is left as it was
    hosts = fleet.Fleet(os.path.join(root, "planted"), ["behind"])
    victim = os.path.join(root, "victim")
    with open(victim, "w") as f:
        f.write("not the summary\n")
    summary_path = os.path.join(root, "planted", "summary.json")
    os.symlink(victim, summary_path)
    rc, output, summary = hosts.run_playbook("planted", "--check", summary_file=summary_path)
    assert rc == 0, output
    assert not os.path.islink(summary_path)
    assert summary["would_upgrade"] == ["h01"]
    with open(victim) as f:
        assert f.read() == "not the summary\n"
