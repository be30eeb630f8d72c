// A package's signature: SHA256SUMS at its root lists every file with its
// SHA-256 in the format that sha256sum writes, and SHA256SUMS.minisig is
// minisign's detached signature of that list, made with a key whose .pub
// the administrator trusts. This component reads the three formats and
// checks the signature; it reads no file itself, so the tool decides which
// bytes are checked (the snapshot's, never the package's own).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "package_format.h"

namespace package
{

// The list and its signature are kSumsFile and kSignatureFile at the
// package's root (package_format.h). A larger list is refused unread: it
// bounds what a legacy signature, made over the whole list, must hold in
// memory.
constexpr size_t kMaxSumsBytes = 16u << 20;
// Far more than any key or signature file needs.
constexpr size_t kMaxKeyFileBytes = 4096;
constexpr size_t kMaxSignatureFileBytes = 4096;
// A key file's name in the trusted-keys directory.
constexpr const char* kPublicKeySuffix = ".pub";

using Digest = std::array<uint8_t, 32>;
using KeyId = std::array<uint8_t, 8>;

// SHA-256, fed in pieces: the tool hashes each file as it copies it.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Add(const void* data, size_t size);
    Digest Final();

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string HexOf(const Digest& digest);
// As minisign shows it: the 64-bit number of the id's little-endian bytes,
// in upper-case hexadecimal digits without leading zeros.
std::string KeyIdText(const KeyId& id);

// A minisign public key file: an untrusted comment line, then base64 of
// "Ed", the key id and the 32-byte Ed25519 key.
struct PublicKey
{
    KeyId id{};
    std::array<uint8_t, 32> key{};
};
bool ParsePublicKey(const std::string& text, PublicKey& key, std::string& error);

// A minisign signature file: an untrusted comment line, base64 of the
// algorithm ("ED": the signature is over the list's BLAKE2b-512; "Ed", the
// legacy kind: over the list itself), the key id and the signature; a
// "trusted comment: " line; base64 of the global signature, over the
// signature and the trusted comment's text.
struct Signature
{
    bool prehashed = true;
    KeyId keyId{};
    std::array<uint8_t, 64> signature{};
    std::string trustedComment;
    std::array<uint8_t, 64> globalSignature{};
};
bool ParseSignature(const std::string& text, Signature& signature, std::string& error);

// Both signatures checked with the key: the list's, over these exact bytes,
// and the global one over the trusted comment. The key's id must be the
// signature's.
bool VerifySignature(const Signature& signature, const PublicKey& key, const std::string& list, std::string& error);

// SHA256SUMS, as sha256sum writes it and sha256sum -c reads it: a line
// "HASH  name" (text) or "HASH *name" (binary) for each file, the name
// relative to the package's root with '/' between its parts. A line that
// sha256sum escaped (a leading '\', for a name with a newline or a
// backslash), a name that is absolute or climbs out, or a line of another
// form is refused, naming its line. The names are kept as plain relative
// paths ("5.3/Config.001": no "." parts).
using SumsList = std::map<std::string, Digest>;
bool ParseSums(const std::string& text, SumsList& sums, std::string& error);

// The result of holding a set of files (their plain relative paths and the
// SHA-256 of their bytes) to a list: each file listed, with the same hash.
// A listed file that is not in the set is fine: a package may carry files
// for other sensors. Empty when every file holds; otherwise what differs,
// one text per file.
std::vector<std::string> FilesAgainstList(const SumsList& sums, const std::map<std::string, Digest>& files);

} // namespace package
