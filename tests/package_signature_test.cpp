// The package's signed list in process: SHA256SUMS as sha256sum writes it,
// and minisign's keys and signatures. The key and signatures below were
// made by minisign 0.11 (an independent implementation of the format) over
// the list "abc\n": `minisign -G -W`, `minisign -S` (prehashed, ED) and
// `minisign -S -l` (legacy, Ed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/package_signature.h"

namespace
{

// The signatures cover these four bytes exactly, the line end included, so any change here makes
// the rows that expect a verified signature fail.
const std::string kList = "abc\n";
const std::string kKey = "untrusted comment: minisign public key DAEDCCB57135DFE4\n"
                         "RWTk3zVxtczt2pVWUDHhsKIhSQAOdm1Qm6BiB9GIB9NAbsxvjtBs4A1a\n";
// These are the digits minisign wrote in kKey's own comment line, and KeyIdText must print the
// same ones for the id that ParsePublicKey reads.
const std::string kKeyId = "DAEDCCB57135DFE4";
// another key of minisign's, for "made with another key"
const std::string kOtherKey = "untrusted comment: minisign public key 14BA08F28C8078E8\n"
                              "RWToeICM8gi6FLKdAk92GQTmVLLjmL06pryzkw6gY6WOGppfgyME/Cxe\n";
const std::string kUntrusted = "untrusted comment: signature from minisign secret key\n";
const std::string kPrehashed =
    "RUTk3zVxtczt2kPOLz8MEupjcKQANK/oaUEihMJc9wzfo3dHr55dS8N0mbqrxUGJjwSbJ25r2IQgOy7aHrDtMsW9"
    "TeSATHNOeQQ=\n";
// The global signature covers this text too, so its tabs and numbers must stay as minisign wrote
// them. The legacy comment lacks the last field, which makes the two comments tell apart in the
// row that swaps them.
const std::string kPrehashedComment = "trusted comment: timestamp:1799026656\tfile:m\thashed\n";
const std::string kPrehashedGlobal =
    "ZSiVreSubefD+U6+02EnV0OFdIb9sI39ByawXbGUtprHhITsFPUiwGQ2YQqH0Dhi2Ph9D4/FsI5mHESvmnzpAw=="
    "\n";
const std::string kLegacy = "RWTk3zVxtczt2kBIlUTJSw1HzvmYo+z4E5obVN+/7DZynF/KcBqTyns2zh1otSkINvsZLysAwWGzjsIUMkBb4Wg6"
                            "cVJhOcLtFg8=\n";
const std::string kLegacyComment = "trusted comment: timestamp:1799026656\tfile:m\n";
const std::string kLegacyGlobal =
    "y1/6yPYzoKRB3OxZjgpSmMnxm4uT8/JaeeUTncZFBYLjXlOe2E2b0XfG3Ler8wyvby26toOOFlgnoIRD1iBABA==\n";
// The order is fixed: untrusted comment, signature, trusted comment, global signature. Each part
// brings its own line end, so a row can replace one part and leave the other three as they were
// signed.
const std::string kGoodPrehashed = kUntrusted + kPrehashed + kPrehashedComment + kPrehashedGlobal;
const std::string kGoodLegacy = kUntrusted + kLegacy + kLegacyComment + kLegacyGlobal;

// Expects bare LF line ends: a text that already had CR LF would come out with CR CR LF.
std::string WithCrLf(const std::string& text)
{
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

// One character of a base64 line changed (in the signature's bytes, not its header).
std::string Flipped(std::string line, size_t at)
{
    // An 'A' becomes 'B' and anything else becomes 'A', so the character is sure to differ and
    // still belongs to the base64 alphabet. The line then parses as before and only the
    // verification can fail. The index must lie inside the line, before its padding and line end.
    line[at] = line[at] == 'A' ? 'B' : 'A';
    return line;
}

// Every signature here is well formed, so ParseSignature must accept it and each refusal has to
// come from VerifySignature. Files of a bad form belong to the next test.
TEST(PackageSignature, VerifiesWhatMinisignSignedAndNothingElse)
{
    package::PublicKey key, other;
    std::string error;
    ASSERT_TRUE(package::ParsePublicKey(kKey, key, error)) << error;
    ASSERT_TRUE(package::ParsePublicKey(kOtherKey, other, error)) << error;
    // An id prints from its last byte to its first: in the next check the bytes 20 9B up to 45 0F
    // give F454A9E373A9B20, where the 0F at the end has become the leading F.
    EXPECT_EQ(package::KeyIdText(key.id), kKeyId);
    // minisign names a key whose number has leading zeros without them
    EXPECT_EQ(package::KeyIdText({0x20, 0x9B, 0x3A, 0x37, 0x9E, 0x4A, 0x45, 0x0F}), "F454A9E373A9B20");

    struct Row
    {
        const char* name;
        std::string signature;
        std::string list;
        bool useOther;
        bool verified;
        std::string error; // a part of the error, when refused
    };
    // The rows hit the two signatures apart. A changed list or signature line must fail as not
    // matching its bytes, while rows that keep both intact and alter the third or fourth line must
    // fail on the trusted comment. The swapped legacy pair is valid on its own, which shows that
    // the global signature is bound to the signature it was made with. Flipped at 40 changes byte
    // 30 of the decoded line, past the 10 bytes of algorithm and key id.
    const std::vector<Row> rows = {
        {"prehashed ED", kGoodPrehashed, kList, false, true, ""},
        {"legacy Ed", kGoodLegacy, kList, false, true, ""},
        {"with CR LF line ends", WithCrLf(kGoodPrehashed), kList, false, true, ""},
        {"the list changed after signing", kGoodPrehashed, "abd\n", false, false, "does not match its bytes"},
        {"the legacy list changed", kGoodLegacy, "abc\n\n", false, false, "does not match its bytes"},
        {"a byte of the signature changed", kUntrusted + Flipped(kPrehashed, 40) + kPrehashedComment + kPrehashedGlobal,
         kList, false, false, "does not match its bytes"},
        {"the trusted comment changed",
         kUntrusted + kPrehashed + "trusted comment: timestamp:1799026656\tfile:other\thashed\n" + kPrehashedGlobal,
         kList, false, false, "trusted comment"},
        {"the global signature changed", kUntrusted + kPrehashed + kPrehashedComment + Flipped(kPrehashedGlobal, 10),
         kList, false, false, "trusted comment"},
        {"the legacy signature's trusted comment put on the prehashed one",
         kUntrusted + kPrehashed + kLegacyComment + kLegacyGlobal, kList, false, false, "trusted comment"},
        {"the right signature, another key", kGoodPrehashed, kList, true, false, "not with key 14BA08F28C8078E8"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        package::Signature signature;
        ASSERT_TRUE(package::ParseSignature(row.signature, signature, error)) << error;
        // The string is shared by all rows, so without this a refusal's text from an earlier row
        // could satisfy the search below.
        error.clear();
        EXPECT_EQ(package::VerifySignature(signature, row.useOther ? other : key, row.list, error), row.verified);
        if (!row.verified)
        {
            EXPECT_NE(error.find(row.error), std::string::npos) << error;
        }
    }
}

TEST(PackageSignature, RefusesSignatureAndKeyFilesOfAnotherForm)
{
    // These 56 base64 characters decode to 42 bytes, where a signature line holds 74, so the line
    // is valid base64 and fails by its size alone.
    const std::string shortSignature = "RUTk3zVxtczt2kPOLz8MEupjcKQANK/oaUEihMJc9wzfo3dHr55dS8N0\n";
    struct Row
    {
        const char* name;
        std::string text;
        std::string error;
    };
    // Each row spoils one place and keeps the rest as signed, so the error must name that place.
    // The unknown algorithm replaces only the first three characters, where the algorithm's
    // letters are encoded, and keeps the line's length so that the size is still right.
    const std::vector<Row> signatures = {
        {"empty", "", "cut short"},
        {"cut after its second line", kUntrusted + kPrehashed, "cut short"},
        {"cut in its last line", kUntrusted + kPrehashed + kPrehashedComment + "ZSiVreSu\n", "fourth line"},
        {"a signature of the wrong size", kUntrusted + shortSignature + kPrehashedComment + kPrehashedGlobal,
         "second line"},
        {"not base64", kUntrusted + "RUTk3z*xtczt2k\n" + kPrehashedComment + kPrehashedGlobal, "second line"},
        {"no untrusted comment", "comment\n" + kPrehashed + kPrehashedComment + kPrehashedGlobal, "untrusted comment"},
        {"no trusted comment line", kUntrusted + kPrehashed + "comment: x\n" + kPrehashedGlobal, "third line"},
        {"an unknown algorithm", kUntrusted + "RVh" + kPrehashed.substr(3) + kPrehashedComment + kPrehashedGlobal,
         "unknown algorithm"},
    };
    for (const Row& row : signatures)
    {
        SCOPED_TRACE(row.name);
        package::Signature signature;
        // Declared inside the loop, so each row starts with an empty error and the text found must
        // be its own.
        std::string error;
        EXPECT_FALSE(package::ParseSignature(row.text, signature, error));
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
    // The short key decodes to 18 bytes instead of 42. The signature file also starts with an
    // untrusted comment line, so it is the size of its second line, 74 bytes, that gives it away.
    const std::vector<Row> keys = {
        {"one line", "RWTk3zVxtczt2pVWUDHhsKIhSQAOdm1Qm6BiB9GIB9NAbsxvjtBs4A1a\n", "not a minisign public key"},
        {"a key of the wrong size", "untrusted comment: k\nRWTk3zVxtczt2pVWUDHhsKIh\n", "42 bytes"},
        {"a signature in place of the key", kGoodPrehashed, "42 bytes"},
    };
    for (const Row& row : keys)
    {
        SCOPED_TRACE(row.name);
        package::PublicKey key;
        std::string error;
        EXPECT_FALSE(package::ParsePublicKey(row.text, key, error));
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
}

TEST(PackageSignature, ReadsTheListAsSha256sumWritesIt)
{
    const std::string a(64, 'a');
    // The capital B makes the accepted rows show that upper case hexadecimal digits are read as
    // well.
    const std::string b = "B" + std::string(63, 'b');
    struct Row
    {
        const char* name;
        std::string text;
        std::vector<std::string> paths; // when read
        std::string error;              // when refused
    };
    // Paths are compared after their "./" parts are dropped: "./5.3/./App.bin" is read as
    // "5.3/App.bin", and "x" with "./x" counts as one name listed twice. Lines count from 1, and
    // an empty last line is refused although a missing last line end is not. The hash ending in g
    // has the full 64 characters, so its digit is at fault and not its length. The oversized text
    // is one byte over the limit and has no valid line, so the size must be reported ahead of the
    // form.
    const std::vector<Row> rows = {
        {"text and binary forms",
         a + "  5.3/Config.001\n" + b + " *UploadInProgress.bin.fla\n",
         {"5.3/Config.001", "UploadInProgress.bin.fla"},
         ""},
        {"CR LF, no last line end, \"./\" parts",
         a + "  ./5.3/./App.bin\r\n" + b + "  x y.bin",
         {"5.3/App.bin", "x y.bin"},
         ""},
        {"an empty list", "", {}, ""},
        {"an escaped name", a + "  ok\n\\" + b + "  a\\\\b\n", {}, "line 2: a name that sha256sum escaped"},
        {"a path that climbs out", a + "  5.3/../../x\n", {}, "line 1: a path that climbs out"},
        {"an absolute path", a + "  /etc/shadow\n", {}, "line 1: an absolute path"},
        {"a drive's path", a + "  C:/x\n", {}, "line 1: an absolute path"},
        {"a backslash", a + "  5.3\\App.bin\n", {}, "line 1: a backslash"},
        {"one space", a + " 5.3/App.bin\n", {}, "line 1: not of the form"},
        {"a short hash", a.substr(1) + "  x\n", {}, "line 1: not of the form"},
        {"not hexadecimal", std::string(63, 'a') + "g  x\n", {}, "line 1: not of the form"},
        {"no name", a + "  \n", {}, "line 1: not of the form"},
        {"only a \"./\"", a + "  ./\n", {}, "line 1: no file name"},
        {"an empty line", a + "  x\n\n", {}, "line 2: not of the form"},
        {"a name twice", a + "  x\n" + b + "  ./x\n", {}, "line 2: x is listed twice"},
        {"larger than 16 MiB", std::string(package::kMaxSumsBytes + 1, 'a'), {}, "larger than 16 MiB"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        package::SumsList sums;
        std::string error;
        const bool read = package::ParseSums(row.text, sums, error);
        // A row with no error text is one that must be read, so this one comparison covers both
        // outcomes.
        EXPECT_EQ(read, row.error.empty()) << error;
        if (!read)
        {
            EXPECT_NE(error.find(row.error), std::string::npos) << error;
            continue;
        }
        std::vector<std::string> paths;
        // Only the paths are compared here; the hashes read from a list are put to use in the next
        // test.
        for (const auto& entry : sums)
            paths.push_back(entry.first);
        EXPECT_EQ(paths, row.paths);
    }
}

TEST(PackageSignature, HoldsFilesToTheList)
{
    // SHA-256 of "abc" (FIPS 180-2's example), fed in pieces
    package::Sha256 hash;
    hash.Add("a", 1);
    hash.Add("bc", 2);
    const package::Digest abc = hash.Final();
    EXPECT_EQ(package::HexOf(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The same object is used again after Final, which must therefore leave it ready for a new
    // hash. The result is that of no bytes at all, with nothing of "abc" carried over.
    hash.Add("", 0);
    const package::Digest empty = hash.Final();
    EXPECT_EQ(package::HexOf(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    package::SumsList sums;
    std::string error;
    // The list is built from the two digests just computed, so the rows can give a file its listed
    // content or the other one. 6.0/Other.bin is in no row and must never be reported.
    ASSERT_TRUE(package::ParseSums(package::HexOf(abc) + "  5.3/App.bin\n" + package::HexOf(empty) +
                                       "  5.3/Config.001\n" + package::HexOf(abc) + "  6.0/Other.bin\n",
                                   sums, error))
        << error;
    struct Row
    {
        const char* name;
        std::map<std::string, package::Digest> files;
        std::vector<std::string> differences;
    };
    // The check runs from the files to the list: a listed file that is absent is no difference,
    // but a present file that is not listed is one. A file that differs is reported with its own
    // hash first and the listed one second.
    const std::vector<Row> rows = {
        {"every file as listed, a listed one absent", {{"5.3/App.bin", abc}, {"5.3/Config.001", empty}}, {}},
        {"a file that differs",
         {{"5.3/App.bin", empty}},
         {"5.3/App.bin differs from SHA256SUMS (SHA-256 " + package::HexOf(empty) + ", listed " + package::HexOf(abc) +
          ")"}},
        {"a file not listed", {{"5.3/Config.002", abc}}, {"5.3/Config.002 is not listed in SHA256SUMS"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The whole vectors are compared, so the wording must match exactly and an additional
        // difference fails the row too.
        EXPECT_EQ(package::FilesAgainstList(sums, row.files), row.differences);
    }
}

} // namespace
