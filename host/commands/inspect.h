// What check and info share: the package locked, the library loaded and
// steps 1 to 5 run against it, and the flash table that the connection
// listed in the log.
#pragma once

#include <vector>

#include "command_context.h"
#include "library/session.h"
#include "library/upgrade_library.h"
#include "library/upgrade_log_reader.h"
#include "upgrade/package_lock.h"

namespace host
{

// The library loaded and steps 1 to 5 run, closed, with the table that the
// connection listed in the log; then what a command shows of it. The
// outcome of a failed load or inspection otherwise. These commands only
// read the sensor: they end without the library's Shutdown and its reset,
// and the library's unload, as this returns, closes the sensor.
template <typename Show>
Outcome InspectThen(const CommandContext& context, CommandOutput& output, Show show)
{
    PackageLock lock;
    Outcome failed;
    if (!LockPackage(lock, failed))
        return failed;
    UpgradeLibrary library;
    if (!LoadUpgradeLibrary(library, context, output, failed))
        return failed;
    Session session(library.Exports(), context, output);
    session.EndWithoutReset();
    if (!session.Inspect(failed) || !session.LogWhereChecked(failed))
        return failed;
    std::vector<LogLine> lines;
    const bool logged = session.RunLines(lines);
    const FileTable table = logged ? LastConnectTable(lines) : FileTable{};
    session.Close();
    return show(session, table);
}

} // namespace host
