/*
 * Writes a sensor's firmware version and file table into a JSON document, replacing those members
 * and leaving unrelated ones as they were.
 */
#include "sim_files.h"

namespace sim
{

namespace
{

using Json = nlohmann::ordered_json;

Json FileJson(const SimFile& file)
{
    return Json{{"id", file.id},     {"type", file.type}, {"version", file.version},      {"offset", file.offset},
                {"size", file.size}, {"crc", file.crc},   {"attributes", file.attributes}};
}

} // namespace

void StoreSensor(const SimSensorState& sensor, nlohmann::ordered_json& document)
{
    if (!document.is_object())
        document = Json::object();
    document["firmware"] = Json{{"major", sensor.major}, {"minor", sensor.minor}, {"build", sensor.build}};
    Json files = Json::array();
    for (const SimFile& file : sensor.files)
        files.push_back(FileJson(file));
    document["files"] = std::move(files);
    // The flash size is refreshed only where the document already gives one, so a document that
    // leaves it out does not gain it.
    if (document.contains("flash_size"))
        document["flash_size"] = sensor.flashSize;
}

} // namespace sim
