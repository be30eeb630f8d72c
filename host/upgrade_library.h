// The upgrade library as the host sees it: a shared object loaded at run
// time by file name, its 22 exports resolved by name. Nothing of it is
// linked into the tool.
#pragma once

#include <quarvel_upgrade.h>

#include <string>
#include <vector>

namespace host
{

// One pointer per export, typed from the public header's declarations.
struct UpgradeExports
{
    decltype(&::InitLogger) InitLogger = nullptr;
    decltype(&::InitXnLogger) InitXnLogger = nullptr;
    decltype(&::ShutdownLogger) ShutdownLogger = nullptr;
    decltype(&::IsServerBusy) IsServerBusy = nullptr;
    decltype(&::ConnectToDevice) ConnectToDevice = nullptr;
    decltype(&::IsConnected) IsConnected = nullptr;
    decltype(&::CheckFirmwareVersion) CheckFirmwareVersion = nullptr;
    decltype(&::IsFirmwareVersionFound) IsFirmwareVersionFound = nullptr;
    decltype(&::GetCurrRDVersion) GetCurrRDVersion = nullptr;
    decltype(&::FindSuitableUpdateConfig) FindSuitableUpdateConfig = nullptr;
    decltype(&::IsSuitableConfigLocated) IsSuitableConfigLocated = nullptr;
    decltype(&::IsSupported) IsSupported = nullptr;
    decltype(&::IsUpToDate) IsUpToDate = nullptr;
    decltype(&::GetConfigPath) GetConfigPath = nullptr;
    decltype(&::GetUpgradeTarget) GetUpgradeTarget = nullptr;
    decltype(&::PreUploadFiles) PreUploadFiles = nullptr;
    decltype(&::CheckNumFiles) CheckNumFiles = nullptr;
    decltype(&::GetNumFiles) GetNumFiles = nullptr;
    decltype(&::UploadFile) UploadFile = nullptr;
    decltype(&::IsLastFileSkipped) IsLastFileSkipped = nullptr;
    decltype(&::PostUploadFiles) PostUploadFiles = nullptr;
    decltype(&::Shutdown) Shutdown = nullptr;
};

// The file name the library is installed under.
constexpr const char* kLibraryFileName = "libquarvel_upgrade.so";

// Where the library is looked for when no --library is given: beside the
// tool, then in the build tree's control/ folder and an installed ../lib.
std::vector<std::string> DefaultLibraryCandidates();
// The first candidate that exists; empty, with error set, when none does.
std::string FindDefaultLibrary(std::string& error);

class UpgradeLibrary
{
public:
    UpgradeLibrary() = default;
    ~UpgradeLibrary();
    UpgradeLibrary(const UpgradeLibrary&) = delete;
    UpgradeLibrary& operator=(const UpgradeLibrary&) = delete;

    // Loads the library and resolves every export; on failure nothing stays
    // loaded and error names the file or the missing exports.
    bool Load(const std::string& path, std::string& error);
    // Unloads it, so that the next Load starts from a fresh upgrade state.
    void Unload();

    const UpgradeExports& Exports() const { return exports_; }
    const std::string& Path() const { return path_; }

private:
    void* handle_ = nullptr;
    std::string path_;
    UpgradeExports exports_{};
};

} // namespace host
