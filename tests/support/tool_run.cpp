/*
 * Runs the tool as a child process and turns what it leaves behind into values that a test can
 * compare. An ordinary run joins the tool's path to its arguments, sends its output to files,
 * polls until it ends, notes the exit code for the suite and reads the files back. Terminal runs
 * go another way, since their output must be read while the tool still runs so that keys can be
 * typed in reply. The package, sensor file, journal and captured output are found by relative
 * name, so a test must write its package before the run and stay in the same directory until it
 * has read the results.
 */
#include "tool_run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "temp_dir.h"
#include "tool_exit_codes.h"
#include "upgrade_fixture.h"

using Json = nlohmann::json;

// A line end closes a line and opens none after it: "a\n\nb\n" gives "a", "" and "b", and an empty
// text gives no lines. A CR would stay in the line, so tool output goes through ReadToolText
// first.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void RemoveAll(const std::string& path)
{
    // With an error code the call reports instead of throwing, so a path that is absent or can't
    // be removed doesn't stop the test.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// The directory itself stays, which matters when it is the current one. If it can't be opened the
// iterator starts at its end and nothing is removed.
void ClearDirectory(const std::string& path)
{
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}

// The probe stays in holder after a successful open, and the sensor is held for as long as it
// lives there. A failed open drops it again, so false leaves the holder empty.
bool HoldSensor(SensorHolder& holder)
{
    // the holder's calls stay out of the tool's journal
    holder.probe = std::make_unique<HoldProbe>(XN_DEVICE_EXCLUSIVE, std::vector<EnvChange>{{"XNEE_JOURNAL", "", true}});
    if (holder.probe->Call(kProbeOpen) == XN_STATUS_OK)
        return true;
    ReleaseSensor(holder);
    return false;
}

void ReleaseSensor(SensorHolder& holder)
{
    holder.probe.reset();
}

namespace
{

// A tool that runs this long is ended, and its test fails.
constexpr auto kToolTimeout = std::chrono::seconds(120);
// How often a running tool is looked at.
constexpr auto kToolPoll = std::chrono::milliseconds(2);

std::string CurrentDirectory()
{
    // A path too long for the buffer makes getcwd fail, and the relative "." then stands in for
    // it.
    char cwd[4096];
    return getcwd(cwd, sizeof(cwd)) != nullptr ? std::string(cwd) : std::string(".");
}

// The test's environment for the tool: the journal in kJournal, no sensor
// file or pace of the caller's, the temporary folder (the rehearsal's
// scratch) in the current directory, so that a killed run leaves nothing
// behind it, and the caller's variables.
std::vector<EnvChange> EnvironmentOfTool(const ToolEnvironment& extra)
{
    const std::string cwd = CurrentDirectory();
    std::vector<EnvChange> changes = {
        {"TMPDIR", cwd},
        {"TMP", cwd},
        {"TEMP", cwd},
        {"XNEE_JOURNAL", kJournal},
        {"XNEE_SENSOR_FILE", "", true},
        {"XNEE_DELAY_MS", "", true},
        // a terminal that takes control codes, whatever the tests run in
        {"TERM", "xterm"},
    };
    // The caller's variables follow the defaults; a name that is in both is listed twice, not
    // merged.
    for (const auto& [name, value] : extra)
        changes.push_back({name, value});
    return changes;
}

std::vector<std::string> ToolArgs(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {QU_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

ToolProcess Start(const std::vector<std::string>& args, const ChildStreams& streams, const ToolEnvironment& extra)
{
    return ToolProcess{StartProgram(ToolArgs(args), streams, EnvironmentOfTool(extra))};
}

// Truncation keeps the text of a longer earlier run from showing behind that of a shorter one, as
// runs in one directory reuse the same file names.
ChildStream WrittenOver(const std::string& path)
{
    ChildStream stream;
    stream.path = path;
    stream.truncate = true;
    return stream;
}

// The file's text, its line ends read as LF.
std::string ReadToolText(const std::string& path)
{
    const std::string text = ReadTextFile(path);
    const std::string lineEnd = kTextLineEnd;
    std::string lf;
    lf.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        // At the end of the text compare sees fewer characters than the line end has, so it
        // reports a difference and doesn't read past the end.
        if (text.compare(i, lineEnd.size(), lineEnd) == 0)
        {
            lf += '\n';
            // The loop's own increment takes the last character of the line end. With CR LF,
            // "a\r\nb" matches at 1, i becomes 2 and then 3, which is 'b'; with LF alone nothing
            // is added here. A CR without LF is copied as it stands.
            i += lineEnd.size() - 1;
        }
        else
            lf += text[i];
    }
    return lf;
}

} // namespace

namespace
{
// Takes the whole command line, so that a prefix program can stand before the tool. When the
// program can't be started the test fails and the run comes back with exit code -1 and empty
// texts, without reading files that may be left from an earlier run.
ToolRun RunToolProgram(const std::vector<std::string>& program, const ToolEnvironment& environment)
{
    const std::string outPath = "tool.out";
    const std::string errPath = "tool.err";
    ChildStreams streams;
    streams.out = WrittenOver(outPath);
    streams.err = WrittenOver(errPath);
    const ToolProcess process{StartProgram(program, streams, EnvironmentOfTool(environment))};
    ToolRun run;
    if (process.process.id == -1)
    {
        ADD_FAILURE() << "cannot run " << QU_TOOL;
        return run;
    }
    // The wait must come before the two reads: until the tool has ended its files may be
    // incomplete.
    run.exitCode = WaitTool(process);
    run.out = ReadToolText(outPath);
    run.err = ReadToolText(errPath);
    return run;
}
} // namespace

ToolRun RunTool(const std::vector<std::string>& args)
{
    return RunToolProgram(ToolArgs(args), {});
}

ToolRun RunToolWith(const std::vector<std::string>& args, const ToolEnvironment& environment)
{
    return RunToolProgram(ToolArgs(args), environment);
}

// The prefix program is the process that is started and waited for, so the exit code is the one
// that process ends with.
ToolRun RunToolUnder(const std::vector<std::string>& prefix, const std::vector<std::string>& args)
{
    std::vector<std::string> program = prefix;
    const std::vector<std::string> tool = ToolArgs(args);
    program.insert(program.end(), tool.begin(), tool.end());
    return RunToolProgram(program, {});
}

// For id 1000 the command line begins setpriv --reuid=1000 --regid=1000 --clear-groups, then come
// the tool and args. Without the last option the superuser's supplementary groups could still open
// files that the user can't.
ToolRun RunToolAsUser(long id, const std::vector<std::string>& args)
{
    return RunToolUnder(
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(id), "--regid=" + std::to_string(id), "--clear-groups"}, args);
}

ToolProcess StartTool(const std::vector<std::string>& args, const std::string& outPath,
                      const ToolEnvironment& environment)
{
    ChildStreams streams;
    streams.out = WrittenOver(outPath);
    return Start(args, streams, environment);
}

// Polls instead of blocking, so that a tool that hangs costs its own test a failure and not the
// whole program. Gives -1 at once for a process that didn't start, and records nothing then.
int WaitTool(ToolProcess tool)
{
    if (tool.process.id == -1)
        return -1;
    // The steady clock keeps the limit right when the system's time is changed during a run.
    const auto deadline = std::chrono::steady_clock::now() + kToolTimeout;
    ChildExit exit;
    while (!ChildEnded(tool.process, exit))
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ADD_FAILURE() << QU_TOOL << " did not end within " << kToolTimeout.count() << " s";
            KillProcess(tool.process);
            // The killed process still has to be waited for, so that it is gone before the test
            // goes on.
            exit = WaitForChild(tool.process);
            break;
        }
        std::this_thread::sleep_for(kToolPoll);
    }
    // A killed tool didn't choose its exit code, so that code must not count as one of the table's
    // codes that a test has produced.
    if (!exit.killed)
        RecordToolExit(exit.code);
    return exit.code;
}

