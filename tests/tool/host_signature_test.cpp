// Signed packages as a user and a vendor meet them: keys and signatures made
// by Debian's minisign CLI (an independent implementation of the format),
// the list by sha256sum, and the tool judged by its exit code, what it
// names, and a sensor that no refusal has written to.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/exit_codes.h"
#include "loaded_library.h"
#include "temp_dir.h"
#include "tool_run.h"
#include "upgrade_fixture.h"

namespace
{

using Json = nlohmann::json;

// The files of WriteToolPackage that the library reads.
const char* const kListed = "5.3/Config.001 5.3/App.bin UploadInProgress.bin.fla";

// Keys, lists and signatures are made by the build machine's minisign and
// sha256sum, under Wine too.
std::string Shell(const std::string& command)
{
    return BuildMachineShell(command);
}

class HostSignatureTest : public TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        if (Shell("command -v minisign >/dev/null && command -v sha256sum >/dev/null && echo yes") != "yes\n")
            GTEST_SKIP() << "needs Debian's minisign and sha256sum to make keys, lists and signatures";
        MakeKeys();
    }

    // A vendor's key and another, in keys/.
    static void MakeKeys()
    {
        MakeDirs("keys");
        for (const char* name : {"vendor", "other"})
            ASSERT_EQ(Shell(std::string("minisign -G -W -p keys/") + name + ".pub -s keys/" + name +
                            ".key >/dev/null && echo made"),
                      "made\n");
    }

    // The id of a key as minisign names it in its public key file.
    static std::string KeyId(const std::string& name)
    {
        const std::string text = ReadTextFile("keys/" + name + ".pub");
        const std::string mark = "public key ";
        const size_t at = text.find(mark);
        return at == std::string::npos ? std::string()
                                       : text.substr(at + mark.size(), text.find('\n') - at - mark.size());
    }

    // SHA256SUMS as sha256sum writes it, signed by key with minisign
    // (legacy: the old "Ed" kind, over the list itself).
    static void Sign(const std::string& key = "vendor", bool legacy = false)
    {
        ASSERT_EQ(Shell(std::string("sha256sum ") + kListed + " >SHA256SUMS && echo listed"), "listed\n");
        SignList(key, legacy);
    }

    static void SignList(const std::string& key = "vendor", bool legacy = false)
    {
        ASSERT_EQ(Shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s keys/" + key +
                        ".key -m SHA256SUMS >/dev/null && echo signed"),
                  "signed\n");
    }

    static ToolRun Upgrade(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--library", LoadedLibrary::Path(), "--json", "upgrade", "--yes"});
        return RunTool(args);
    }
};

