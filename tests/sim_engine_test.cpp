// The simulated sensor behind the device engine, driven through the engine's
// classes as the library drives it, and checked through its sensor file,
// its flash bytes, its journal and the control header. What any engine must
// do, through the interface alone, is engine_contract_test.cpp's.
#include <device_records.h>
#include <engine_objects.h>
#include <sim_control.h>

#include <XnOS.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "hold_probe.h"
#include "package_kit.h"
#include "temp_dir.h"
#include "test_platform.h"

using nlohmann::json;

// Found by argument lookup for the comparisons and messages of the tests.
namespace sim
{

// It sits in namespace sim so that comparing two vectors of SimFile finds it as well as comparing
// two entries. The seven fields are those that Table and FileOf fill in; a field left out here
// would let a wrong table pass as equal to the expected one.
inline bool operator==(const SimFile& a, const SimFile& b)
{
    return a.id == b.id && a.type == b.type && a.version == b.version && a.offset == b.offset && a.size == b.size &&
           a.crc == b.crc && a.attributes == b.attributes;
}

// googletest prints through this when a comparison fails. Without it a mismatch between tables
// would show as raw bytes, and the id or offset that differs could not be read from the test log.
inline std::ostream& operator<<(std::ostream& out, const SimFile& f)
{
    return out << "{id " << f.id << " type " << f.type << " version " << f.version << " offset " << f.offset << " size "
               << f.size << " crc " << f.crc << " attributes " << f.attributes << "}";
}

} // namespace sim

namespace
{

constexpr const char* kSensorFile = sim::kSensorFileName;
// The engine derives this name and the lock's from the sensor file's, swapping the extension, so
// the three constants belong together. They are relative: the tests look for them in the current
// directory.
constexpr const char* kFlashDir = "sim-sensor.flash";
constexpr const char* kLockFile = "sim-sensor.lock";

// Takes the characters by the string's length, so a zero byte inside the text would be kept and no
// terminator is added. Bytes("abc") is three bytes, which the sensor's table counts as two words.
std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// An image with the kit's 16-byte header in front of payload, its magic
// replaced by magic.
std::vector<uint8_t> HeaderImage(const char magic[4], uint16_t type, uint32_t version, const std::string& payload)
{
    // Type, version and payload go through the kit, then the first four bytes are overwritten. The
    // rest of the header therefore stays well formed, and a test that passes another magic varies
    // nothing else.
    std::vector<uint8_t> bytes = kit::MakeImage(type, version, Bytes(payload));
    std::copy(magic, magic + 4, bytes.begin());
    return bytes;
}

// A sensor with four files; id 3 is free.
json FourFileSensor()
{
    // Offsets are in bytes but sizes in 16-bit words, so file 1 covers 0x10000 up to 0x12000. Its
    // version 84082708 is 0x05030014, the firmware's 5.3.20 packed into one number. The tests
    // flash into the gaps below 0x10000 and from 0x100000 up, and they expect a new file to become
    // id 3 and so stand at index 2 of the table.
    return json::parse(R"({
      "firmware": { "major": 5, "minor": 3, "build": 20 },
      "files": [
        { "id": 1, "type": 6,  "version": 84082708, "offset": 65536,  "size": 4096, "crc": 4660, "attributes": 32768 },
        { "id": 2, "type": 12, "version": 16777217, "offset": 196608, "size": 100,  "crc": 17,   "attributes": 0 },
        { "id": 4, "type": 7,  "version": 0,        "offset": 327680, "size": 8,    "crc": 0,    "attributes": 1 },
        { "id": 5, "type": 25, "version": 0,        "offset": 458752, "size": 1,    "crc": 2,    "attributes": 0 }
      ]
    })");
}

// Indexing a const json object requires the key to be there, so an item must have all seven keys.
// A hand-written sensor that leaves some out can be read this way only after the engine has
// rewritten its file, as the test of the flash's limits does.
sim::SimFile FileOf(const json& item)
{
    sim::SimFile file;
    file.id = item["id"];
    file.type = item["type"];
    file.version = item["version"];
    file.offset = item["offset"];
    file.size = item["size"];
    file.crc = item["crc"];
    file.attributes = item["attributes"];
    return file;
}

// Seconds after which a test that must not wait on a FIFO ends the process
// rather than hang.
constexpr unsigned kHangGuardSeconds = 20;

// Another process that opens the sensor file in a mode, changes it once (so
// the file is replaced under its hold), and keeps it open until it is told
// to let go: by Close, by EngineShutdown, by exiting, or by being killed.
class HoldingProcess
{
public:
    explicit HoldingProcess(XnDeviceSharingMode mode) : probe_(mode)
    {
        // The change is asked for only if the open succeeded, so Opened() gives the first status
        // that was not OK. For a refused open that is the refusal itself, and such a process has
        // altered nothing.
        opened_ = probe_.Call(kProbeOpen);
        if (opened_ == XN_STATUS_OK)
            opened_ = probe_.Call(kProbeChange);
    }

    // The probe's status of EngineInit, CreateSensor and the change.
    XnStatus Opened() const { return opened_; }
    // kProbeClose or kProbeShutdown: the probe's status of the call.
    XnStatus Tell(char command) { return probe_.Call(command); }
    void Exit() { probe_.Exit(); }
    void Kill() { probe_.Kill(); }

private:
    HoldProbe probe_;
    // Starts as an error so that it cannot read as a successful open before the probe has
    // answered.
    XnStatus opened_ = XN_STATUS_ERROR;
};

// The engine's state belongs to the process, not to device_: the sim control calls, the call
// counters, the faults and an in-memory sensor would carry over from one test to the next. The
// fixture therefore resets it on both sides of a test, and the helpers below wrap the device's
// properties as typed calls.
class EngineTest : public TempDirTest
{
protected:
    void SetUp() override
    {
        // The base comes first because the tests name their files relative to its directory. The
        // variables are cleared so that a value from the caller's shell cannot point a test at
        // another sensor file, add a journal to a directory listing or slow down each flash.
        TempDirTest::SetUp();
        for (const char* name : {"XNEE_SENSOR_FILE", "XNEE_JOURNAL", "XNEE_DELAY_MS"})
            UnsetEnv(name);
        sim::ResetEngine();
    }

    void TearDown() override
    {
        // Undoes SetUp in reverse: the engine is reset while the test's directory is still in
        // place, and the base takes its turn last. Tests may set the variables and return early on
        // a failed assertion, so they are cleared here rather than in the tests.
        sim::ResetEngine();
        for (const char* name : {"XNEE_SENSOR_FILE", "XNEE_JOURNAL", "XNEE_DELAY_MS"})
            UnsetEnv(name);
        TempDirTest::TearDown();
    }

    // Starts the engine as the library does and opens the sensor.
    XnStatus Open() { return OpenSensorAsTheLibraryDoes(device_, XN_DEVICE_EXCLUSIVE); }

    void OpenWith(const json& sensor)
    {
        // The file must be written before Open, since starting the engine already reads the faults
        // from it. A failed ASSERT here leaves just this helper; the calling test goes on and
        // reports its own failures too.
        WriteTextFile(kSensorFile, sensor.dump(2));
        ASSERT_EQ(Open(), XN_STATUS_OK);
    }

    XnStatus Flash(uint32_t offset, const char* path, uint16_t attributes = 0)
    {
        // The request holds the path as a pointer, so the caller's string has to live until
        // SetProperty returns. The buffer's size must match the record: one byte less is refused
        // with XN_STATUS_INVALID_BUFFER_SIZE. The offset is in bytes.
        FlashFileRequest request{offset, path, attributes};
        return device_.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FLASH_FILE,
                                   XnGeneralBufferPack(&request, sizeof(request)));
    }

    // The id travels as a 64-bit number although the table's ids have 16 bits. That lets a test
    // pass 0x10003 and see that the engine does not cut it down to 3.
    XnStatus Delete(uint64_t id) { return device_.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_DELETE_FILE, id); }

    XnStatus SetAttributes(uint16_t id, uint16_t attributes)
    {
        FileAttributesRequest request{id, attributes};
        return device_.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FILE_ATTRIBUTES,
                                   XnGeneralBufferPack(&request, sizeof(request)));
    }

    // The cast selects the form of SetProperty that takes a 64-bit number, and the journal then
    // shows the value as 0.
    XnStatus Reset() { return device_.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_RESET, XnUInt64(0)); }

    XnStatus GetVersion(FirmwareVersion& version)
    {
        return device_.GetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_VERSION,
                                   XnGeneralBufferPack(&version, sizeof(version)));
    }

    XnStatus GetList(std::vector<FlashFileEntry>& entries, uint16_t capacity, uint16_t& count)
    {
        // Count works in both directions: it goes in as the capacity of entries and comes back as
        // the engine's count. It is copied out whatever the status, so callers check the status
        // before they trust count.
        FlashFileList list{entries.data(), capacity};
        const XnStatus status = device_.GetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FILE_LIST,
                                                    XnGeneralBufferPack(&list, sizeof(list)));
        count = list.Count;
        return status;
    }

    // The table as "FileList" reports it.
    std::vector<sim::SimFile> Table()
    {
        // The loop below is bounded by the count and by this capacity, so a count larger than the
        // buffer could not make it read past the end.
        std::vector<FlashFileEntry> entries(100);
        uint16_t count = 0;
        EXPECT_EQ(GetList(entries, 100, count), XN_STATUS_OK);
        std::vector<sim::SimFile> files;
        for (uint16_t i = 0; i < count && i < 100; ++i)
        {
            const FlashFileEntry& e = entries[i];
            // This is aggregate initialisation, so the values must keep the order of SimFile's
            // members: id, type, version, offset, size, crc, attributes. Offset and size are both
            // plain numbers, and swapping them would still compile.
            files.push_back({e.Id, e.Type, e.Version, e.Offset, e.SizeInWords, e.Crc, e.Attributes});
        }
        return files;
    }

    // The table as the sensor file holds it, which must be valid JSON.
    std::vector<sim::SimFile> FileTable(const std::string& path = kSensorFile)
    {
        // With exceptions turned off, broken text gives a discarded value instead of a throw. The
        // test then records a failure that names the file and goes on with an empty table.
        const json document = json::parse(ReadTextFile(path), nullptr, false);
        EXPECT_FALSE(document.is_discarded()) << path << " is not JSON";
        std::vector<sim::SimFile> files;
        if (!document.is_discarded())
            for (const json& item : document["files"])
                files.push_back(FileOf(item));
        return files;
    }

    // One device object serves a whole test. A test that needs a fresh connection closes and opens
    // it again, or calls CreateSensor a second time without a Close.
    EngineDevice device_{0};
};

