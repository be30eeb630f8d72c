#include "library/upgrade_library.h"

#include <algorithm>
#include <cstdlib>

#include "command_context.h"
#include "host_text.h"
#include "library/session.h"
#include "platform/host_platform.h"

namespace host
{

namespace
{

// The separator is kept when it is the first character, so a tool at "/tool" gives "/" and not an
// empty path. A path without a separator gives ".".
std::string ToolDirectory()
{
    const std::string tool = ToolPath();
    const std::string::size_type slash = tool.rfind(platform::kPathSeparator);
    return slash == std::string::npos ? "." : tool.substr(0, slash == 0 ? 1 : slash);
}

// Each name in the export list expands to "+1", so the count follows the list by itself when an
// export is added or removed.
#define QU_COUNT_EXPORT(name) +1
constexpr int kExportCount = 0 QU_UPGRADE_EXPORTS(QU_COUNT_EXPORT);
#undef QU_COUNT_EXPORT

// Looks up one export and casts it to the type of its slot. A missing name is collected instead of
// ending the search, so that one message can list them all; its slot stays as it was.
template <typename Pointer>
void Resolve(void* handle, const char* name, Pointer& slot, std::vector<std::string>& missing)
{
    void* symbol = platform::LibrarySymbol(handle, name);
    if (symbol == nullptr)
    {
        missing.push_back(name);
        return;
    }
    slot = reinterpret_cast<Pointer>(symbol);
}

// "the export UploadFile", "the exports A, B", or, for a file that has none
// of them, a hint that it is some other library.
std::string MissingText(const std::vector<std::string>& missing)
{
    if (missing.size() == static_cast<size_t>(kExportCount))
        return "all " + std::to_string(kExportCount) + " exports (" + missing.front() +
               ", ...): it is not the upgrade library";
    return (missing.size() == 1 ? "the export " : "the exports ") + Joined(missing, ", ");
}

// The first candidate that is a file, as an absolute path; empty when none is.
std::string FirstExisting(const std::vector<std::string>& candidates)
{
    for (const std::string& candidate : candidates)
        if (platform::IsRegularFile(candidate))
        {
            // When the path can't be resolved, the candidate is returned as it was given, so a
            // file that was found is not lost.
            const std::string resolved = platform::RealPath(candidate);
            return resolved.empty() ? candidate : resolved;
        }
    return {};
}

// The library folders relative to the tool's folder, as the build gives them
// (":" between them; "." is the tool's own folder).
std::vector<std::string> LibraryFolders()
{
    std::vector<std::string> folders;
    const std::string relative = QU_LIBRARY_DIRS;
    size_t start = 0;
    // The bound is inclusive so that the last piece ends the loop by itself: for ".:lib", of 5
    // characters, the pieces start at 0 and 2, and the next start, 6, stops it.
    while (start <= relative.size())
    {
        const size_t end = std::min(relative.find(':', start), relative.size());
        const std::string name = relative.substr(start, end - start);
        const std::string folder = name == "." ? ToolDirectory() : platform::JoinPath(ToolDirectory(), name);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
        start = end + 1;
    }
    return folders;
}

} // namespace

std::string ToolPath()
{
    return platform::ToolPath();
}

// Lists the places in search order without asking whether a file is there; FindSimulatedEngine
// does that and names them all in its error.
std::vector<std::string> SimulatedEngineCandidates()
{
    std::vector<std::string> candidates;
    for (const std::string& folder : LibraryFolders())
        candidates.push_back(platform::JoinPath(platform::JoinPath(folder, QU_PRIVATE_DIR_NAME), kEngineFileName));
    return candidates;
}

std::string FindSimulatedEngine(std::string& error)
{
    const std::vector<std::string> candidates = SimulatedEngineCandidates();
    const std::string found = FirstExisting(candidates);
    if (found.empty())
        error = std::string("cannot find the simulated engine ") + kEngineFileName +
                " for the rehearsal beside the tool (looked for " + Joined(candidates, ", ") + ")";
    return found;
}

// Asks about the very file that the rehearsal or the fallback would load. Without such a file the
// answer is false, and the search's error text is dropped.
bool SimulatedEngineLoaded()
{
    std::string error;
    const std::string simulated = FindSimulatedEngine(error);
    return !simulated.empty() && platform::LibraryLoaded(simulated);
}

bool BindEngine(const std::string& path, std::string& error)
{
    // loaded first and globally, it is the engine that the library's
    // dependency on the engine's name is bound to (on Windows: a module of
    // that name already loaded is the one an import of it binds to)
    std::string reason;
    // The handle is not kept, so the engine isn't closed together with an UpgradeLibrary and stays
    // in place for a later Load.
    if (platform::OpenLibrary(path, true, reason) != nullptr)
        return true;
    error = "cannot load the simulated engine " + path + ": " + reason;
    return false;
}

std::vector<std::string> DefaultLibraryCandidates()
{
    std::vector<std::string> candidates = {platform::JoinPath(ToolDirectory(), kLibraryFileName)};
    for (const std::string& folder : LibraryFolders())
    {
        const std::string candidate = platform::JoinPath(folder, kLibraryFileName);
        // The tool's folder is already first in the list, and the build's "." names it again;
        // skipping repeats keeps the error text from listing a place twice.
        if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end())
            candidates.push_back(candidate);
    }
    return candidates;
}