// Both kinds of minisign's signatures upgrade to done, and the plan and the
// report say who signed; an unsigned package only with --allow-unsigned,
// whose plan then begins by saying so.
TEST_F(HostSignatureTest, AGoodSignatureUpgradesAndNamesItsKey)
{
    struct Case
    {
        const char* name;
        bool signedList;
        bool legacy;
        std::vector<std::string> args;
        int exitCode;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"prehashed ED", true, false, {"--trusted-key", "keys/vendor.pub"}, host::kExitDone, "Signed by key "},
        {"legacy Ed", true, true, {"--trusted-key", "keys/vendor.pub"}, host::kExitDone, "Signed by key "},
        {"unsigned, allowed",
         false,
         false,
         {"--allow-unsigned"},
         host::kExitDone,
         "UNSIGNED: nothing proves who made this package"},
        {"unsigned", false, false, {}, host::kExitUnsigned, "pass --allow-unsigned"},
        {"unsigned, a key trusted",
         false,
         false,
         {"--trusted-key", "keys/vendor.pub"},
         host::kExitUnsigned,
         "has no SHA256SUMS.minisig"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearDirectory(".");
        MakeKeys();
        WriteToolPackage(20);
        if (c.signedList)
            Sign("vendor", c.legacy);
        std::vector<std::string> dryRun = {"--library", LoadedLibrary::Path(), "upgrade", "--dry-run"};
        dryRun.insert(dryRun.end(), c.args.begin(), c.args.end());
        const ToolRun text = RunTool(dryRun);
        EXPECT_NE((text.out + text.err).find(c.printed), std::string::npos) << text.out << text.err;
        if (!c.signedList && c.exitCode == host::kExitDone)
        {
            const std::vector<std::string> lines = Lines(text.out);
            const auto plan =
                std::find(lines.begin(), lines.end(), "Plan, rehearsed on a simulated twin of the sensor:");
            ASSERT_NE(plan, lines.begin());
            EXPECT_EQ(*(plan - 1), "UNSIGNED: nothing proves who made this package (--allow-unsigned).");
        }
        const ToolRun run = Upgrade(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        const Json report = ParseJson(run.out);
        const Json& signature = report["signature"];
        EXPECT_EQ(signature["verified"], c.signedList) << signature.dump();
        EXPECT_EQ(signature["status"], c.signedList ? "signed" : "unsigned") << signature.dump();
        if (c.signedList)
        {
            EXPECT_EQ(signature["key_id"], KeyId("vendor"));
            EXPECT_EQ(signature["trusted_comment"].get<std::string>().rfind("timestamp:", 0), 0u) << signature.dump();
            EXPECT_EQ(report["result"], "upgraded");
            // history names the key of the run that wrote
            const ToolRun history = RunTool({"history", "--json"});
            const Json runs = ParseJson(history.out)["runs"];
            ASSERT_FALSE(runs.empty()) << history.out;
            EXPECT_EQ(runs[0]["signer"], KeyId("vendor")) << runs[0].dump();
            EXPECT_NE(RunTool({"history"}).out.find("package signed by key " + KeyId("vendor")), std::string::npos);
        }
        if (c.exitCode != host::kExitDone)
        {
            EXPECT_EQ(FlashWrites(), std::vector<std::string>{});
        }
    }
}

// Every way a signed package can be wrong is refused with 20, whatever the
// options (--allow-unsigned, --dry-run too), naming the file or the key,
// before any engine call that writes; check, info and verify say "bad" and
// keep their exit codes.
TEST_F(HostSignatureTest, ABadSignatureOrAFileBesideTheListIsRefusedBeforeAnyWrite)
{
    const std::string hash = std::string(64, '0');
    struct Case
    {
        const char* name;
        std::function<void()> make; // the package's signature and list, made wrong
        std::string named;
    };
    const std::vector<Case> cases = {
        {"one image byte changed, its CRC kept",
         [] {
             Sign();
             WriteBinaryFile("5.3/App.bin",
                             HeaderedImage(APPLICATION, FileVersion(5, 3, 45), 301, kToolPackageImageCrc));
         },
         "5.3/App.bin differs from SHA256SUMS"},
        {"a configuration file added that the library reads",
         [] {
             Sign();
             WriteConfigFile("5.3", 2, "[Versions]\nMinBuild=10\n");
         },
         "5.3/Config.002 is not listed in SHA256SUMS"},
        {"the list changed after signing",
         [&] {
             Sign();
             std::ofstream("SHA256SUMS", std::ios::app | std::ios::binary) << hash << "  extra.bin\n";
         },
         "does not match its bytes"},
        {"the trusted comment changed",
         [] {
             Sign();
             ASSERT_EQ(Shell("sed -i '3s/timestamp:/timestamp:1/' SHA256SUMS.minisig && echo edited"), "edited\n");
         },
         "trusted comment"},
        {"the right signature, an untrusted key", [] { Sign("other"); }, "which no trusted key is"},
        {"a truncated .minisig",
         [] {
             Sign();
             ASSERT_EQ(Shell("head -c 120 SHA256SUMS.minisig >cut && mv cut SHA256SUMS.minisig && echo cut"), "cut\n");
         },
         "SHA256SUMS.minisig"},
        {"a .minisig of the wrong size",
         [] {
             Sign();
             ASSERT_EQ(Shell("sed -i '2s/....$//' SHA256SUMS.minisig && echo cut"), "cut\n");
         },
         "second line"},
        {"a path that climbs out",
         [&] {
             ASSERT_EQ(Shell(std::string("sha256sum ") + kListed + " >SHA256SUMS && echo listed"), "listed\n");
             std::ofstream("SHA256SUMS", std::ios::app | std::ios::binary) << hash << "  ../x\n";
             SignList();
         },
         "line 4: a path that climbs out"},
        {"an absolute path",
         [&] {
             WriteTextFile("SHA256SUMS", hash + "  /etc/passwd\n");
             SignList();
         },
         "line 1: an absolute path"},
        {"a line without two spaces",
         [&] {
             WriteTextFile("SHA256SUMS", hash + " 5.3/App.bin\n");
             SignList();
         },
         "line 1: not of the form"},
        {"a list over 16 MiB",
         [&] {
             ASSERT_EQ(Shell(std::string("sha256sum ") + kListed +
                             " >SHA256SUMS && head -c 17000000 /dev/zero | tr '\\0' 'a' "
                             ">>SHA256SUMS && echo listed"),
                       "listed\n");
             SignList();
         },
         "larger than 16 MiB"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearDirectory(".");
        MakeKeys();
        WriteToolPackage(20);
        c.make();
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{"--trusted-key", "keys/vendor.pub"},
              std::vector<std::string>{"--trusted-key", "keys/vendor.pub", "--allow-unsigned", "--dry-run"}})
        {
            const ToolRun run = Upgrade(options);
            EXPECT_EQ(run.exitCode, host::kExitBadSignature) << run.out << run.err;
            EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
            const Json report = ParseJson(run.out);
            EXPECT_EQ(report["signature"]["status"], "bad");
            EXPECT_EQ(report["signature"]["verified"], false);
            EXPECT_EQ(report["rehearsal"], nullptr) << "the twin ran before the refusal";
            EXPECT_EQ(FlashWrites(), std::vector<std::string>{});
        }
        // the commands that write nothing report it and do not refuse;
        // check and info hash only the configuration files, on which
        // their answers depend
        for (const char* command : {"check", "info", "verify"})
        {
            const ToolRun run =
                RunTool({"--library", LoadedLibrary::Path(), "--json", command, "--trusted-key", "keys/vendor.pub"});
            // the sensor is not upgraded yet: check finds an upgrade available,
            // verify a sensor that does not hold the package
            const std::string name = command;
            EXPECT_EQ(run.exitCode, name == "check"    ? host::kExitUpgradeAvailable
                                    : name == "verify" ? host::kExitNotVerified
                                                       : host::kExitDone)
                << command << run.err;
            const Json report = ParseJson(run.out);
            const bool seen = std::string(command) == "verify" || c.named.find("App.bin") == std::string::npos;
            EXPECT_EQ(report["signature"]["verified"], !seen) << command << report["signature"].dump();
        }
    }
}

