// The tool's system calls on Windows for loading libraries, with the walk
// of a DLL's import table that names what the system's errors leave out
// (see host_platform.h).
#include "platform/host_platform.h"
#include "platform/windows/windows_text.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace host::platform
{

namespace
{

std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Calls visit(base, entry, name, folder) for each DLL that the DLL at path
// imports from, with the DLL mapped as an image (not run) at base, and
// folder the DLL's own; nothing when it can't be mapped.
template <typename Visit>
void ForEachImportedDll(const std::string& path, Visit visit)
{
    const HMODULE mapped = LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (mapped == nullptr)
        return;
    // a module mapped as an image resource is marked in its handle's two low bits
    constexpr uintptr_t kMappingMarks = 3;
    const auto* base = reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(mapped) & ~kMappingMarks);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dos->e_magic == IMAGE_DOS_SIGNATURE && nt->Signature == IMAGE_NT_SIGNATURE && imports.VirtualAddress != 0)
    {
        const std::string folder = Parent(path);
        for (const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
             entry->Name != 0; ++entry)
            visit(base, *entry, std::string(reinterpret_cast<const char*>(base + entry->Name)), folder);
    }
    FreeLibrary(mapped);
}

// The imports of the DLL at path that the system can't find: beside it, by
// the system's own search, or loaded already. The system's error for a
// missing dependency names none, so the tool names it.
std::vector<std::string> MissingImports(const std::string& path)
{
    std::vector<std::string> missing;
    ForEachImportedDll(path, [&](const unsigned char*, const IMAGE_IMPORT_DESCRIPTOR&, const std::string& name,
                                 const std::string& folder) {
        if (GetModuleHandleA(name.c_str()) != nullptr || Attributes(JoinPath(folder, name)) != INVALID_FILE_ATTRIBUTES)
            return;
        const HMODULE found = LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (found != nullptr)
            FreeLibrary(found);
        else
            missing.push_back(name);
    });
    return missing;
}

// The names that the DLL at path imports and that the DLL it imports them
// from (beside it, loaded already, or found by the system's search) does
// not export, each with that DLL's path: what the system's error for a
// missing entry point names none of. A DLL built for another C++ ABI (an
// engine built by GCC where the library imports Visual C++'s names) fails
// so.
std::vector<std::pair<std::string, std::string>> MissingEntryPoints(const std::string& path)
{
    std::vector<std::pair<std::string, std::string>> missing;
    ForEachImportedDll(path, [&](const unsigned char* base, const IMAGE_IMPORT_DESCRIPTOR& entry,
                                 const std::string& name, const std::string& folder) {
        // the DLL that the import binds to, its own imports left unresolved
        const std::string beside = JoinPath(folder, name);
        const bool isBeside = Attributes(beside) != INVALID_FILE_ATTRIBUTES;
        HMODULE module = isBeside ? nullptr : GetModuleHandleA(name.c_str());
        const bool loaded = module != nullptr;
        if (!loaded)
            module = LoadLibraryExW(Wide(isBeside ? beside : name).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
        if (module == nullptr)
            return;
        char file[MAX_PATH];
        const DWORD length = GetModuleFileNameA(module, file, MAX_PATH);
        const std::string from = length > 0 && length < MAX_PATH ? std::string(file, length) : name;
        const DWORD lookup = entry.OriginalFirstThunk != 0 ? entry.OriginalFirstThunk : entry.FirstThunk;
        for (const auto* thunk = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + lookup); thunk->u1.AddressOfData != 0;
             ++thunk)
        {
            if (IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal))
                continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + thunk->u1.AddressOfData);
            const char* procedure = reinterpret_cast<const char*>(byName->Name);
            if (GetProcAddress(module, procedure) == nullptr)
                missing.emplace_back(procedure, from);
        }
        if (!loaded)
            FreeLibrary(module);
    });
    return missing;
}

