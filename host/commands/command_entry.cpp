/*
 * Turns command-line paths absolute and declares the key option, which passes each value through
 * that same conversion during parsing.
 */
#include "commands/command_entry.h"

#include <CLI/CLI.hpp>

#include "platform/host_platform.h"

namespace host
{

std::string AbsolutePath(const std::string& path)
{
    // Empty stays empty, since demo takes an empty directory as a request for a temporary one.
    if (path.empty() || platform::IsAbsolutePath(path))
        return path;
    return platform::JoinPath(platform::CurrentDirectory(), path);
}

// Parsing fills keys after this returns, so the caller must keep the vector alive until then, as
// check does with a shared_ptr.
void AddTrustedKeyOption(CLI::App& command, std::vector<std::string>& keys)
{
    command
        .add_option("--trusted-key", keys,
                    "trust the minisign public key FILE for this run, beside those of the trusted-keys directory "
                    "(may be given more than once)")
        ->type_name("FILE")
        // as the command line is parsed, before -C changes the directory
        ->transform([](const std::string& key) { return AbsolutePath(key); });
}

} // namespace host