// The fenced block of docs/usage.md whose info string is "sh NAME": the
// commands that the page gives, as the test runs them.
std::string UsageBlock(const std::string& name)
{
    std::ifstream page(std::string(QU_SOURCE_DIR) + "/docs/usage.md");
    std::string line, block;
    bool inside = false;
    while (std::getline(page, line))
    {
        if (!inside && line == "```sh " + name)
            inside = true;
        else if (inside && line == "```")
            return block;
        else if (inside)
            block += line + "\n";
    }
    return std::string();
}

// A root run in a mount namespace of its own whose /etc is an overlay, so
// that /etc/quarvel-upgrade/trusted-keys is the test's and the machine's
// /etc is never written: the commands, then the tool's upgrade of pkg.
std::string InOwnEtc(const std::string& commands, const std::string& toolArgs)
{
    MakeDirs("etc-upper");
    MakeDirs("etc-work");
    const std::string dir = std::filesystem::current_path().string();
    return ProgramOutput("unshare -m sh -c 'mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir +
                         "/etc-upper,workdir=" + dir + "/etc-work /etc && rm -rf /etc/quarvel-upgrade && " + commands +
                         " && exec \"$0\" --library \"$1\" -C pkg --json " + toolArgs + "' '" + QU_TOOL + "' '" +
                         LoadedLibrary::Path() + "' 2>/dev/null");
}

bool CanUseOwnEtc()
{
    MakeDirs("probe-upper");
    MakeDirs("probe-work");
    const std::string dir = std::filesystem::current_path().string();
    return RunsAsSuperuser() && kCanPlantFifosAndLinks &&
           Shell("unshare -m sh -c 'mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir +
                 "/probe-upper,workdir=" + dir + "/probe-work /etc' && echo yes") == "yes\n";
}

