// The upgrade library as the host sees it: a shared object loaded at run
// time by file name, its 22 exports resolved by name. Nothing of it is
// linked into the tool.
#pragma once

#include <quarvel_upgrade.h>

#include <string>
#include <vector>

namespace host
{

struct CommandContext;
class CommandOutput;
struct Outcome;

// One pointer per export, typed from the public header's declarations.
struct UpgradeExports
{
#define QU_EXPORT_SLOT(name) decltype(&::name) name = nullptr;
    QU_UPGRADE_EXPORTS(QU_EXPORT_SLOT)
#undef QU_EXPORT_SLOT
};

// The file name the library is installed under (its SONAME on Linux).
constexpr const char* kLibraryFileName = QU_LIBRARY_FILE_NAME;

// The simulated engine that the tool ships for its rehearsals.
constexpr const char* kEngineFileName = QU_ENGINE_FILE_NAME;

// The running tool's own file.
std::string ToolPath();

// Where the simulated engine is looked for: the package's private folder
// within each library folder of the tool (see DefaultLibraryCandidates).
std::vector<std::string> SimulatedEngineCandidates();
std::string FindSimulatedEngine(std::string& error);
// True when the device engine loaded in this process is the simulated one
// that the tool ships (found as SimulatedEngineCandidates finds it).
bool SimulatedEngineLoaded();
// Loads the engine at path so that a library loaded after it in this
// process drives that engine, whatever engine of that name the system has.
bool BindEngine(const std::string& path, std::string& error);

// Loads the library; when the system has no device engine for it, binds the
// simulated engine shipped with the tool and loads it again, and says so in
// simulated. False, with error set, when neither loads.
class UpgradeLibrary;
bool LoadWithEngineFallback(UpgradeLibrary& library, const std::string& path, bool& simulated, std::string& error);

// Loads the library named by the context, as LoadWithEngineFallback does,
// and says so when the simulated engine stands in; false, with the outcome
// set, when it can't be.
bool LoadUpgradeLibrary(UpgradeLibrary& library, const CommandContext& context, CommandOutput& output, Outcome& failed);

// Where the library is looked for when no --library is given: beside the
// tool, then in the library folders relative to the tool's own folder, which
// are the same in the build tree and the installed tree (../lib, and the
// installed library folder such as ../lib/x86_64-linux-gnu; on Windows the
// tool's own bin/).
std::vector<std::string> DefaultLibraryCandidates();
// The first candidate that exists; empty, with error set, when none does.
std::string FindDefaultLibrary(std::string& error);

// Why the library at path must not be loaded for a package in
// packageDirectory: it lies in that directory or in a folder below it,
// where whoever made the package could have put code of their own. Empty
// when it may be.
std::string LibraryPlaceRefusal(const std::string& path, const std::string& packageDirectory);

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
