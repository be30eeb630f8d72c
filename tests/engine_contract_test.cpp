// What any device engine behind the library must do, checked through the
// engine's interface alone (its classes through the seam, and the records of
// the "Device" module): no control of the simulator, no look at its files.
//
// The program runs on the engine that the build links (the simulated one),
// or on the engine library named by QU_ENGINE_UNDER_TEST: it then runs
// itself again with that file, under the name the seam links, first in the
// loader's search path (LD_LIBRARY_PATH; PATH on Windows), and its first case
// checks that this engine is the one loaded.
//
// Each case describes the sensor it expects in a sensor file named by
// XNEE_SENSOR_FILE, which the simulated engine serves; an engine of a real
// sensor must be given a sensor of that description. The statuses that the
// interface leaves to the engine are checked as refusals only; the simulated
// engine's own statuses are pinned by its own test.
#include <device_records.h>
#include <engine_objects.h>

#include <XnOS.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "hold_probe.h"
#include "package_kit.h"
#include "temp_dir.h"
#include "test_platform.h"

using nlohmann::json;

namespace
{

// Set in the program that runs on the named engine: the path of the engine's
// copy that it was given.
constexpr const char* kBoundEngineVariable = "QU_ENGINE_BOUND";
constexpr const char* kEngineUnderTestVariable = "QU_ENGINE_UNDER_TEST";
constexpr const char* kSensorFileVariable = "XNEE_SENSOR_FILE";
constexpr const char* kSensorFile = "described-sensor.json";

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// One row of a table as the interface shows it.
struct Row
{
    uint16_t id, type;
    uint32_t version, offset, size;
    uint16_t crc, attributes;
    bool operator==(const Row& o) const
    {
        return std::tie(id, type, version, offset, size, crc, attributes) ==
               std::tie(o.id, o.type, o.version, o.offset, o.size, o.crc, o.attributes);
    }
};

std::ostream& operator<<(std::ostream& out, const Row& r)
{
    return out << "{id " << r.id << " type " << r.type << " version " << r.version << " offset " << r.offset << " size "
               << r.size << " crc " << r.crc << " attributes " << r.attributes << "}";
}

json SensorOf(uint8_t major, uint8_t minor, uint16_t build, const std::vector<Row>& files)
{
    json sensor = {{"firmware", {{"major", major}, {"minor", minor}, {"build", build}}}, {"files", json::array()}};
    for (const Row& f : files)
        sensor["files"].push_back({{"id", f.id},
                                   {"type", f.type},
                                   {"version", f.version},
                                   {"offset", f.offset},
                                   {"size", f.size},
                                   {"crc", f.crc},
                                   {"attributes", f.attributes}});
    return sensor;
}

// A sensor at 5.3.20 with four files; id 3 is free.
const std::vector<Row> kFourFiles = {
    {1, APPLICATION, 84082708, 65536, 4096, 4660, 32768},
    {2, ALGORITHM_PARAMS, 16777217, 196608, 100, 17, 0},
    {4, FIXED_PARAMS, 0, 327680, 8, 0, 1},
    {5, UPGRADE_IN_PROGRESS, 0, 458752, 1, 2, 0},
};

class EngineContract : public TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        SetEnv(kSensorFileVariable, Dir() + "/" + kSensorFile);
    }

    void TearDown() override
    {
        device_.Close();
        EngineDevice::EngineShutdown();
        UnsetEnv(kSensorFileVariable);
        TempDirTest::TearDown();
    }

    void Describe(const json& sensor) { WriteTextFile(kSensorFile, sensor.dump(2)); }

    XnStatus Open() { return OpenSensorAsTheLibraryDoes(device_, XN_DEVICE_EXCLUSIVE); }

    void OpenWith(const json& sensor)
    {
        Describe(sensor);
        ASSERT_EQ(Open(), XN_STATUS_OK);
    }

    XnStatus Flash(uint32_t offset, const char* path, uint16_t attributes = 0)
    {
        FlashFileRequest request{offset, path, attributes};
        return device_.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FLASH_FILE,
                                   XnGeneralBufferPack(&request, sizeof(request)));
    }

    XnStatus Delete(uint64_t id) { return device_.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_DELETE_FILE, id); }

    XnStatus SetAttributes(uint16_t id, uint16_t attributes)
    {
        FileAttributesRequest request{id, attributes};
        return device_.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FILE_ATTRIBUTES,
                                   XnGeneralBufferPack(&request, sizeof(request)));
    }

    XnStatus Reset() { return device_.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_RESET, XnUInt64(0)); }

    XnStatus GetVersion(FirmwareVersion& version)
    {
        return device_.GetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_VERSION,
                                   XnGeneralBufferPack(&version, sizeof(version)));
    }

    XnStatus GetList(std::vector<FlashFileEntry>& entries, uint16_t capacity, uint16_t& count)
    {
        FlashFileList list{entries.data(), capacity};
        const XnStatus status = device_.GetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FILE_LIST,
                                                    XnGeneralBufferPack(&list, sizeof(list)));
        count = list.Count;
        return status;
    }

    std::vector<Row> Table()
    {
        std::vector<FlashFileEntry> entries(100);
        uint16_t count = 0;
        EXPECT_EQ(GetList(entries, 100, count), XN_STATUS_OK);
        std::vector<Row> rows;
        for (uint16_t i = 0; i < count && i < 100; ++i)
        {
            const FlashFileEntry& e = entries[i];
            rows.push_back({e.Id, e.Type, e.Version, e.Offset, e.SizeInWords, e.Crc, e.Attributes});
        }
        return rows;
    }

    EngineDevice device_{0};
};

} // namespace