// The vendor's commands and the administrator's, as docs/usage.md gives
// them, make a package that upgrades with the key in the trusted-keys
// directory alone; without it the same package is refused.
TEST_F(HostSignatureTest, TheVendorsCommandsOfTheManualMakeAPackageThatUpgrades)
{
    if (!CanUseOwnEtc())
        GTEST_SKIP() << "needs root, unshare(1) and an overlay over /etc in a mount namespace of the test's own";
    const std::string vendor = UsageBlock("vendor"), admin = UsageBlock("admin");
    ASSERT_NE(vendor.find("sha256sum"), std::string::npos) << "docs/usage.md gives no vendor's commands";
    ASSERT_NE(vendor.find("minisign -S"), std::string::npos);
    ASSERT_NE(admin.find("/etc/quarvel-upgrade/trusted-keys/"), std::string::npos);
    WriteTextFile("vendor.sh", vendor);
    WriteTextFile("admin.sh", admin);
    // the vendor's key, and the package made in a directory of its own
    const std::string home = std::filesystem::current_path().string() + "/home";
    MakeDirs("home");
    ASSERT_EQ(Shell("minisign -G -W -p home/vendor.pub -s home/vendor.key >/dev/null && echo made"), "made\n");
    MakeDirs("pkg");
    std::filesystem::current_path("pkg");
    WriteToolPackage(20);
    ASSERT_EQ(Shell("HOME='" + home + "' sh -e ../vendor.sh >/dev/null && echo signed"), "signed\n");
    std::filesystem::current_path("..");

    const Json refused = ParseJson(InOwnEtc("true", "upgrade --yes"));
    EXPECT_EQ(refused["exit_code"], host::kExitBadSignature) << refused.dump(2);
    const Json upgraded = ParseJson(InOwnEtc("cd home && sh -e ../admin.sh && cd ..", "upgrade --yes"));
    EXPECT_EQ(upgraded["exit_code"], host::kExitDone) << upgraded.dump(2);
    EXPECT_EQ(upgraded["signature"]["key_file"], "/etc/quarvel-upgrade/trusted-keys/vendor.pub");
    EXPECT_EQ(upgraded["result"], "upgraded");
}

