/*
 * Finds the upgrade library and the simulated engine on disk, loads them with dlopen and fills a
 * table of export pointers. Both searches build an ordered candidate list from the running tool's
 * own folder, and the first regular file wins. Loading is all or nothing: the object holds a
 * handle, a path and a complete table, or none of them. The engine fallback comes into play only
 * after a plain load has failed with an error that names the engine, because an engine has to be
 * in the process before the library that depends on it.
 */
#include "upgrade_library.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace host
{

namespace
{

// Cuts the tool's path at its last slash: /usr/bin/tool gives /usr/bin, while /tool gives /
// because one character is kept when the slash is at index 0. An unreadable tool path is empty,
// has no slash and gives the current directory.
std::string ToolDirectory()
{
    const std::string tool = ToolPath();
    const std::string::size_type slash = tool.rfind('/');
    return slash == std::string::npos ? "." : tool.substr(0, slash == 0 ? 1 : slash);
}

// stat follows symbolic links, so a link to a file counts, but a directory or a dangling link does
// not.
bool IsRegularFile(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Each entry in the export list expands to +1, so a list of three becomes 0 +1 +1 +1. The count
// therefore follows the list without being kept by hand.
#define QU_COUNT_EXPORT(name) +1
constexpr int kExportCount = 0 QU_UPGRADE_EXPORTS(QU_COUNT_EXPORT);
#undef QU_COUNT_EXPORT

template <typename Pointer>
void Resolve(void* handle, const char* name, Pointer& slot, std::vector<std::string>& missing)
{
    // A missing symbol is collected instead of ending the search, so that one error message can
    // name them all. The slot is left untouched in that case.
    void* symbol = dlsym(handle, name);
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
    // front() needs a non-empty list; Load calls this only when something is missing.
    if (missing.size() == static_cast<size_t>(kExportCount))
        return "all " + std::to_string(kExportCount) + " exports (" + missing.front() + ", ...): it is not the upgrade library";
    std::string text = missing.size() == 1 ? "the export " : "the exports ";
    for (size_t i = 0; i < missing.size(); ++i)
        text += (i == 0 ? "" : ", ") + missing[i];
    return text;
}

// The first candidate that is a file, as an absolute path; empty when none is.
std::string FirstExisting(const std::vector<std::string>& candidates)
{
    for (const std::string& candidate : candidates)
        if (IsRegularFile(candidate))
        {
            // realpath also resolves links, which lets SimulatedEngineLoaded compare paths as
            // plain text. If it fails, the candidate is returned as it was built.
            char resolved[PATH_MAX];
            return realpath(candidate.c_str(), resolved) != nullptr ? std::string(resolved) : candidate;
        }
    return {};
}

std::string Listed(const std::vector<std::string>& candidates)
{
    std::string text;
    for (size_t i = 0; i < candidates.size(); ++i)
        text += (i == 0 ? "" : ", ") + candidates[i];
    return text;
}

// The library folders relative to the tool's folder, as the build gives them.
std::vector<std::string> LibraryFolders()
{
    std::vector<std::string> folders;
    const std::string relative = QU_LIBRARY_DIRS;
    size_t start = 0;
    // Splits at colons: for "a:b", start 0 and end 1 give a, start 2 and end 3 give b, then start
    // 4 exceeds the size 3 and the loop stops. Clamping end to the size is what lets the last
    // piece, which has no colon after it, be taken.
    while (start <= relative.size())
    {
        const size_t end = std::min(relative.find(':', start), relative.size());
        const std::string folder = ToolDirectory() + "/" + relative.substr(start, end - start);
        // Repeated folders are dropped but the order stays, since it decides which file is found
        // first.
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
        start = end + 1;
    }
    return folders;
}

} // namespace

std::string ToolPath()
{
    char path[PATH_MAX];
    // readlink writes no terminating null, so the string is built from the returned length. A
    // failure returns -1 and yields an empty path.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::vector<std::string> SimulatedEngineCandidates()
{
    std::vector<std::string> candidates;
    for (const std::string& folder : LibraryFolders())
        candidates.push_back(folder + "/" + QU_PRIVATE_DIR_NAME + "/" + kEngineFileName);
    return candidates;
}

std::string FindSimulatedEngine(std::string& error)
{
    const std::vector<std::string> candidates = SimulatedEngineCandidates();
    const std::string found = FirstExisting(candidates);
    if (found.empty())
        error = std::string("cannot find the simulated engine ") + kEngineFileName +
                " for the rehearsal beside the tool (looked for " + Listed(candidates) + ")";
    return found;
}

bool SimulatedEngineLoaded()
{
    std::string error;
    const std::string simulated = FindSimulatedEngine(error);
    if (simulated.empty())
        return false;
    struct Search
    {
        std::string simulated;
        bool found = false;
    } search{simulated};
    // Walks the objects loaded in this process and compares their resolved paths with the
    // engine's. Entries without a name, such as the main program, are skipped. Returning 0 keeps
    // the walk going, so the result is read from search afterwards.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* search = static_cast<Search*>(data);
            char resolved[PATH_MAX];
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' &&
                realpath(info->dlpi_name, resolved) != nullptr && search->simulated == resolved)
                search->found = true;
            return 0;
        },
        &search);
    return search.found;
}

