#include "loaded_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

std::string LoadedLibrary::Path()
{
    const char* path = std::getenv("QU_LIBRARY");
    return path != nullptr ? path : QU_LIBRARY_PATH;
}

template <typename Function>
static void Resolve(void* handle, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(handle, name));
    EXPECT_NE(function, nullptr) << "export " << name << " missing";
}

LoadedLibrary::LoadedLibrary()
{
    const std::string path = Path();
    EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "library still loaded from an earlier test";
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
    {
        ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
        return;
    }
#define QU_RESOLVE(name) Resolve(handle_, #name, exports_.name)
    QU_RESOLVE(InitLogger);
    QU_RESOLVE(InitXnLogger);
    QU_RESOLVE(ShutdownLogger);
    QU_RESOLVE(IsServerBusy);
    QU_RESOLVE(ConnectToDevice);
    QU_RESOLVE(IsConnected);
    QU_RESOLVE(CheckFirmwareVersion);
    QU_RESOLVE(IsFirmwareVersionFound);
    QU_RESOLVE(GetCurrRDVersion);
    QU_RESOLVE(FindSuitableUpdateConfig);
    QU_RESOLVE(IsSuitableConfigLocated);
    QU_RESOLVE(IsSupported);
    QU_RESOLVE(IsUpToDate);
    QU_RESOLVE(GetConfigPath);
    QU_RESOLVE(GetUpgradeTarget);
    QU_RESOLVE(PreUploadFiles);
    QU_RESOLVE(CheckNumFiles);
    QU_RESOLVE(GetNumFiles);
    QU_RESOLVE(UploadFile);
    QU_RESOLVE(IsLastFileSkipped);
    QU_RESOLVE(PostUploadFiles);
    QU_RESOLVE(Shutdown);
#undef QU_RESOLVE
}

bool LoadedLibrary::Unload()
{
    if (handle_ == nullptr)
        return true;
    dlclose(handle_);
    handle_ = nullptr;
    void* again = dlopen(Path().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (again == nullptr)
        return true;
    dlclose(again);
    return false;
}

LoadedLibrary::~LoadedLibrary()
{
    EXPECT_TRUE(Unload()) << "the library stayed loaded after dlclose";
}
