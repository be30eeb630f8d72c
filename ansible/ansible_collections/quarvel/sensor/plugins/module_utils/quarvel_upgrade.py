# -*- coding: utf-8 -*-
# What quarvel-upgrade's answers mean to Ansible: the table of exit codes as
# the tool that runs prints it (`quarvel-upgrade --json help exit-codes`),
# the command lines the modules run, and the mapping of the tool's --json
# reports onto module results. Plain functions of the tool's output, so that
# they are tested without Ansible.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

# The codes are known by their names in the tool's table, never by number:
# the numbers are the tool's, read from it at run time.
DONE = "done"
UPGRADE_FAILED = "upgrade_failed"
NOT_SUPPORTED = "not_supported"
NOT_VERIFIED = "not_verified"
INTERRUPTED = "interrupted"
UPGRADE_AVAILABLE = "upgrade_available"
UNFINISHED_RUN = "unfinished_run"
UNKNOWN = "unknown"

# What check answers about the sensor, rather than failing to look: a tool
# whose check exits 0 in every case and one that exits upgrade_available or
# unfinished_run alike. A firmware that the package does not support is a
# fact of the sensor too.
CHECK_ANSWERS = (DONE, UPGRADE_AVAILABLE, UNFINISHED_RUN, NOT_SUPPORTED)

# Failures that come after the first write to the flash.
FAILED_AFTER_WRITING = (UPGRADE_FAILED, NOT_VERIFIED)

# The upgrade's "result" in its report when it wrote, and when it would.
RESULT_UPGRADED = "upgraded"
RESULT_DRY_RUN = "dry run"

# What an upgrade's report gives, passed on as it is.
UPGRADE_REPORT_KEYS = (
    "firmware",
    "target",
    "config",
    "up_to_date",
    "rehearsal",
    "plan",
    "uploaded",
    "failed_step",
    "failed_entry",
    "failure",
    "firmware_after",
    "verification",
    "verified",
    "rerun",
    "package_changed",
    "signature",
    "log",
)


class ToolError(Exception):
    """The tool could not be run or did not answer as one that the modules know."""


def parse_report(stdout):
    """The JSON object that --json printed, or None when there is none (the
    tool ended at once, or printed something else)."""
    try:
        report = json.loads(stdout)
    except (TypeError, ValueError):
        return None
    return report if isinstance(report, dict) else None


class ExitCodeTable:
    """The tool's exit codes: number, name and meaning."""

    def __init__(self, rows):
        self._by_code = {}
        self._by_name = {}
        for row in rows:
            if (
                not isinstance(row, dict)
                or not isinstance(row.get("code"), int)
                or not isinstance(row.get("name"), str)
                or not row["name"]
            ):
                raise ToolError("the tool's table of exit codes has a row without a code and a name: %r" % (row,))
            entry = {"code": row["code"], "name": row["name"], "meaning": row.get("meaning") or ""}
            self._by_code[row["code"]] = entry
            self._by_name[row["name"]] = entry
        if DONE not in self._by_name:
            raise ToolError("the tool's table of exit codes has no code named %r" % DONE)

    @classmethod
    def from_help(cls, rc, stdout, stderr=""):
        """The table from what `quarvel-upgrade --json help exit-codes` printed."""
        report = parse_report(stdout)
        if rc != 0 or report is None or not isinstance(report.get("exit_codes"), list):
            raise ToolError(
                "the tool did not print its table of exit codes (`--json help exit-codes` ended with %s%s); "
                "install a quarvel-upgrade that has it" % (rc, ": " + stderr.strip() if stderr and stderr.strip() else "")
            )
        return cls(report["exit_codes"])

    def name(self, code):
        entry = self._by_code.get(code)
        return entry["name"] if entry else UNKNOWN

    def meaning(self, code):
        entry = self._by_code.get(code)
        return entry["meaning"] if entry else "not in the tool's table of exit codes"

    def code(self, name):
        entry = self._by_name.get(name)
        return entry["code"] if entry else None

    def names(self):
        return sorted(self._by_name)


def help_command(tool):
    return [tool, "--json", "help", "exit-codes"]


def tool_command(tool, path, command, library=None, trusted_key=None, allow_unsigned=False, yes=False, dry_run=False):
    """The command line of one run of the tool on the package directory path.
    Options that not every version of the tool knows are given only when set."""
    argv = [tool, "--json", "-C", path]
    if library:
        argv += ["--library", library]
    argv.append(command)
    if trusted_key:
        argv += ["--trusted-key", trusted_key]
    if allow_unsigned:
        argv.append("--allow-unsigned")
    if dry_run:
        argv.append("--dry-run")
    elif yes:
        argv.append("--yes")
    return argv


def reason_of(report, stderr, rc=None):
    """Why the tool ended as it did: its error message, else its last line on
    standard error, else the signal that ended it."""
    if report is not None and isinstance(report.get("error"), dict) and report["error"].get("message"):
        return report["error"]["message"]
    lines = [line for line in (stderr or "").splitlines() if line.strip()]
    if lines:
        return lines[-1]
    if rc is not None and rc < 0:
        return "quarvel-upgrade was ended by signal %d" % -rc
    return None