// The handle is not kept, so nothing here closes the engine again: once bound, it stays loaded for
// the life of the process, even across UpgradeLibrary::Unload.
bool BindEngine(const std::string& path, std::string& error)
{
    // loaded first and globally, it is the engine that the library's
    // dependency on the engine's name is bound to
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr)
        return true;
    const char* reason = dlerror();
    error = "cannot load the simulated engine " + path + ": " + (reason != nullptr ? reason : "unknown reason");
    return false;
}

std::vector<std::string> DefaultLibraryCandidates()
{
    // The tool's own folder comes first, so a library there takes precedence over one in the
    // build's folders.
    std::vector<std::string> candidates = {ToolDirectory() + "/" + kLibraryFileName};
    for (const std::string& folder : LibraryFolders())
        candidates.push_back(folder + "/" + kLibraryFileName);
    return candidates;
}

std::string FindDefaultLibrary(std::string& error)
{
    const std::vector<std::string> candidates = DefaultLibraryCandidates();
    const std::string found = FirstExisting(candidates);
    if (found.empty())
        error = std::string("cannot find the upgrade library ") + kLibraryFileName + " beside the tool (looked for " +
                Listed(candidates) + "); give its path with --library";
    return found;
}

bool LoadWithEngineFallback(UpgradeLibrary& library, const std::string& path, bool& simulated, std::string& error)
{
    simulated = false;
    if (library.Load(path, error))
        return true;
    // The loader's message names a dependency it could not find, so the engine's file name in the
    // text marks the one failure that a simulated engine may cure. Other errors go back to the
    // caller unchanged.
    if (error.find(kEngineFileName) == std::string::npos)
        return false;
    std::string engineError;
    const std::string engine = FindSimulatedEngine(engineError);
    // engineError is dropped on purpose: the caller keeps the first load's error, which tells what
    // the library lacked.
    if (engine.empty() || !BindEngine(engine, engineError))
        return false;
    simulated = library.Load(path, error);
    return simulated;
}

UpgradeLibrary::~UpgradeLibrary()
{
    Unload();
}

bool UpgradeLibrary::Load(const std::string& path, std::string& error)
{
    // The previous library goes first, so a failed load leaves the object empty and not on the old
    // library.
    Unload();
    // RTLD_LOCAL: the exports are reached through these pointers only
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const char* reason = dlerror();
        error = "cannot load the upgrade library " + path + ": " + (reason != nullptr ? reason : "unknown reason");
        return false;
    }

    // Pointers are gathered in a local table and reach the members only when none is missing, so a
    // half-filled table is never published.
    UpgradeExports exports{};
    std::vector<std::string> missing;
#define QU_RESOLVE(name) Resolve(handle, #name, exports.name, missing);
    QU_UPGRADE_EXPORTS(QU_RESOLVE)
#undef QU_RESOLVE

    if (!missing.empty())
    {
        dlclose(handle);
        error = "the upgrade library " + path + " lacks " + MissingText(missing);
        return false;
    }
    handle_ = handle;
    path_ = path;
    exports_ = exports;
    return true;
}

void UpgradeLibrary::Unload()
{
    // Clearing the handle makes a second call do nothing, which the destructor relies on after an
    // explicit Unload. Copies of export pointers must not be called after this, as the code behind
    // them may be unmapped.
    if (handle_ != nullptr)
        dlclose(handle_);
    handle_ = nullptr;
    path_.clear();
    exports_ = UpgradeExports{};
}

} // namespace host
