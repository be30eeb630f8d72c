// The forms of the files that the simulated sensor reads: the header at the
// start of an image, and its sensor file's firmware and table, which the
// engine writes back with each change. The package kit makes images and
// sensor files in these forms; the simulator includes nothing of the kit.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "sim_control.h"

namespace sim
{

// The header that the simulated sensor reads from the start of an image,
// little-endian: the magic, the file type (16-bit), 2 reserved bytes, the
// version (32-bit) and the payload's size (32-bit). An image without it is a
// SCRATCH_FILE of version 0 to the sensor.
constexpr size_t kImageHeaderSize = 16;
constexpr char kImageMagic[4] = {'Q', 'F', 'W', 'I'};
constexpr size_t kImageTypeAt = 4;
constexpr size_t kImageVersionAt = 8;
constexpr size_t kImagePayloadSizeAt = 12;

// sensor's firmware and table written into document, and its flash size
// where document has one (a file that leaves the size to its default keeps
// doing so); every other key of document is kept. The engine writes each
// change back to a sensor file this way.
void StoreSensor(const SimSensorState& sensor, nlohmann::ordered_json& document);

} // namespace sim
