# -*- coding: utf-8 -*-
# The modules' mapping of the tool's exit codes and --json reports, without
# Ansible: for every code of the table that the built tool prints, and for
# the reports that check and upgrade give.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTIONS = os.path.abspath(os.path.join(HERE, *([os.pardir] * 7)))
REPO = os.path.dirname(COLLECTIONS)
if COLLECTIONS not in sys.path:
    sys.path.insert(0, COLLECTIONS)

from ansible_collections.quarvel.sensor.plugins.module_utils import quarvel_upgrade as qu  # noqa: E402

TOOL = os.environ.get("QU_TOOL", os.path.join(REPO, "build", "x86-64", "bin", "quarvel-upgrade"))


def tool_table_output():
    run = subprocess.run(qu.help_command(TOOL), capture_output=True, text=True, stdin=subprocess.DEVNULL)
    return run.returncode, run.stdout, run.stderr


@pytest.fixture(scope="module")
def table():
    rc, out, err = tool_table_output()
    return qu.ExitCodeTable.from_help(rc, out, err)


@pytest.fixture(scope="module")
def rows():
    return json.loads(tool_table_output()[1])["exit_codes"]


def report_of(table, code, **fields):
    """A --json report as the tool ends with code: its error set unless done."""
    report = {"schema": 1, "command": "upgrade", "result": None, "exit_code": code, "error": None}
    if table.name(code) != qu.DONE:
        report["error"] = {"message": "the tool's reason for %s" % table.name(code), "status": None}
    report.update(fields)
    return report


def with_codes(table, extra):
    """The tool's table with rows of codes that a newer tool adds, where this
    one lacks them (numbers past every code that it has)."""
    rows = [{"code": table.code(name), "name": name, "meaning": table.meaning(table.code(name))} for name in table.names()]
    free = max(row["code"] for row in rows if row["code"] < 128) + 1
    for name in extra:
        if table.code(name) is None:
            rows.append({"code": free, "name": name, "meaning": name})
            free += 1
    return qu.ExitCodeTable(rows)


# The codes after which the flash holds this run's writes.
WRITES_ON_FAILURE = {qu.UPGRADE_FAILED, qu.NOT_VERIFIED, qu.INTERRUPTED}


def test_every_code_of_the_tools_table_maps_to_its_name_and_outcome(table, rows):
    assert rows, "the tool printed an empty table"
    for row in rows:
        code, name = row["code"], row["name"]
        # an interrupted run's report tells where it stopped
        fields = {"failed_step": "upload", "uploaded": 2} if name == qu.INTERRUPTED else {}
        result, failure = qu.upgrade_result(table, code, report_of(table, code, **fields), marker_left=True)
        assert (result["exit_code"], result["exit_name"], result["exit_meaning"]) == (code, name, row["meaning"]), name
        if name == qu.DONE:
            assert failure is None
            assert result["reason"] is None
            continue
        assert failure is not None, name
        assert "exit code %d (%s)" % (code, name) in failure, failure
        assert "the tool's reason for %s" % name in failure, failure
        assert "upload marker stays" in failure, failure
        assert result["reason"] == "the tool's reason for %s" % name
        assert result["marker_left"] is True
        assert result["changed"] == (name in WRITES_ON_FAILURE), name

        facts, failed = qu.facts_from_check(table, code, report_of(table, code, supported=True, up_to_date=False))
        assert (failed is None) == (name in qu.CHECK_ANSWERS), name
        assert facts["exit_name"] == name


def test_a_code_missing_from_the_table_is_a_failure_by_its_number(table):
    unknown = 1 + max(table.code(name) for name in table.names())
    result, failure = qu.upgrade_result(table, unknown, None, stderr="quarvel-upgrade: something new\n")
    assert result["exit_name"] == qu.UNKNOWN
    assert result["reason"] == "quarvel-upgrade: something new"
    assert failure.startswith("upgrade ended with exit code %d (unknown)" % unknown)
    assert result["changed"] is False