// What the engine's library exports: its two classes and the simulator's
// control calls (their mangled names hold the class or namespace name), and
// nothing of its own insides or of the standard library it links. On
// Windows the classes have Visual C++'s names, the control calls GCC's.
TEST(EngineExports, AreTheClassesAndTheControlCallsOnly)
{
    const char* const device = kEngineDeviceClassName;
    const char* const properties = kEnginePropertySetClassName;
    const std::set<std::string> names = ExportedNames(QU_ENGINE_PATH);
    const auto holds = [](const std::string& name, const char* part) { return name.find(part) != std::string::npos; };
    // Looking for EngineInit first keeps the loop below from passing on an empty set, which is
    // what a library that exports nothing, or a list that could not be read, would give.
    EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                            [&](const std::string& name) { return holds(name, device) && holds(name, "EngineInit"); }))
        << "no XnVDevice::EngineInit among " << names.size() << " names";
    // Under GCC's mangling a namespace is written with its length in front, so names from sim
    // contain "3sim". The match is on any part of the name, which also admits a class's vtable and
    // type information.
    for (const std::string& name : names)
        EXPECT_TRUE(holds(name, device) || holds(name, properties) || holds(name, "3sim")) << name;
}

// ------------------------------------------------------ refusals of calls

// The refusals through the interface are the contract's; here the
// simulator's own statuses of them, and that none touches a file.
TEST_F(EngineTest, RefusedCallsGiveTheSimulatorsStatusesAndTouchNoFile)
{
    WriteTextFile(kSensorFile, FourFileSensor().dump());
    WriteBinaryFile("image.bin", Bytes("abc"));
    const std::string before = ReadTextFile(kSensorFile);
    // These two calls have to come before the first Open, which starts the engine. The sensor file
    // is already in place, so its absence cannot be the reason for the refusal.
    EXPECT_EQ(device_.CreateSensor("*:0", nullptr, XN_DEVICE_EXCLUSIVE), sim::kStatusEngineNotStarted);
    EXPECT_EQ(EngineDevice::EngineShutdown(), sim::kStatusEngineNotStarted);

    // on a closed sensor
    ASSERT_EQ(Open(), XN_STATUS_OK);
    // Close ends the connection but leaves the engine started, hence the different status from
    // here on. The image exists and id 1 is in the table, so the closed sensor is the one thing
    // wrong with these requests.
    ASSERT_EQ(device_.Close(), XN_STATUS_OK);
    EXPECT_EQ(Flash(0x1000, "image.bin"), XN_STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(SetAttributes(1, 0), XN_STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Delete(1), XN_STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Reset(), XN_STATUS_DEVICE_NOT_CONNECTED);

    // on an open one, a wrong operation or a wrong size
    ASSERT_EQ(Open(), XN_STATUS_OK);
    // The cases below send otherwise valid requests in a wrong form. DeleteFile gets 8 bytes, as
    // wide as the number it expects, so the refusal comes from the kind of call and not from the
    // size.
    std::vector<uint8_t> buffer(64, 0x55);
    FlashFileRequest flash{0x1000, "image.bin", 0};
    FileAttributesRequest attributes{1, 0};
    auto set = [&](const char* property, void* data, size_t size) {
        return device_.SetProperty(XN_EE_MODULE_DEVICE, property,
                                   XnGeneralBufferPack(data, static_cast<XnUInt32>(size)));
    };
    const struct
    {
        const char* name;
        std::function<XnStatus()> call;
        XnStatus expected;
    } cases[] = {
        {"get of a set property",
         [&] {
             return device_.GetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FLASH_FILE,
                                        XnGeneralBufferPack(&flash, sizeof(flash)));
         },
         sim::kStatusWrongOperation},
        {"FlashFile as a number",
         [&] { return device_.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FLASH_FILE, XnUInt64(1)); },
         sim::kStatusWrongOperation},
        {"DeleteFile as a buffer", [&] { return set(XN_EE_PROPERTY_DELETE_FILE, buffer.data(), 8); },
         sim::kStatusWrongOperation},
        {"FlashFile short", [&] { return set(XN_EE_PROPERTY_FLASH_FILE, &flash, sizeof(flash) - 1); },
         XN_STATUS_INVALID_BUFFER_SIZE},
        {"FileAttributes short", [&] { return set(XN_EE_PROPERTY_FILE_ATTRIBUTES, &attributes, 3); },
         XN_STATUS_INVALID_BUFFER_SIZE},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
    // The text was saved before the first refused call, so this one comparison covers the calls
    // before start-up, those on the closed sensor and the whole table of cases. A missing flash
    // folder shows that no request got as far as storing bytes.
    EXPECT_EQ(ReadTextFile(kSensorFile), before);
    EXPECT_FALSE(PathExists(kFlashDir));
}

// ------------------------------------------------------------ sensor file

TEST_F(EngineTest, ASensorFileThatIsNoSensorIsAStatusOfCreateSensor)
{
    const std::string good = FourFileSensor().dump();
    // In text, nullopt means that no file exists, while an empty string means a file of no bytes;
    // the two give different statuses. The numeric rows sit just past a limit: 65536 is the first
    // value above 16 bits, and 4294967297 is one more than the 4294967296 bytes that 32-bit
    // offsets can reach, which is itself accepted.
    const struct
    {
        const char* name;
        std::optional<std::string> text;
        XnStatus expected;
    } cases[] = {
        {"no file", std::nullopt, XN_STATUS_DEVICE_NOT_CONNECTED},
        {"empty", "", sim::kStatusBadSensorFile},
        {"truncated", good.substr(0, good.size() / 2), sim::kStatusBadSensorFile},
        {"not JSON", "firmware = 5.3.20", sim::kStatusBadSensorFile},
        {"an array", "[]", sim::kStatusBadSensorFile},
        {"null", "null", sim::kStatusBadSensorFile},
        {"no firmware", R"({"files": []})", sim::kStatusBadSensorFile},
        {"major as text", R"({"firmware": {"major": "5", "minor": 3, "build": 20}})", sim::kStatusBadSensorFile},
        {"major above 255", R"({"firmware": {"major": 256, "minor": 3, "build": 20}})", sim::kStatusBadSensorFile},
        {"build missing", R"({"firmware": {"major": 5, "minor": 3}})", sim::kStatusBadSensorFile},
        {"files not a list", R"({"firmware": {"major": 5, "minor": 3, "build": 20}, "files": {}})",
         sim::kStatusBadSensorFile},
        {"negative id",
         R"({"firmware": {"major": 5, "minor": 3, "build": 20}, "files": [{"id": -1, "type": 1, "offset": 0}]})",
         sim::kStatusBadSensorFile},
        {"fractional offset",
         R"({"firmware": {"major": 5, "minor": 3, "build": 20}, "files": [{"id": 1, "type": 1, "offset": 1.5}]})",
         sim::kStatusBadSensorFile},
        {"crc above 16 bits",
         R"({"firmware": {"major": 5, "minor": 3, "build": 20}, "files": [{"id": 1, "type": 1, "offset": 0, "crc": 65536}]})",
         sim::kStatusBadSensorFile},
        {"same id twice",
         R"({"firmware": {"major": 5, "minor": 3, "build": 20}, "files": [{"id": 1, "type": 1, "offset": 0}, {"id": 1, "type": 1, "offset": 8}]})",
         sim::kStatusBadSensorFile},
        {"flash size 0", R"({"firmware": {"major": 5, "minor": 3, "build": 20}, "flash_size": 0})",
         sim::kStatusBadSensorFile},
        {"flash size above 4 GiB", R"({"firmware": {"major": 5, "minor": 3, "build": 20}, "flash_size": 4294967297})",
         sim::kStatusBadSensorFile},
        {"flash size as text", R"({"firmware": {"major": 5, "minor": 3, "build": 20}, "flash_size": "16M"})",
         sim::kStatusBadSensorFile},
        {"flash size of 4 GiB", R"({"firmware": {"major": 5, "minor": 3, "build": 20}, "flash_size": 4294967296})",
         XN_STATUS_OK},
        {"no table is an empty table", R"({"firmware": {"major": 5, "minor": 3, "build": 20}})", XN_STATUS_OK},
        {"in_memory as text", R"({"firmware": {"major": 5, "minor": 3, "build": 20}, "in_memory": "yes"})",
         sim::kStatusBadSensorFile},
    };
    // The engine is started once, ahead of the loop, so the rows test CreateSensor alone. Each
    // file is written after start-up, which shows that CreateSensor reads the sensor afresh.
    ASSERT_EQ(EngineDevice::EngineInit("", "./"), XN_STATUS_OK) << "no sensor file yet: no faults";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::remove(kSensorFile);
        if (c.text)
            WriteTextFile(kSensorFile, *c.text);
        EXPECT_EQ(device_.CreateSensor("*:0", nullptr, XN_DEVICE_EXCLUSIVE), c.expected);
        FirmwareVersion version;
        // A refused open must leave no connection, so reading the version fails as it does on a
        // closed sensor. The casts give both arms of the conditional the same type.
        const XnStatus expected =
            c.expected == XN_STATUS_OK ? XnStatus(XN_STATUS_OK) : XnStatus(XN_STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(GetVersion(version), expected);
        // Rows that open successfully must not leave a sensor open for the next row. The status is
        // ignored because after a refused open there is nothing to close.
        device_.Close();
    }
    WriteTextFile(kSensorFile, good);
    EXPECT_EQ(device_.CreateSensor("*:0", nullptr, XN_DEVICE_EXCLUSIVE), XN_STATUS_OK)
        << "the engine survives them all";
}

