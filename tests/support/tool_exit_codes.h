// The exit codes that the tests see the tool end with, gathered over one
// run of the test suite so that a last test can check that each code of the
// tool's table is produced by some test. Every test of a program that runs
// the tool notes that it ran (it may run the tool or not), so that the check
// can tell a whole run of the suite from a part of it.
#pragma once

// Notes that the tool ended with code in the current test. The helpers that
// run the tool (tool_run.h, upgrade_package.h) call it for every run.
void RecordToolExit(int code);
