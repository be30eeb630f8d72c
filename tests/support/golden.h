// Transcripts compared with a file checked in under tests/golden: one
// message a line, as the library logged them. When the library's wording
// changes on purpose, run the test once with QU_UPDATE_GOLDEN=1 in the
// environment: it writes what it saw into the file, and the change shows in
// the diff of the commit.
#pragma once

#include <string>
#include <vector>

// The test fails, naming the first line that differs, unless lines are the
// lines of tests/golden/<name>.
void ExpectGoldenLines(const std::vector<std::string>& lines, const std::string& name);