TEST_F(EngineTest, EngineInitRefusesFaultsItCannotRead)
{
    // The fragment has no braces, so each row can splice its faults or swaps beside a valid
    // firmware. A refusal then comes from the spliced part.
    const std::string firmware = R"("firmware": {"major": 5, "minor": 3, "build": 20})";
    const struct
    {
        const char* name;
        std::string text;
        XnStatus expected;
    } cases[] = {
        {"not JSON", "{", sim::kStatusBadSensorFile},
        {"empty", "", sim::kStatusBadSensorFile},
        {"faults not a list", "{" + firmware + R"(, "faults": {}})", sim::kStatusBadSensorFile},
        {"fault without status", "{" + firmware + R"(, "faults": [{"call": "Close"}]})", sim::kStatusBadSensorFile},
        {"nth 0", "{" + firmware + R"(, "faults": [{"call": "Close", "nth": 0, "status": 1}]})",
         sim::kStatusBadSensorFile},
        {"sticky as text", "{" + firmware + R"(, "faults": [{"call": "*", "status": 1, "sticky": "yes"}]})",
         sim::kStatusBadSensorFile},
        {"status above 32 bits", "{" + firmware + R"(, "faults": [{"call": "*", "status": 4294967296}]})",
         sim::kStatusBadSensorFile},
        {"swaps not a list", "{" + firmware + R"(, "swap_images": {"nth": 1, "with": "a.bin"}})",
         sim::kStatusBadSensorFile},
        {"swap without a file", "{" + firmware + R"(, "swap_images": [{"nth": 1}]})", sim::kStatusBadSensorFile},
        {"swap with an empty name", "{" + firmware + R"(, "swap_images": [{"nth": 1, "with": ""}]})",
         sim::kStatusBadSensorFile},
        {"swap without nth", "{" + firmware + R"(, "swap_images": [{"with": "a.bin"}]})", sim::kStatusBadSensorFile},
        {"swap nth 0", "{" + firmware + R"(, "swap_images": [{"nth": 0, "with": "a.bin"}]})",
         sim::kStatusBadSensorFile},
        {"good faults, broken firmware: later", R"({"firmware": 5, "faults": [{"call": "Close", "status": 1}]})",
         XN_STATUS_OK},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteTextFile(kSensorFile, c.text);
        EXPECT_EQ(EngineDevice::EngineInit("", "./"), c.expected);
    }
    // This relies on the last row's file still being in place. EngineInit accepted it because its
    // faults are good, and the broken firmware shows up here, when the sensor is opened. A row
    // added after that one would change what this line tests.
    EXPECT_EQ(device_.CreateSensor("*:0", nullptr, XN_DEVICE_EXCLUSIVE), sim::kStatusBadSensorFile);
}

// The sensor file with a note nested so that the document has levels levels
// of arrays and objects, the outermost object being the first.
std::string NestedSensor(size_t levels)
{
    // Drops the closing brace, adds the note and closes the object again. The object is level one
    // and the note adds levels - 1 arrays, so for 3 the text ends in "note": [[]]}. Levels must be
    // at least 2, since 1 would leave the note without a value.
    std::string text = FourFileSensor().dump();
    text.pop_back();
    return text + R"(, "note": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST_F(EngineTest, ASensorFileThatIsNotAPlainSmallShallowFileIsRefusedAtOnce)
{
    const std::string good = FourFileSensor().dump();
    // JSON ignores trailing spaces, so the padded text differs from the good one in size alone.
    // The size must not be below that of good, or the unsigned subtraction would wrap around.
    auto padded = [&](uint64_t size) { return good + std::string(size - good.size(), ' '); };
    struct Case
    {
        const char* name;
        std::function<void()> make; // puts something at the sensor file's place
        XnStatus expected;
        bool plants = false; // a FIFO or a link
    };
    const std::vector<Case> cases = PlantableRows<Case>({
        {"a FIFO", [] { ASSERT_TRUE(MakeFifo(kSensorFile)); }, sim::kStatusBadSensorFile, true},
        {"a directory", [] { MakeDirs(kSensorFile); }, sim::kStatusBadSensorFile},
        {"a device", [] { ASSERT_TRUE(MakeSymlink("/dev/zero", kSensorFile)); }, sim::kStatusBadSensorFile, true},
        {"one byte over the size cap", [&] { WriteTextFile(kSensorFile, padded(sim::kMaxSensorFileSize + 1)); },
         sim::kStatusBadSensorFile},
        {"at the size cap", [&] { WriteTextFile(kSensorFile, padded(sim::kMaxSensorFileSize)); }, XN_STATUS_OK},
        {"nested one level too deep", [] { WriteTextFile(kSensorFile, NestedSensor(sim::kMaxSensorFileDepth + 1)); },
         sim::kStatusBadSensorFile},
        {"nested to the limit", [] { WriteTextFile(kSensorFile, NestedSensor(sim::kMaxSensorFileDepth)); },
         XN_STATUS_OK},
        {"100,000 brackets deep", [] { WriteTextFile(kSensorFile, NestedSensor(100000)); }, sim::kStatusBadSensorFile},
        {"brackets in a text nest nothing",
         [&] {
             // The quote in the middle is written to the file as an escaped one. A depth count
             // that took it for the end of the string would see the 100 braces after it as nesting
             // and refuse a valid file.
             json sensor = FourFileSensor();
             sensor["note"] = std::string(100, '[') + "\"" + std::string(100, '{');
             WriteTextFile(kSensorFile, sensor.dump());
         },
         XN_STATUS_OK},
    });
    // Opening a FIFO that has no writer can block forever, and a device such as /dev/zero has no
    // end to read to. The guard turns such a hang into a failed run.
    ArmHangGuard(kHangGuardSeconds);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // remove_all handles a file, a directory and a link alike, and for a link it removes the
        // link and not what it points to. The good file goes in for one EngineInit, so that the
        // engine is started when CreateSensor meets what the row puts in its place.
        std::filesystem::remove_all(kSensorFile);
        WriteTextFile(kSensorFile, good);
        ASSERT_EQ(EngineDevice::EngineInit("", "./"), XN_STATUS_OK);
        std::filesystem::remove_all(kSensorFile);
        c.make();
        EXPECT_EQ(device_.CreateSensor("*:0", nullptr, XN_DEVICE_EXCLUSIVE), c.expected);
        EXPECT_EQ(EngineDevice::EngineInit("", "./"), c.expected) << "EngineInit reads the faults from it";
        if (c.expected == XN_STATUS_OK)
        {
            // a change writes the document back whole, and it opens again
            ASSERT_EQ(SetAttributes(1, 0), XN_STATUS_OK);
            EXPECT_EQ(device_.CreateSensor("*:0", nullptr, XN_DEVICE_EXCLUSIVE), XN_STATUS_OK);
        }
        device_.Close();
    }
    // Disarmed before the test returns, since the guard would otherwise end the process during a
    // later test.
    ArmHangGuard(0);
    std::filesystem::remove_all(kSensorFile);
}

TEST_F(EngineTest, SensorFileIsNamedByTheEnvironmentOrFoundInTheGivenDirectory)
{
    MakeDirs("dir");
    MakeDirs("other");
    json sensor = FourFileSensor();
    WriteTextFile("dir/sim-sensor.json", sensor.dump());
    // The two sensors differ in their build number, 20 against 99, which is how the version read
    // below tells which file was opened.
    sensor["firmware"]["build"] = 99;
    WriteTextFile("other/mine.json", sensor.dump());
    const struct
    {
        const char* name;
        const char* variable;
        const char* directory;
        std::string path;
        uint16_t build;
    } cases[] = {
        {"directory with slash", nullptr, "dir/", "dir/sim-sensor.json", 20},
        // joined with the system's separator
        {"directory without slash", nullptr, "dir", Native("dir/sim-sensor.json"), 20},
        {"variable wins", "other/mine.json", "dir/", "other/mine.json", 99},
    };
    WriteBinaryFile("image.bin", Bytes("abc"));
    const std::string here = std::filesystem::current_path().string();
    for (const auto& c : cases)
    {
        // The variable stays set once a row has set it, so the row that uses it comes last. Any
        // row after it would have its directory overridden as well; TearDown clears it.
        SCOPED_TRACE(c.name);
        if (c.variable)
            SetEnv("XNEE_SENSOR_FILE", c.variable);
        ASSERT_EQ(EngineDevice::EngineInit("", c.directory), XN_STATUS_OK);
        ASSERT_EQ(device_.CreateSensor("*:0", nullptr, XN_DEVICE_EXCLUSIVE), XN_STATUS_OK);
        // resolved at start-up, so a later change of directory keeps the sensor
        EXPECT_EQ(sim::SensorFilePath(), here + Native("/") + c.path);
        FirmwareVersion version;
        ASSERT_EQ(GetVersion(version), XN_STATUS_OK);
        // The path string alone could be right while another file was read, so the build number
        // confirms the file that was opened.
        EXPECT_EQ(version.Build, c.build);
        // The flash folder sits beside the sensor file, named like it.
        ASSERT_EQ(Flash(0x1000, "image.bin"), XN_STATUS_OK);
        // Cuts the five characters of ".json": "dir/sim-sensor.json" gives "dir/sim-sensor.flash".
        // The lock file's name is made the same way below.
        const std::string flashDir = c.path.substr(0, c.path.size() - 5) + ".flash";
        // a host that moves to another directory still writes this sensor
        // (the image by its absolute path: as root a relative one is read
        // only from beneath the current directory)
        std::filesystem::current_path("other");
        EXPECT_EQ(Flash(0x2000, (std::filesystem::path(here) / "image.bin").string().c_str()), XN_STATUS_OK);
        // The directory is restored before the checks because they use relative paths. The flash
        // above is an EXPECT and not an ASSERT, so even a failure reaches this line and later rows
        // start in the right place.
        std::filesystem::current_path(here);
        EXPECT_TRUE(PathExists(flashDir + "/00002000.bin"));
        EXPECT_EQ(ReadBinaryFile(flashDir + "/00001000.bin"), Bytes("abc"));
        EXPECT_TRUE(PathExists(c.path.substr(0, c.path.size() - 5) + ".lock")) << "the lock file sits beside it too";
    }
}

