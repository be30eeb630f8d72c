// The upgrade library loaded as a host loads it: by file name, at run time,
// its 22 exports resolved by name. Each object is a fresh load with a fresh
// upgrade state; destroying it unloads the library and checks that it went.
#pragma once

#include <quarvel_upgrade.h>

#include <string>

struct UpgradeExports
{
    void(QU_CALL* InitLogger)(const char*);
    void(QU_CALL* InitXnLogger)(void);
    void(QU_CALL* ShutdownLogger)(void);
    int32_t(QU_CALL* IsServerBusy)(void);
    QuStatus(QU_CALL* ConnectToDevice)(void);
    int32_t(QU_CALL* IsConnected)(void);
    QuStatus(QU_CALL* CheckFirmwareVersion)(void);
    int32_t(QU_CALL* IsFirmwareVersionFound)(void);
    const char*(QU_CALL* GetCurrRDVersion)(void);
    QuStatus(QU_CALL* FindSuitableUpdateConfig)(void);
    int32_t(QU_CALL* IsSuitableConfigLocated)(void);
    int32_t(QU_CALL* IsSupported)(void);
    int32_t(QU_CALL* IsUpToDate)(void);
    const char*(QU_CALL* GetConfigPath)(void);
    const char*(QU_CALL* GetUpgradeTarget)(void);
    QuStatus(QU_CALL* PreUploadFiles)(void);
    QuStatus(QU_CALL* CheckNumFiles)(void);
    int32_t(QU_CALL* GetNumFiles)(void);
    QuStatus(QU_CALL* UploadFile)(int32_t);
    int32_t(QU_CALL* IsLastFileSkipped)(void);
    QuStatus(QU_CALL* PostUploadFiles)(void);
    void(QU_CALL* Shutdown)(void);
};

class LoadedLibrary
{
public:
    // The library named by QU_LIBRARY, else the one this build made.
    LoadedLibrary();
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    const UpgradeExports* operator->() const { return &exports_; }
    // Unload now; true when the library is really gone from the process.
    bool Unload();

    static std::string Path();

private:
    void* handle_ = nullptr;
    UpgradeExports exports_{};
};
