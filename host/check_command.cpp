// check: the firmware, whether an upgrade is supported or needed, its
// target and configuration, and whether an earlier upgrade stopped midway.
#include "commands.h"
#include "host_platform.h"
#include "session.h"

namespace host
{

Outcome RunCheck(const CommandContext& context, CommandOutput& output)
{
    return InspectThen(context, output, [&](Session& session, const FileTable& table) {
        session.PrintFacts();
        // an upload marker in flash: an earlier upgrade stopped between
        // writing and removing it
        const bool unfinished = table.HasMarker();
        output.Report()["unfinished_upgrade"] = table.found ? Json(unfinished) : Json(nullptr);
        if (unfinished)
            output.Line(Field("Unfinished upgrade",
                              "yes: an upload marker is in the flash, so an earlier upgrade stopped before it ended; "
                              "run quarvel-upgrade upgrade again"));
        else if (!table.found)
            output.Line(Field("Unfinished upgrade", session.LogPath().empty()
                                                        ? "unknown: the upgrade log cannot be written in " +
                                                              platform::JoinPath(CurrentDirectory(), kLogDirectory) +
                                                              ", and the flash table is read from it"
                                                        : "unknown: the flash table is not in the log"));
        session.PrintLog();
        if (!session.Supported())
            return Outcome::Failed(kExitNotSupported, "firmware " + session.Firmware() +
                                                          " is not supported: no configuration file of the package "
                                                          "in this directory applies to it");
        return Outcome::Done();
    });
}

} // namespace host
