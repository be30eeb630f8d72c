// The one table of quarvel-upgrade's commands, in the order the help lists
// them, each entry made in its command's file; and how a command is run.
#include <algorithm>

#include "commands.h"

namespace host
{

// Each made in its command's file.
Command CheckCommand();
Command InfoCommand();
Command UpgradeCommand();
Command VerifyCommand();
Command HistoryCommand();
Command DemoCommand();
Command RehearseCommand();
Command TwinImagesCommand();

const std::vector<Command>& Commands()
{
    static const std::vector<Command> commands = {
        CheckCommand(),
        InfoCommand(),
        UpgradeCommand(),
        VerifyCommand(),
        HistoryCommand(),
        DemoCommand(),
        // the children that upgrade and verify start on a simulated twin
        RehearseCommand(),
        TwinImagesCommand(),
    };
    return commands;
}

const Command* FindCommand(const std::string& name)
{
    for (const Command& command : Commands())
        if (name == command.name)
            return &command;
    return nullptr;
}

Outcome RunCommand(const Command& command, const CommandRun& run, const CommandContext& context, CommandOutput& output)
{
    Json& report = output.Report();
    report = Json::object();
    report["schema"] = kReportSchema;
    for (const char* key : command.reportKeys)
        report[key] = nullptr;
    report["command"] = command.name;

    const Outcome outcome = run(context, output);

    Json error = nullptr;
    if ((outcome.code != kExitDone && !outcome.answer) || !outcome.error.empty())
    {
        error = {{"message", outcome.error}, {"status", nullptr}, {"status_name", nullptr}, {"status_text", nullptr}};
        if (outcome.status.is_object())
            error.update(outcome.status);
    }
    report["error"] = error;
    report["exit_code"] = static_cast<int>(outcome.code);
    return outcome;
}

namespace
{

// The edits (insertions, deletions, replacements) that turn a into b.
size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
    {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j)
        {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Typing errors that still name a command: at most two edits, and fewer
// than the typed letters (two edits make any short word another).
constexpr size_t kMaxEditsOfATypo = 2;

} // namespace

std::string NearestCommand(const std::string& typed)
{
    std::vector<std::string> names = {kHelpCommand};
    for (const Command& command : Commands())
        if (command.summary[0] != '\0')
            names.push_back(command.name);
    return NearestName(typed, names);
}

std::string NearestName(const std::string& typed, const std::vector<std::string>& names)
{
    // the beginning of one command's name only ("hist") is meant as it
    const auto begins = [&](const std::string& name) { return name.compare(0, typed.size(), typed) == 0; };
    if (typed.size() >= 2 && std::count_if(names.begin(), names.end(), begins) == 1)
        return *std::find_if(names.begin(), names.end(), begins);
    std::string nearest;
    size_t best = kMaxEditsOfATypo + 1;
    for (const std::string& name : names)
    {
        const size_t edits = EditDistance(typed, name);
        if (edits < best && edits < typed.size())
        {
            best = edits;
            nearest = name;
        }
    }
    return nearest;
}

} // namespace host
