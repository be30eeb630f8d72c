// The tool's system calls on Linux for loading libraries (see
// host_platform.h).
#include "platform/host_platform.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

namespace host::platform
{

// the dynamic loader's own words
const char* const kMissingEntryPoint = "undefined symbol";

void* OpenLibrary(const std::string& path, bool global, std::string& error)
{
    // RTLD_LOCAL: the upgrade library's exports are reached through its
    // pointers only; RTLD_GLOBAL: an engine that binds the libraries after it
    void* handle = dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (handle == nullptr)
    {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "unknown reason";
    }
    return handle;
}

void* LibrarySymbol(void* handle, const char* name)
{
    return dlsym(handle, name);
}

void CloseLibrary(void* handle)
{
    dlclose(handle);
}

bool LibraryLoaded(const std::string& path)
{
    struct Search
    {
        const std::string& path;
        bool found = false;
    } search{path};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* search = static_cast<Search*>(data);
            char resolved[PATH_MAX];
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' &&
                realpath(info->dlpi_name, resolved) != nullptr && search->path == resolved)
                search->found = true;
            return 0;
        },
        &search);
    return search.found;
}

std::string DependencySearchPlaces(const std::string& libraryPath, const std::string& privateFolder)
{
    const size_t slash = libraryPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : libraryPath.substr(0, std::max<size_t>(slash, 1));
    // the library's run path: its own folder and the private folder in it,
    // where a build lays the engine out; an installed library has none
    return "where the library's run path leads (in a build tree " + folder + " and " + folder + "/" + privateFolder +
           "), then the folders of LD_LIBRARY_PATH and the system's library folders (ldconfig)";
}

} // namespace host::platform
