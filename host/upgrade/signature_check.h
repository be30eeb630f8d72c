// The package's signature as a run finds it: SHA256SUMS signed by a key
// that the administrator trusts, and the files that the run reads held to
// it. upgrade refuses on it; check, info and verify report it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "command_output.h"
#include "package/package_signature.h"

namespace host
{

enum class SignatureState
{
    kSigned,   // by a trusted key, and every file checked holds to the list
    kUnsigned, // no SHA256SUMS.minisig
    kBad,      // anything else: why says what, naming the file or the key
};

struct SignatureCheck
{
    SignatureState state = SignatureState::kUnsigned;
    std::string keyId;          // the signature's key, as minisign shows it; empty when none was read
    std::string keyFile;        // the trusted key's file, when signed
    std::string trustedComment; // as the signature carries it, when it was read
    std::string why;            // unsigned or bad: what is missing or wrong

    bool Verified() const { return state == SignatureState::kSigned; }
};
// The lines of check, info and verify: whether signed and by which key
// (its file, the trusted comment), or unsigned, or bad and why.
void PrintSignature(const SignatureCheck& check, const CommandOutput& output);
// {status, key_id, trusted_comment, verified, reason}: the same keys for
// every state.
Json SignatureJson(const SignatureCheck& check);

// The files of the package that a run reads, by their plain relative path
// ("5.3/Config.001"), and the SHA-256 of their bytes.
using FileDigests = std::map<std::string, package::Digest>;

// Checks the list and its signature in the directory root (the run's
// snapshot, or the package itself for a command that writes nothing)
// against the trusted keys (those of the trusted-keys directory and the
// files given), then holds files to the list.
SignatureCheck CheckSignature(const std::string& root, const std::vector<std::string>& keyFiles,
                              const FileDigests& files);

// The SHA-256 of each of the numbered configuration files of the version
// directory of firmware ("5.3.20") in the current directory, from Config.001
// to the first missing number, as the library searches them.
bool HashConfigFiles(const std::string& firmware, FileDigests& files, std::string& error);

// For a command that writes nothing (check, info, verify): the list and its
// signature in the package, the current directory, and the configuration
// files of firmware's version directory held to it, on which their answers
// depend.
SignatureCheck CheckSignatureHere(const std::string& firmware, const std::vector<std::string>& keyFiles);

} // namespace host
