#include "tool_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "temp_dir.h"
#include "upgrade_fixture.h"

using Json = nlohmann::json;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void RemoveAll(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void ClearDirectory(const std::string& path)
{
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}

Json ParseJson(const std::string& text)
{
    const Json value = Json::parse(text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << "not JSON:\n" << text;
    return value;
}

Json ReadSensor(const std::string& dir)
{
    return ParseJson(ReadTextFile(dir + "/" + kSensorFile));
}

std::vector<Json> ReadJournal()
{
    std::vector<Json> calls;
    for (const std::string& line : Lines(ReadTextFile(kJournal)))
        calls.push_back(ParseJson(line));
    return calls;
}

std::string CallName(const Json& call)
{
    return call.value("call", "") + (call.contains("property") ? " " + call["property"].get<std::string>() : "");
}

std::vector<std::string> FlashWrites()
{
    std::vector<std::string> writes;
    for (const Json& call : ReadJournal())
    {
        const std::string name = CallName(call);
        if (name == "SetProperty FlashFile" || name == "SetProperty DeleteFile" || name == "SetProperty FileAttributes")
            writes.push_back(name);
    }
    return writes;
}


void WriteToolPackage(uint16_t build, const Json& faults)
{
    MakeDirs("5.3");
    WriteBinaryFile("5.3/App.bin", HeaderedImage(APPLICATION, FileVersion(5, 3, 45), 300, kToolPackageImageCrc));
    WriteBinaryFile("UploadInProgress.bin.fla", HeaderedImage(UPGRADE_IN_PROGRESS, 0, 16, 0x0BADF00D));
    WriteConfigFile("5.3", 1,
                    VersionsSection(10, 25, 45) + kit::UpgradeAreaSection("0x40000", "0x100000", 0) +
                        kit::FilesSection(2) + kit::UploadEntry(1, "App.bin", kToolPackageImageCrc, "0x40000") +
                        "[File2]\nSensorSpecific=0\nName=Dummy\n");
    const sim::SimSensorState sensor = SensorAt(5, 3, build,
                                                {{1, BOOT_SECTOR, FileVersion(5, 3, 0), 0, 2048, 17, 0x8000},
                                                 {2, APPLICATION, FileVersion(5, 3, build), 0x40000, 4096, 99, 0}});
    kit::Json document = kit::SensorDocument(sensor);
    // the faults as the caller wrote them, in the file's own form
    document["faults"] = kit::Json::parse(faults.dump());
    WriteTextFile(kSensorFile, document.dump(2));
}