std::string FindDefaultLibrary(std::string& error)
{
    const std::vector<std::string> candidates = DefaultLibraryCandidates();
    const std::string found = FirstExisting(candidates);
    if (found.empty())
        error = std::string("cannot find the upgrade library ") + kLibraryFileName + " beside the tool (looked for " +
                Joined(candidates, ", ") + "); give its path with --library";
    return found;
}

std::string LibraryPlaceRefusal(const std::string& path, const std::string& packageDirectory)
{
    const std::string library = platform::RealPath(path);
    const std::string package = platform::RealPath(packageDirectory);
    const std::string::size_type slash = library.rfind(platform::kPathSeparator);
    if (library.empty() || package.empty() || slash == std::string::npos)
        return {};
    // at the package directory or anywhere below it: whoever may change the
    // package may change what is loaded from it
    const std::string folder = library.substr(0, slash == 0 ? 1 : slash);
    const bool below =
        folder.size() > package.size() && folder.compare(0, package.size(), package) == 0 &&
        (package.back() == platform::kPathSeparator || folder[package.size()] == platform::kPathSeparator);
    if (folder != package && !below)
        return {};
    return "the upgrade library " + library + " is in the package directory " + packageDirectory +
           (folder == package ? "" : " (in " + folder + ")") +
           ", and a package is no place to load code from; give a library installed elsewhere with --library";
}

bool LoadWithEngineFallback(UpgradeLibrary& library, const std::string& path, bool& simulated, std::string& error)
{
    simulated = false;
    if (library.Load(path, error))
        return true;
    // only an engine that is not found is replaced by the simulated one,
    // never one that was found and lacks the library's names
    if (error.find(kEngineFileName) == std::string::npos ||
        error.find(platform::kMissingEntryPoint) != std::string::npos)
        return false;
    std::string engineError;
    const std::string engine = FindSimulatedEngine(engineError);
    if (engine.empty() || !BindEngine(engine, engineError))
    {
        // a library copied without its engine, by a tool without the
        // simulated one: where each was looked for, and what to do
        error += "; the device engine " + std::string(kEngineFileName) + " is looked for " +
                 platform::DependencySearchPlaces(path, QU_PRIVATE_DIR_NAME) + "; " + engineError +
                 "; copy the engine beside the library, install the sensor's engine, or use the library that the "
                 "tool was installed with";
        return false;
    }
    simulated = library.Load(path, error);
    return simulated;
}

bool LoadUpgradeLibrary(UpgradeLibrary& library, const CommandContext& context, CommandOutput& output, Outcome& failed)
{
    // Reported before the attempt, so a failed load also shows which library and directory were
    // meant.
    output.Report()["library"] = context.libraryPath;
    output.Report()["directory"] = CurrentDirectory();
    std::string error;
    bool simulated = false;
    if (!LoadWithEngineFallback(library, context.libraryPath, simulated, error))
    {
        failed = Outcome::Failed(kExitLibrary, error);
        return false;
    }
    if (simulated)
        output.Line(Field("Device engine", "none in the system: the simulated one shipped with the tool"));
    return true;
}

UpgradeLibrary::~UpgradeLibrary()
{
    Unload();
}

bool UpgradeLibrary::Load(const std::string& path, std::string& error)
{
    // The old library goes first, so a failed Load leaves the object empty and not with its former
    // exports.
    Unload();
    // not global: the exports are reached through these pointers only
    std::string reason;
    void* handle = platform::OpenLibrary(path, false, reason);
    if (handle == nullptr)
    {
        // The reason must stay in this text: LoadWithEngineFallback searches it for the engine's
        // file name.
        error = "cannot load the upgrade library " + path + ": " + reason;
        return false;
    }

    // Filled locally and copied to the member only when complete, so exports_ never holds a partly
    // resolved set.
    UpgradeExports exports{};
    std::vector<std::string> missing;
// The list's name serves twice, as the symbol to look up and as the member that receives it, so
// the two must be spelled alike.
#define QU_RESOLVE(name) Resolve(handle, #name, exports.name, missing);
    QU_UPGRADE_EXPORTS(QU_RESOLVE)
#undef QU_RESOLVE

    if (!missing.empty())
    {
        // handle_ doesn't hold this handle yet, so Unload would not close it.
        platform::CloseLibrary(handle);
        error = "the upgrade library " + path + " lacks " + MissingText(missing);
        return false;
    }
    handle_ = handle;
    path_ = path;
    exports_ = exports;
    return true;
}

// May be called repeatedly or with nothing loaded. The pointers are cleared because they lead into
// the closed library; copies taken from them earlier must not be called afterwards.
void UpgradeLibrary::Unload()
{
    if (handle_ != nullptr)
        platform::CloseLibrary(handle_);
    handle_ = nullptr;
    path_.clear();
    exports_ = UpgradeExports{};
}

} // namespace host