int RunToolWithOutput(const std::vector<std::string>& args, ToolOutput output)
{
    ChildStreams streams;
    if (output == ToolOutput::kFullDevice)
    {
        if (!kToolFullDevice)
            return -1;
        streams.out.path = "/dev/full";
        return WaitTool(Start(args, streams, {}));
    }
    int readEnd = -1;
    // The pipe's writing end goes straight into the stream that the tool is given as its output.
    if (!MakePipe(readEnd, streams.out.fd))
        return -1;
    // the reading end is gone before the tool writes a byte
    close(readEnd);
    const ToolProcess process = Start(args, streams, {});
    // The tool has its own copy of the writing end by now; this one would otherwise stay open in
    // the test program.
    close(streams.out.fd);
    return WaitTool(process);
}

ToolRun RunOnTerminal(const std::vector<std::string>& args, const std::string& answer, const std::string& typeAfter,
                      const std::function<void()>& beforeTyping, const ToolEnvironment& environment)
{
    TerminalStep step;
    step.after = typeAfter;
    step.keys = answer;
    step.before = beforeTyping;
    return RunOnTerminalSteps(args, {step}, 0, environment);
}

ToolRun RunOnTerminalSteps(const std::vector<std::string>& args, const std::vector<TerminalStep>& steps, int columns,
                           const ToolEnvironment& environment)
{
    ToolRun run;
    int terminal = -1;
    ChildProcess child = StartProgramOnTerminal(ToolArgs(args), EnvironmentOfTool(environment), terminal, columns);
    if (child.id == -1)
    {
        ADD_FAILURE() << "cannot run the tool on a terminal of its own"
                      << (kToolTerminal ? "" : ": skip where !kToolTerminal");
        return run;
    }
    // the terminal is read until the tool has gone: a tool that hangs ends
    // the test program, and its test fails
    ArmHangGuard(static_cast<unsigned>(kToolTimeout.count()));
    // Both positions live outside the lambda because it is called again after each read and must
    // go on where it stopped.
    size_t next = 0; // the step to take
    size_t seen = 0; // where the output is searched for its text
    const auto takeSteps = [&] {
        while (next < steps.size())
        {
            const TerminalStep& step = steps[next];
            // The search covers the output gathered so far, not just the last chunk, so a prompt
            // split between two reads is still found. An empty text matches at once, at the
            // current position.
            const size_t at = step.after.empty() ? seen : run.out.find(step.after, seen);
            if (at == std::string::npos)
                return;
            // Moving past the match makes a repeated prompt count once per step: a 10-character
            // prompt found at 40 sets seen to 50, and the next step needs a later one.
            seen = at + step.after.size();
            if (step.before)
                step.before();
            if (step.columns > 0)
            {
                EXPECT_TRUE(SetTerminalColumns(terminal, step.columns));
            }
            EXPECT_EQ(write(terminal, step.keys.data(), step.keys.size()), static_cast<ssize_t>(step.keys.size()));
            ++next;
        }
    };
    // Steps that wait for no text must be taken before the first read, which would block if the
    // tool itself waits for input before it prints.
    takeSteps();
    char chunk[4096];
    // The loop ends when read gives 0 or an error; on Linux a terminal whose other side has been
    // closed gives an error, so that is the normal end here.
    for (ssize_t got; (got = read(terminal, chunk, sizeof(chunk))) > 0;)
    {
        run.out.append(chunk, static_cast<size_t>(got));
        takeSteps();
    }
    // The message is built only when the check fails, and next is then below steps.size(), so
    // steps[next] exists.
    EXPECT_EQ(next, steps.size()) << "the terminal never showed \"" << steps[next].after << "\"\n" << run.out;
    close(terminal);
    run.exitCode = WaitForChild(child).code;
    RecordToolExit(run.exitCode);
    ArmHangGuard(0);
    return run;
}