// The engine loaded is the one named, and no other of the same name.
TEST(EngineUnderTest, IsTheEngineLoaded)
{
    const char* bound = std::getenv(kBoundEngineVariable);
    const std::string loaded = bound != nullptr ? bound : QU_ENGINE_PATH;
    EXPECT_TRUE(IsLibraryLoaded(loaded)) << loaded;
    if (bound != nullptr)
    {
        EXPECT_FALSE(IsLibraryLoaded(QU_ENGINE_PATH)) << "the build's engine is loaded beside " << bound;
    }
}

// ---------------------------------------------------------------- records

// The records' sizes are pinned where they are declared: a static_assert in
// device_records.h stops the build of a wrong one. What those leave open is
// where each field lies inside a record of the right size.
TEST(RecordLayout, FieldsLieAtTheirOffsets)
{
    const size_t pointer = sizeof(void*);
    const struct
    {
        const char* name;
        size_t actual;
        size_t expected;
    } cases[] = {
        {"FirmwareVersion.Minor", offsetof(FirmwareVersion, Minor), 1},
        {"FirmwareVersion.Build", offsetof(FirmwareVersion, Build), 2},
        {"FirmwareVersion.Rest", offsetof(FirmwareVersion, Rest), 4},
        {"FlashFileEntry.Type", offsetof(FlashFileEntry, Type), 2},
        {"FlashFileEntry.Version", offsetof(FlashFileEntry, Version), 4},
        {"FlashFileEntry.Offset", offsetof(FlashFileEntry, Offset), 8},
        {"FlashFileEntry.SizeInWords", offsetof(FlashFileEntry, SizeInWords), 12},
        {"FlashFileEntry.Crc", offsetof(FlashFileEntry, Crc), 16},
        {"FlashFileEntry.Attributes", offsetof(FlashFileEntry, Attributes), 18},
        {"FlashFileEntry.Reserved", offsetof(FlashFileEntry, Reserved), 20},
        {"FileAttributesRequest.Attributes", offsetof(FileAttributesRequest, Attributes), 2},
        {"FlashFileList.Count", offsetof(FlashFileList, Count), pointer},
        {"FlashFileRequest.ImagePath", offsetof(FlashFileRequest, ImagePath), 4},
        {"FlashFileRequest.Attributes", offsetof(FlashFileRequest, Attributes), 4 + pointer},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;
}

// ------------------------------------------------------ refusals of calls

TEST_F(EngineContract, EveryCallOnASensorNotOpenIsRefused)
{
    Describe(SensorOf(5, 3, 20, kFourFiles));
    WriteBinaryFile("image.bin", Bytes("abc"));
    const std::vector<std::pair<const char*, std::function<XnStatus()>>> calls = {
        {"Version",
         [&] {
             FirmwareVersion v;
             return GetVersion(v);
         }},
        {"FileList",
         [&] {
             std::vector<FlashFileEntry> e(100);
             uint16_t n;
             return GetList(e, 100, n);
         }},
        {"FlashFile", [&] { return Flash(0x1000, "image.bin"); }},
        {"FileAttributes", [&] { return SetAttributes(1, 0); }},
        {"DeleteFile", [&] { return Delete(1); }},
        {"Reset", [&] { return Reset(); }},
        {"unknown property", [&] { return device_.SetProperty(XN_EE_MODULE_DEVICE, "Nothing", XnUInt64(0)); }},
        {"Close", [&] { return device_.Close(); }},
    };
    const std::vector<std::pair<const char*, std::function<void()>>> states = {
        {"never opened", [] {}},
        {"closed",
         [&] {
             ASSERT_EQ(Open(), XN_STATUS_OK);
             ASSERT_EQ(device_.Close(), XN_STATUS_OK);
         }},
        {"engine shut down",
         [&] {
             ASSERT_EQ(Open(), XN_STATUS_OK);
             ASSERT_EQ(EngineDevice::EngineShutdown(), XN_STATUS_OK);
         }},
    };
    // before EngineInit, opening and shutting down are refused too
    EXPECT_NE(device_.CreateSensor("*:0", nullptr, XN_DEVICE_EXCLUSIVE), XN_STATUS_OK);
    EXPECT_NE(EngineDevice::EngineShutdown(), XN_STATUS_OK);
    for (const auto& [stateName, enter] : states)
    {
        SCOPED_TRACE(stateName);
        enter();
        for (const auto& [callName, call] : calls)
            EXPECT_EQ(call(), XN_STATUS_DEVICE_NOT_CONNECTED) << callName;
    }
    ASSERT_EQ(Open(), XN_STATUS_OK);
    EXPECT_EQ(Table(), kFourFiles) << "the refused calls changed the sensor";
}

TEST_F(EngineContract, UnknownPropertiesWrongOperationsAndWrongSizesAreRefused)
{
    OpenWith(SensorOf(5, 3, 20, kFourFiles));
    WriteBinaryFile("image.bin", Bytes("abc"));
    std::vector<uint8_t> buffer(64, 0x55);
    FlashFileRequest flash{0x1000, "image.bin", 0};
    FileAttributesRequest attributes{1, 0};
    FlashFileEntry entries[4];
    FlashFileList list{entries, 4};
    auto get = [&](const char* module, const char* property, void* data, size_t size) {
        return device_.GetProperty(module, property, XnGeneralBufferPack(data, static_cast<XnUInt32>(size)));
    };
    auto set = [&](const char* property, void* data, size_t size) {
        return device_.SetProperty(XN_EE_MODULE_DEVICE, property,
                                   XnGeneralBufferPack(data, static_cast<XnUInt32>(size)));
    };
    // a wrong operation on a known property is refused with a status of the
    // engine's choosing
    const std::optional<XnStatus> kAnyRefusal;
    const struct
    {
        const char* name;
        std::function<XnStatus()> call;
        std::optional<XnStatus> expected;
    } cases[] = {
        {"other module", [&] { return get("Camera", XN_EE_PROPERTY_VERSION, buffer.data(), 33); },
         XN_STATUS_NO_SUCH_PROPERTY},
        {"no module", [&] { return get(nullptr, XN_EE_PROPERTY_VERSION, buffer.data(), 33); },
         XN_STATUS_NO_SUCH_PROPERTY},
        {"property in other case", [&] { return get(XN_EE_MODULE_DEVICE, "version", buffer.data(), 33); },
         XN_STATUS_NO_SUCH_PROPERTY},
        {"unknown set", [&] { return device_.SetProperty(XN_EE_MODULE_DEVICE, "Format", XnUInt64(1)); },
         XN_STATUS_NO_SUCH_PROPERTY},
        {"get of a set property",
         [&] { return get(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FLASH_FILE, &flash, sizeof(flash)); }, kAnyRefusal},
        {"FlashFile as a number",
         [&] { return device_.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FLASH_FILE, XnUInt64(1)); }, kAnyRefusal},
        {"Version of 32 bytes", [&] { return get(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_VERSION, buffer.data(), 32); },
         XN_STATUS_INVALID_BUFFER_SIZE},
        {"Version of 34 bytes", [&] { return get(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_VERSION, buffer.data(), 34); },
         XN_STATUS_INVALID_BUFFER_SIZE},
        {"Version without data", [&] { return get(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_VERSION, nullptr, 33); },
         XN_STATUS_NULL_OUTPUT_PTR},
        {"FileList short", [&] { return get(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FILE_LIST, &list, sizeof(list) - 1); },
         XN_STATUS_INVALID_BUFFER_SIZE},
        {"FileList long",
         [&] { return get(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FILE_LIST, buffer.data(), sizeof(list) + 1); },
         XN_STATUS_INVALID_BUFFER_SIZE},
        {"FileAttributes short", [&] { return set(XN_EE_PROPERTY_FILE_ATTRIBUTES, &attributes, 3); },
         XN_STATUS_INVALID_BUFFER_SIZE},
        {"FileAttributes long", [&] { return set(XN_EE_PROPERTY_FILE_ATTRIBUTES, buffer.data(), 5); },
         XN_STATUS_INVALID_BUFFER_SIZE},
        {"FlashFile short", [&] { return set(XN_EE_PROPERTY_FLASH_FILE, &flash, sizeof(flash) - 1); },
         XN_STATUS_INVALID_BUFFER_SIZE},
        {"FlashFile of the other target's size",
         [&] { return set(XN_EE_PROPERTY_FLASH_FILE, buffer.data(), sizeof(void*) == 4 ? 14 : 10); },
         XN_STATUS_INVALID_BUFFER_SIZE},
        {"DeleteFile as a buffer", [&] { return set(XN_EE_PROPERTY_DELETE_FILE, buffer.data(), 8); }, kAnyRefusal},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.expected)
        {
            EXPECT_EQ(c.call(), *c.expected);
        }
        else
        {
            EXPECT_NE(c.call(), XN_STATUS_OK);
        }
    }
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0x55)) << "a refused get wrote to the buffer";
    EXPECT_EQ(Table(), kFourFiles) << "a refused call changed the sensor";
}

