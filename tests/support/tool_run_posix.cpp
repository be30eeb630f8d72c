// What the tests of the tool find on POSIX (see tool_run.h).
#include "tool_run.h"

const bool kToolTerminal = true;
const bool kToolFullDevice = true;
const char* const kToolTemporaryVariable = "TMPDIR";
const char* const kToolLineEnd = "\n";
