// A word of a command line for cmd.exe (see host_platform.h).
#include "platform/host_platform.h"

#include <cstring>

namespace host::platform
{

std::string ShellWord(const std::string& word)
{
    // a blank or one of cmd.exe's own characters (a file name may hold
    // these, never a double quote) makes the word need its quotes; inside
    // them a %NAME% is still cmd.exe's, which file names seldom hold
    constexpr const char* kSpecial = " \t&()[]{}^=;!'+,`~%<>|";
    if (!word.empty() && word.find_first_of(kSpecial) == std::string::npos)
        return word;
    return "\"" + word + "\"";
}

} // namespace host::platform
