// The package's signature with OpenSSL's libcrypto: SHA-256 (on the CPU's
// SHA instructions where it has them), BLAKE2b-512 and Ed25519.
#include "package_signature.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace package
{

namespace
{

constexpr const char* kUntrustedPrefix = "untrusted comment:";
constexpr const char* kTrustedPrefix = "trusted comment: ";
// Two algorithm letters, the 8-byte key id, then the key itself: 42 bytes, which are 56 base64
// digits without padding. The parsers below take the id from offset 2 and what follows it from
// offset 10.
constexpr size_t kKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;
constexpr size_t kGlobalSignatureBytes = 64;
constexpr size_t kDigestHexDigits = 64;

// The lines of a key or signature file: ended by LF, a CR before it
// dropped, so that a file written on Windows reads the same.
std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size())
    {
        // Empty lines are kept, because the parsers know a line by its position, but a final
        // newline adds none: "a\n\nb\n" gives "a", "" and "b".
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        begin = end + 1;
    }
    return lines;
}

// Strict base64: whole groups of four, padding only at the end.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>& bytes)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    // EVP_DecodeBlock skips blanks around its input, so each character is checked here first.
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        const bool digit =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // A '=' may stand only in the last two places, and in the last but one only when another
        // follows: "QQ==" passes, "QQ=Q" and "Q=Q=" don't.
        const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text.back() == '=');
        if (!digit && !padding)
            return false;
    }
    bytes.resize(text.size() / 4 * 3);
    const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0)
        return false;
    // "QQ==" decodes to 3 bytes, and its two padding characters take off 2, which leaves the one
    // byte it stands for. Without this the size checks of the parsers would count bytes that were
    // never encoded.
    size_t size = static_cast<size_t>(decoded);
    // EVP_DecodeBlock counts the padding as zero bytes
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --size;
    bytes.resize(size);
    return true;
}

// The signature must point to 64 bytes. A failure inside libcrypto gives false just as a mismatch
// does, so true means that the check ran and passed.
bool VerifyEd25519(const std::array<uint8_t, 32>& key, const uint8_t* signature, const void* message, size_t size)
{
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing and takes the message whole, in one
    // EVP_DigestVerify call. The && chain stops at the first step that fails, so a null key or
    // context is never used.
    const bool verified =
        pkey != nullptr && context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(context, signature, 64, static_cast<const unsigned char*>(message), size) == 1;
    // Both free functions accept null, so a failed allocation needs no path of its own.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    return verified;
}

bool Blake2b512(const std::string& message, std::array<uint8_t, 64>& digest)
{
    unsigned size = 0;
    return EVP_Digest(message.data(), message.size(), digest.data(), &size, EVP_blake2b512(), nullptr) == 1 &&
           size == digest.size();
}

int HexValue(char c)
{
    // Both letter cases are accepted, so a list with upper-case digits reads the same; -1 marks
    // any other character.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The name as a plain relative path, or false where it is absolute or
// climbs out of the package.
bool PlainName(const std::string& name, std::string& plain, std::string& why)
{
    if (name.empty())
    {
        why = "no file name";
        return false;
    }
    // The second test catches a Windows drive, as in "C:/x"; it also refuses any other name whose
    // second character is a colon.
    if (name[0] == '/' || (name.size() >= 2 && name[1] == ':'))
    {
        why = "an absolute path, " + name;
        return false;
    }
    if (name.find('\\') != std::string::npos)
    {
        why = "a backslash in " + name + " (parts are separated by '/')";
        return false;
    }
    plain.clear();
    size_t begin = 0;
    // The loop includes begin == name.size(), so a name that ends in '/' gives one last empty
    // part, which is skipped; begin then passes the size and the loop ends.
    while (begin <= name.size())
    {
        size_t end = name.find('/', begin);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(begin, end - begin);
        if (part == "..")
        {
            why = "a path that climbs out of the package, " + name;
            return false;
        }
        // Dropping empty and "." parts gives one spelling for each path: "./5.3//Config.001"
        // becomes "5.3/Config.001". ParseSums relies on this to notice a file listed twice.
        if (!part.empty() && part != ".")
            plain += (plain.empty() ? "" : "/") + part;
        begin = end + 1;
    }
    // Reached by names made only of dropped parts, such as "./".
    if (plain.empty())
    {
        why = "no file name in " + name;
        return false;
    }
    return true;
}

} // namespace

// Defined here so that the header needs no OpenSSL type.
struct Sha256::State
{
    EVP_MD_CTX* context = nullptr;
};

// The hash is started at once, so Add can follow without a separate call to begin.
Sha256::Sha256() : state_(new State)
{
    state_->context = EVP_MD_CTX_new();
    if (state_->context != nullptr)
        EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
}