// " (DLL lacks the entry point NAME and N more that the library imports)":
// the first missing name, and how many more the same DLL lacks; empty when
// nothing is missing.
std::string MissingEntryPointText(const std::vector<std::pair<std::string, std::string>>& missing)
{
    if (missing.empty())
        return {};
    const std::string& from = missing.front().second;
    const auto more =
        std::count_if(missing.begin() + 1, missing.end(), [&](const auto& entry) { return entry.second == from; });
    std::string text = " (" + from + " " + kMissingEntryPoint + " " + missing.front().first;
    if (more > 0)
        text += " and " + std::to_string(more) + " more that the library imports";
    return text + ")";
}

} // namespace

const char* const kMissingEntryPoint = "lacks the entry point";

void* OpenLibrary(const std::string& path, bool, std::string& error)
{
    // the library's own folder is searched for its imports (OpenNI.dll, the
    // engine); a module already loaded under an import's name is the one the
    // import binds to, so global needs nothing more
    // (the altered search takes a full path with Windows's own separators)
    wchar_t full[MAX_PATH];
    const DWORD length = GetFullPathNameW(Wide(path).c_str(), MAX_PATH, full, nullptr);
    const std::wstring file = length > 0 && length < MAX_PATH ? std::wstring(full, length) : Wide(path);
    // The current directory, the package directory, is never searched: a
    // library planted there under an import's name would be bound instead.
    // The library's own folder, searched first anyway, takes its place
    // (an empty folder would remove it on Windows, but not on Wine).
    SetDllDirectoryW(Wide(Parent(Narrow(file))).c_str());
    const HMODULE handle = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle != nullptr)
    {
        // Windows refuses a DLL whose imports a dependency lacks
        // (ERROR_PROC_NOT_FOUND); Wine loads it with stubs in their place,
        // which end the process at their first call. A DLL that lacks fewer
        // names than its start-up calls (an engine member declared without
        // its const) loads there, so it is refused here as Windows would.
        const std::string missing = MissingEntryPointText(MissingEntryPoints(Narrow(file)));
        if (missing.empty())
            return handle;
        FreeLibrary(handle);
        error = ErrorText(ERROR_PROC_NOT_FOUND) + missing;
        return nullptr;
    }
    const DWORD code = GetLastError();
    error = ErrorText(code);
    if (code == ERROR_MOD_NOT_FOUND && IsRegularFile(path))
    {
        const std::vector<std::string> missing = MissingImports(path);
        for (size_t i = 0; i < missing.size(); ++i)
            error += (i == 0 ? " (it needs " : ", ") + missing[i];
        if (!missing.empty())
            error += missing.size() == 1 ? ", which is not found)" : ", which are not found)";
    }
    // a load that Windows refused for a missing entry point, or that failed
    // under Wine in the first code that called a stub (the library's
    // start-up constructs the engine's device)
    if (code != ERROR_MOD_NOT_FOUND && IsRegularFile(path))
        error += MissingEntryPointText(MissingEntryPoints(path));
    return nullptr;
}

void* LibrarySymbol(void* handle, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void CloseLibrary(void* handle)
{
    FreeLibrary(static_cast<HMODULE>(handle));
}

bool LibraryLoaded(const std::string& path)
{
    const HMODULE module = GetModuleHandleW(Wide(BaseName(path)).c_str());
    if (module == nullptr)
        return false;
    wchar_t file[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, file, MAX_PATH);
    const std::string loaded = length > 0 ? RealPath(Narrow(std::wstring(file, length))) : std::string();
    return !loaded.empty() && _wcsicmp(Wide(loaded).c_str(), Wide(path).c_str()) == 0;
}

std::string DependencySearchPlaces(const std::string& libraryPath, const std::string&)
{
    // OpenLibrary's altered search: the library's folder first, then the
    // system's folders and the PATH
    return "in the library's folder " + Parent(libraryPath) + ", then the system's folders and the folders of PATH";
}

} // namespace host::platform