// A run as root trusts no key file that another user may change: one that
// others or its group may write, one that another user owns, one in a
// directory that others may write; nor a FIFO in its place, which no read
// may hang on. The signature it would verify is then refused, naming the
// file.
TEST_F(HostSignatureTest, RootRefusesAKeyFileThatOthersMayChange)
{
    if (!RunsAsSuperuser() || !kCanPlantFifosAndLinks || OtherUserId() < 0)
        GTEST_SKIP() << "needs root, POSIX modes and another user";
    const std::string other = std::to_string(OtherUserId());
    struct Case
    {
        const char* name;
        std::string plant; // shell commands on keys/vendor.pub
        std::string named;
    };
    const std::vector<Case> cases = {
        {"writable by others", "chmod 646 keys/vendor.pub", "may be written by other users (mode 646)"},
        {"writable by its group, not root's", "chgrp " + other + " keys/vendor.pub && chmod 664 keys/vendor.pub",
         "may be written by other users (mode 664)"},
        {"another user's", "chown " + other + " keys/vendor.pub", "belongs to another user (uid " + other + ")"},
        {"a FIFO in its place, which no read may hang on", "rm keys/vendor.pub && mkfifo -m 644 keys/vendor.pub",
         "is not a regular file"},
        {"in a directory that others may write", "chmod 777 keys",
         "is in " + Dir() + "/keys, which may be written by other users (mode 777)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearDirectory(".");
        MakeKeys();
        WriteToolPackage(20);
        Sign();
        ASSERT_EQ(Shell("chmod 755 keys && chmod 644 keys/vendor.pub && " + c.plant + " && echo planted"), "planted\n");
        const ToolRun run = Upgrade({"--trusted-key", "keys/vendor.pub"});
        // the keys lie in the package here: what another user may change
        // there, the trust rule of a run as root refuses first, naming it
        const bool untrusted = run.err.find("a run as root does not trust the package: ") != std::string::npos;
        EXPECT_EQ(run.exitCode, untrusted ? host::kExitUntrustedPackage : host::kExitBadSignature) << run.err;
        EXPECT_NE(run.err.find(untrusted ? Dir() + "/keys" : "keys/vendor.pub " + c.named), std::string::npos)
            << run.err;
        EXPECT_EQ(FlashWrites(), std::vector<std::string>{});
        ASSERT_EQ(Shell("chown -R 0:0 keys && chmod 755 keys && echo back"), "back\n");
    }
}

// The package changed after the signature was checked: before the first
// write the run refuses (17); while the flash is written it writes the
// snapshot's verified bytes, never the new ones.
TEST_F(HostSignatureTest, APackageChangedAfterTheCheckNeverReachesTheSensor)
{
    const std::vector<uint8_t> signedImage =
        HeaderedImage(APPLICATION, FileVersion(5, 3, 45), 300, kToolPackageImageCrc);
    // another image of the same CRC, which the library's own check passes
    const std::vector<uint8_t> forged = HeaderedImage(APPLICATION, FileVersion(5, 3, 45), 302, kToolPackageImageCrc);
    if (kToolTerminal)
    {
        WriteToolPackage(20);
        Sign();
        const ToolRun asked =
            RunOnTerminal({"--library", LoadedLibrary::Path(), "upgrade", "--trusted-key", "keys/vendor.pub"}, "y\n",
                          "[y/N]", [&] { WriteBinaryFile("5.3/App.bin", forged); });
        EXPECT_EQ(asked.exitCode, host::kExitPackageChanged) << asked.out;
        EXPECT_EQ(FlashWrites(), std::vector<std::string>{});
    }

    ClearDirectory(".");
    MakeKeys();
    WriteToolPackage(20);
    Sign();
    ToolProcess tool = StartTool(
        {"--library", LoadedLibrary::Path(), "--json", "upgrade", "--yes", "--trusted-key", "keys/vendor.pub"},
        "run.out", {{"XNEE_DELAY_MS", "300"}});
    // the marker's flash is the first write; the image comes after it
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadTextFile(kJournal).find("\"FlashFile\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    WriteBinaryFile("5.3/App.bin", forged);
    EXPECT_EQ(WaitTool(std::move(tool)), host::kExitDone) << ReadTextFile("run.out");
    const std::string out = ReadTextFile("run.out");
    EXPECT_NE(out.find("\"package_changed\": true"), std::string::npos) << out;
    EXPECT_EQ(ReadBinaryFile("sim-sensor.flash/00040000.bin"), signedImage);
}

// The demo shows a signed upgrade with a throwaway key that minisign made;
// without minisign on the PATH it upgrades unsigned, and says so.
TEST_F(HostSignatureTest, TheDemoSignsItsPackageOrSaysWhyNot)
{
    const ToolRun signedDemo = RunTool({"--library", LoadedLibrary::Path(), "demo", "--dir", "signed"});
    EXPECT_EQ(signedDemo.exitCode, host::kExitDone) << signedDemo.out << signedDemo.err;
    // the tool's own system has a shell to find minisign with, and it is there
    if (ProgramOutput("command -v minisign >/dev/null && echo yes") != "yes\n")
    {
        // Windows: no minisign.exe on Wine's PATH
        EXPECT_NE(signedDemo.out.find("minisign is not on the PATH"), std::string::npos) << signedDemo.out;
        EXPECT_NE(signedDemo.out.find("$ quarvel-upgrade upgrade --yes --allow-unsigned"), std::string::npos);
        return;
    }
    for (const char* line : {"$ minisign -G -W -p demo-key/demo.pub -s demo-key/demo.key",
                             "$ minisign -S -s demo-key/demo.key -m SHA256SUMS",
                             "$ quarvel-upgrade upgrade --yes --trusted-key demo-key/demo.pub", "Signed by key "})
        EXPECT_NE(signedDemo.out.find(line), std::string::npos) << line << "\n" << signedDemo.out;
    // the minisign CLI and nothing of it is on this PATH
    const std::string unsignedDemo = ProgramOutput("PATH=/nonexistent '" + std::string(QU_TOOL) + "' --library '" +
                                                   LoadedLibrary::Path() + "' demo --dir unsigned; echo \"exit $?\"");
    EXPECT_NE(unsignedDemo.find("minisign is not on the PATH"), std::string::npos) << unsignedDemo;
    EXPECT_NE(unsignedDemo.find("UNSIGNED: nothing proves who made this package"), std::string::npos) << unsignedDemo;
    EXPECT_NE(unsignedDemo.find("exit 0"), std::string::npos) << unsignedDemo;
}

} // namespace
