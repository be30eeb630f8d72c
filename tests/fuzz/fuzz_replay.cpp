// Replays fuzz inputs as an ordinary test: every file of the directories
// named on the command line is fed once to the fuzz target linked in.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "figures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    // a target may change the current directory: the paths are made absolute first
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; ++i)
    {
        std::error_code ignored;
        const std::filesystem::path absolute = std::filesystem::absolute(argv[i], ignored);
        dirs.push_back(absolute.empty() ? std::string(argv[i]) : absolute.string());
    }
    size_t replayed = 0;
    for (const std::string& directory : dirs)
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
        {
            const std::string name = entry.path().filename().string();
            if (name[0] != '.')
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
        {
            const std::string path = directory + "/" + name;
            std::ifstream in(path, std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::printf("%s\n", path.c_str());
            std::fflush(stdout);
            // as libFuzzer does, an empty input still comes with a valid pointer
            static const uint8_t none = 0;
            LLVMFuzzerTestOneInput(bytes.empty() ? &none : reinterpret_cast<const uint8_t*>(bytes.data()),
                                   bytes.size());
            ++replayed;
        }
    }
    if (replayed == 0)
    {
        std::fprintf(stderr, "no input to replay\n");
        return 1;
    }
    ReportFigure("fuzz corpus inputs replayed", replayed);
    return 0;
}
