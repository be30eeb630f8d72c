#include "upgrade/run_record.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/flash_file_types.h"
#include "host_text.h"
#include "platform/host_platform.h"

namespace host
{

namespace
{

constexpr const char* kBegan = "began";
constexpr const char* kEnded = "ended";
constexpr const char* kDetail = "detail";
constexpr size_t kDetailFields = 4;
constexpr const char* kSigner = "signer";
constexpr size_t kSignerFields = 3;
constexpr const char* kPlan = "plan";
constexpr size_t kPlanFields = 4;
constexpr const char* kFilesField = "files=";
// A reason is cut to this, so that its line stays within the record's bound.
constexpr size_t kMaxReasonBytes = 4 * 1024;
constexpr char kSeparator = '\t';
constexpr size_t kOlderBeganFields = 7; // before the plan was recorded
constexpr size_t kBeganFields = 8;
constexpr const char* kImagesField = "images=";
constexpr const char* kVerifiedLater = " (verified by a later read-back)";
constexpr size_t kEndedFields = 9;
constexpr size_t kRunIdBytes = 6;
// The longest line that the record holds: its fields are ids, times,
// versions and a log's path. A longer line is no line of the record.
constexpr size_t kMaxRecordLineBytes = 16 * 1024;
constexpr size_t kRecordReadChunk = 64 * 1024;
// A plan longer than this is not recorded (the line stays within the
// record's bound): that run then has no plan, as an older tool's.
constexpr size_t kMaxImagesFieldBytes = 8 * 1024;

// A field never holds the separator or a line end of the record.
std::string Field(const std::string& text)
{
    std::string field = text;
    for (char& c : field)
        if (c == kSeparator || c == '\n' || c == '\r')
            c = ' ';
    return field;
}

// A time of the record in the one form that reports use: an older tool's
// "2026-12-25T18:00:00Z" as "2026-12-25T18:00:00+00:00".
std::string WithNumericOffset(const std::string& time)
{
    if (!time.empty() && time.back() == 'Z')
        return time.substr(0, time.size() - 1) + "+00:00";
    return time;
}

std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (char c : line)
        if (c == kSeparator)
            fields.emplace_back();
        else
            fields.back() += c;
    return fields;
}

std::string UtcNow()
{
    const std::tm utc = platform::UtcTime(std::time(nullptr));
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S+00:00", &utc);
    return text;
}

std::string NewRunId()
{
    unsigned char bytes[kRunIdBytes] = {};
    platform::RandomBytes(bytes, sizeof(bytes));
    static const char digits[] = "0123456789abcdef";
    std::string id = std::to_string(platform::ProcessId()) + "-";
    for (unsigned char byte : bytes)
        id += {digits[byte >> 4], digits[byte & 0xF]};
    return id;
}

} // namespace

