// Replays fuzz inputs as an ordinary test: every file of the directories
// named on the command line is fed once to the fuzz target linked in.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
        char absolute[PATH_MAX];
        dirs.push_back(realpath(argv[i], absolute) != nullptr ? absolute : argv[i]);
    }
    size_t replayed = 0;
    for (const std::string& directory : dirs)
    {
        std::vector<std::string> names;
        if (DIR* dir = opendir(directory.c_str()))
        {
            while (const dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.')
                    names.push_back(entry->d_name);
            closedir(dir);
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