// ------------------------------------------------------------------- hold

// What the engine creates or writes beside the sensor file, its lock and its
// flash folder, is never reached through a link at its name: whoever may
// change the package would choose where a run writes. As root it follows
// only root's own links to a sensor file, not another user's, which would
// let that user choose the sensor that root rewrites.
TEST_F(EngineTest, ItsLockAndFlashFolderAndAnotherUsersSensorLinkAreNotFollowed)
{
    if (!kCanPlantFifosAndLinks)
        GTEST_SKIP() << "no symbolic link can be planted here";
    // The lock's link points to a name that does not exist yet, so following it would create a
    // file in elsewhere and change the listing. The third row moves the real sensor file there and
    // gives the link to another user, which takes root to set up.
    const struct
    {
        const char* name;
        std::function<void()> plant;
        bool asRoot; // the row needs root (another user's link)
    } cases[] = {
        {"the lock a link", [] { ASSERT_TRUE(MakeSymlink("elsewhere/created", kLockFile)); }, false},
        {"the flash folder a link", [] { ASSERT_TRUE(MakeSymlink("elsewhere", kFlashDir)); }, false},
        {"the sensor file another user's link",
         [] {
             std::filesystem::rename(kSensorFile, "elsewhere/" + std::string(kSensorFile));
             ASSERT_TRUE(MakeSymlink("elsewhere/" + std::string(kSensorFile), kSensorFile));
             ASSERT_TRUE(GiveToUser(kSensorFile, OtherUserId()));
         },
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.asRoot && (!RunsAsSuperuser() || OtherUserId() < 0))
            continue;
        // Empties the current directory, the test's own, so that links and files planted by the
        // previous row do not influence this one.
        for (const auto& entry : std::filesystem::directory_iterator("."))
            std::filesystem::remove_all(entry.path());
        MakeDirs("elsewhere");
        WriteTextFile(kSensorFile, FourFileSensor().dump());
        WriteBinaryFile("image.bin", Bytes("123456789"));
        c.plant();
        const std::vector<std::string> before = ListDir("elsewhere");
        // This is non-empty just in the row that moved the sensor file into elsewhere. It serves
        // below both as the text to compare with and as the sign that the open itself had to be
        // refused.
        const std::string sensor = PathExists("elsewhere/" + std::string(kSensorFile))
                                       ? ReadTextFile("elsewhere/" + std::string(kSensorFile))
                                       : std::string();
        const XnStatus opened = Open();
        // For the lock and the flash folder either refusal will do: the open may fail, or it may
        // succeed and the flash fail. What counts in both cases is that elsewhere lists the same
        // names afterwards.
        if (opened == XN_STATUS_OK)
        {
            EXPECT_NE(Flash(0x100000, "image.bin"), XN_STATUS_OK) << "flashed through the link";
            EXPECT_EQ(device_.Close(), XN_STATUS_OK);
        }
        EXPECT_EQ(ListDir("elsewhere"), before) << "the engine wrote where the link leads";
        if (!sensor.empty())
        {
            EXPECT_NE(opened, XN_STATUS_OK) << "opened another user's link";
            EXPECT_EQ(ReadTextFile("elsewhere/" + std::string(kSensorFile)), sensor);
        }
        sim::ResetEngine();
    }
}

// As root the engine reads an image that the library names by a relative
// path only from beneath its current directory, the package: a link to a
// file out of it (one the package's owner planted after the tool looked)
// is not followed, and nothing of that file reaches the flash. A link that
// stays inside is followed.
TEST_F(EngineTest, AsRootAnImageLinkedOutOfThePackageIsNotRead)
{
    if (!kCanPlantFifosAndLinks || !RunsAsSuperuser())
        GTEST_SKIP() << "needs root and symbolic links";
    // A second temporary directory, not beneath the current one, so the link to it really leaves
    // the package. The fixture does not know of it, which is why the test removes it at the end.
    const std::string outside = MakeTempDirectory();
    ASSERT_FALSE(outside.empty());
    WriteBinaryFile(outside + "/secret.bin", Bytes("root's own bytes"));
    MakeDirs("images");
    WriteBinaryFile("images/inside.bin", Bytes("123456789"));
    ASSERT_TRUE(MakeSymlink(outside + "/secret.bin", "out.bin"));
    ASSERT_TRUE(MakeSymlink("images/inside.bin", "in.bin"));
    OpenWith(FourFileSensor());
    const std::vector<sim::SimFile> before = Table();
    EXPECT_EQ(Flash(0x100000, "out.bin"), XN_STATUS_OS_FILE_OPEN_FAILED);
    EXPECT_EQ(Table(), before) << "a file was flashed from out of the package";
    EXPECT_FALSE(PathExists(std::string(kFlashDir) + "/00100000.bin"));
    // The same offset as the refused flash, so this also shows that the refusal did not leave the
    // place taken.
    EXPECT_EQ(Flash(0x100000, "in.bin"), XN_STATUS_OK);
    EXPECT_EQ(ReadBinaryFile(std::string(kFlashDir) + "/00100000.bin"), Bytes("123456789"));
    // Removes the directory made outside the fixture's own.
    std::filesystem::remove_all(outside);
}

// Each row starts a holder, checks that this process is refused and that the refusal alters
// nothing, ends the hold in its own way and opens at once. Exit and kill give the holder no chance
// to close, so the hold has to end with the process and cannot rest on the lock file merely
// existing.
TEST_F(EngineTest, AnExclusiveHoldKeepsOtherProcessesOutUntilItEnds)
{
    const struct
    {
        const char* name;
        std::function<void(HoldingProcess&)> end;
    } cases[] = {
        {"Close", [](HoldingProcess& holder) { ASSERT_EQ(holder.Tell(kProbeClose), XN_STATUS_OK); }},
        {"EngineShutdown", [](HoldingProcess& holder) { ASSERT_EQ(holder.Tell(kProbeShutdown), XN_STATUS_OK); }},
        {"exit", [](HoldingProcess& holder) { holder.Exit(); }},
        {"killed", [](HoldingProcess& holder) { holder.Kill(); }},
    };
    WriteTextFile(kSensorFile, FourFileSensor().dump());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HoldingProcess holder(XN_DEVICE_EXCLUSIVE);
        ASSERT_EQ(holder.Opened(), XN_STATUS_OK);
        // Saved after the holder has made its change, which rewrote the sensor file. Saved any
        // earlier, the text would differ for that reason and not because of the refused open.
        const std::string before = ReadTextFile(kSensorFile);
        const std::vector<std::string> names = ListDir(".");
        // Cleared so that the last entry read below belongs to this row's open. The refused
        // CreateSensor must be journaled with its status like a successful one.
        sim::ClearJournal();

        EXPECT_EQ(Open(), sim::kStatusSensorHeld);
        const std::vector<sim::JournalEntry> journal = sim::Journal();
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal.back().call, "CreateSensor");
        EXPECT_EQ(journal.back().status, sim::kStatusSensorHeld);
        FirmwareVersion version;
        EXPECT_EQ(GetVersion(version), XN_STATUS_DEVICE_NOT_CONNECTED) << "a refused open opened nothing";
        EXPECT_EQ(ReadTextFile(kSensorFile), before);
        EXPECT_EQ(ListDir("."), names);

        c.end(holder);
        EXPECT_EQ(Open(), XN_STATUS_OK) << "the hold ended";
        // Gives up this process's hold, or the next row's holder would be the one refused.
        EXPECT_EQ(device_.Close(), XN_STATUS_OK);
    }
}

