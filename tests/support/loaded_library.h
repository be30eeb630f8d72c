// The upgrade library loaded as a host loads it: by file name, at run time,
// its 22 exports resolved by name. Each object is a fresh load with a fresh
// upgrade state; destroying it unloads the library and checks that it went.
#pragma once

#include "library/upgrade_library.h"

#include <string>

class LoadedLibrary
{
public:
    // The library named by QU_LIBRARY, else the one this build made.
    LoadedLibrary();
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    const host::UpgradeExports* operator->() const { return &library_.Exports(); }
    // Unload now; true when the library is really gone from the process.
    bool Unload();

    static std::string Path();

private:
    host::UpgradeLibrary library_;
};