namespace
{

// The fields of a line of the record; empty when it is none.
std::vector<std::string> RecordFields(const std::string& line)
{
    const std::vector<std::string> fields = Split(line);
    const bool began = fields[0] == kBegan && (fields.size() == kBeganFields || fields.size() == kOlderBeganFields);
    // an exit code is a number: what a torn line left there is not
    const bool ended = fields[0] == kEnded && fields.size() == kEndedFields && !fields[8].empty() &&
                       fields[8].find_first_not_of("-0123456789") == std::string::npos;
    const bool detail = fields[0] == kDetail && fields.size() == kDetailFields;
    const bool plan = fields[0] == kPlan && fields.size() == kPlanFields;
    const bool signer = fields[0] == kSigner && fields.size() == kSignerFields;
    return began || ended || detail || plan || signer ? fields : std::vector<std::string>{};
}

// A line of the record, or one appended onto a line that a power cut tore
// (then it begins within the line): its fields, empty when there is none.
std::vector<std::string> FindRecordLine(std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::vector<std::string> fields = RecordFields(line);
    for (const std::string& kind :
         {std::string(kBegan) + kSeparator, std::string(kEnded) + kSeparator, std::string(kDetail) + kSeparator,
          std::string(kPlan) + kSeparator, std::string(kSigner) + kSeparator})
        for (size_t at = line.find(kind, 1); fields.empty() && at != std::string::npos; at = line.find(kind, at + 1))
            fields = RecordFields(line.substr(at));
    return fields;
}

std::string ImagesField(const std::vector<PlannedImage>& images)
{
    std::string field = kImagesField;
    for (size_t i = 0; i < images.size(); ++i)
        field += (i == 0 ? "" : ",") + Hex(images[i].offset) + ":" + std::to_string(WordsOf(images[i].size)) + ":" +
                 Hex(images[i].crc & 0xFFFF);
    return field.size() > kMaxImagesFieldBytes ? std::string(kImagesField) : field;
}

// A number of the field in full, or nothing: a plan that does not read back
// exactly is no plan.
bool Number(const std::string& text, uint32_t maximum, uint32_t& value)
{
    if (text.empty() || text.size() > 12)
        return false;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || text[0] == '-' || text[0] == '+' || number > maximum)
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

// The numbers of a field after its prefix, as "a:b:c" items joined by
// commas, each read in full against its maximum; false when the field has
// another prefix, an item of another shape or a number out of range, or
// ends in a comma.
bool Triples(const std::string& field, const char* prefix, const uint32_t (&maxima)[3],
             std::vector<std::array<uint32_t, 3>>& items)
{
    items.clear();
    if (field.rfind(prefix, 0) != 0)
        return false;
    std::string rest = field.substr(std::string(prefix).size());
    while (!rest.empty())
    {
        const size_t comma = rest.find(',');
        const std::string item = rest.substr(0, comma);
        rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
        const size_t first = item.find(':');
        const size_t second = first == std::string::npos ? first : item.find(':', first + 1);
        std::array<uint32_t, 3> numbers{};
        if (second == std::string::npos || !Number(item.substr(0, first), maxima[0], numbers[0]) ||
            !Number(item.substr(first + 1, second - first - 1), maxima[1], numbers[1]) ||
            !Number(item.substr(second + 1), maxima[2], numbers[2]) || (comma != std::string::npos && rest.empty()))
            return false;
        items.push_back(numbers);
    }
    return true;
}

// The images of a "began" line's plan: each one's offset, its size in bytes
// as the table counts it in words, and its CRC's low 16 bits; false when the
// field is none or holds no image.
bool ParseImages(const std::string& field, std::vector<PlannedImage>& images)
{
    images.clear();
    std::vector<std::array<uint32_t, 3>> items;
    if (!Triples(field, kImagesField, {0xFFFFFFFF, 0x7FFFFFFF, 0xFFFF}, items))
        return false;
    for (const auto& [offset, words, crc] : items)
    {
        PlannedImage image;
        image.offset = offset;
        image.crc = crc;
        image.entry = static_cast<int32_t>(images.size() + 1);
        image.path = "the recorded image " + std::to_string(image.entry);
        image.size = words * 2;
        images.push_back(image);
    }
    return !images.empty();
}

std::string FilesField(const std::vector<PlannedImage>& images)
{
    std::string field = kFilesField;
    for (size_t i = 0; i < images.size(); ++i)
        field += (i == 0 ? "" : ",") + Hex(images[i].offset) + ":" + std::to_string(images[i].type) + ":" +
                 Hex(images[i].version);
    return field;
}

// The types and versions of a "plan" line, given to the run's images at
// their offsets; false, and none given, when the field does not read back
// exactly or names an offset that the plan lacks.
bool TakeFiles(const std::string& field, std::vector<PlannedImage>& images)
{
    std::vector<std::array<uint32_t, 3>> items;
    if (!Triples(field, kFilesField, {0xFFFFFFFF, 0xFFFF, 0xFFFFFFFF}, items))
        return false;
    std::vector<PlannedImage> typed = images;
    for (const auto& [offset, type, version] : items)
    {
        PlannedImage* image = nullptr;
        for (PlannedImage& planned : typed)
            if (planned.offset == offset)
                image = &planned;
        if (image == nullptr)
            return false;
        image->type = static_cast<uint16_t>(type);
        image->typeName = flash_file::TypeName(image->type);
        image->version = version;
    }
    if (items.size() != typed.size())
        return false;
    images = std::move(typed);
    return true;
}

void TakeLine(const std::vector<std::string>& fields, std::vector<RecordedRun>& runs)
{
    if (fields.empty())
        return;
    const bool began = fields[0] == kBegan;
    RecordedRun* run = nullptr;
    for (size_t i = runs.size(); i-- > 0 && run == nullptr;)
        if (runs[i].run == fields[1])
            run = &runs[i];
    if (fields[0] == kSigner)
    {
        // of a run that the record already holds; a stray one tells nothing
        if (run != nullptr)
            run->signer = fields[2];
        return;
    }
    if (fields[0] == kDetail)
    {
        // of a run that the record already holds; a stray one tells nothing
        if (run != nullptr)
        {
            char* end = nullptr;
            const long long start = std::strtoll(fields[2].c_str(), &end, 10);
            const bool whole = !fields[2].empty() && *end == '\0' && fields[2][0] != '-' && fields[2][0] != '+';
            run->logStart = whole && start >= 0 ? static_cast<int64_t>(start) : -1;
            run->reason = fields[3];
        }
        return;
    }
    if (fields[0] == kPlan)
    {
        // of the run's "began" line with a plan; the first one counts
        if (run != nullptr && run->hasPlan && run->config.empty() && !fields[2].empty() &&
            TakeFiles(fields[3], run->planned))
            run->config = fields[2];
        return;
    }
    if (run == nullptr)
    {
        runs.emplace_back();
        run = &runs.back();
        run->run = fields[1];
    }
    (began ? run->began : run->ended) = WithNumericOffset(fields[2]);
    run->command = fields[3];
    run->from = fields[4];
    run->to = fields[5];
    run->log = fields[6];
    if (began)
        run->hasPlan = fields.size() == kBeganFields && ParseImages(fields[7], run->planned);
    else
    {
        run->outcome = fields[7];
        run->exitCode = std::atoi(fields[8].c_str());
    }
}

} // namespace