TEST_F(EngineTest, SharedOpensStandTogetherAndAnExclusiveOneStandsAlone)
{
    // The first mode is the other process's and the second is this one's. Two shared holds are the
    // one pair on the file that stands together. The in-memory row succeeds beside an exclusive
    // holder because that sensor takes no hold on the file.
    const struct
    {
        const char* name;
        XnDeviceSharingMode other;
        XnDeviceSharingMode mine;
        bool inMemory;
        XnStatus expected;
    } cases[] = {
        {"exclusive, then exclusive", XN_DEVICE_EXCLUSIVE, XN_DEVICE_EXCLUSIVE, false, sim::kStatusSensorHeld},
        {"exclusive, then shared", XN_DEVICE_EXCLUSIVE, XN_DEVICE_SHARED, false, sim::kStatusSensorHeld},
        {"shared, then exclusive", XN_DEVICE_SHARED, XN_DEVICE_EXCLUSIVE, false, sim::kStatusSensorHeld},
        {"shared, then shared", XN_DEVICE_SHARED, XN_DEVICE_SHARED, false, XN_STATUS_OK},
        {"exclusive, then in memory", XN_DEVICE_EXCLUSIVE, XN_DEVICE_EXCLUSIVE, true, XN_STATUS_OK},
    };
    WriteTextFile(kSensorFile, FourFileSensor().dump());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Runs before the holder starts, so that no hold or in-memory sensor left from the
        // previous row decides this one.
        sim::ResetEngine();
        HoldingProcess holder(c.other);
        ASSERT_EQ(holder.Opened(), XN_STATUS_OK);
        if (c.inMemory)
            sim::UseInMemorySensor(sim::SimSensorState());
        // The two calls are made directly because the fixture's Open asks for exclusive mode. An
        // in-memory sensor has to be in place by now, so that CreateSensor opens it instead of the
        // file.
        ASSERT_EQ(EngineDevice::EngineInit("", "./"), XN_STATUS_OK);
        EXPECT_EQ(device_.CreateSensor("*:0", nullptr, c.mine), c.expected);
        device_.Close();
    }
}

TEST_F(EngineTest, AReopenChangesTheModeOfTheHoldOrKeepsTheOldOne)
{
    WriteTextFile(kSensorFile, FourFileSensor().dump());
    // Opens exclusively first, so that the shared reopen on the next line has a stronger hold to
    // give up. No Close comes in between: the reopen itself has to change the mode.
    ASSERT_EQ(Open(), XN_STATUS_OK);
    ASSERT_EQ(device_.CreateSensor("*:0", nullptr, XN_DEVICE_SHARED), XN_STATUS_OK) << "the same process reopens";
    {
        // The block limits the life of the sharing process. The last reopen of this test expects
        // to be alone, so that process's hold has to be gone once the block ends.
        HoldingProcess sharing(XN_DEVICE_SHARED);
        EXPECT_EQ(sharing.Opened(), XN_STATUS_OK) << "the hold became shared";
        EXPECT_EQ(device_.CreateSensor("*:0", nullptr, XN_DEVICE_EXCLUSIVE), sim::kStatusSensorHeld);
        FirmwareVersion version;
        EXPECT_EQ(GetVersion(version), XN_STATUS_OK) << "the refused reopen left the sensor open";
    }
    // Refused in the constructor, so this process makes no change to the sensor file. Its refusal
    // proves that the failed exclusive reopen did not also drop the shared hold that was there
    // before it.
    HoldingProcess excluded(XN_DEVICE_EXCLUSIVE);
    EXPECT_EQ(excluded.Opened(), sim::kStatusSensorHeld) << "the shared hold stayed";
    ASSERT_EQ(device_.CreateSensor("*:0", nullptr, XN_DEVICE_EXCLUSIVE), XN_STATUS_OK) << "alone again";
    ASSERT_EQ(device_.Close(), XN_STATUS_OK);
}

// ------------------------------------------------------- reading properties

// The firmware's bytes are the contract's; the rest of the block is the
// simulator's pattern, so a reader that takes more than the four bytes shows.
TEST_F(EngineTest, VersionFillsTheWholeBlock)
{
    OpenWith(FourFileSensor());
    // Cleared first, so that bytes the engine leaves untouched read as 0 and fail the comparison.
    // The pattern begins after the four firmware bytes: byte 4 is 0xA0, byte 5 is 0xA1, and the
    // last, byte 32, is 0xBC.
    uint8_t block[33];
    std::fill(std::begin(block), std::end(block), 0);
    ASSERT_EQ(
        device_.GetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_VERSION, XnGeneralBufferPack(block, sizeof(block))),
        XN_STATUS_OK);
    for (size_t i = 4; i < sizeof(block); ++i)
        EXPECT_EQ(block[i], 0xA0 + (i - 4)) << "byte " << i;
}

// ---------------------------------------------------------------- changes

TEST_F(EngineTest, FlashFileTakesTypeVersionSizeAndCrcFromTheImage)
{
    const char magic[4] = {'Q', 'F', 'W', 'I'};
    const char otherMagic[4] = {'Q', 'F', 'W', 'X'};
    const std::vector<uint8_t> header = HeaderImage(magic, 6, 0x05040010, "payload!");
    // Type and version come from the image if it starts with a whole 16-byte header with the right
    // magic. Otherwise, as for the image cut at 15 bytes, the flash still succeeds and the file is
    // entered as SCRATCH_FILE with version 0.
    const struct
    {
        const char* name;
        std::vector<uint8_t> bytes;
        uint16_t type;
        uint32_t version;
    } cases[] = {
        {"header", header, 6, 0x05040010},
        {"marker header", HeaderImage(magic, 25, 0, ""), 25, 0},
        {"odd size, no header", Bytes("123456789"), SCRATCH_FILE, 0},
        {"other magic", HeaderImage(otherMagic, 6, 0x05040010, "x"), SCRATCH_FILE, 0},
        {"header cut at 15 bytes", std::vector<uint8_t>(header.begin(), header.begin() + 15), SCRATCH_FILE, 0},
        {"empty image", {}, SCRATCH_FILE, 0},
    };
    OpenWith(FourFileSensor());
    uint32_t offset = 0x100000;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteBinaryFile("image.bin", c.bytes);
        // Stepped before use, so the first row flashes at 0x110000 and the next at 0x120000. A
        // fresh offset in each row means that a bytes file found below was written by that row.
        offset += 0x10000;
        ASSERT_EQ(Flash(offset, "image.bin", 0x0102), XN_STATUS_OK);
        // The size is in words, rounded up: 9 bytes make 5 words and an empty image makes 0. The
        // checksum is the low 16 bits of a CRC-32 over the whole image, header included.
        const sim::SimFile expected{3,
                                    c.type,
                                    c.version,
                                    offset,
                                    static_cast<uint32_t>((c.bytes.size() + 1) / 2),
                                    static_cast<uint16_t>(kit::Crc32(c.bytes)),
                                    0x0102};
        EXPECT_EQ(Table()[2], expected) << "new file at the lowest free id, in id order";
        EXPECT_EQ(FileTable()[2], expected);
        char name[32];
        std::snprintf(name, sizeof(name), "%s/%08x.bin", kFlashDir, offset);
        EXPECT_EQ(ReadBinaryFile(name), c.bytes);
        // Frees id 3 again, since each row expects its file to get that id and to stand at index
        // 2.
        ASSERT_EQ(Delete(3), XN_STATUS_OK);
    }
    // The rows compare the engine with the kit's CRC, so an error shared by both would go unseen.
    // This pins the kit to the published check value of CRC-32.
    EXPECT_EQ(static_cast<uint16_t>(kit::Crc32(Bytes("123456789"))), 0x3926) << "known answer 0xCBF43926";
}

TEST_F(EngineTest, FlashFileAtATakenOffsetReplacesThatFileAndKeepsItsId)
{
    const json sensor = FourFileSensor();
    OpenWith(sensor);
    const std::vector<uint8_t> image = Bytes("new contents of file 2");
    WriteBinaryFile("image.bin", image);
    // 196608 is 0x30000, where file 2 begins. Nothing of the old entry but its id and offset
    // survives: the image has no header, so the type becomes SCRATCH_FILE and the version 0, and
    // its 22 bytes count as 11 words.
    ASSERT_EQ(Flash(196608, "image.bin", 0x8000), XN_STATUS_OK);
    std::vector<sim::SimFile> expected;
    for (const json& item : sensor["files"])
        expected.push_back(FileOf(item));
    expected[1] = {2, SCRATCH_FILE, 0, 196608, 11, static_cast<uint16_t>(kit::Crc32(image)), 0x8000};
    EXPECT_EQ(Table(), expected);
    EXPECT_EQ(FileTable(), expected);
    EXPECT_EQ(ReadBinaryFile(std::string(kFlashDir) + "/00030000.bin"), image);
}

TEST_F(EngineTest, AnImageThatCannotBeReadChangesNothing)
{
    OpenWith(FourFileSensor());
    MakeDirs("folder.bin");
    struct Case
    {
        const char* name;
        const char* path;
        XnStatus expected;
        bool plants = false; // a FIFO
    };
    const std::vector<Case> cases = PlantableRows<Case>({
        {"missing", "missing.bin", XN_STATUS_OS_FILE_NOT_FOUND},
        {"in a missing folder", "nowhere/image.bin", XN_STATUS_OS_FILE_NOT_FOUND},
        {"a folder", "folder.bin", XN_STATUS_OS_FILE_OPEN_FAILED},
        {"a FIFO", "fifo.bin", XN_STATUS_OS_FILE_OPEN_FAILED, true},
        {"a device", kDeviceFile, XN_STATUS_OS_FILE_OPEN_FAILED},
        {"no path", nullptr, XN_STATUS_NULL_INPUT_PTR},
    });
    if (kCanPlantFifosAndLinks)
    {
        ASSERT_TRUE(MakeFifo("fifo.bin"));
    }
    // Saved after the open and before the first attempt, so it is the text the engine itself last
    // saw.
    const std::string before = ReadTextFile(kSensorFile);
    ArmHangGuard(kHangGuardSeconds);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Offset 0x2000 is free and inside the flash, so the image is the one possible reason for
        // a refusal. The status tells a missing file from one that exists but cannot be read as a
        // plain file.
        EXPECT_EQ(Flash(0x2000, c.path), c.expected);
    }
    ArmHangGuard(0);
    EXPECT_EQ(ReadTextFile(kSensorFile), before);
    EXPECT_FALSE(PathExists(kFlashDir));
}