@pytest.mark.parametrize(
    "case",
    [
        # today's check: 0 in every case, the report tells
        {"name": qu.DONE, "report": {"up_to_date": False}, "up_to_date": False, "available": True, "unfinished": False},
        {"name": qu.DONE, "report": {"up_to_date": True}, "up_to_date": True, "available": False, "unfinished": False},
        {"name": qu.DONE, "report": {"up_to_date": False, "unfinished_upgrade": True},
         "up_to_date": False, "available": True, "unfinished": True},
        # a sensor at the target whose earlier run did not end done and verified
        {"name": qu.DONE, "report": {"up_to_date": True, "unfinished_upgrade": True},
         "up_to_date": False, "available": True, "unfinished": True},
        # a check that answers with its codes
        {"name": qu.UPGRADE_AVAILABLE, "report": {"up_to_date": False},
         "up_to_date": False, "available": True, "unfinished": False},
        {"name": qu.UNFINISHED_RUN, "report": {"up_to_date": True},
         "up_to_date": False, "available": True, "unfinished": True},
        {"name": qu.NOT_SUPPORTED, "report": {"up_to_date": False, "supported": False},
         "up_to_date": False, "available": False, "unfinished": False},
    ],
    ids=lambda case: "%s-%s" % (case["name"], "-".join("%s=%s" % item for item in sorted(case["report"].items()))),
)
def test_checks_answers_are_facts(table, case):
    table = with_codes(table, [qu.UPGRADE_AVAILABLE, qu.UNFINISHED_RUN])
    code = table.code(case["name"])
    report = dict({"firmware": "5.3.20", "target": "5.3.45", "supported": True, "unfinished_run": None}, **case["report"])
    facts, failure = qu.facts_from_check(table, code, report_of(table, code, **report))
    assert failure is None
    assert facts["firmware"] == "5.3.20" and facts["target"] == "5.3.45"
    assert (facts["up_to_date"], facts["upgrade_available"], facts["unfinished_upgrade"]) == (
        case["up_to_date"], case["available"], case["unfinished"])
    assert facts["reason"] is None or case["name"] != qu.DONE


def test_a_check_that_could_not_look_fails_with_the_tools_reason(table):
    code = table.code("no_sensor")
    facts, failure = qu.facts_from_check(table, code, report_of(table, code), "")
    assert "exit code %d (no_sensor)" % code in failure
    assert "the tool's reason for no_sensor" in failure
    assert facts["upgrade_available"] is None
    # no report at all: the last line on standard error
    facts, failure = qu.facts_from_check(table, code, None, "warning\nquarvel-upgrade: no sensor is connected\n")
    assert failure.endswith("quarvel-upgrade: no sensor is connected")


@pytest.mark.parametrize(
    "rc, marker_left, changed",
    [
        # killed mid-flash: its marker stands (or can't be told)
        (-9, True, True),
        (-9, None, True),
        # killed before the marker, the first write
        (-15, False, False),
    ],
)
def test_a_tool_ended_by_a_signal_is_a_failure_that_says_so(table, rc, marker_left, changed):
    result, failure = qu.upgrade_result(table, rc, None, stderr="", marker_left=marker_left)
    assert result["changed"] is changed
    assert result["exit_name"] == qu.UNKNOWN
    assert result["reason"] == "quarvel-upgrade was ended by signal %d" % -rc
    assert failure is not None and "signal %d" % -rc in failure
    assert ("upload marker stays" in failure) == (marker_left is True)


@pytest.mark.parametrize(
    "check_mode, name, report, changed",
    [
        (False, qu.DONE, {"result": "upgraded"}, True),
        (False, qu.DONE, {"result": "up to date"}, False),
        (False, qu.DONE, {"result": "up to date", "rerun": {"verified_now": True}}, False),
        (True, qu.DONE, {"result": "dry run", "plan": {"write": [{"entry": 1}]}}, True),
        (True, qu.DONE, {"result": "up to date"}, False),
        (False, "rehearsal_failed", {"result": "refused"}, False),
        (False, "package_changed", {"result": "refused"}, False),
        (False, "not_confirmed", {"result": "not confirmed"}, False),
        (False, qu.UPGRADE_FAILED, {"result": "failed", "failed_step": "upload"}, True),
        (False, qu.NOT_VERIFIED, {"result": "not verified"}, True),
        # a stop before any write, and an end at once that printed nothing
        (False, qu.INTERRUPTED, {"result": "stopped", "failed_step": None, "uploaded": None}, False),
        (False, qu.INTERRUPTED, None, True),
    ],
)
def test_changed_is_the_flash_written(table, check_mode, name, report, changed):
    code = table.code(name)
    full = report_of(table, code, **report) if report is not None else None
    result, failure = qu.upgrade_result(table, code, full, check_mode=check_mode)
    assert result["changed"] is changed
    assert (failure is None) == (name == qu.DONE)
    assert result["result"] == (report or {}).get("result")
    if report and "plan" in report:
        assert result["plan"] == report["plan"]


