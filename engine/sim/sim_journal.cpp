// The journal of engine calls: kept in memory for the control header and,
// when XNEE_JOURNAL names a file, appended to it: one JSON line when a call
// begins (its intent) and one with its status when it has ended, so that a
// process killed in between leaves the call it was in.
#include <cstdlib>

#include "sim_engine.h"
#include "sim_platform.h"

namespace sim::detail
{

namespace
{

const char* JournalPath()
{
    const char* path = std::getenv("XNEE_JOURNAL");
    return path != nullptr && path[0] != '\0' ? path : nullptr;
}

// One write of the whole line on a descriptor opened for appending, closed
// at once: a process killed at any moment leaves whole lines behind.
void AppendLine(const char* path, const std::string& line)
{
    const int fd = platform::OpenJournal(path);
    if (fd < 0)
        return;
    const char* next = line.data();
    size_t left = line.size();
    while (left > 0)
    {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        next += written;
        left -= static_cast<size_t>(written);
    }
    ::close(fd);
}

} // namespace

void ResolveJournalPath()
{
    // XNEE_JOURNAL made absolute at EngineInit, as the sensor file's path
    // is: a host that changes its directory later keeps one journal
    const char* path = JournalPath();
    if (path == nullptr)
        return;
    const std::string absolute = FromCurrentDirectory(path);
    if (absolute != path)
        platform::SetEnvironment("XNEE_JOURNAL", absolute);
}

bool Journal::Wanted() const
{
    return keep || JournalPath() != nullptr;
}

namespace
{

Json CallLine(const char* call, const char* module, const char* property, const Json& value)
{
    Json line = Json::object();
    line["call"] = call;
    if (module != nullptr)
        line["module"] = module;
    if (property != nullptr)
        line["property"] = property;
    line["value"] = value;
    return line;
}

} // namespace

void Journal::Begin(const char* call, const char* module, const char* property, const Json& value)
{
    const char* path = JournalPath();
    if (path == nullptr)
        return;
    Json line = CallLine(call, module, property, value);
    line["intent"] = true;
    AppendLine(path, DumpJson(line) + "\n");
}

void Journal::Record(const char* call, const char* module, const char* property, const Json& value, XnStatus status)
{
    Json line = CallLine(call, module, property, value);
    line["status"] = status;

    if (const char* path = JournalPath())
        AppendLine(path, DumpJson(line) + "\n");
    if (keep)
        entries.push_back(
            {call, module != nullptr ? module : "", property != nullptr ? property : "", DumpJson(value), status});
}

} // namespace sim::detail