TEST_F(EngineTest, FlashFileKeepsInsideTheFlashAndClearOfOtherFiles)
{
    // 64 KiB of flash; file 1 takes 0x1000..0x1800, file 2 0x4000..0x5000.
    const std::string sensor = R"({
      "firmware": { "major": 5, "minor": 3, "build": 20 },
      "flash_size": 65536,
      "files": [
        { "id": 1, "type": 6, "offset": 4096,  "size": 1024 },
        { "id": 2, "type": 7, "offset": 16384, "size": 2048 }
      ]
    })";
    // Sizes round up to whole words before they are compared: 0x1001 bytes at 0x2FFF would end
    // exactly at 0x4000, but rounded to 0x1002 they reach one byte into file 2. An empty image is
    // refused too when it begins at the end of the flash or inside another file. Flashing at file
    // 1's own offset checks the room up to file 2, not against file 1.
    const struct
    {
        const char* name;
        uint32_t offset;
        size_t bytes;
        bool fits;
    } cases[] = {
        {"exactly to the end", 0xFF00, 0x100, true},
        {"past the end by one byte", 0xFF01, 0x100, false},
        {"beginning at the end", 0x10000, 0, false},
        {"ending where the next file begins", 0x1800, 0x2800, true},
        {"into the previous file by one byte", 0x17FF, 0x10, false},
        {"into the next file by one byte", 0x3001, 0x1000, false},
        {"an odd size rounded up into the next file", 0x2FFF, 0x1001, false},
        {"over a whole file", 0x3000, 0x3000, false},
        {"inside a file", 0x4100, 0x10, false},
        {"empty, inside a file", 0x4100, 0, false},
        {"at a file's offset, grown up to the next", 0x1000, 0x3000, true},
        {"at a file's offset, grown into the next", 0x1000, 0x3002, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every row starts from the same two files and no flash folder, so the check for this
        // row's bytes file cannot be answered by an earlier row.
        std::filesystem::remove_all(kFlashDir);
        OpenWith(json::parse(sensor));
        WriteBinaryFile("image.bin", std::vector<uint8_t>(c.bytes, 0x5A));
        const std::string before = ReadTextFile(kSensorFile);
        char bytesFile[32];
        std::snprintf(bytesFile, sizeof(bytesFile), "%s/%08x.bin", kFlashDir, c.offset);
        if (!c.fits)
        {
            EXPECT_EQ(Flash(c.offset, "image.bin"), sim::kStatusNoRoomInFlash);
            EXPECT_EQ(ReadTextFile(kSensorFile), before);
            EXPECT_FALSE(PathExists(bytesFile));
            continue;
        }
        ASSERT_EQ(Flash(c.offset, "image.bin"), XN_STATUS_OK);
        const std::vector<sim::SimFile> table = FileTable();
        const auto flashed =
            std::find_if(table.begin(), table.end(), [&](const sim::SimFile& f) { return f.offset == c.offset; });
        ASSERT_NE(flashed, table.end());
        EXPECT_EQ(flashed->size, (c.bytes + 1) / 2);
        // The comparison counts as 1 when true: at 0x1000 the flash replaces file 1 and two files
        // remain, while at any other accepted offset a third one joins them.
        EXPECT_EQ(table.size(), 3u - (c.offset == 0x1000)) << "a file at a taken offset replaces it";
        EXPECT_EQ(json::parse(ReadTextFile(kSensorFile))["flash_size"], 65536) << "the flash size is written back";
    }

    // Without flash_size, and in memory, the flash has its default size.
    const uint32_t end = static_cast<uint32_t>(sim::kDefaultFlashSize);
    WriteBinaryFile("image.bin", Bytes("abcd"));
    OpenWith(FourFileSensor());
    // The image has four bytes, so starting three before the end runs over by one and starting
    // four before it fits exactly.
    EXPECT_EQ(Flash(end - 3, "image.bin"), sim::kStatusNoRoomInFlash);
    EXPECT_EQ(Flash(end - 4, "image.bin"), XN_STATUS_OK);
    // The same limit for a sensor that has no file: with 0x100 bytes of flash, four bytes at 0xFD
    // would end at 0x101, while at 0xFC they end right at 0x100.
    sim::SimSensorState small;
    small.flashSize = 0x100;
    sim::UseInMemorySensor(small);
    ASSERT_EQ(Open(), XN_STATUS_OK);
    EXPECT_EQ(Flash(0xFD, "image.bin"), sim::kStatusNoRoomInFlash);
    EXPECT_EQ(Flash(0xFC, "image.bin"), XN_STATUS_OK);
}

TEST_F(EngineTest, ASensorKeptInMemoryIsReadOnceAndChangesOnlyInTheProcess)
{
    // a rehearsal's twin: read from its file once, changed in memory
    // through every connection of the process, never written back
    json sensor = FourFileSensor();
    sensor["in_memory"] = true;
    WriteBinaryFile("image.bin", Bytes("abcd"));
    OpenWith(sensor);
    const std::string written = ReadTextFile(kSensorFile);
    ASSERT_EQ(Flash(0x8000, "image.bin"), XN_STATUS_OK);
    // The flashed file has to outlive the connection. Open starts the engine again, and a second
    // reading of the sensor file would bring back the old table without the file at 0x8000.
    device_.Close();
    ASSERT_EQ(Open(), XN_STATUS_OK) << "a new connection";
    const std::vector<sim::SimFile> table = sim::CurrentState().files;
    EXPECT_TRUE(std::any_of(table.begin(), table.end(),
                            [](const sim::SimFile& f) { return f.offset == 0x8000 && f.size == 2; }));
    EXPECT_EQ(ReadTextFile(kSensorFile), written) << "nothing written back";
    EXPECT_FALSE(PathExists(kFlashDir)) << "no flashed bytes on disk";
}

TEST_F(EngineTest, AnImageTooLargeForTheFlashIsRefusedBeforeItIsRead)
{
    // 2 GiB that take no room on disk, but all of it in memory if read
    constexpr uintmax_t kHugeImage = uintmax_t(2) << 30;
    OpenWith(FourFileSensor());
    WriteBinaryFile("huge.bin", {});
    // Extends the empty file to the full size without writing data, so the engine sees a 2 GiB
    // image and has to refuse it by its size.
    std::filesystem::resize_file("huge.bin", kHugeImage);
    const size_t before = PeakMemoryKiB();
    EXPECT_EQ(Flash(0x100000, "huge.bin"), sim::kStatusNoRoomInFlash);
    // The peak never falls, so measuring before and after the call is enough to catch a buffer
    // that was already freed again. The allowance is 64 MiB, far below the 2 GiB that reading the
    // image would take.
    EXPECT_LT(PeakMemoryKiB() - before, 64 * 1024u) << "KiB more at the peak: the image was read";
    EXPECT_FALSE(PathExists(kFlashDir));
}

TEST_F(EngineTest, DeleteAndAttributesActOnTheFileOfThatIdOnly)
{
    const json sensor = FourFileSensor();
    OpenWith(sensor);
    WriteBinaryFile("image.bin", Bytes("abcd"));
    // Goes to the lowest free id. With it the table has ids 1 to 5, so a file's index is its id
    // minus one, which the edits of expected below depend on.
    ASSERT_EQ(Flash(0x2000, "image.bin"), XN_STATUS_OK); // id 3
    std::vector<sim::SimFile> expected = Table();
    ASSERT_EQ(expected.size(), 5u);
    const std::string bytesFile = std::string(kFlashDir) + "/00002000.bin";
    ASSERT_TRUE(PathExists(bytesFile));

    // Unknown ids, among them one whose low 16 bits name a file.
    for (uint64_t id : {uint64_t(0), uint64_t(6), uint64_t(0x10003)})
    {
        // 0x10003 has 3 in its low 16 bits, so an engine that narrowed the id would delete the
        // file just flashed. Attributes take a 16-bit id, so that value can be tried with the
        // delete alone.
        SCOPED_TRACE("id " + std::to_string(id));
        EXPECT_EQ(Delete(id), sim::kStatusNoSuchFile);
        if (id <= 0xFFFF)
        {
            EXPECT_EQ(SetAttributes(static_cast<uint16_t>(id), 0x8000), sim::kStatusNoSuchFile);
        }
    }
    EXPECT_EQ(FileTable(), expected);

    ASSERT_EQ(SetAttributes(1, 0), XN_STATUS_OK);
    expected[0].attributes = 0;
    EXPECT_EQ(Table(), expected);
    EXPECT_EQ(FileTable(), expected);

    ASSERT_EQ(Delete(3), XN_STATUS_OK);
    // Index 2 is id 3. The other entries must keep their ids: deleting a file leaves a gap and
    // does not renumber the ones after it.
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(Table(), expected);
    EXPECT_EQ(FileTable(), expected);
    EXPECT_FALSE(PathExists(bytesFile)) << "deleting a file deletes its bytes";
}

