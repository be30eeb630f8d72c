// ParseConfigNumber on any text. The text ends at the input's first NUL and
// sits in a buffer of exactly its size, so a read past its end is seen; the
// result must agree with a plain reading of the number syntax (decimal, or
// lowercase 0x and hexadecimal digits, nothing else, at most 32 bits), and a
// refused text must leave the value alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_files.h"

namespace
{
constexpr XnUInt32 UNTOUCHED = 0xA5A5A5A5;

bool PlainReading(const std::string& text, uint32_t& value)
{
    std::string digits = text;
    int base = 10;
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x')
    {
        base = 16;
        digits = text.substr(2);
    }
    if (digits.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return false;
    const std::string::size_type first = digits.find_first_not_of('0');
    const std::string significant = first == std::string::npos ? "" : digits.substr(first);
    if (significant.size() > (base == 16 ? 8u : 10u))
        return false;
    const unsigned long long number = significant.empty() ? 0 : std::strtoull(significant.c_str(), nullptr, base);
    if (number > 0xFFFFFFFFull)
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::string text(bytes, strnlen(bytes, size));
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');

    XnUInt32 value = UNTOUCHED;
    const bool accepted = ParseConfigNumber(buffer.data(), value);
    uint32_t expected = 0;
    const bool wanted = PlainReading(text, expected);
    if (accepted != wanted || (accepted && value != expected) || (!accepted && value != UNTOUCHED))
    {
        std::fprintf(stderr, "ParseConfigNumber(\"%s\"): %s %u, the syntax says %s %u\n", text.c_str(),
                     accepted ? "accepted" : "refused", value, wanted ? "accepted" : "refused", expected);
        std::abort();
    }
    return 0;
}
