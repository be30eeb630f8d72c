// The sensor file: where it lives, its JSON form, and the crash-safe writes
// of it and of the flash bytes beside it.
#include <XnOS.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "sim_engine.h"
#include "sim_platform.h"

namespace sim::detail
{

namespace
{

constexpr size_t kMaxCurrentDirectory = 4096;

} // namespace

// The path with the current directory in front when it is relative: s.json in /home/a becomes
// /home/a/s.json. An absolute path comes back unchanged, and so does a relative one when the
// directory can't be found, so callers may still get a relative path.
std::string FromCurrentDirectory(const std::string& path)
{
    char current[kMaxCurrentDirectory] = {};
    if (!platform::IsRelativePath(path) || !platform::CurrentDirectory(current, sizeof(current)) || current[0] == '\0')
        return path;
    std::string base = current;
    // The root already ends in a separator, so "/" and "s.json" give "/s.json". back() needs a
    // base that isn't empty, which the check of current[0] ensures.
    if (std::strchr(platform::kPathSeparators, base.back()) == nullptr)
        base += platform::kPathSeparators[0];
    return base + path;
}

// XNEE_SENSOR_FILE, when set and not empty, wins over directory. A null or empty directory means
// the current one.
std::string SensorFilePath(const char* directory)
{
    const char* named = std::getenv("XNEE_SENSOR_FILE");
    if (named != nullptr && named[0] != '\0')
        return FromCurrentDirectory(named);
    std::string path = directory != nullptr ? directory : "";
    // An empty path gets no separator, which would turn "the current directory" into the root.
    if (!path.empty() && std::strchr(platform::kPathSeparators, path.back()) == nullptr)
        path += platform::kPathSeparators[0];
    // The sensor is the one of the directory at start-up: a host that
    // changes its current directory later still talks to the same sensor.
    return FromCurrentDirectory(path + kSensorFileName);
}

namespace
{

// The sensor file's name with suffix in place of ".json", or after a name
// without it.
std::string BesideSensorFile(const std::string& sensorPath, const char* suffix)
{
    static const std::string json = ".json";
    const std::string::size_type slash = sensorPath.find_last_of(platform::kPathSeparators);
    const std::string::size_type nameStart = slash == std::string::npos ? 0 : slash + 1;
    // The name must be longer than ".json" itself: /a/s.json with ".lock" gives /a/s.lock, but
    // /a/.json has only the suffix for a name and gives /a/.json.lock. The comparison also ensures
    // that the subtraction in compare can't wrap.
    if (sensorPath.size() - nameStart > json.size() &&
        sensorPath.compare(sensorPath.size() - json.size(), json.size(), json) == 0)
        return sensorPath.substr(0, sensorPath.size() - json.size()) + suffix;
    return sensorPath + suffix;
}

} // namespace

std::string FlashDirFor(const std::string& sensorPath)
{
    return BesideSensorFile(sensorPath, ".flash");
}

std::string LockFileFor(const std::string& sensorPath)
{
    return BesideSensorFile(sensorPath, ".lock");
}

// The offset as eight hex digits, padded with zeros, so that each offset has one name: 0x1000
// gives 00001000.bin. That is 12 characters and the terminator, within the 16 of the buffer.
std::string FlashBytesName(uint32_t offset)
{
    char name[16];
    std::snprintf(name, sizeof(name), "%08x.bin", static_cast<unsigned>(offset));
    return name;
}

void SplitPath(const std::string& path, std::string& folder, std::string& name)
{
    const std::string::size_type slash = path.find_last_of(platform::kPathSeparators);
    // "s.json" splits into "." and "s.json", "/s.json" into "/" and "s.json", "/a/s.json" into
    // "/a" and "s.json". A leading separator is kept as the folder, since cutting it off would
    // leave an empty one. A path that ends in a separator gives an empty name.
    folder = slash == std::string::npos ? "." : slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DumpJson(const Json& value, int indent)
{
    // Text that is not valid UTF-8 is written with replacement characters; the library's default
    // handler would throw instead.
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace
{

// Whether arrays and objects nest deeper than limit, counted over the
// brackets outside strings: the parser never builds a document whose copies
// and whose writing (both recursive) would run out of stack.
bool NestsDeeperThan(const std::string& text, unsigned limit)
{
    // With a limit of 2, "[[[" fails at its third bracket, while "[][][]" never goes past depth 1.
    // A closing bracket too many is ignored rather than wrapping the count below zero; the parser
    // refuses such text afterwards.
    unsigned depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text)
    {
        if (inString)
        {
            // The character after a backslash is passed over, so the escaped quote in "a\"["
            // doesn't end the string and the bracket behind it isn't counted.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > limit)
                return true;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return false;
}

// The whole file at fd, unless it holds more than kMaxSensorFileSize bytes
// (it may grow after its size was taken).
XnStatus ReadCapped(int fd, std::string& text)
{
    char chunk[4096];
    for (;;)
    {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return XN_STATUS_OS_FILE_READ_FAILED;
        if (got == 0)
            return XN_STATUS_OK;
        text.append(chunk, static_cast<size_t>(got));
        // Checked after each chunk, so text outgrows the limit by at most one chunk before the
        // read stops.
        if (text.size() > kMaxSensorFileSize)
            return kStatusBadSensorFile;
    }
}

} // namespace

// A missing file is no error: the status is XN_STATUS_OK with found false, so callers must look at
// both. The document is assigned only when everything has succeeded, and keeps its old value
// otherwise.
XnStatus ReadSensorDocument(const platform::Folder& folder, const std::string& name, Json& document, bool& found)
{
    found = false;
    // A FIFO opens at once instead of waiting for a writer, and is then
    // refused with every other file that is not a regular one.
    const int fd = folder.OpenFile(name, O_RDONLY | platform::kOpenFlags);
    struct stat info;
    if (fd < 0)
    {
        if (errno == ENOENT || errno == ENOTDIR)
            return XN_STATUS_OK;
        // Windows opens no directory as a file (EACCES): what is there is
        // still no regular file, refused as on POSIX, where it opens
        found = folder.Stat(name, info) == 0;
        // Stat fills info only when it succeeds, so found has to be tested first.
        if (found && !S_ISREG(info.st_mode))
            return kStatusBadSensorFile;
        return XN_STATUS_OS_FILE_OPEN_FAILED;
    }
    found = true;
    XnStatus status = XN_STATUS_OK;
    std::string text;
    // The size is checked before reading, so a file already too large is refused without being
    // read. Failures are kept in status so that the one close below serves every outcome.
    if (::fstat(fd, &info) != 0)
        status = XN_STATUS_OS_FILE_READ_FAILED;
    else if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > kMaxSensorFileSize)
        status = kStatusBadSensorFile;
    else
        status = ReadCapped(fd, text);
    ::close(fd);
    if (status != XN_STATUS_OK)
        return status;
    // This has to come before the parse, which would already build the deep document.
    if (NestsDeeperThan(text, kMaxSensorFileDepth))
        return kStatusBadSensorFile;
    // Without exceptions, malformed text gives a discarded value, and so does an empty file. A
    // bare array or number parses but is no sensor document, hence the second test.
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object())
        return kStatusBadSensorFile;
    document = std::move(parsed);
    return XN_STATUS_OK;
}

namespace
{

// An unsigned integer member no larger than max; absent members take
// fallback when one is given.
bool ReadUnsigned(const Json& object, const char* key, uint64_t max, uint64_t& value,
                  const uint64_t* fallback = nullptr)
{
    // With a max of 0xFFFF, 65535 passes while 65536, -1, 1.0 and null fail; null counts as
    // present, so it doesn't take the fallback. A value above max has already been stored when
    // false is returned, so callers use value only after true.
    const auto member = object.find(key);
    if (member == object.end())
    {
        if (fallback == nullptr)
            return false;
        value = *fallback;
        return true;
    }
    if (member->is_number_unsigned())
        value = member->get<uint64_t>();
    else if (member->is_number_integer() && member->get<int64_t>() >= 0)
        value = static_cast<uint64_t>(member->get<int64_t>());
    else
        return false;
    return value <= max;
}

// An optional member that is absent leaves value as it was, but one of another type fails even
// when optional.
bool ReadText(const Json& object, const char* key, std::string& value, bool required)
{
    const auto member = object.find(key);
    if (member == object.end())
        return !required;
    if (!member->is_string())
        return false;
    value = member->get<std::string>();
    return true;
}

bool ParseFault(const Json& item, SimFault& fault)
{
    if (!item.is_object())
        return false;
    uint64_t nth = 0;
    uint64_t status = 0;
    // Calls are counted from 1, and a fault without "nth" strikes the first. ReadUnsigned has no
    // lower bound, so zero is refused separately.
    const uint64_t firstCall = 1;
    if (!ReadText(item, "call", fault.call, true) || fault.call.empty() ||
        !ReadText(item, "property", fault.property, false) ||
        !ReadUnsigned(item, "nth", std::numeric_limits<uint32_t>::max(), nth, &firstCall) || nth == 0 ||
        !ReadUnsigned(item, "status", std::numeric_limits<uint32_t>::max(), status))
        return false;
    fault.nth = static_cast<uint32_t>(nth);
    fault.status = static_cast<XnStatus>(status);
    // An absent flag keeps the default of SimFault. Only true and false are taken, not 0 or 1.
    for (const auto& [key, flag] :
         {std::pair<const char*, bool*>{"sticky", &fault.sticky}, {"exception", &fault.raise}})
    {
        const auto found = item.find(key);
        if (found == item.end())
            continue;
        if (!found->is_boolean())
            return false;
        *flag = found->get<bool>();
    }
    return true;
}

bool ParseSwap(const Json& item, SimImageSwap& swap)
{
    if (!item.is_object())
        return false;
    uint64_t nth = 0;
    // Unlike a fault's, this "nth" has no fallback and must be given. SwapImage compares it with
    // the count of "FlashFile" calls.
    if (!ReadUnsigned(item, "nth", std::numeric_limits<uint32_t>::max(), nth) || nth == 0 ||
        !ReadText(item, "with", swap.with, true) || swap.with.empty())
        return false;
    swap.nth = static_cast<uint32_t>(nth);
    return true;
}

bool ParseFile(const Json& item, SimFile& file)
{
    if (!item.is_object())
        return false;
    const uint64_t zero = 0;
    // Left unset here: they are read only after every ReadUnsigned below has succeeded, which sets
    // each of them. Id, type and offset are required, the others fall back to zero.
    uint64_t id, type, version, offset, size, crc, attributes;
    if (!ReadUnsigned(item, "id", 0xFFFF, id) || !ReadUnsigned(item, "type", 0xFFFF, type) ||
        !ReadUnsigned(item, "offset", 0xFFFFFFFFu, offset) ||
        !ReadUnsigned(item, "version", 0xFFFFFFFFu, version, &zero) ||
        !ReadUnsigned(item, "size", 0xFFFFFFFFu, size, &zero) || !ReadUnsigned(item, "crc", 0xFFFF, crc, &zero) ||
        !ReadUnsigned(item, "attributes", 0xFFFF, attributes, &zero))
        return false;
    // The casts lose nothing, as each limit above is the largest value its field holds.
    file.id = static_cast<uint16_t>(id);
    file.type = static_cast<uint16_t>(type);
    file.version = static_cast<uint32_t>(version);
    file.offset = static_cast<uint32_t>(offset);
    file.size = static_cast<uint32_t>(size);
    file.crc = static_cast<uint16_t>(crc);
    file.attributes = static_cast<uint16_t>(attributes);
    return true;
}

} // namespace

XnStatus ParseFaults(const Json& document, std::vector<SimFault>& faults)
{
    // Cleared first, so a document without the list means no faults. After a bad item the vector
    // still holds those before it, so it counts only when the status is XN_STATUS_OK.
    faults.clear();
    const auto list = document.find("faults");
    if (list == document.end())
        return XN_STATUS_OK;
    if (!list->is_array())
        return kStatusBadSensorFile;
    for (const Json& item : *list)
    {
        SimFault fault;
        if (!ParseFault(item, fault))
            return kStatusBadSensorFile;
        faults.push_back(fault);
    }
    return XN_STATUS_OK;
}

// Follows the same rules as ParseFaults. Two swaps may name the same nth: SwapImage then copies
// both in list order, and the last one stays.
XnStatus ParseSwaps(const Json& document, std::vector<SimImageSwap>& swaps)
{
    swaps.clear();
    const auto list = document.find("swap_images");
    if (list == document.end())
        return XN_STATUS_OK;
    if (!list->is_array())
        return kStatusBadSensorFile;
    for (const Json& item : *list)
    {
        SimImageSwap swap;
        if (!ParseSwap(item, swap))
            return kStatusBadSensorFile;
        swaps.push_back(swap);
    }
    return XN_STATUS_OK;
}

XnStatus ParseSensor(const Json& document, SimSensorState& sensor)
{
    const auto firmware = document.find("firmware");
    if (firmware == document.end() || !firmware->is_object())
        return kStatusBadSensorFile;
    uint64_t major, minor, build;
    if (!ReadUnsigned(*firmware, "major", 0xFF, major) || !ReadUnsigned(*firmware, "minor", 0xFF, minor) ||
        !ReadUnsigned(*firmware, "build", 0xFFFF, build))
        return kStatusBadSensorFile;
    // Filled apart from sensor and moved over at the end, so a document refused halfway leaves the
    // caller's state untouched.
    SimSensorState parsed;
    parsed.major = static_cast<uint8_t>(major);
    parsed.minor = static_cast<uint8_t>(minor);
    parsed.build = static_cast<uint16_t>(build);
    // An absent size takes the default. Zero is refused, since HasRoom would then turn down every
    // offset.
    if (!ReadUnsigned(document, "flash_size", kMaxFlashSize, parsed.flashSize, &kDefaultFlashSize) ||
        parsed.flashSize == 0)
        return kStatusBadSensorFile;
    const auto inMemory = document.find(kInMemoryKey);
    if (inMemory != document.end())
    {
        if (!inMemory->is_boolean())
            return kStatusBadSensorFile;
        parsed.inMemory = inMemory->get<bool>();
    }

    const auto files = document.find("files");
    if (files != document.end())
    {
        if (!files->is_array())
            return kStatusBadSensorFile;
        // Ids name files and offsets name their bytes: both are unique.
        std::set<uint16_t> ids;
        std::set<uint32_t> offsets;
        for (const Json& item : *files)
        {
            SimFile file;
            // ParseFile runs first because the sets need its id and offset. insert reports false
            // in second for a value already there, so two files at offset 4096 refuse the whole
            // document; FindById and FindByOffset stop at their first match and rely on this.
            if (!ParseFile(item, file) || !ids.insert(file.id).second || !offsets.insert(file.offset).second)
                return kStatusBadSensorFile;
            // The table keeps the document's order, which is also the order FillFileList reports.
            parsed.files.push_back(file);
        }
    }
    sensor = std::move(parsed);
    return XN_STATUS_OK;
}

XnStatus WriteSensorDocument(const platform::Folder& folder, const std::string& name, const Json& document)
{
    const std::string text = DumpJson(document, 2) + "\n";
    return WriteFileAtomically(folder, name, text.data(), text.size());
}

namespace
{

// Tries of a temporary name before a write gives up: each name that is
// taken (left by a writer that died) moves on to the next.
constexpr unsigned kTemporaryNameTries = 100;

bool WriteAll(int fd, const void* data, size_t size)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0)
    {
        // A write may take fewer bytes than asked: when 4 of 10 are written, the loop goes on with
        // the remaining 6. After a failure the file may hold a part of the data.
        const ssize_t written = ::write(fd, next, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        next += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// A new file beside name, for this process alone to write: its name is set.
int CreateTemporary(const platform::Folder& folder, const std::string& name, std::string& temp)
{
    static unsigned counter = 0;
    for (unsigned i = 0; i < kTemporaryNameTries; ++i)
    {
        // Process 42 writing s.json tries s.json.tmp.42.1 first. The counter runs on across calls,
        // so later writes don't start again at names already used.
        temp = name + ".tmp." + std::to_string(platform::ThisProcess()) + "." + std::to_string(++counter);
        // O_EXCL makes the open fail when the name exists, so a file that another writer left is
        // never written into.
        const int fd = folder.OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | platform::kOpenFlags, 0600);
        // Only a taken name is worth another try; any other error goes back to the caller at once.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    // temp now names a file that isn't ours, so the caller must not remove it.
    return -1;
}

} // namespace

// The data goes into a temporary file in the same folder, and name is touched only by the final
// Replace. A failure before that leaves the old file as it was.
XnStatus WriteFileAtomically(const platform::Folder& folder, const std::string& name, const void* data, size_t size)
{
    std::string temp;
    const int fd = CreateTemporary(folder, name, temp);
    if (fd < 0)
        return XN_STATUS_OS_FILE_OPEN_FAILED;
    // The order matters: the content is flushed before the file takes its name, or a crash could
    // leave the name on incomplete data. The mode is widened because the temporary file is created
    // with 0600.
    const bool written = WriteAll(fd, data, size) && platform::KeepFileReadable(fd) == 0 && platform::SyncFile(fd) == 0;
    // Closed whatever happened before; a failed close counts as a failed write, because a system
    // may report a late write error only here.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || folder.Replace(temp, name) != 0)
    {
        folder.Remove(temp);
        return XN_STATUS_OS_FILE_WRITE_FAILED;
    }
    // The new name is an entry of the folder, which flushing the file itself doesn't cover.
    folder.Sync();
    return XN_STATUS_OK;
}

XnStatus RemoveFile(const platform::Folder& folder, const std::string& name)
{
    // A file that is already gone counts as removed, so a removal can be repeated.
    if (folder.Remove(name) != 0 && errno != ENOENT)
        return XN_STATUS_OS_FAILED_TO_DELETE_FILE;
    folder.Sync();
    return XN_STATUS_OK;
}

} // namespace sim::detail
