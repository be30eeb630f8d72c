// Fixtures of an upgrade made in the test: configuration files, images with
// a chosen CRC-32, the simulated sensor's files and faults, and the requests
// that reached the sensor.
#pragma once

#include <XnStatus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device_records.h"
#include "loaded_library.h"
#include "package_kit.h"
#include "sim_control.h"

// The package kit's file version and [Versions] section, by the names that
// the tests use.
using kit::FileVersion;
using kit::VersionsSection;

// size bytes of a pattern that depends on seed.
std::vector<uint8_t> PatternBytes(size_t size, uint8_t seed);
// An image that the sensor takes as a file of this type and version: the
// kit's header, a payload of the pattern, and a patch that gives it the
// CRC-32 crc.
std::vector<uint8_t> HeaderedImage(uint16_t type, uint32_t version, size_t payload, uint32_t crc);

// Writes configuration file number k of a version directory, making the
// directory when needed.
void WriteConfigFile(const std::string& dir, unsigned k, const std::string& text);

sim::SimFile FlashEntry(uint16_t id, uint16_t type, uint32_t offset, uint16_t attributes = 0);
sim::SimFault Fault(const char* call, const char* property, XnStatus status, uint32_t nth = 1);
// The sensor as a test starts it: in memory, no faults, counters and journal
// empty.
void UseSensor(const sim::SimSensorState& sensor);
// What a host does before the search: the sensor set, the log opened,
// connected, and (when readVersion) the firmware version read; the journal
// is emptied afterwards.
void StartSession(const LoadedLibrary& library, const sim::SimSensorState& sensor, bool readVersion = true);
sim::SimSensorState SensorAt(uint8_t major, uint8_t minor, uint16_t build, std::vector<sim::SimFile> files = {});

// The property requests in the journal, one text each: "FileList",
// "Version", "FileAttributes <id> <attributes>", "DeleteFile <id>",
// "FlashFile 0x<offset> <path>", "Reset <value>"; a request that failed ends
// in " failed <status>".
std::vector<std::string> DeviceRequests();
// Offsets of the sensor's files in table order.
std::vector<uint32_t> FileOffsets();
// Ids of the sensor's files in table order.
std::vector<uint16_t> FileIds();

// The messages from the first one equal to first (inclusive) to the end;
// empty when there is none.
std::vector<std::string> MessagesFrom(const std::vector<std::string>& messages, const std::string& first);
// "<status> <status text>", as most log lines end.
std::string StatusWithText(XnStatus status);