// ------------------------------------------------------- reading properties

TEST_F(EngineContract, VersionIsTheSensorsFirmware)
{
    OpenWith(SensorOf(5, 3, 0x0114, kFourFiles));
    uint8_t block[33];
    std::fill(std::begin(block), std::end(block), 0xEE);
    ASSERT_EQ(
        device_.GetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_VERSION, XnGeneralBufferPack(block, sizeof(block))),
        XN_STATUS_OK);
    EXPECT_EQ(block[0], 5);
    EXPECT_EQ(block[1], 3);
    EXPECT_EQ(block[2], 0x14) << "build is little-endian";
    EXPECT_EQ(block[3], 0x01);
}

TEST_F(EngineContract, FileListWritesAtMostTheCapacityAndCountsTheWholeTable)
{
    OpenWith(SensorOf(5, 3, 20, kFourFiles));
    const FlashFileEntry sentinel{0xEEEE, 0xEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
    for (uint16_t capacity : {0, 2, 4, 100})
    {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        std::vector<FlashFileEntry> entries(capacity + 1, sentinel);
        uint16_t count = 0;
        ASSERT_EQ(GetList(entries, capacity, count), XN_STATUS_OK);
        EXPECT_EQ(count, 4);
        const size_t written = std::min<size_t>(capacity, 4);
        for (size_t i = 0; i < written; ++i)
        {
            const FlashFileEntry& e = entries[i];
            EXPECT_EQ((Row{e.Id, e.Type, e.Version, e.Offset, e.SizeInWords, e.Crc, e.Attributes}), kFourFiles[i]);
            EXPECT_EQ(e.Reserved, 0);
        }
        EXPECT_EQ(entries[written].Id, 0xEEEE) << "written past the capacity";
    }

    // A table larger than the library's array of 100.
    ASSERT_EQ(device_.Close(), XN_STATUS_OK);
    std::vector<Row> big;
    for (uint16_t id = 1; id <= 150; ++id)
        big.push_back({id, 1, 0, id * 0x1000u, 1, 0, 0});
    OpenWith(SensorOf(5, 3, 20, big));
    std::vector<FlashFileEntry> entries(101, sentinel);
    uint16_t count = 0;
    ASSERT_EQ(GetList(entries, 100, count), XN_STATUS_OK);
    EXPECT_EQ(count, 150);
    EXPECT_EQ(entries[99].Id, 100);
    EXPECT_EQ(entries[100].Id, 0xEEEE);
}

// ---------------------------------------------------------------- changes

// Flashing, attributes and deletion as the table shows them afterwards.
TEST_F(EngineContract, ChangesShowInTheTable)
{
    OpenWith(SensorOf(5, 3, 20, kFourFiles));
    const std::vector<uint8_t> app = kit::MakeImage(APPLICATION, 0x05040010, Bytes("payload!"));
    const std::vector<uint8_t> plain = Bytes("123456789");
    WriteBinaryFile("app.bin", app);
    WriteBinaryFile("plain.bin", plain);
    std::vector<Row> expected = kFourFiles;

    // a new file takes the lowest free id and the type and version of its
    // image's header; its size in words is rounded up
    ASSERT_EQ(Flash(0x100000, "app.bin", 0x0102), XN_STATUS_OK);
    expected.insert(expected.begin() + 2,
                    Row{3, APPLICATION, 0x05040010, 0x100000, static_cast<uint32_t>((app.size() + 1) / 2),
                        static_cast<uint16_t>(kit::Crc32(app)), 0x0102});
    EXPECT_EQ(Table(), expected);

    // at a taken offset it replaces that file and keeps its id; an image
    // without a header is a scratch file
    ASSERT_EQ(Flash(196608, "plain.bin", 0x8000), XN_STATUS_OK);
    expected[1] = {2, SCRATCH_FILE, 0, 196608, 5, static_cast<uint16_t>(kit::Crc32(plain)), 0x8000};
    EXPECT_EQ(Table(), expected);

    // unknown ids, among them one whose low 16 bits name a file, and an
    // image that can't be read: refused, and nothing changes
    EXPECT_NE(Delete(0), XN_STATUS_OK);
    EXPECT_NE(Delete(6), XN_STATUS_OK);
    EXPECT_NE(Delete(0x10003), XN_STATUS_OK);
    EXPECT_NE(SetAttributes(6, 0x8000), XN_STATUS_OK);
    EXPECT_NE(Flash(0x2000, "missing.bin"), XN_STATUS_OK);
    EXPECT_NE(Flash(0x2000, nullptr), XN_STATUS_OK);
    EXPECT_EQ(Table(), expected);

    ASSERT_EQ(SetAttributes(1, 0), XN_STATUS_OK);
    expected[0].attributes = 0;
    EXPECT_EQ(Table(), expected);
    ASSERT_EQ(Delete(3), XN_STATUS_OK);
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(Table(), expected);

    // the changes outlast a new connection
    ASSERT_EQ(device_.Close(), XN_STATUS_OK);
    ASSERT_EQ(EngineDevice::EngineShutdown(), XN_STATUS_OK);
    ASSERT_EQ(Open(), XN_STATUS_OK);
    EXPECT_EQ(Table(), expected);
}

TEST_F(EngineContract, ResetTakesTheApplicationVersionUnlessAnUploadIsMarked)
{
    const struct
    {
        const char* name;
        std::vector<Row> files;
        uint8_t major, minor;
        uint16_t build;
    } cases[] = {
        {"application",
         {{1, APPLICATION, 0x05040102, 0x1000, 1, 0, 0}, {2, 7, 0x06000000, 0x2000, 1, 0, 0}},
         5,
         4,
         0x0102},
        {"application and marker",
         {{1, UPGRADE_IN_PROGRESS, 0, 0x1000, 1, 0, 0}, {2, APPLICATION, 0x05040102, 0x2000, 1, 0, 0}},
         5,
         3,
         20},
        {"application of version 0", {{1, APPLICATION, 0, 0x1000, 1, 0, 0}}, 5, 3, 20},
        {"no application", {{1, SCRATCH_FILE, 0x07000000, 0x1000, 1, 0, 0}}, 5, 3, 20},
        {"empty table", {}, 5, 3, 20},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        device_.Close();
        OpenWith(SensorOf(5, 3, 20, c.files));
        ASSERT_EQ(Reset(), XN_STATUS_OK);
        FirmwareVersion version;
        ASSERT_EQ(GetVersion(version), XN_STATUS_OK);
        EXPECT_EQ(std::make_tuple(version.Major, version.Minor, uint16_t(version.Build)),
                  std::make_tuple(c.major, c.minor, c.build));
    }
}

namespace
{

// Runs this program again on the engine at path: a copy of it under the name
// that the seam links, in a folder of its own that the loader searches first.
int RunOnEngine(const std::string& path, int argc, char** argv)
{
    if (!std::filesystem::is_regular_file(path))
    {
        std::fprintf(stderr, "%s: no engine library at %s\n", kEngineUnderTestVariable, path.c_str());
        return 2;
    }
    const std::string folder = MakeTempDirectory();
    if (folder.empty())
    {
        std::fprintf(stderr, "%s: no temporary folder for the engine\n", kEngineUnderTestVariable);
        return 2;
    }
    const std::string engine = folder + "/" + QU_ENGINE_FILE_NAME;
    std::error_code error;
    if (!std::filesystem::copy_file(path, engine, error))
    {
        std::fprintf(stderr, "%s: could not copy %s to %s: %s\n", kEngineUnderTestVariable, path.c_str(),
                     engine.c_str(), error.message().c_str());
        std::filesystem::remove_all(folder, error);
        return 2;
    }
    const char* searched = std::getenv(kLibraryPathVariable);
    std::vector<std::string> args = {ThisProgramPath()};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    ChildStreams streams;
    streams.out.fd = 1;
    streams.err.fd = 2;
    ChildProcess child =
        StartProgram(args, streams,
                     {{kLibraryPathVariable,
                       folder + (searched != nullptr && *searched ? kPathListSeparator + std::string(searched) : "")},
                      {kBoundEngineVariable, engine}});
    if (child.id == -1)
        std::fprintf(stderr, "%s: could not run %s again\n", kEngineUnderTestVariable, args[0].c_str());
    const ChildExit exit = WaitForChild(child);
    std::filesystem::remove_all(folder, error);
    return exit.code;
}

} // namespace

int main(int argc, char** argv)
{
    const char* engine = std::getenv(kEngineUnderTestVariable);
    if (engine != nullptr && *engine != '\0' && std::getenv(kBoundEngineVariable) == nullptr)
        return RunOnEngine(engine, argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
