// The tool run as a process on Linux (see tool_run.h).
#include "tool_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "device_engine.h"
#include "temp_dir.h"

const bool kToolTerminal = true;
const bool kToolFullDevice = true;
const char* const kToolTemporaryVariable = "TMPDIR";

bool HoldSensor(SensorHolder& holder)
{
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0)
        return false;
    const pid_t child = fork();
    if (child == 0)
    {
        close(ready[0]);
        close(release[1]);
        unsetenv("XNEE_JOURNAL");
        XnVDevice device(0);
        XnVPropertySet startup;
        const bool held = XnVDevice::EngineInit("holder", "./") == XN_STATUS_OK &&
                          device.CreateSensor("*:0", &startup, XN_DEVICE_EXCLUSIVE) == XN_STATUS_OK;
        const char answer = held ? '1' : '0';
        if (write(ready[1], &answer, 1) != 1)
            _exit(1);
        char end = 0;
        (void)read(release[0], &end, 1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char answer = 0;
    const bool held = child > 0 && read(ready[0], &answer, 1) == 1 && answer == '1';
    close(ready[0]);
    holder.id = child;
    holder.release = release[1];
    if (!held)
        ReleaseSensor(holder);
    return held;
}

void ReleaseSensor(SensorHolder& holder)
{
    if (holder.release >= 0)
        close(holder.release);
    holder.release = -1;
    int status = 0;
    if (holder.id > 0)
        waitpid(static_cast<pid_t>(holder.id), &status, 0);
    holder.id = -1;
}

namespace
{

[[noreturn]] void ExecTool(const std::vector<std::string>& args, const ToolEnvironment& environment = {})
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
    for (const auto& [name, value] : environment)
        setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QU_TOOL));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(QU_TOOL, argv.data());
    _exit(127);
}

// The tool in a child with standard input from /dev/null and its output
// and error on out and err.
pid_t ForkTool(const std::vector<std::string>& args, int out, int err, const ToolEnvironment& environment)
{
    const pid_t child = fork();
    if (child == 0)
    {
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        ExecTool(args, environment);
    }
    return child;
}

int ExitCodeOf(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

ToolRun RunTool(const std::vector<std::string>& args)
{
    const std::string outPath = "tool.out";
    const std::string errPath = "tool.err";
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t child = ForkTool(args, out, err, {});
    close(out);
    close(err);
    ToolRun run;
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
    {
        ADD_FAILURE() << "cannot run " << QU_TOOL;
        return run;
    }
    run.exitCode = ExitCodeOf(status);
    run.out = ReadTextFile(outPath);
    run.err = ReadTextFile(errPath);
    return run;
}

ToolProcess StartTool(const std::vector<std::string>& args, const std::string& outPath, const ToolEnvironment& environment)
{
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t child = ForkTool(args, out, out, environment);
    close(out);
    return ToolProcess{child};
}

int WaitTool(ToolProcess process)
{
    int status = 0;
    if (process.id <= 0 || waitpid(static_cast<pid_t>(process.id), &status, 0) != process.id)
        return -1;
    return ExitCodeOf(status);
}

int RunToolWithOutput(const std::vector<std::string>& args, ToolOutput output)
{
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    const int out = output == ToolOutput::kClosedPipe ? ends[1] : open("/dev/full", O_WRONLY | O_CLOEXEC);
    const pid_t child = ForkTool(args, out, out, {});
    close(ends[0]);
    close(ends[1]);
    if (output != ToolOutput::kClosedPipe)
        close(out);
    return WaitTool(ToolProcess{child});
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