def exit_fields(table, rc):
    return {"exit_code": rc, "exit_name": table.name(rc), "exit_meaning": table.meaning(rc)}


def facts_from_check(table, rc, report, stderr=""):
    """The sensor's facts from check's report: (facts, failure message or None)."""
    name = table.name(rc)
    facts = exit_fields(table, rc)
    facts["reason"] = reason_of(report, stderr, rc) if name != DONE else None
    if name not in CHECK_ANSWERS or report is None:
        facts.update({"firmware": None, "up_to_date": None, "upgrade_available": None})
        return facts, "check ended with exit code %s (%s): %s" % (rc, name, facts["reason"] or table.meaning(rc))
    unfinished = bool(report.get("unfinished_upgrade")) or name == UNFINISHED_RUN
    supported = report.get("supported") is not False and name != NOT_SUPPORTED
    up_to_date = bool(report.get("up_to_date")) and not unfinished
    facts.update(
        {
            "firmware": report.get("firmware"),
            "target": report.get("target"),
            "config": report.get("config"),
            "supported": supported,
            "up_to_date": up_to_date,
            "upgrade_available": supported and (not up_to_date or name == UPGRADE_AVAILABLE),
            "unfinished_upgrade": unfinished,
            "unfinished_run": report.get("unfinished_run"),
            "run_record_readable": report.get("run_record_readable"),
            "signature": report.get("signature"),
            "log": report.get("log"),
        }
    )
    return facts, None


def facts_from_info(table, rc, report):
    """What info adds: the upload marker and the flash table; unknown (None)
    when info could not look."""
    if table.name(rc) != DONE or report is None:
        return {"marker": None, "flash_files": None}
    return {"marker": report.get("marker"), "flash_files": report.get("table")}


def marker_from_info(table, rc, report):
    """Whether the upload marker stands in the sensor's flash, from info's
    report; None when info could not tell."""
    return facts_from_info(table, rc, report)["marker"]


def wrote_flash(table, rc, report, marker_left=None):
    """Whether this run of upgrade wrote to the flash."""
    name = table.name(rc)
    if name == DONE:
        return report is not None and report.get("result") == RESULT_UPGRADED
    if name in FAILED_AFTER_WRITING:
        return True
    if report is None and (name == INTERRUPTED or rc < 0):
        # ended at once, or killed, it printed nothing: the marker is the
        # first write, so without one it wrote nothing
        return marker_left is not False
    if name == INTERRUPTED:
        # a stop before any write reports no step and no upload
        return report.get("failed_step") is not None or bool(report.get("uploaded"))
    return False


def upgrade_result(table, rc, report, stderr="", check_mode=False, marker_left=None):
    """The module's result for one run of upgrade (--dry-run in check mode):
    (result, failure message or None). changed is true only where the flash
    was written, or in check mode where it would be."""
    name = table.name(rc)
    result = exit_fields(table, rc)
    for key in UPGRADE_REPORT_KEYS:
        result[key] = report.get(key) if report is not None else None
    # "skipped" in a result would tell Ansible that the task was skipped
    result["skipped_entries"] = report.get("skipped") if report is not None else None
    result["result"] = report.get("result") if report is not None else None
    result["reason"] = reason_of(report, stderr, rc) if name != DONE else None
    result["marker_left"] = marker_left
    if check_mode:
        result["changed"] = name == DONE and result["result"] == RESULT_DRY_RUN
    else:
        result["changed"] = wrote_flash(table, rc, report, marker_left)
    if name == DONE and report is not None:
        return result, None
    if name == DONE:
        return result, "upgrade ended with exit code %s but printed no report" % rc
    message = "upgrade ended with exit code %s (%s): %s" % (rc, name, result["reason"] or table.meaning(rc))
    if marker_left:
        message += "; the upload marker stays in the sensor's flash, and the next run finishes the upgrade"
    elif marker_left is False and result["changed"]:
        message += "; no upload marker is left in the sensor's flash"
    return result, message


def read_table(run, tool):
    """The exit codes of the tool that runs, from the tool itself; run(argv)
    returns (rc, stdout, stderr)."""
    rc, out, err = run(help_command(tool))
    return ExitCodeTable.from_help(rc, out, err)


def start(module):
    """What both modules begin with: the tool (its path, or the one on the
    PATH), a run(argv) of it that never fails on its exit code, and its
    table of exit codes; the module fails when the tool has no table."""
    tool = module.params["tool"] or module.get_bin_path("quarvel-upgrade", required=True)

    def run(argv):
        return module.run_command(argv, check_rc=False)

    try:
        table = read_table(run, tool)
    except ToolError as e:
        module.fail_json(msg=str(e))
    return tool, run, table


# The options that both modules take, in the form that AnsibleModule reads.
COMMON_OPTIONS = {
    "path": {"type": "path", "required": True},
    "tool": {"type": "path"},
    "library": {"type": "path"},
    "trusted_key": {"type": "path"},
}