TEST_F(EngineTest, EveryChangeLeavesAWholeSensorFileThatReopensAsItWas)
{
    json sensor = FourFileSensor();
    // The thousandth Close is not reached here, so this fault does not fire. It and the note are
    // there to show that a rewrite keeps parts of the document that the change did not concern.
    sensor["faults"] = json::parse(R"([{"call": "Close", "nth": 1000, "status": 1}])");
    sensor["note"] = "kept";
    OpenWith(sensor);
    WriteBinaryFile("image.bin", HeaderImage("QFWI", 6, 0x05040001, "app"));
    // The order matters, since each change works on what the one before left. The first flash
    // makes id 3 with type 6 and version 5.4.1; deleting id 1 then leaves it as the one file of
    // that type, and the reset takes the firmware version from it.
    const std::vector<std::pair<const char*, std::function<XnStatus()>>> changes = {
        {"flash new", [&] { return Flash(0x2000, "image.bin"); }},
        {"flash over", [&] { return Flash(0x2000, "image.bin", 1); }},
        {"attributes", [&] { return SetAttributes(1, 0); }},
        {"delete marker", [&] { return Delete(5); }},
        {"delete", [&] { return Delete(1); }},
        {"reset", [&] { return Reset(); }},
    };
    for (const auto& [name, change] : changes)
    {
        SCOPED_TRACE(name);
        ASSERT_EQ(change(), XN_STATUS_OK);
        const json written = json::parse(ReadTextFile(kSensorFile), nullptr, false);
        ASSERT_FALSE(written.is_discarded());
        EXPECT_EQ(written["faults"], sensor["faults"]);
        EXPECT_EQ(written["note"], "kept");
        EXPECT_FALSE(written.contains("flash_size")) << "a file without a flash size keeps the default";
        // Listed in sorted order. An extra name would be a temporary file that the rewrite had not
        // renamed or removed.
        const std::vector<std::string> expectedNames = {"image.bin", kFlashDir, kSensorFile, kLockFile};
        EXPECT_EQ(ListDir("."), expectedNames) << "no temporary file stays behind";

        // Opening the sensor again reads it back from its file.
        const sim::SimSensorState now = sim::CurrentState();
        // CreateSensor on an open sensor reads the file again, so the two states compare what the
        // engine held in memory with what it had written.
        ASSERT_EQ(device_.CreateSensor("*:0", nullptr, XN_DEVICE_EXCLUSIVE), XN_STATUS_OK);
        const sim::SimSensorState reopened = sim::CurrentState();
        EXPECT_EQ(reopened.files, now.files);
        EXPECT_EQ(std::make_tuple(reopened.major, reopened.minor, reopened.build),
                  std::make_tuple(now.major, now.minor, now.build));
    }
    // The sensor began at build 20. The remaining file of type 6 has version 0x05040001, whose low
    // part is 1.
    EXPECT_EQ(sim::CurrentState().build, 1) << "reset took the application's version";
}

// ----------------------------------------------------------------- faults

TEST_F(EngineTest, FaultsHitTheirNthCallAndChangeNothing)
{
    struct Step
    {
        const char* call;
        XnStatus expected;
    };
    // calls counts everything since the reset, including the EngineInit and CreateSensor made by
    // Open. With "*" and nth 4 those are calls 1 and 2, the list is 3 and the first flash is 4, so
    // that one fails and the total is 5. A sticky fault, once hit, also fails calls it does not
    // name. Without nth, a fault hits the first matching call.
    const struct
    {
        const char* name;
        const char* faults;
        std::vector<Step> steps;
        uint64_t calls;
    } cases[] = {
        {"second delete",
         R"([{"call": "SetProperty", "property": "DeleteFile", "nth": 2, "status": 65537}])",
         {{"delete 1", 0}, {"delete 2", 65537}, {"list", 0}, {"delete 2", 0}},
         6},
        {"every call counts for *",
         R"([{"call": "*", "nth": 4, "status": 7}])",
         {{"list", 0}, {"flash", 7}, {"flash", 0}},
         5},
        {"a sticky fault keeps failing",
         R"([{"call": "GetProperty", "property": "FileList", "nth": 2, "status": 9, "sticky": true}])",
         {{"list", 0}, {"list", 9}, {"delete 2", 9}, {"close", 9}, {"shutdown", 9}},
         7},
        {"first CreateSensor", R"([{"call": "CreateSensor", "status": 3}])", {}, 2},
    };
    WriteBinaryFile("image.bin", Bytes("abc"));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        sim::ResetEngine();
        json sensor = FourFileSensor();
        sensor["faults"] = json::parse(c.faults);
        WriteTextFile(kSensorFile, sensor.dump());
        // The folder outlives a row, so a bytes file from an earlier flash would make a faulted
        // flash look as if it had stored something.
        std::remove((std::string(kFlashDir) + "/00002000.bin").c_str());
        const XnStatus opened = Open();
        // A row without steps is one whose fault hits during Open itself, so there is no sensor to
        // run steps on.
        if (c.steps.empty())
        {
            EXPECT_EQ(opened, 3u);
            EXPECT_EQ(sim::CallCount(), c.calls);
            continue;
        }
        ASSERT_EQ(opened, XN_STATUS_OK);
        // Maps the names used in the steps to calls. The lookup uses at(), which throws on a name
        // that is not here, so a misspelled step fails instead of being skipped.
        const std::map<std::string, std::function<XnStatus()>> calls = {
            {"delete 1", [&] { return Delete(1); }},
            {"delete 2", [&] { return Delete(2); }},
            {"flash", [&] { return Flash(0x2000, "image.bin"); }},
            {"list",
             [&] {
                 std::vector<FlashFileEntry> e(100);
                 uint16_t n;
                 return GetList(e, 100, n);
             }},
            {"close", [&] { return device_.Close(); }},
            {"shutdown", [] { return EngineDevice::EngineShutdown(); }},
        };
        for (const Step& step : c.steps)
        {
            // Taken again before each step, because successful steps do change the table. The
            // comparison must cover the faulted call alone.
            const std::vector<sim::SimFile> before = FileTable();
            const bool flashed = PathExists(std::string(kFlashDir) + "/00002000.bin");
            EXPECT_EQ(calls.at(step.call)(), step.expected) << step.call;
            if (step.expected != XN_STATUS_OK)
            {
                EXPECT_EQ(FileTable(), before) << "a faulted " << step.call << " changed the table";
                EXPECT_EQ(PathExists(std::string(kFlashDir) + "/00002000.bin"), flashed);
            }
        }
        EXPECT_EQ(sim::CallCount(), c.calls);
    }
}

