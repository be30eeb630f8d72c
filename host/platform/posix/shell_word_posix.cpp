// A word of a command line for sh (see host_platform.h).
#include "platform/host_platform.h"

#include <cstring>

namespace host::platform
{

std::string ShellWord(const std::string& word)
{
    // characters that sh takes as they are anywhere in a word (not '=',
    // which makes a first word an assignment)
    constexpr const char* kPlain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./,:+@%-";
    bool plain = !word.empty();
    for (const char c : word)
        plain = plain && c != '\0' && std::strchr(kPlain, c) != nullptr;
    if (plain)
        return word;
    // in single quotes every character stands for itself but the quote,
    // which ends the quoted part, is given escaped, and the quotes go on
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace host::platform
