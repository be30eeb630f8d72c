// The verification of a signed package alone, beside which scripts/bench.sh
// times sha256sum over the same files: each file that SHA256SUMS lists
// hashed from the disk, then the list's signature and every line checked,
// as an upgrade checks its snapshot.
//
//   signature_driver DIR KEY   exit 0 when DIR is signed by KEY and holds to its list
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "package/package_signature.h"
#include "upgrade/signature_check.h"

namespace
{

constexpr size_t kChunk = 1 << 20;

bool HashFile(const std::string& path, package::Digest& digest)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    package::Sha256 hash;
    std::vector<char> buffer(kChunk);
    while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0)
        hash.Add(buffer.data(), static_cast<size_t>(file.gcount()));
    digest = hash.Final();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: signature_driver DIR KEY\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::ifstream listed(dir + "/" + package::kSumsFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(listed)), std::istreambuf_iterator<char>());
    package::SumsList sums;
    std::string error;
    if (!package::ParseSums(text, sums, error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    host::FileDigests files;
    for (const auto& entry : sums)
    {
        package::Digest digest{};
        if (HashFile(dir + "/" + entry.first, digest))
            files[entry.first] = digest;
    }
    const host::SignatureCheck check = host::CheckSignature(dir, {argv[2]}, files);
    if (!check.Verified())
    {
        std::fprintf(stderr, "%s\n", check.why.c_str());
        return 1;
    }
    return 0;
}
