#include "loaded_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

std::string LoadedLibrary::Path()
{
    const char* path = std::getenv("QU_LIBRARY");
    return path != nullptr ? path : QU_LIBRARY_PATH;
}

namespace
{
bool IsLoaded(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    return true;
}
} // namespace

LoadedLibrary::LoadedLibrary()
{
    EXPECT_FALSE(IsLoaded(Path())) << "library still loaded from an earlier test";
    std::string error;
    if (!library_.Load(Path(), error))
        ADD_FAILURE() << error;
}

bool LoadedLibrary::Unload()
{
    library_.Unload();
    return !IsLoaded(Path());
}

LoadedLibrary::~LoadedLibrary()
{
    EXPECT_TRUE(Unload()) << "the library stayed loaded after dlclose";
}
