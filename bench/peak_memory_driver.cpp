// A small program whose peak resident memory is measured from outside
// (/usr/bin/time -v): it runs the same session twice over, once without and
// once with the upload of one large image, so that the difference is what the
// upload holds at its peak.
//
//   peak_memory_driver prepare DIR MIB   writes the tree, one image of MIB MiB
//   peak_memory_driver idle DIR          the session and bracket, no upload
//   peak_memory_driver upload DIR        the same with UploadFile(1)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "bench_support.h"
#include "quarvel_upgrade.h"

namespace
{

int Usage()
{
    std::fprintf(stderr, "usage: peak_memory_driver prepare DIR MIB | idle DIR | upload DIR\n");
    return 2;
}

int Fail(const char* step, uint32_t status)
{
    std::fprintf(stderr, "peak_memory_driver: %s failed with status %u\n", step, static_cast<unsigned>(status));
    return 1;
}

int Run(const std::string& dir, bool upload)
{
    const std::string error = bench::EnterSession(dir);
    if (!error.empty())
    {
        std::fprintf(stderr, "peak_memory_driver: %s\n", error.c_str());
        return 1;
    }
    if (const uint32_t status = PreUploadFiles())
        return Fail("PreUploadFiles", status);
    if (const uint32_t status = CheckNumFiles())
        return Fail("CheckNumFiles", status);
    if (upload)
    {
        if (const uint32_t status = UploadFile(1))
            return Fail("UploadFile", status);
        if (IsLastFileSkipped() != 0)
            return Fail("UploadFile (entry skipped)", 0);
    }
    if (const uint32_t status = PostUploadFiles())
        return Fail("PostUploadFiles", status);
    Shutdown();
    ShutdownLogger();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string mode = argv[1];
    const std::string dir = argv[2];
    try
    {
        if (mode == "prepare" && argc == 4)
        {
            const size_t mib = std::strtoul(argv[3], nullptr, 10);
            bench::WriteUpgradeTree(dir, 1, mib * bench::MiB, 1);
            return 0;
        }
        if (mode == "idle" && argc == 3)
            return Run(dir, false);
        if (mode == "upload" && argc == 3)
            return Run(dir, true);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "peak_memory_driver: %s\n", error.what());
        return 1;
    }
    return Usage();
}
