// quarvel-upgrade run as a user runs it, for the tests of the tool: a
// separate process in the current directory, judged by its exit code, what
// it prints, and what it left on the simulated sensor (its file, its flashed
// bytes, the journal of engine calls).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hold_probe.h"
#include "sim_control.h"
#include "test_platform.h"

constexpr const char* kSensorFile = sim::kSensorFileName;
constexpr const char* kJournal = "journal.jsonl";

using ToolEnvironment = std::vector<std::pair<std::string, std::string>>;

struct ToolRun
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The lines of a text (the tool's output has LF line ends on every system:
// the Windows runner reads CR LF back as LF).
std::vector<std::string> Lines(const std::string& text);

// Removes path and all below it; the entries of a directory.
void RemoveAll(const std::string& path);
void ClearDirectory(const std::string& path);
// Another process (sim_hold_probe) holds the simulated sensor of the current
// directory, exclusively, until ReleaseSensor; false when it can't.
struct SensorHolder
{
    std::unique_ptr<HoldProbe> probe;
};
bool HoldSensor(SensorHolder& holder);
void ReleaseSensor(SensorHolder& holder);

// Runs the tool in the current directory with standard input empty, the
// engine's journal in kJournal, no sensor file or pace named by the caller's
// environment, and the rehearsal's scratch directories in the current
// directory. A tool that runs for two minutes is ended and fails its test.
ToolRun RunTool(const std::vector<std::string>& args);
// The same with the environment's variables set as well.
ToolRun RunToolWith(const std::vector<std::string>& args, const ToolEnvironment& environment);
// The same, run as the local user id as that user runs it: setpriv(1), with
// the id as its group and no other. Only a superuser's test can; POSIX only.
ToolRun RunToolAsUser(long id, const std::vector<std::string>& args);
// The same, started by the program prefix names (prefix, then the tool and
// args), which may set up what the tool finds and then runs it.
ToolRun RunToolUnder(const std::vector<std::string>& prefix, const std::vector<std::string>& args);

// The tool started as RunTool starts it, its standard output and error both
// into outPath, with the environment's variables set as well; WaitTool gives
// its exit code (-1 when it can't be waited for).
struct ToolProcess
{
    ChildProcess process;
};
ToolProcess StartTool(const std::vector<std::string>& args, const std::string& outPath,
                      const ToolEnvironment& environment = {});
int WaitTool(ToolProcess process);

// The tool's standard output and error on a pipe whose reading end is
// closed, or on a full device (where kToolFullDevice); its exit code.
enum class ToolOutput
{
    kClosedPipe,
    kFullDevice,
};
int RunToolWithOutput(const std::vector<std::string>& args, ToolOutput output);

// Runs the tool on a terminal of its own (standard input, output and error)
// on which answer is typed at once, or once the terminal has shown
// typeAfter (a key that signals, like Ctrl-C, must reach a tool that is
// already on the terminal); out holds all the terminal showed.
// beforeTyping, when given, runs just before the answer is typed; the
// environment's variables are set as for StartTool. Only where
// kToolTerminal. A tool that hangs there ends the test program after two
// minutes.
ToolRun RunOnTerminal(const std::vector<std::string>& args, const std::string& answer,
                      const std::string& typeAfter = "", const std::function<void()>& beforeTyping = nullptr,
                      const ToolEnvironment& environment = {});

// One step of what happens at the tool's terminal, once it has shown after
// (since the step before matched; at once when empty): keys typed (a
// Ctrl-C, an answer), and the terminal's width changed when columns is
// given, as a window resized.
struct TerminalStep
{
    std::string after;
    std::string keys;
    int columns = 0;
    std::function<void()> before; // runs first, when given
};
// Runs the tool as RunOnTerminal does on a terminal columns wide (0: the
// pty's default), with the steps in order.
ToolRun RunOnTerminalSteps(const std::vector<std::string>& args, const std::vector<TerminalStep>& steps,
                           int columns = 0, const ToolEnvironment& environment = {});

nlohmann::json ParseJson(const std::string& text);
nlohmann::json ReadSensor(const std::string& dir = ".");
std::vector<nlohmann::json> ReadJournal();
// "SetProperty FlashFile"
std::string CallName(const nlohmann::json& call);
// The requests in the journal that change the flash.
std::vector<std::string> FlashWrites();

// The CRC-32 of the one image of WriteToolPackage.
constexpr uint32_t kToolPackageImageCrc = 0x5EED1234;
// A package in the current directory of one image (5.3/App.bin, an
// APPLICATION of 5.3.45 at 0x40000) and one Dummy entry for builds 10..25 of
// 5.3, target 45, the marker image, and a sensor at 5.3.build with a
// read-only boot sector and its application in the area.
void WriteToolPackage(uint16_t build, const nlohmann::json& faults = nlohmann::json::array());
