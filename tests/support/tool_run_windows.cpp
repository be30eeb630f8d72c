// What the tests of the tool find on Windows (see tool_run.h): no terminal
// of the tool's own and no full device; the tool's standard output is in text
// mode, so its line ends are CR LF, which the runner gives back as LF.
#include "tool_run.h"

const bool kToolTerminal = false;
const bool kToolFullDevice = false;
const char* const kToolTemporaryVariable = "TMP";
const char* const kToolLineEnd = "\r\n";
