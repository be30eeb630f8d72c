// The demo: a package directory as a vendor ships it (version directory,
// configuration files, images, the upload marker image) and a simulated
// sensor at an older firmware beside it, made with the simulated sensor's
// package kit.
#pragma once

#include <string>
#include <vector>

namespace host
{

// One thing the demo wrote, for the listing that the demo prints.
struct DemoItem
{
    std::string path; // relative to the package directory
    std::string what;
};

struct DemoPackage
{
    std::string fromVersion; // the sensor's firmware before the upgrade
    std::string toVersion;   // the target of the configuration that applies
    std::string sensorFile;  // relative to the package directory
    std::string flashDir;    // where the sensor keeps flashed bytes
    std::vector<DemoItem> items;
};

// Writes the package and the sensor into directory, which exists and is
// empty. False, with error naming the file, when a write fails.
bool WriteDemoPackage(const std::string& directory, DemoPackage& package, std::string& error);

} // namespace host
