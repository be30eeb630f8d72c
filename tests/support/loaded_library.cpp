/*
 * Loads the upgrade library for one object's lifetime, failing the test if it was loaded before or
 * remains loaded after.
 */
#include "loaded_library.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_platform.h"

std::string LoadedLibrary::Path()
{
    const char* path = std::getenv("QU_LIBRARY");
    return path != nullptr ? path : QU_LIBRARY_PATH;
}

LoadedLibrary::LoadedLibrary()
{
    EXPECT_FALSE(IsLibraryLoaded(Path())) << "library still loaded from an earlier test";
    std::string error;
    if (!library_.Load(Path(), error))
        ADD_FAILURE() << error;
}

bool LoadedLibrary::Unload()
{
    library_.Unload();
    return !IsLibraryLoaded(Path());
}

LoadedLibrary::~LoadedLibrary()
{
    // This unloads again even when the test has already called Unload itself.
    EXPECT_TRUE(Unload()) << "the library stayed loaded after its unload";
}