// It has to be defined where State is complete, since the unique_ptr member deletes it; the
// context is a raw pointer and is freed by hand first.
Sha256::~Sha256()
{
    EVP_MD_CTX_free(state_->context);
}

// How the data is cut into pieces doesn't change the digest; only the order of the bytes counts.
void Sha256::Add(const void* data, size_t size)
{
    EVP_DigestUpdate(state_->context, data, size);
}

Digest Sha256::Final()
{
    Digest digest{};
    unsigned size = 0;
    EVP_DigestFinal_ex(state_->context, digest.data(), &size);
    // Starts a new hash in the same context, so the object can take the next file's bytes right
    // after Final.
    EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
    return digest;
}

std::string HexOf(const Digest& digest)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest)
    {
        // The high half comes first, in lower case, as sha256sum writes it: 163 gives "a3".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

std::string KeyIdText(const KeyId& id)
{
    char text[17];
    // Goes from the last byte to the first, as the id is little-endian. Each call writes two
    // digits and a terminator that the next call overwrites; the last terminator fills text[16].
    // An id of 01 02 followed by zeros gives "0000000000000201", shown as "201".
    for (size_t i = 0; i < id.size(); ++i)
        std::snprintf(text + 2 * i, 3, "%02X", id[id.size() - 1 - i]);
    // minisign shows the number without leading zeros
    const std::string digits = text;
    const size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

bool ParsePublicKey(const std::string& text, PublicKey& key, std::string& error)
{
    const std::vector<std::string> lines = LinesOf(text);
    std::vector<uint8_t> bytes;
    // The order of the tests matters: the line count is checked before lines[1] is read, and the
    // decoded size before bytes[0] and the copies below. A failure leaves key untouched, and lines
    // after the second are ignored.
    if (lines.size() < 2 || lines[0].compare(0, std::strlen(kUntrustedPrefix), kUntrustedPrefix) != 0)
        error = "not a minisign public key (no untrusted comment line, then the key)";
    else if (!DecodeBase64(lines[1], bytes) || bytes.size() != kKeyBytes)
        error = "not a minisign public key (its second line is not the base64 of a key of " +
                std::to_string(kKeyBytes) + " bytes)";
    else if (bytes[0] != 'E' || bytes[1] != 'd')
        error = "not an Ed25519 minisign public key";
    else
    {
        std::memcpy(key.id.data(), bytes.data() + 2, key.id.size());
        std::memcpy(key.key.data(), bytes.data() + 10, key.key.size());
        return true;
    }
    return false;
}

bool ParseSignature(const std::string& text, Signature& signature, std::string& error)
{
    const std::vector<std::string> lines = LinesOf(text);
    const size_t trusted = std::strlen(kTrustedPrefix);
    std::vector<uint8_t> bytes, global;
    // As in ParsePublicKey, each test makes the next one's reads valid, and signature is written
    // only once all have passed. Lines after the fourth are ignored.
    if (lines.size() < 4)
        error = "the minisign signature is cut short: it has " + std::to_string(lines.size()) + " of its 4 lines";
    else if (lines[0].compare(0, std::strlen(kUntrustedPrefix), kUntrustedPrefix) != 0)
        error = "the minisign signature does not begin with its untrusted comment";
    else if (!DecodeBase64(lines[1], bytes) || bytes.size() != kSignatureBytes)
        error = "the minisign signature's second line is not the base64 of a signature of " +
                std::to_string(kSignatureBytes) + " bytes";
    else if (bytes[0] != 'E' || (bytes[1] != 'D' && bytes[1] != 'd'))
        error = "the minisign signature is of an unknown algorithm";
    else if (lines[2].compare(0, trusted, kTrustedPrefix) != 0)
        error = "the minisign signature's third line is not its trusted comment";
    else if (!DecodeBase64(lines[3], global) || global.size() != kGlobalSignatureBytes)
        error = "the minisign signature's fourth line is not the base64 of a global signature of " +
                std::to_string(kGlobalSignatureBytes) + " bytes";
    else
    {
        // The second letter's case picks what VerifySignature checks: 'D' the list's BLAKE2b-512,
        // 'd' the list itself.
        signature.prehashed = bytes[1] == 'D';
        std::memcpy(signature.keyId.data(), bytes.data() + 2, signature.keyId.size());
        std::memcpy(signature.signature.data(), bytes.data() + 10, signature.signature.size());
        // Kept without its prefix, because the global signature covers only the text after it.
        signature.trustedComment = lines[2].substr(trusted);
        std::memcpy(signature.globalSignature.data(), global.data(), global.size());
        return true;
    }
    return false;
}

bool VerifySignature(const Signature& signature, const PublicKey& key, const std::string& list, std::string& error)
{
    // Compared first so that a wrong key is reported as such and not as a changed list. An equal
    // id proves nothing yet; the Ed25519 checks decide.
    if (signature.keyId != key.id)
    {
        error = "it was made with key " + KeyIdText(signature.keyId) + ", not with key " + KeyIdText(key.id);
        return false;
    }
    bool verified = false;
    if (signature.prehashed)
    {
        // Here the signed message is the 64 raw digest bytes, not their hexadecimal text.
        std::array<uint8_t, 64> digest{};
        verified = Blake2b512(list, digest) &&
                   VerifyEd25519(key.key, signature.signature.data(), digest.data(), digest.size());
    }
    else
        verified = VerifyEd25519(key.key, signature.signature.data(), list.data(), list.size());
    if (!verified)
    {
        error = std::string("the signature of ") + kSumsFile +
                " does not match its bytes (the list changed after "
                "signing, or the signature is not of it)";
        return false;
    }
    // as minisign does: the trusted comment is signed with the signature
    std::string global(signature.signature.begin(), signature.signature.end());
    // The signed message is the 64 signature bytes with the comment right after them: a comment of
    // 20 characters makes 84 bytes. This ties the comment to this one signature, so it can't be
    // moved to another.
    global += signature.trustedComment;
    if (!VerifyEd25519(key.key, signature.globalSignature.data(), global.data(), global.size()))
    {
        error = "the trusted comment of " + std::string(kSignatureFile) + " is not the one that was signed";
        return false;
    }
    return true;
}

bool ParseSums(const std::string& text, SumsList& sums, std::string& error)
{
    // Cleared first, then filled line by line, so after a failure it holds the lines before the
    // bad one: use it only when the result is true. An empty text gives true and an empty list.
    sums.clear();
    if (text.size() > kMaxSumsBytes)
    {
        error = std::string(kSumsFile) + " is larger than " + std::to_string(kMaxSumsBytes >> 20) + " MiB";
        return false;
    }
    size_t begin = 0;
    for (size_t number = 1; begin < text.size(); ++number)
    {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        // Moved on before the checks, as line already has its own copy of the text.
        begin = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string where = std::string(kSumsFile) + " line " + std::to_string(number) + ": ";
        // Tested before the form, since the backslash stands ahead of the hash and the line would
        // otherwise get the general message.
        if (!line.empty() && line[0] == '\\')
        {
            error = where + "a name that sha256sum escaped (it holds a newline or a backslash), which a package's "
                            "file may not have";
            return false;
        }
        Digest digest{};
        // More than 66 characters means 64 digits, two separators and at least one character of a
        // name, which keeps every index below inside the line. An empty line fails here and is
        // refused.
        bool hex = line.size() > kDigestHexDigits + 2;
        // Two digits make one byte, "a3" giving 10 * 16 + 3 = 163. The first pair with a wrong
        // digit ends the loop, and the line is refused.
        for (size_t i = 0; hex && i < kDigestHexDigits; i += 2)
        {
            const int high = HexValue(line[i]), low = HexValue(line[i + 1]);
            hex = high >= 0 && low >= 0;
            digest[i / 2] = static_cast<uint8_t>(high << 4 | (low < 0 ? 0 : low));
        }
        if (!hex || line[kDigestHexDigits] != ' ' ||
            (line[kDigestHexDigits + 1] != ' ' && line[kDigestHexDigits + 1] != '*'))
        {
            error = where + "not of the form \"SHA256  name\" (64 hexadecimal digits, two spaces or a space and "
                            "a '*', the name) that sha256sum writes";
            return false;
        }
        std::string plain, why;
        if (!PlainName(line.substr(kDigestHexDigits + 2), plain, why))
        {
            error = where + why;
            return false;
        }
        // emplace doesn't replace an entry, so a repeated name is refused even when both hashes
        // agree. Names are compared in plain form: "a" and "./a" are the same file.
        if (!sums.emplace(plain, digest).second)
        {
            error = where + plain + " is listed twice";
            return false;
        }
    }
    return true;
}

std::vector<std::string> FilesAgainstList(const SumsList& sums, const std::map<std::string, Digest>& files)
{
    std::vector<std::string> differences;
    // The map's order makes the differences come out sorted by path. The paths must be spelled as
    // PlainName spells them, since "./a" would not be found under "a".
    for (const auto& [path, digest] : files)
    {
        const auto listed = sums.find(path);
        if (listed == sums.end())
            differences.push_back(path + " is not listed in " + kSumsFile);
        else if (listed->second != digest)
            differences.push_back(path + " differs from " + kSumsFile + " (SHA-256 " + HexOf(digest) + ", listed " +
                                  HexOf(listed->second) + ")");
    }
    return differences;
}

} // namespace package
