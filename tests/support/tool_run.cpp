#include "tool_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "temp_dir.h"
#include "upgrade_fixture.h"

using Json = nlohmann::json;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void ExecTool(const std::vector<std::string>& args)
{
    // a tool that hangs ends by the alarm, which outlives the exec, and its
    // test fails rather than hangs
    constexpr unsigned kToolTimeoutSeconds = 120;
    alarm(kToolTimeoutSeconds);
    // the rehearsal's scratch directory inside the test's own directory, so
    // that a killed run leaves nothing behind it
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) != nullptr)
        setenv("TMPDIR", cwd, 1);
    unsetenv("XNEE_SENSOR_FILE");
    unsetenv("XNEE_DELAY_MS");
    setenv("XNEE_JOURNAL", kJournal, 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QU_TOOL));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(QU_TOOL, argv.data());
    _exit(127);
}

ToolRun RunTool(const std::vector<std::string>& args)
{
    const std::string outPath = "tool.out";
    const std::string errPath = "tool.err";
    const pid_t child = fork();
    if (child == 0)
    {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        ExecTool(args);
    }
    ToolRun run;
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
    {
        ADD_FAILURE() << "cannot run " << QU_TOOL;
        return run;
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadTextFile(outPath);
    run.err = ReadTextFile(errPath);
    return run;
}

ToolRun RunOnTerminal(const std::vector<std::string>& args, const std::string& answer, const std::string& typeAfter,
                      const std::function<void()>& beforeTyping)
{
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0)
    {
        ExecTool(args);
    }
    ToolRun run;
    if (child < 0)
    {
        ADD_FAILURE() << "cannot open a terminal";
        return run;
    }
    bool typed = false;
    const auto type = [&] {
        if (beforeTyping)
            beforeTyping();
        EXPECT_EQ(write(terminal, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        typed = true;
    };
    if (typeAfter.empty())
        type();
    char chunk[4096];
    for (ssize_t got; (got = read(terminal, chunk, sizeof(chunk))) > 0;)
    {
        run.out.append(chunk, static_cast<size_t>(got));
        if (!typed && run.out.find(typeAfter) != std::string::npos)
            type();
    }
    close(terminal);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

Json ParseJson(const std::string& text)
{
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
    for (const std::string& line : Lines(ReadTextFile(kJournal)))
        calls.push_back(ParseJson(line));
    return calls;
}

std::string CallName(const Json& call)
{
    return call.value("call", "") + (call.contains("property") ? " " + call["property"].get<std::string>() : "");
}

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