bool ReadRunRecord(const platform::DirectoryHandle& folder, std::vector<RecordedRun>& runs, std::string& error)
{
    runs.clear();
    platform::RecordFile file;
    bool absent = false;
    if (!platform::OpenRecordFile(folder, kRunRecordName, false, file, absent, error))
        return absent;
    std::vector<char> chunk(kRecordReadChunk);
    std::string line;
    bool tooLong = false;
    int64_t got = 0;
    while ((got = platform::ReadRecordFile(file, chunk.data(), chunk.size())) > 0)
        for (int64_t i = 0; i < got; ++i)
        {
            const char c = chunk[static_cast<size_t>(i)];
            if (c == '\n')
            {
                if (!tooLong)
                    TakeLine(FindRecordLine(line), runs);
                line.clear();
                tooLong = false;
            }
            else if (line.size() >= kMaxRecordLineBytes)
                tooLong = true;
            else if (!tooLong)
                line.push_back(c);
        }
    // what follows the last line end is a line torn by a power cut, never
    // taken: a torn "ended" could read as done, and a torn "began" was never
    // on the disk before a write
    platform::CloseRecordFile(file);
    if (got < 0)
    {
        runs.clear();
        error = std::string(kRunRecordFile) + ": it can't be read";
        return false;
    }
    return true;
}

const RecordedRun* UnfinishedRun(const std::vector<RecordedRun>& runs)
{
    for (size_t i = runs.size(); i-- > 0;)
        if (runs[i].BeganWriting())
            return runs[i].Unfinished() ? &runs[i] : nullptr;
    return nullptr;
}

std::vector<std::string> VerifyRecordedPlan(const RecordedRun& run, const std::string& version, const FileTable& table)
{
    if (!run.hasPlan)
        return {"the run record holds no plan of that run"};
    UpgradePlan plan;
    plan.written = run.planned;
    plan.versionAfter = run.to;
    return VerifyAgainstPlan(plan, version, table);
}

std::string RecordedImageText(const PlannedImage& image)
{
    return Hex(image.offset) + " (" + (image.type == kTypeUnknown ? std::string() : image.typeName + ", ") +
           std::to_string(WordsOf(image.size)) + " words, CRC " + Hex(image.crc & 0xFFFF) + ")";
}

