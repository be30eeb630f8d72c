/*
 * Builds the inputs of an upgrade test and reads back what the upgrade did to the simulated
 * sensor. A test writes images and configuration files, describes a sensor, installs it with
 * UseSensor or StartSession, and after the upgrade turns the simulator's journal and file table
 * into plain lists to compare. The simulator's state is global to the program, so installing a
 * sensor also clears what an earlier test left there.
 */
#include "upgrade_fixture.h"

#include <XnOS.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "package_format.h"
#include "temp_dir.h"

std::vector<uint8_t> PatternBytes(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    // Values wrap at 256. With seed 2, bytes 0, 1 and 8 are 2, 9 and 59. The shifted term keeps
    // the pattern from repeating every 256 bytes: byte 256 is seed + 32, so data written at a
    // wrong offset shows.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 3));
    return bytes;
}

std::vector<uint8_t> HeaderedImage(uint16_t type, uint32_t version, size_t payload, uint32_t crc)
{
    // The low byte of the type seeds the payload, so images of types that differ there differ in
    // content as well. The payload size leaves out the header.
    return kit::ImageWithCrc(type, version, PatternBytes(payload, static_cast<uint8_t>(type)), crc);
}

void WriteConfigFile(const std::string& dir, unsigned k, const std::string& text)
{
    MakeDirs(dir);
    WriteTextFile(dir + "/" + package::ConfigFileName(k), text);
}

sim::SimFile FlashEntry(uint16_t id, uint16_t type, uint32_t offset, uint16_t attributes)
{
    sim::SimFile file;
    file.id = id;
    file.type = type;
    file.offset = offset;
    file.attributes = attributes;
    return file;
}

sim::SimFault Fault(const char* call, const char* property, XnStatus status, uint32_t nth)
{
    sim::SimFault fault;
    fault.call = call;
    fault.property = property;
    fault.status = status;
    fault.nth = nth;
    return fault;
}

// Faults are cleared here, so a test must set its own after this call or after StartSession, which
// makes it.
void UseSensor(const sim::SimSensorState& sensor)
{
    sim::UseInMemorySensor(sensor);
    sim::ClearFaults();
    sim::ResetCallCounters();
    sim::ClearJournal();
}

void StartSession(const LoadedLibrary& library, const sim::SimSensorState& sensor, bool readVersion)
{
    UseSensor(sensor);
    library->InitLogger("TEST-SERIAL");
    EXPECT_EQ(library->ConnectToDevice(), XN_STATUS_OK);
    if (readVersion)
    {
        EXPECT_EQ(library->CheckFirmwareVersion(), XN_STATUS_OK);
    }
    // Requests made while connecting are dropped, so DeviceRequests lists what came later. The
    // call counters are not reset a second time.
    sim::ClearJournal();
}

sim::SimSensorState SensorAt(uint8_t major, uint8_t minor, uint16_t build, std::vector<sim::SimFile> files)
{
    sim::SimSensorState sensor;
    sensor.major = major;
    sensor.minor = minor;
    sensor.build = build;
    sensor.files = std::move(files);
    return sensor;
}

std::vector<std::string> DeviceRequests()
{
    std::vector<std::string> requests;
    for (const sim::JournalEntry& entry : sim::Journal())
    {
        if (entry.call != "GetProperty" && entry.call != "SetProperty")
            continue;
        // Text that isn't JSON gives a discarded value instead of an exception, and the is_object
        // checks below then pass it by.
        const nlohmann::json value = nlohmann::json::parse(entry.valueJson, nullptr, false);
        std::string text = entry.property;
        if (entry.property == "FileAttributes" && value.is_object())
            text += " " + value.value("Id", nlohmann::json()).dump() + " " +
                    value.value("Attributes", nlohmann::json()).dump();
        else if (entry.property == "FlashFile" && value.is_object())
        {
            // The longest text, 0xffffffff, takes 11 bytes with its terminator. A FlashOffset of
            // 262144 is shown as 0x40000.
            char offset[16];
            snprintf(offset, sizeof(offset), "0x%x", value.value("FlashOffset", 0u));
            text += std::string(" ") + offset + " " + value.value("ImagePath", std::string("?"));
        }
        else if (entry.call == "SetProperty" && !value.is_object())
            text += " " + value.dump();
        if (entry.status != XN_STATUS_OK)
            text += " failed " + std::to_string(entry.status);
        requests.push_back(text);
    }
    return requests;
}

std::vector<uint32_t> FileOffsets()
{
    std::vector<uint32_t> offsets;
    for (const sim::SimFile& file : sim::CurrentState().files)
        offsets.push_back(file.offset);
    return offsets;
}

std::vector<uint16_t> FileIds()
{
    std::vector<uint16_t> ids;
    for (const sim::SimFile& file : sim::CurrentState().files)
        ids.push_back(file.id);
    return ids;
}

// The whole message must match, and with duplicates the earliest one counts.
std::vector<std::string> MessagesFrom(const std::vector<std::string>& messages, const std::string& first)
{
    for (size_t i = 0; i < messages.size(); ++i)
        if (messages[i] == first)
            return std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(i), messages.end());
    return {};
}

std::string StatusWithText(XnStatus status)
{
    return std::to_string(static_cast<int>(status)) + " " + xnGetStatusString(status);
}