def test_the_result_carries_the_reports_figures_and_no_skipped_key(table):
    report = report_of(table, 0, result="upgraded", firmware="5.3.20", firmware_after="5.3.45", uploaded=4,
                       skipped=3, verified=True, signature={"key_id": "ABCD", "verified": True})
    result, failure = qu.upgrade_result(table, 0, report)
    assert failure is None
    assert (result["firmware"], result["firmware_after"], result["uploaded"], result["verified"]) == (
        "5.3.20", "5.3.45", 4, True)
    # Ansible reads a result's "skipped" as a skipped task
    assert "skipped" not in result and result["skipped_entries"] == 3
    assert result["signature"]["key_id"] == "ABCD"
    # a done without a report is no success to trust
    result, failure = qu.upgrade_result(table, 0, None)
    assert failure is not None


@pytest.mark.parametrize(
    "marker_left, says",
    [(True, "upload marker stays"), (False, "no upload marker is left"), (None, None)],
)
def test_a_failure_says_whether_the_marker_was_left(table, marker_left, says):
    code = table.code(qu.UPGRADE_FAILED)
    result, failure = qu.upgrade_result(table, code, report_of(table, code, result="failed", failed_step="upload"),
                                        marker_left=marker_left)
    assert result["marker_left"] is marker_left
    for text in ("upload marker stays", "no upload marker is left"):
        assert (text in failure) == (text == says), failure


def test_the_marker_comes_from_info_only_when_info_could_look(table):
    assert qu.marker_from_info(table, 0, {"marker": True}) is True
    assert qu.marker_from_info(table, 0, {"marker": False}) is False
    assert qu.marker_from_info(table, table.code("package_busy"), {"marker": None}) is None
    assert qu.marker_from_info(table, 0, None) is None


@pytest.mark.parametrize(
    "keywords, expected",
    [
        ({}, ["upgrade"]),
        ({"yes": True}, ["upgrade", "--yes"]),
        # check mode: the dry run, never --yes
        ({"yes": True, "dry_run": True}, ["upgrade", "--dry-run"]),
        ({"dry_run": True}, ["upgrade", "--dry-run"]),
        ({"allow_unsigned": False, "trusted_key": None, "library": None, "yes": True}, ["upgrade", "--yes"]),
        ({"allow_unsigned": True, "trusted_key": "/k.pub", "yes": True},
         ["upgrade", "--trusted-key", "/k.pub", "--allow-unsigned", "--yes"]),
        ({"library": "/opt/lib/libquarvel_upgrade.so.1", "yes": True},
         ["--library", "/opt/lib/libquarvel_upgrade.so.1", "upgrade", "--yes"]),
    ],
)
def test_the_command_line_gives_options_only_when_set(keywords, expected):
    argv = qu.tool_command("/usr/bin/quarvel-upgrade", "/opt/pkg", "upgrade", **keywords)
    assert argv == ["/usr/bin/quarvel-upgrade", "--json", "-C", "/opt/pkg"] + expected


@pytest.mark.parametrize(
    "rc, stdout",
    [
        # a tool from before the table: help exit-codes is a usage error
        (2, '{"schema": 1, "command": null, "error": {"message": "unknown command"}, "exit_code": 2}'),
        (0, "Exit codes:\n    0  done\n"),
        (0, '{"schema": 1, "exit_codes": [{"code": 0, "meaning": "no name"}]}'),
        (0, '{"schema": 1, "exit_codes": [{"code": 1, "name": "upgrade_failed"}]}'),
        (0, '{"schema": 1, "exit_codes": "none"}'),
        (0, "[]"),
    ],
)
def test_a_table_that_is_not_the_tools_is_refused(rc, stdout):
    with pytest.raises(qu.ToolError):
        qu.ExitCodeTable.from_help(rc, stdout, "")


def test_the_table_is_read_from_the_tool_that_runs(table):
    seen = []

    def run(argv):
        seen.append(argv)
        return tool_table_output()

    read = qu.read_table(run, TOOL)
    assert seen == [[TOOL, "--json", "help", "exit-codes"]]
    assert [(name, read.code(name)) for name in read.names()] == [(name, table.code(name)) for name in table.names()]