TEST_F(EngineTest, ControlFaultsAreCountedFromTheLastCounterReset)
{
    sim::UseInMemorySensor(sim::SimSensorState());
    ASSERT_EQ(Open(), XN_STATUS_OK);
    // Added after Open and in force at once. Being sticky, it makes the first Close fail and then
    // the calls after it, which is how the test plays a sensor that has vanished.
    sim::AddFault({"Close", "", 1, XN_STATUS_DEVICE_NOT_CONNECTED, true});
    FirmwareVersion version;
    ASSERT_EQ(device_.Close(), XN_STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(GetVersion(version), XN_STATUS_DEVICE_NOT_CONNECTED) << "the sensor vanished";
    EXPECT_EQ(EngineDevice::EngineInit("", "./"), XN_STATUS_DEVICE_NOT_CONNECTED);

    // This sets the count back to zero and also lifts the sticky failure, but it keeps the fault
    // itself, so the next Close is again a first one. Only ClearFaults removes it for good.
    sim::ResetCallCounters();
    EXPECT_EQ(sim::CallCount(), 0u);
    EXPECT_EQ(GetVersion(version), XN_STATUS_OK) << "the sensor stayed open through the faulted Close";
    EXPECT_EQ(device_.Close(), XN_STATUS_DEVICE_NOT_CONNECTED) << "first Close since the reset: the fault hits again";
    sim::ClearFaults();
    EXPECT_EQ(device_.Close(), XN_STATUS_OK);
}

TEST_F(EngineTest, SwapImagesReplacesTheImageBeforeItsNthFlashReadsIt)
{
    const std::vector<uint8_t> checked = Bytes("the image as checked");
    const std::vector<uint8_t> swapped = Bytes("swapped in");
    WriteBinaryFile("other.bin", swapped);
    json sensor = FourFileSensor();
    // Two swaps of meaning are easy to miss here: nth counts FlashFile calls, not all calls, and
    // the outer braces make a list with one object in it.
    sensor["swap_images"] = json::array({{{"nth", 2}, {"with", Dir() + "/other.bin"}}});
    OpenWith(sensor);
    auto flashedAt = [](uint32_t offset) {
        char name[32];
        std::snprintf(name, sizeof(name), "%s/%08x.bin", kFlashDir, offset);
        return ReadBinaryFile(name);
    };

    // a refused FlashFile counts as the faults count it
    EXPECT_EQ(Flash(0x2000, "missing.bin"), XN_STATUS_OS_FILE_NOT_FOUND);
    WriteBinaryFile("image.bin", checked);
    // The second FlashFile, since the refused one before it counted as the first. The swap
    // therefore hits here, and table, bytes and checksum must all describe the swapped image.
    ASSERT_EQ(Flash(0x3000, "image.bin"), XN_STATUS_OK);
    EXPECT_EQ(ReadBinaryFile("image.bin"), swapped) << "copied over the image";
    EXPECT_EQ(flashedAt(0x3000), swapped);
    EXPECT_EQ(Table()[2].crc, static_cast<uint16_t>(kit::Crc32(swapped)));
    EXPECT_EQ(Table()[2].size, (swapped.size() + 1) / 2);

    // counted since the load: a new EngineInit starts no count again
    WriteBinaryFile("image.bin", checked);
    // Starts the engine again without loading it anew, so the next two flashes are the third and
    // fourth. Had the count begun again, the one at 0x5000 would be the second and would store the
    // swapped bytes.
    ASSERT_EQ(Open(), XN_STATUS_OK);
    ASSERT_EQ(Flash(0x4000, "image.bin"), XN_STATUS_OK);
    ASSERT_EQ(Flash(0x5000, "image.bin"), XN_STATUS_OK);
    EXPECT_EQ(flashedAt(0x4000), checked);
    EXPECT_EQ(flashedAt(0x5000), checked);

    // in memory, in force at once, on the fifth FlashFile since the load
    sim::SimSensorState state;
    // Four FlashFile calls have been made by now, the refused one included, so the next is the
    // fifth. Changing to an in-memory sensor does not restart the count either.
    state.swaps = {{5, "other.bin"}};
    sim::UseInMemorySensor(state);
    ASSERT_EQ(Open(), XN_STATUS_OK);
    ASSERT_EQ(Flash(0x6000, "image.bin"), XN_STATUS_OK);
    EXPECT_EQ(sim::FlashContents().at(0x6000), swapped);
    // A swap that has been used stays in the state; the count alone keeps it from applying again.
    EXPECT_EQ(sim::CurrentState().swaps.size(), 1u);
}

// ---------------------------------------------------------------- journal

// Each call has two lines in the file: its intent before the engine acts
// (the same keys, "intent" in place of the status) and its status after.
TEST_F(EngineTest, JournalHasTheIntentAndTheStatusOfEachCall)
{
    // Set before the engine starts, so that the EngineInit line is in the file too.
    SetEnv("XNEE_JOURNAL", "journal.log");
    WriteTextFile(kSensorFile, FourFileSensor().dump());
    WriteBinaryFile("image.bin", Bytes("abc"));
    ASSERT_EQ(Open(), XN_STATUS_OK);
    std::vector<FlashFileEntry> entries(100);
    uint16_t count;
    GetList(entries, 100, count);
    FirmwareVersion version;
    GetVersion(version);
    Flash(0x2000, "image.bin", 0x8000);
    SetAttributes(3, 1);
    // No file has id 9. This is the one refused call in the sequence, there to show that a refusal
    // is journaled with its status just like a success.
    Delete(9);
    Reset();
    device_.Close();
    EngineDevice::EngineShutdown();

    // FileList is journaled with the capacity that was passed in, 100, and not with the number of
    // files returned. FileAttributes names id 3 because the flash before it took the lowest free
    // id.
    const std::vector<json> expected = {
        {{"call", "EngineInit"}, {"value", {{"initString", ""}, {"directory", Native("./")}}}, {"status", 0}},
        {{"call", "CreateSensor"},
         {"value", {{"connection", "*:0"}, {"mode", 0}, {"properties", {{"Device", {{"ResetSensorOnStartup", 0}}}}}}},
         {"status", 0}},
        {{"call", "GetProperty"},
         {"module", "Device"},
         {"property", "FileList"},
         {"value", {{"Count", 100}}},
         {"status", 0}},
        {{"call", "GetProperty"}, {"module", "Device"}, {"property", "Version"}, {"value", nullptr}, {"status", 0}},
        {{"call", "SetProperty"},
         {"module", "Device"},
         {"property", "FlashFile"},
         {"value", {{"FlashOffset", 0x2000}, {"ImagePath", "image.bin"}, {"Attributes", 0x8000}}},
         {"status", 0}},
        {{"call", "SetProperty"},
         {"module", "Device"},
         {"property", "FileAttributes"},
         {"value", {{"Id", 3}, {"Attributes", 1}}},
         {"status", 0}},
        {{"call", "SetProperty"},
         {"module", "Device"},
         {"property", "DeleteFile"},
         {"value", 9},
         {"status", sim::kStatusNoSuchFile}},
        {{"call", "SetProperty"}, {"module", "Device"}, {"property", "Reset"}, {"value", 0}, {"status", 0}},
        {{"call", "Close"}, {"value", nullptr}, {"status", 0}},
        {{"call", "EngineShutdown"}, {"value", nullptr}, {"status", 0}},
    };
    const std::string text = ReadTextFile("journal.log");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(json::parse(line, nullptr, false));
    std::vector<json> intentsAndEnds;
    // Builds the intent lines from the expected results, so the two cannot drift apart. Comparing
    // parsed objects makes the order of keys within a line irrelevant, while the order of the
    // lines still counts.
    for (const json& ended : expected)
    {
        json intent = ended;
        intent.erase("status");
        intent["intent"] = true;
        intentsAndEnds.push_back(intent);
        intentsAndEnds.push_back(ended);
    }
    EXPECT_EQ(lines, intentsAndEnds);

    // The journal kept in memory has one entry per call, with its final status, where the file has
    // two lines. It can still be read after EngineShutdown.
    const std::vector<sim::JournalEntry> kept = sim::Journal();
    ASSERT_EQ(kept.size(), expected.size());
    for (size_t i = 0; i < kept.size(); ++i)
    {
        SCOPED_TRACE(i);
        const json& line = expected[i];
        EXPECT_EQ(kept[i].call, line["call"].get<std::string>());
        EXPECT_EQ(kept[i].module, line.value("module", ""));
        EXPECT_EQ(kept[i].property, line.value("property", ""));
        EXPECT_EQ(json::parse(kept[i].valueJson), line["value"]);
        EXPECT_EQ(kept[i].status, line["status"].get<XnStatus>());
    }
}

// ---------------------------------------------------------- in memory, pace

TEST_F(EngineTest, InMemorySensorTouchesNoFileButTheImage)
{
    sim::SimSensorState state;
    state.major = 4;
    // Id 1 is left free on purpose, so the file flashed below gets it and moves to the front of
    // the table, ahead of id 2.
    state.files = {{2, APPLICATION, 0x04000001, 0x1000, 1, 0, 0}};
    sim::UseInMemorySensor(state);
    WriteBinaryFile("image.bin", Bytes("flashed"));
    ASSERT_EQ(Open(), XN_STATUS_OK);
    ASSERT_EQ(Flash(0x2000, "image.bin"), XN_STATUS_OK);
    EXPECT_EQ(sim::CurrentState().files.size(), 2u);
    EXPECT_EQ(sim::CurrentState().files[0].id, 1) << "lowest free id";
    // File 2 is in the table but has no bytes here, since it came with the state and was not
    // flashed. The map is keyed by offset, not by id.
    EXPECT_EQ(sim::FlashContents(), (std::map<uint32_t, std::vector<uint8_t>>{{0x2000, Bytes("flashed")}}));
    ASSERT_EQ(Delete(1), XN_STATUS_OK);
    EXPECT_TRUE(sim::FlashContents().empty());

    // From here on a flash still enters its file in the table but its bytes are dropped, which the
    // two checks below tell apart.
    sim::SetKeepFlashBytes(false);
    ASSERT_EQ(Flash(0x3000, "image.bin"), XN_STATUS_OK);
    EXPECT_TRUE(sim::FlashContents().empty());
    EXPECT_EQ(sim::CurrentState().files.size(), 2u);
    // No sensor file, lock or flash folder has appeared, so an in-memory sensor takes no hold on
    // disk either.
    EXPECT_EQ(ListDir("."), std::vector<std::string>{"image.bin"});
}

TEST_F(EngineTest, FlashAndDeleteTakeTheirPace)
{
    using Clock = std::chrono::steady_clock;
    sim::UseInMemorySensor(sim::SimSensorState());
    WriteBinaryFile("image.bin", Bytes("abc"));
    ASSERT_EQ(Open(), XN_STATUS_OK);
    // The second row deletes the file that the first one flashed, so their order matters. It sets
    // the control's delay to 0 first, so the 80 ms can come from the variable alone, which the
    // engine has to read after it was opened.
    const struct
    {
        const char* name;
        std::function<void()> pace;
        std::function<XnStatus()> call;
    } cases[] = {
        {"flash, control", [] { sim::SetFlashDelayMs(80); }, [&] { return Flash(0x1000, "image.bin"); }},
        {"delete, variable",
         [] {
             sim::SetFlashDelayMs(0);
             SetEnv("XNEE_DELAY_MS", "80");
         },
         [&] { return Delete(1); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.pace();
        const Clock::time_point start = Clock::now();
        ASSERT_EQ(c.call(), XN_STATUS_OK);
        // Only the lower bound is checked, since a busy machine may take longer. The steady clock
        // keeps a change of the system time out of the measurement.
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(80));
    }
}

TEST_F(EngineTest, AFlashStoppedDuringItsPaceLeavesTheSensorAsItWas)
{
    WriteTextFile(kSensorFile, FourFileSensor().dump());
    WriteBinaryFile("image.bin", Bytes("abc"));
    // Set before the probe is started, so that the other process inherits both variables. Twenty
    // seconds leave ample room to stop it in the middle of the flash.
    SetEnv("XNEE_DELAY_MS", "20000");
    SetEnv("XNEE_JOURNAL", "journal.log");
    const std::string before = ReadTextFile(kSensorFile);
    HoldProbe flasher(XN_DEVICE_EXCLUSIVE);
    ASSERT_EQ(flasher.Call(kProbeOpen), XN_STATUS_OK);
    // Send is used instead of Call because the answer would come only after the flash had run its
    // full pace.
    ASSERT_TRUE(flasher.Send(kProbeFlash));
    // well inside the flash's pace, once the probe has read the command
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(flasher.Kill().killed) << "the flash ended before it was stopped";
    // The pace passes before anything is stored, so a process killed during it leaves the old
    // table and no bytes. The lock file does stay behind, as the listing below expects.
    EXPECT_EQ(ReadTextFile(kSensorFile), before);
    EXPECT_FALSE(PathExists(kFlashDir));
    EXPECT_EQ(ListDir("."), (std::vector<std::string>{"image.bin", "journal.log", kSensorFile, kLockFile}));
}

} // namespace
