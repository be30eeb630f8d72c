// quarvel-upgrade run as a user runs it, for the tests of the tool: a
// separate process in the current directory, judged by its exit code, what
// it prints, and what it left on the simulated sensor (its file, its flashed
// bytes, the journal of engine calls).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

constexpr const char* kSensorFile = "sim-sensor.json";
constexpr const char* kJournal = "journal.jsonl";

struct ToolRun
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::vector<std::string> Lines(const std::string& text);

// In a child process: becomes the tool, with the engine's journal in
// kJournal and no sensor file or pace named by the caller's environment.
[[noreturn]] void ExecTool(const std::vector<std::string>& args);

// Runs the tool in the current directory with standard input from /dev/null,
// the engine's journal in kJournal and no sensor file named by the caller's
// environment.
ToolRun RunTool(const std::vector<std::string>& args);

// Runs the tool on a terminal of its own (standard input, output and error)
// on which answer is typed at once, or once the terminal has shown
// typeAfter (a key that signals, like Ctrl-C, must reach a tool that is
// already on the terminal); out holds all the terminal showed.
// beforeTyping, when given, runs just before the answer is typed.
ToolRun RunOnTerminal(const std::vector<std::string>& args, const std::string& answer,
                      const std::string& typeAfter = "", const std::function<void()>& beforeTyping = nullptr);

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