Json ParseJson(const std::string& text)
{
    // Parsing without exceptions gives a discarded value for bad text, so the test's failure can
    // show the text itself.
    const Json value = Json::parse(text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << "not JSON:\n" << text;
    return value;
}

Json ReadSensor(const std::string& dir)
{
    return ParseJson(ReadTextFile(dir + "/" + kSensorFile));
}

std::vector<Json> ReadJournal()
{
    std::vector<Json> calls;
    // the calls that ended, with their status; not the intents before them
    for (const std::string& line : Lines(ReadTextFile(kJournal)))
    {
        Json call = ParseJson(line);
        if (!call.value("intent", false))
            calls.push_back(std::move(call));
    }
    return calls;
}

std::string CallName(const Json& call)
{
    return call.value("call", "") + (call.contains("property") ? " " + call["property"].get<std::string>() : "");
}

// Names are kept in journal order and whatever the call's status, so a refused write is listed
// too.
std::vector<std::string> FlashWrites()
{
    std::vector<std::string> writes;
    for (const Json& call : ReadJournal())
    {
        const std::string name = CallName(call);
        if (name == "SetProperty FlashFile" || name == "SetProperty DeleteFile" || name == "SetProperty FileAttributes")
            writes.push_back(name);
    }
    return writes;
}

// The pieces must agree: the image's CRC-32 is repeated in its configuration entry, and the
// entry's offset 0x40000 is where the sensor's application lies. A build of 20 falls in the
// package's range 10..25, while 30 gives a sensor that the range leaves out.
void WriteToolPackage(uint16_t build, const Json& faults)
{
    MakeDirs("5.3");
    WriteBinaryFile("5.3/App.bin", HeaderedImage(APPLICATION, FileVersion(5, 3, 45), 300, kToolPackageImageCrc));
    WriteBinaryFile("UploadInProgress.bin.fla", HeaderedImage(UPGRADE_IN_PROGRESS, 0, 16, 0x0BADF00D));
    WriteConfigFile("5.3", 1,
                    VersionsSection(10, 25, 45) + kit::UpgradeAreaSection("0x40000", "0x100000", 0) +
                        kit::FilesSection(2) + kit::UploadEntry(1, "App.bin", kToolPackageImageCrc, "0x40000") +
                        "[File2]\nSensorSpecific=0\nName=Dummy\n");
    const sim::SimSensorState sensor = SensorAt(5, 3, build,
                                                {{1, BOOT_SECTOR, FileVersion(5, 3, 0), 0, 2048, 17, 0x8000},
                                                 {2, APPLICATION, FileVersion(5, 3, build), 0x40000, 4096, 99, 0}});
    kit::Json document = kit::SensorDocument(sensor);
    // the faults as the caller wrote them, in the file's own form
    document["faults"] = kit::Json::parse(faults.dump());
    WriteTextFile(kSensorFile, document.dump(2));
}
