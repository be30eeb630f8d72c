// The package's signature as a run finds it (see signature_check.h).
#include "upgrade/signature_check.h"

#include <algorithm>
#include <cstdio>

#include "library/session.h"
#include "package_format.h"
#include "platform/host_platform.h"

namespace host
{

namespace
{

const char* StateName(SignatureState state)
{
    switch (state)
    {
    case SignatureState::kSigned:
        return "signed";
    case SignatureState::kUnsigned:
        return "unsigned";
    case SignatureState::kBad:
        return "bad";
    }
    // Reached only by a value outside the enum, which then reads as bad, not as signed.
    return "bad";
}

// Builds the bad result. A caller passes signature once it has been parsed, so that the report can
// name the key and the trusted comment; until then both stay empty. In a bad result they are what
// the signature file says of itself, not something verified, and keyFile is left empty.
SignatureCheck Bad(std::string why, const package::Signature* signature = nullptr)
{
    SignatureCheck check;
    check.state = SignatureState::kBad;
    check.why = std::move(why);
    if (signature != nullptr)
    {
        check.keyId = package::KeyIdText(signature->keyId);
        check.trustedComment = signature->trustedComment;
    }
    return check;
}

struct TrustedKey
{
    std::string file;
    package::PublicKey key;
};

// The trusted keys: every .pub of the trusted-keys directory, then the
// files given. A key file that can't be trusted is kept as a refusal, which
// the check names when no other key verifies the signature.
void LoadKeys(const std::vector<std::string>& given, std::vector<TrustedKey>& keys, std::vector<std::string>& refused)
{
    std::vector<std::string> files;
    const std::string directory = platform::TrustedKeysDirectory();
    std::vector<std::string> names;
    std::string error;
    if (platform::ListDirectory(directory, names, error))
    {
        // CheckSignature takes the first key whose id matches, so the order counts: sorting makes
        // it independent of how the directory is listed, and the given files come after all of the
        // directory's.
        std::sort(names.begin(), names.end());
        const std::string suffix = package::kPublicKeySuffix;
        // The size test also keeps the subtraction from wrapping below zero for a name shorter
        // than the suffix; a name that is nothing but the suffix is passed over.
        for (const std::string& name : names)
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                files.push_back(platform::JoinPath(directory, name));
    }
    files.insert(files.end(), given.begin(), given.end());
    // Each file ends up either in keys or in refused; one bad file doesn't keep the others from
    // loading.
    for (const std::string& file : files)
    {
        std::string text;
        TrustedKey key{file, {}};
        if (!platform::ReadTrustedFile(file, package::kMaxKeyFileBytes, text, error))
            refused.push_back("key file " + error);
        else if (!package::ParsePublicKey(text, key.key, error))
            refused.push_back("key file " + file + ": " + error);
        else
            keys.push_back(key);
    }
}

} // namespace

void PrintSignature(const SignatureCheck& check, const CommandOutput& output)
{
    switch (check.state)
    {
    case SignatureState::kSigned:
        output.Line(Field("Signature", "signed by key " + check.keyId));
        output.Line(Field("Key file", check.keyFile));
        output.Line(Field("Trusted comment", check.trustedComment));
        return;
    case SignatureState::kUnsigned:
        output.Line(Field("Signature", std::string("unsigned: no ") + package::kSignatureFile));
        return;
    case SignatureState::kBad:
        output.Line(Field("Signature", "BAD: " + check.why));
        return;
    }
}

Json SignatureJson(const SignatureCheck& check)
{
    // The trusted comment goes by keyId, not by its own emptiness: a signature that was read with
    // an empty comment gives an empty string, and null means that no signature was read.
    return {{"status", StateName(check.state)},
            {"key_id", check.keyId.empty() ? Json(nullptr) : Json(check.keyId)},
            {"key_file", check.keyFile.empty() ? Json(nullptr) : Json(check.keyFile)},
            {"trusted_comment", check.keyId.empty() ? Json(nullptr) : Json(check.trustedComment)},
            {"verified", check.Verified()},
            {"reason", check.why.empty() ? Json(nullptr) : Json(check.why)}};
}

// Goes from the signature file to the list to the files, each step resting on the one before, and
// returns at the first that fails. The list's entries count only once a trusted key has verified
// the list's bytes.
SignatureCheck CheckSignature(const std::string& root, const std::vector<std::string>& keyFiles,
                              const FileDigests& files)
{
    const std::string signaturePath = platform::JoinPath(root, package::kSignatureFile);
    const std::string listPath = platform::JoinPath(root, package::kSumsFile);
    // Without a signature file the check ends here, with the default state kUnsigned: neither the
    // list nor any key file is read.
    if (!platform::EntryExists(signaturePath))
    {
        SignatureCheck check;
        check.why = std::string("the package has no ") + package::kSignatureFile + ", so nothing proves who made it";
        return check;
    }
    std::string text, list, error;
    bool tooLarge = false;
    package::Signature signature;
    if (!platform::ReadFileAtMost(signaturePath, package::kMaxSignatureFileBytes, text, tooLarge, error))
        return Bad(std::string(package::kSignatureFile) + " can't be read: " + error);
    if (tooLarge)
        return Bad(std::string(package::kSignatureFile) + " is larger than any minisign signature");
    if (!package::ParseSignature(text, signature, error))
        return Bad(std::string(package::kSignatureFile) + ": " + error);
    // From here on the signature is parsed, so each refusal passes it to Bad and the report names
    // its key.
    if (!platform::ReadFileAtMost(listPath, package::kMaxSumsBytes, list, tooLarge, error))
        return Bad(std::string(package::kSumsFile) + " can't be read: " + error, &signature);
    // The shift by 20 turns bytes into whole MiB for the message.
    if (tooLarge)
        return Bad(std::string(package::kSumsFile) + " is larger than " + std::to_string(package::kMaxSumsBytes >> 20) +
                       " MiB, which no package's list needs",
                   &signature);

    std::vector<TrustedKey> keys;
    std::vector<std::string> refused;
    LoadKeys(keyFiles, keys, refused);
    // The id only selects the key; the proof is VerifySignature below. When two files hold the
    // same id, the first one loaded is used and the other isn't tried.
    const auto signer =
        std::find_if(keys.begin(), keys.end(), [&](const TrustedKey& key) { return key.key.id == signature.keyId; });
    if (signer == keys.end())
    {
        std::string why = std::string(package::kSignatureFile) + " was made with key " +
                          package::KeyIdText(signature.keyId) + ", which no trusted key is (the keys of " +
                          platform::TrustedKeysDirectory() + " and --trusted-key)";
        // A key file that was refused may be the very one needed, so its reason is added to the
        // message.
        for (const std::string& refusal : refused)
            why += "; " + refusal;
        return Bad(why, &signature);
    }
    // Verified over the list's bytes as read, before ParseSums: a list that no trusted key signed
    // is never parsed.
    if (!package::VerifySignature(signature, signer->key, list, error))
        return Bad(error + " (key " + package::KeyIdText(signature.keyId) + ", " + signer->file + ")", &signature);
    package::SumsList sums;
    if (!package::ParseSums(list, sums, error))
        return Bad(error, &signature);
    // Every difference goes into the one reason, joined by "; ", so that a single run shows them
    // all.
    const std::vector<std::string> differences = package::FilesAgainstList(sums, files);
    if (!differences.empty())
    {
        std::string why;
        for (const std::string& difference : differences)
            why += (why.empty() ? "" : "; ") + difference;
        return Bad(why, &signature);
    }
    SignatureCheck check;
    check.state = SignatureState::kSigned;
    check.keyId = package::KeyIdText(signature.keyId);
    check.keyFile = signer->file;
    check.trustedComment = signature.trustedComment;
    return check;
}

// Adds to files without clearing it, and on false leaves the digests added before the failure, so
// a caller must not use files then. A version directory without the first configuration file gives
// true and no digests.
bool HashConfigFiles(const std::string& firmware, FileDigests& files, std::string& error)
{
    unsigned major = 0, minor = 0, build = 0;
    char end = 0;
    // The trailing %c catches leftover text: "5.3.20" converts 3 fields and passes, "5.3.20x"
    // converts 4 and "5.3" only 2, and both are refused. The build number is needed only for this
    // form; the directory comes from major and minor.
    if (std::sscanf(firmware.c_str(), "%u.%u.%u%c", &major, &minor, &build, &end) != 3)
    {
        error = "the firmware version " + firmware + " names no version directory";
        return false;
    }
    const std::string directory = package::VersionDirName(major, minor);
    for (unsigned k = package::kFirstConfigFile; k <= package::kLastConfigFile; ++k)
    {
        const std::string name = package::ConfigFileName(k);
        const std::string config = platform::JoinPath(directory, name);
        // The first gap ends the search: with 001, 002 and 004 present, 004 is not hashed.
        if (!platform::EntryExists(config))
            break;
        std::string bytes;
        bool tooLarge = false;
        if (!platform::ReadFileAtMost(config, package::kMaxSumsBytes, bytes, tooLarge, error))
            return false;
        if (tooLarge)
        {
            error = config + " is larger than any configuration file";
            return false;
        }
        package::Sha256 hash;
        hash.Add(bytes.data(), bytes.size());
        // The key is joined with a plain slash, not with JoinPath as the path to open is, since it
        // must match the form of the names in the list.
        files[directory + "/" + name] = hash.Final();
    }
    return true;
}

SignatureCheck CheckSignatureHere(const std::string& firmware, const std::vector<std::string>& keyFiles)
{
    FileDigests files;
    std::string error;
    if (!HashConfigFiles(firmware, files, error))
    {
        // The signature is still checked, against no files, only to tell an unsigned package from
        // the rest. Unsigned stays unsigned; any other state, signed included, becomes bad with
        // the hashing error as its reason, since files that couldn't be hashed can't be held to
        // the list.
        SignatureCheck check = CheckSignature(".", keyFiles, {});
        if (check.state != SignatureState::kUnsigned)
            check = Bad("a configuration file can't be hashed: " + error);
        return check;
    }
    return CheckSignature(".", keyFiles, files);
}

} // namespace host