PlanShortfall ShortfallOfRecordedPlan(const RecordedRun& run, const FileTable& now, const UpgradePlan& upgrade,
                                      const std::string& config)
{
    PlanShortfall shortfall;
    if (!run.hasPlan)
        return shortfall;
    const auto same = [](const PlannedImage& image, const FlashFileRow* row) {
        return row != nullptr && row->sizeInWords == WordsOf(image.size) && row->crc == (image.crc & 0xFFFF);
    };
    // a later image of that configuration, written by this upgrade: the
    // package moved on, and the plan's file is replaced, not undone
    const auto written = [&](const PlannedImage& image) {
        for (const PlannedImage& writes : upgrade.written)
            if (writes.offset == image.offset)
                return true;
        return false;
    };
    const auto newer = [&](const PlannedImage& image, const FlashFileRow* row) {
        return row != nullptr && written(image) && !run.config.empty() && run.config == config &&
               image.type != kTypeUnknown && row->type == image.type && row->version > image.version;
    };
    for (const PlannedImage& image : run.planned)
    {
        const FlashFileRow* after = upgrade.after.AtOffset(image.offset);
        if (same(image, after) && !written(image))
        {
            PlannedImage kept = image;
            kept.entry = 0;
            kept.path = kKeptImagePath;
            kept.type = after->type;
            kept.typeName = after->typeName;
            kept.version = after->version;
            shortfall.kept.push_back(kept);
        }
        if (same(image, after) || newer(image, after))
            continue;
        (same(image, now.AtOffset(image.offset)) ? shortfall.undone : shortfall.lacking).push_back(image);
    }
    return shortfall;
}

RunRecorder::RunRecorder(std::string command, const platform::DirectoryHandle& folder)
    : command_(std::move(command)), folder_(folder), run_(NewRunId())
{
}

RunRecorder::~RunRecorder()
{
    platform::CloseRecordFile(file_);
}

bool RunRecorder::Append(const std::string& line, std::string& error)
{
    bool absent = false;
    if (file_.fd == -1 && !platform::OpenRecordFile(folder_, kRunRecordName, true, file_, absent, error))
        return false;
    if (platform::AppendRecordLine(file_, line, error))
        return true;
    error = std::string(kRunRecordFile) + ": " + error;
    return false;
}

std::string RunRecorder::Line(const char* kind, const std::string& run, const std::string& command,
                              const std::string& from, const std::string& to, const std::string& log) const
{
    std::string line = kind;
    for (const std::string& field : {run, UtcNow(), command, from, to, log})
        line += kSeparator + Field(field);
    return line;
}

bool RunRecorder::Began(const std::string& from, const std::string& to, const std::string& log,
                        const std::vector<PlannedImage>& images, const std::string& config, std::string& error)
{
    const std::string field = ImagesField(images);
    if (!Append(Line(kBegan, run_, command_, from, to, log) + kSeparator + field + "\n", error))
        return false;
    // a plan too long for its line is no plan, and has no files either
    if (field == kImagesField)
        return true;
    return Append(std::string(kPlan) + kSeparator + run_ + kSeparator + Field(config) + kSeparator +
                      FilesField(images) + "\n",
                  error);
}

bool RunRecorder::Signed(const std::string& keyId, std::string& error)
{
    return Append(std::string(kSigner) + kSeparator + run_ + kSeparator + Field(keyId) + "\n", error);
}

bool RunRecorder::EndedVerifiedLater(const RecordedRun& earlier, std::string& error)
{
    return Append(Line(kEnded, earlier.run, earlier.command + kVerifiedLater, earlier.from, earlier.to, earlier.log) +
                      kSeparator + kRunOutcomeDone + kSeparator + "0\n",
                  error);
}

void RunRecorder::Ended(const std::string& from, const std::string& to, const std::string& log,
                        const std::string& outcome, int exitCode, int64_t logStart, const std::string& reason)
{
    std::string error;
    if (!Append(Line(kEnded, run_, command_, from, to, log) + kSeparator + Field(outcome) + kSeparator +
                    std::to_string(exitCode) + "\n",
                error))
        return;
    Append(std::string(kDetail) + kSeparator + run_ + kSeparator +
               (logStart >= 0 ? std::to_string(logStart) : std::string()) + kSeparator +
               Field(reason.substr(0, kMaxReasonBytes)) + "\n",
           error);
}

} // namespace host
