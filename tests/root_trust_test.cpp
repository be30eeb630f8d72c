// A run as root on a package that another local user made: it trusts only
// what root or the user who ran sudo owns and nobody else may write, unless
// the administrator lists the package directory; and on any package it
// follows no link out of it and loads no library from it. Each row plants
// what that other user could, as the suite's throwaway users.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "host/exit_codes.h"
#include "loaded_library.h"
#include "local_users.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace
{

constexpr const char* kUntrusted = "a run as root does not trust the package: ";

std::string Library()
{
    return LoadedLibrary::Path();
}

// Runs a shell command line; true when it succeeded.
bool Shell(const std::string& command)
{
    return ProgramOutput("(" + command + ") >/dev/null 2>&1 && echo ok") == "ok\n";
}

class RootTrustTest : public TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        owner_ = PackageOwnerUser();
        reader_ = PackageReaderUser();
        if (!RunsAsSuperuser() || owner_.id < 0 || reader_.id < 0 || !kCanPlantFifosAndLinks ||
            !Shell("command -v setfacl && command -v unshare"))
            GTEST_SKIP() << "needs root, the suite's local users (LocalUsers.Create), symbolic links, setfacl(1) and "
                            "unshare(1)";
        FreshPackage();
    }

    // The package in pkg/, the current directory, beside a directory that
    // only root may enter; Dir() as the test made it.
    void FreshPackage()
    {
        std::filesystem::current_path(Dir());
        ASSERT_TRUE(Shell("chown root:root . && chmod 0700 . && rm -rf pkg rootonly victim etc-qu ns"));
        MakeDirs("pkg");
        MakeDirs("rootonly");
        ASSERT_TRUE(SetDirectoryMode("rootonly", 0700));
        std::filesystem::current_path(Pkg());
        WriteToolPackage(20);
    }
    std::string Pkg() const { return Dir() + "/pkg"; }
    std::string RootOnly() const { return Dir() + "/rootonly"; }
    // Gives path and all below it, links too, to the package's owner.
    bool GiveToOwner(const std::string& path) const { return Shell("chown -hR " + owner_.name + ": '" + path + "'"); }

    // The tool run as root with the administrator's list of trusted package
    // directories holding lines (then changed by change, when given): in a
    // mount namespace of its own, where /etc/quarvel-upgrade is a directory
    // of the test's (made on a copy of /etc on write, so that the machine's
    // /etc is never written).
    ToolRun RunWithTrustedList(const std::string& lines, const std::vector<std::string>& args,
                               const std::function<bool(const std::string& dir)>& change = nullptr)
    {
        MakeDirs(Dir() + "/etc-qu");
        MakeDirs(Dir() + "/ns");
        WriteTextFile(Dir() + "/etc-qu/trusted-packages", lines);
        if (change && !change(Dir()))
        {
            ADD_FAILURE() << "the list could not be changed";
            return {};
        }
        const std::string script =
            "set -e; t=$1; shift; mount -t tmpfs -o mode=0700 tmpfs \"$t/ns\"; mkdir \"$t/ns/u\" \"$t/ns/w\"; "
            "if [ ! -d /etc/quarvel-upgrade ]; then mount -t overlay overlay "
            "-o lowerdir=/etc,upperdir=\"$t/ns/u\",workdir=\"$t/ns/w\" /etc; mkdir /etc/quarvel-upgrade; fi; "
            "mount --bind \"$t/etc-qu\" /etc/quarvel-upgrade; exec \"$@\"";
        return RunToolUnder({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", Dir()}, args);
    }

    LocalUser owner_;
    LocalUser reader_;
};

struct TrustCase
{
    const char* name;
    std::function<std::string(const LocalUser& owner, const LocalUser& reader)> plant; // shell, in pkg/
    bool sudoForOwner; // run as sudo run it for the package's owner (SUDO_UID)
    int code;
    std::function<std::string(const std::string& dir)> refusal; // what the error names; dir: the test's
};

// Who owns and who may write the package, the entries below it and the
// directories on the way: the mode bits and the access lists. A refusal
// happens before the library is loaded: no log folder, no engine call.
TEST_F(RootTrustTest, TrustsOnlyWhatRootOrTheSudoUserOwnsAndNobodyElseMayWrite)
{
    const std::vector<TrustCase> cases = {
        {"root's package", [](auto&, auto&) { return "true"; }, false, host::kExitUpgradeAvailable, nullptr},
        {"the package directory is another user's",
         [](const LocalUser& owner, auto&) { return "chown " + owner.name + " ."; }, false, host::kExitUntrustedPackage,
         [](const std::string& dir) { return dir + "/pkg belongs to the user qutest-owner-"; }},
        {"a configuration file is another user's",
         [](const LocalUser& owner, auto&) { return "chown " + owner.name + " 5.3/Config.001"; }, false,
         host::kExitUntrustedPackage,
         [](const std::string&) { return "5.3/Config.001 belongs to the user qutest-owner-"; }},
        {"every user may write an image", [](auto&, auto&) { return "chmod 0666 5.3/App.bin"; }, false,
         host::kExitUntrustedPackage,
         [](const std::string&) {
             return "5.3/App.bin (owner root (uid 0)) may be written by every user, by its mode 666";
         }},
        {"a version directory's group may write it",
         [](auto&, const LocalUser& reader) { return "chgrp " + reader.name + " 5.3 && chmod 0775 5.3"; }, false,
         host::kExitUntrustedPackage,
         [](const std::string&) { return "5.3 (owner root (uid 0)) may be written by its group qutest-other-"; }},
        {"an access list lets another user write the package directory",
         [](auto&, const LocalUser& reader) { return "setfacl -m u:" + reader.name + ":rwx ."; }, false,
         host::kExitUntrustedPackage, [](const std::string&) { return "may be written by the user qutest-other-"; }},
        {"an access list lets another group write an image",
         [](auto&, const LocalUser& reader) { return "setfacl -m g:" + reader.name + ":rw 5.3/App.bin"; }, false,
         host::kExitUntrustedPackage,
         [](const std::string&) {
             return "5.3/App.bin (owner root (uid 0)) may be written by the group qutest-other-";
         }},
        {"the default access list of ULog lets another user write its logs",
         [](auto&, const LocalUser& reader) { return "mkdir ULog && setfacl -d -m u:" + reader.name + ":rwx ULog"; },
         false, host::kExitUntrustedPackage,
         [](const std::string&) { return "ULog (owner root (uid 0)) may be written by the user qutest-other-"; }},
        {"an access list that lets another user read the package",
         [](auto&, const LocalUser& reader) { return "setfacl -R -m u:" + reader.name + ":rX ."; }, false,
         host::kExitUpgradeAvailable, nullptr},
        {"a directory on the way is another user's",
         [](const LocalUser& owner, auto&) { return "chown " + owner.name + " .."; }, false,
         host::kExitUntrustedPackage,
         [](const std::string& dir) { return dir + " belongs to the user qutest-owner-"; }},
        {"every user may write a directory on the way", [](auto&, auto&) { return "chmod 0777 .."; }, false,
         host::kExitUntrustedPackage,
         [](const std::string& dir) {
             return dir + " (owner root (uid 0)) may be written by every user, by its mode 777";
         }},
        {"a sticky directory on the way, the package root's", [](auto&, auto&) { return "chmod 1777 .."; }, false,
         host::kExitUpgradeAvailable, nullptr},
        {"a sticky directory on the way, the package another user's",
         [](const LocalUser& owner, auto&) { return "chmod 1777 .. && chown " + owner.name + " ."; }, false,
         host::kExitUntrustedPackage,
         [](const std::string& dir) { return dir + "/pkg belongs to the user qutest-owner-"; }},
        {"run by sudo for the package's owner",
         [](const LocalUser& owner, auto&) { return "chown -R " + owner.name + " ."; }, true,
         host::kExitUpgradeAvailable, nullptr},
        {"run by sudo for the package's owner, an image a third user's",
         [](const LocalUser& owner, const LocalUser& reader) {
             return "chown -R " + owner.name + " . && chown " + reader.name + " 5.3/App.bin";
         },
         true, host::kExitUntrustedPackage,
         [](const std::string&) { return "5.3/App.bin belongs to the user qutest-other-"; }},
    };
    for (const TrustCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        FreshPackage();
        ASSERT_TRUE(Shell(c.plant(owner_, reader_)));
        const std::vector<std::string> args = {"--library", Library(), "check"};
        const ToolRun run =
            c.sudoForOwner ? RunToolWith(args, {{"SUDO_UID", std::to_string(owner_.id)}}) : RunTool(args);
        EXPECT_EQ(run.exitCode, c.code) << run.out << run.err;
        if (c.refusal)
        {
            EXPECT_NE(run.err.find(kUntrusted), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.refusal(Dir())), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("; nothing was done"), std::string::npos) << run.err;
            EXPECT_EQ(ReadJournal().size(), 0u) << "the engine was opened";
            EXPECT_TRUE(ListDir("ULog").empty()) << "the library wrote its log";
        }
    }
}

struct AttackCase
{
    const char* name;
    std::function<std::string(const std::string& dir)> plant; // shell, in pkg/
    std::vector<std::string> args;                            // after --library
    std::string library;                                      // planted, in place of the build's
    int listedCode;                                           // on the listed package
    const char* listedRefusal;
};

// What the package's owner plants to make a run as root write, read out or
// load what they choose: links out of the package to root's files and
// directories and to another user's sensor, and a library inside it. On the
// owner's package the trust rule refuses each; on a package that the
// administrator listed, the walk that follows no link out of the package
// and the check of the library's place refuse them on their own. Either
// way nothing is created, read or changed where they lead.
TEST_F(RootTrustTest, AnotherUsersLinksAndLibrariesMakeNoRootRunWriteReadOrLoad)
{
    const std::vector<AttackCase> cases = {
        {"the sensor's lock file a link to a file root would create",
         [](const std::string&) { return "rm -f sim-sensor.lock && ln -s ../rootonly/nologin sim-sensor.lock"; },
         {"check"},
         "",
         host::kExitUntrustedPackage,
         "sim-sensor.lock (owner qutest-owner-"},
        {"the flash folder a link to a directory only root may write",
         [](const std::string&) { return "ln -s ../rootonly sim-sensor.flash"; },
         {"upgrade", "--yes"},
         "",
         host::kExitUntrustedPackage,
         "sim-sensor.flash (owner qutest-owner-"},
        {"the sensor file a link to another user's sensor the owner can't reach",
         [](const std::string&) {
             return "mkdir ../victim && cp sim-sensor.json ../victim/ && chmod 0700 ../victim && rm sim-sensor.json && "
                    "ln -s ../victim/sim-sensor.json sim-sensor.json";
         },
         {"upgrade", "--yes"},
         "",
         host::kExitUntrustedPackage,
         "sim-sensor.json (owner qutest-owner-"},
        {"OpenNI's log folder a link to a directory only root may write",
         [](const std::string&) { return "ln -s ../rootonly Log"; },
         {"check", "--engine-log"},
         "",
         host::kExitUntrustedPackage,
         "/pkg/Log (owner qutest-owner-"},
        {"an image a link to a file only root may read",
         [](const std::string&) {
             return "head -c 4096 /dev/urandom > ../rootonly/secret && chmod 0600 ../rootonly/secret && rm 5.3/App.bin "
                    "&& "
                    "ln -s ../../rootonly/secret 5.3/App.bin";
         },
         {"upgrade", "--yes"},
         "",
         host::kExitUntrustedPackage,
         "5.3/App.bin (owner qutest-owner-"},
        {"the library in a folder below the package",
         [](const std::string&) { return "cp '" + Library() + "' 5.3/planted.so"; },
         {"check"},
         "5.3/planted.so",
         host::kExitLibrary,
         "and a package is no place to load code from"},
    };
    for (const AttackCase& c : cases)
        for (const bool listed : {false, true})
        {
            SCOPED_TRACE(std::string(c.name) + (listed ? ", a listed package" : ", another user's package"));
            FreshPackage();
            ASSERT_TRUE(Shell(c.plant(Dir())));
            ASSERT_TRUE(GiveToOwner(Pkg()));
            const std::string before = ReadTextFile(Dir() + "/victim/sim-sensor.json");
            std::vector<std::string> args = {"--library", c.library.empty() ? Library() : Pkg() + "/" + c.library};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const ToolRun run =
                listed ? RunWithTrustedList("# the owner's package\n" + Pkg() + "\n", args) : RunTool(args);
            if (listed)
            {
                EXPECT_EQ(run.exitCode, c.listedCode) << run.out << run.err;
                EXPECT_NE(run.err.find(c.listedRefusal), std::string::npos) << run.err;
            }
            else
            {
                EXPECT_EQ(run.exitCode, host::kExitUntrustedPackage) << run.out << run.err;
                EXPECT_NE(run.err.find(Pkg() + " belongs to the user qutest-owner-"), std::string::npos) << run.err;
            }
            EXPECT_EQ(ListDir(RootOnly()), c.name == std::string("an image a link to a file only root may read")
                                               ? std::vector<std::string>{"secret"}
                                               : std::vector<std::string>{})
                << "root created a file where a link leads";
            EXPECT_EQ(ReadTextFile(Dir() + "/victim/sim-sensor.json"), before) << "another user's sensor changed";
            EXPECT_EQ(ReadJournal().size(), 0u) << "the engine was opened";
            // no run record: nothing of a file that the run refused to read
            // (its CRC, its size) is left where the owner reads it
            EXPECT_FALSE(PathExists("ULog")) << "the run left a log or a record";
            EXPECT_FALSE(PathExists("sim-sensor.flash/00040000.bin")) << "the image reached the flash";
        }
}

// Without root too, the snapshot that the rehearsal runs on follows a link
// only while it stays in the package: an image linked to a file out of it
// is refused before the sensor is written, one linked inside it is copied.
// Run as the package's owner, whom no trust rule refuses.
TEST_F(RootTrustTest, TheSnapshotFollowsNoLinkOutOfThePackage)
{
    const struct
    {
        const char* name;
        const char* plant; // in pkg/
        int code;
        const char* message;
    } cases[] = {
        {"an image linked out of the package", "mv 5.3/App.bin ../App.bin && ln -s ../../App.bin 5.3/App.bin",
         host::kExitRehearsalFailed, "5.3/App.bin is a link that leads out of the package, which is not followed"},
        {"an image linked inside the package",
         "mkdir images && mv 5.3/App.bin images/ && ln -s ../images/App.bin 5.3/App.bin", host::kExitDone, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FreshPackage();
        ASSERT_TRUE(Shell(c.plant));
        ASSERT_TRUE(Shell("chmod 0755 .. && chown -hR " + owner_.name + ": . ../App.bin 2>/dev/null; chown -hR " +
                          owner_.name + ": ."));
        const ToolRun run = RunToolAsUser(owner_.id, {"--library", Library(), "upgrade", "--allow-unsigned", "--yes"});
        EXPECT_EQ(run.exitCode, c.code) << run.out << run.err;
        if (c.message)
        {
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
            EXPECT_EQ(FlashWrites(), std::vector<std::string>{});
        }
    }
}

// The library that a run as root loads is judged as a package is: its file
// and the directories on the way to it are root's (or the sudo user's) and
// nobody else may write them.
TEST_F(RootTrustTest, LoadsNoLibraryThatAnotherUserCouldChange)
{
    const struct
    {
        const char* name;
        std::function<std::string(const LocalUser& owner)> plant; // in the test's directory
        int code;
        const char* refusal;
    } cases[] = {
        {"root's copy", [](auto&) { return "true"; }, host::kExitUpgradeAvailable, nullptr},
        {"in another user's folder", [](const LocalUser& owner) { return "chown " + owner.name + " libs"; },
         host::kExitUntrustedPackage, "/libs belongs to the user qutest-owner-"},
        {"a file every user may write", [](auto&) { return "chmod 0666 libs/copy.so"; }, host::kExitUntrustedPackage,
         "/libs/copy.so (owner root (uid 0)) may be written by every user"},
        {"another user's file", [](const LocalUser& owner) { return "chown " + owner.name + " libs/copy.so"; },
         host::kExitUntrustedPackage, "/libs/copy.so belongs to the user qutest-owner-"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FreshPackage();
        std::filesystem::current_path(Dir());
        MakeDirs("libs");
        WriteBinaryFile("libs/copy.so", ReadBinaryFile(Library()));
        ASSERT_TRUE(Shell(c.plant(owner_)));
        std::filesystem::current_path(Pkg());
        const ToolRun run = RunTool({"--library", Dir() + "/libs/copy.so", "check"});
        EXPECT_EQ(run.exitCode, c.code) << run.out << run.err;
        if (c.refusal)
        {
            EXPECT_NE(run.err.find("a run as root loads no code that another user could have chosen: "),
                      std::string::npos)
                << run.err;
            EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
            EXPECT_EQ(ReadJournal().size(), 0u) << "the library was loaded";
        }
        std::filesystem::current_path(Dir());
        std::filesystem::remove_all("libs");
    }
}

// The demo as root makes its package where it is told, and judges that
// place before it makes or writes anything: a directory that another user
// owns or may write, or a link of theirs on the way, is refused and left as
// it was found.
TEST_F(RootTrustTest, TheDemoIsRefusedInADirectoryThatAnotherUserOwns)
{
    const struct
    {
        const char* name;
        std::function<std::string(const LocalUser& owner)> plant; // in the test's directory
        const char* dir;                                          // --dir, below the test's directory
        const char* refusal;                                      // after the test's directory
        const char* untouched;                                    // made by nobody, or empty as it was
    } cases[] = {
        {"a new directory in theirs",
         [](const LocalUser& owner) { return "mkdir theirs && chown " + owner.name + " theirs"; }, "theirs/demo",
         "/theirs belongs to the user qutest-owner-", "theirs/demo"},
        {"their empty directory",
         [](const LocalUser& owner) { return "mkdir theirs && chown " + owner.name + " theirs"; }, "theirs",
         "/theirs belongs to the user qutest-owner-", "theirs/5.3"},
        {"a directory every user may write", [](auto&) { return "mkdir open && chmod 0777 open"; }, "open/demo",
         "/open (owner root (uid 0)) may be written by every user", "open/demo"},
        {"their link to a directory of root's alone",
         [](const LocalUser& owner) {
             return "mkdir theirs && ln -s ../rootonly theirs/link && chown -hR " + owner.name + " theirs";
         },
         "theirs/link/demo", "/theirs/link is a link that belongs to the user qutest-owner-", "rootonly/demo"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FreshPackage();
        std::filesystem::current_path(Dir());
        ASSERT_TRUE(Shell(c.plant(owner_)));
        const ToolRun run = RunTool({"demo", "--dir", Dir() + "/" + c.dir});
        EXPECT_EQ(run.exitCode, host::kExitUntrustedPackage) << run.out << run.err;
        EXPECT_NE(run.err.find(Dir() + c.refusal), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("nothing was done"), std::string::npos) << run.err;
        std::filesystem::current_path(Dir());
        EXPECT_FALSE(PathExists(c.untouched)) << "the demo made or wrote in a place it refused";
        ASSERT_TRUE(Shell("rm -rf theirs open"));
    }
}

// The demo as root runs no minisign that another user could have put first
// on the PATH: it signs nothing and upgrades its package unsigned.
TEST_F(RootTrustTest, TheDemoRunsNoMinisignThatAnotherUserCouldChange)
{
    if (!Shell("test -x /usr/bin/minisign"))
        GTEST_SKIP() << "needs Debian's minisign";
    std::filesystem::current_path(Dir());
    MakeDirs("bin");
    WriteTextFile("bin/minisign", "#!/bin/sh\ntouch " + Dir() + "/rootonly/ran\nexec /usr/bin/minisign \"$@\"\n");
    ASSERT_TRUE(Shell("chmod 0755 bin/minisign && chown -R " + owner_.name + " bin"));
    const char* path = std::getenv("PATH");
    const ToolRun run = RunToolWith({"demo", "--dir", RootOnly() + "/demo"},
                                    {{"PATH", Dir() + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin")}});
    EXPECT_EQ(run.exitCode, host::kExitDone) << run.out << run.err;
    EXPECT_NE(run.out.find("a run as root runs no program that another user could have chosen: " + Dir() +
                           "/bin belongs to the user qutest-owner-"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("--allow-unsigned"), std::string::npos) << run.out;
    EXPECT_FALSE(PathExists(RootOnly() + "/ran")) << "another user's minisign ran as root";
    EXPECT_FALSE(PathExists(RootOnly() + "/demo/demo-key")) << "the package was signed";
}

struct ListCase
{
    const char* name;
    std::function<std::string(const std::string& pkg)> lines; // of the list
    std::function<bool(const std::string& dir)> change;       // after the list is written, or nullptr
    const char* directory;                                    // -C, below the test's directory
    int code;
    const char* refusal;
};

// The administrator's list trusts the owner of a listed package directory
// for that package alone, as the path names it; the list itself must be
// root's alone.
TEST_F(RootTrustTest, TheListOfTrustedPackagesTrustsItsOwnDirectoriesAlone)
{
    const std::vector<ListCase> cases = {
        {"listed", [](const std::string& pkg) { return pkg + "\n"; }, nullptr, "pkg", host::kExitUpgradeAvailable,
         nullptr},
        {"listed amid comments, blanks and a slash at its end",
         [](const std::string& pkg) { return "# packages\n\n  /srv/other\n" + pkg + "/\n"; }, nullptr, "pkg",
         host::kExitUpgradeAvailable, nullptr},
        {"not listed", [](const std::string&) { return "/srv/other\n"; }, nullptr, "pkg", host::kExitUntrustedPackage,
         "/pkg belongs to the user qutest-owner-"},
        {"a package below a listed directory", [](const std::string& pkg) { return pkg + "\n"; },
         [](const std::string& dir) {
             return Shell("mkdir -p '" + dir + "/pkg/sub' && cp -r '" + dir + "/pkg/5.3' '" + dir +
                          "/pkg/sub/' && chown -R --reference='" + dir + "/pkg' '" + dir + "/pkg/sub'");
         },
         // the listed directory, on the way to it, trusts nobody there
         "pkg/sub", host::kExitUntrustedPackage, "/pkg belongs to the user qutest-owner-"},
        {"a list that every user may write", [](const std::string& pkg) { return pkg + "\n"; },
         [](const std::string& dir) { return Shell("chmod 0666 '" + dir + "/etc-qu/trusted-packages'"); }, "pkg",
         host::kExitUntrustedPackage,
         "/etc/quarvel-upgrade/trusted-packages (owner root (uid 0)) may be written by every user"},
        {"a list that another user owns", [](const std::string& pkg) { return pkg + "\n"; },
         [](const std::string& dir) {
             return Shell("chown " + PackageOwnerUser().name + " '" + dir + "/etc-qu/trusted-packages'");
         },
         "pkg", host::kExitUntrustedPackage, "/etc/quarvel-upgrade/trusted-packages belongs to the user qutest-owner-"},
        {"a list that is a link", [](const std::string& pkg) { return pkg + "\n"; },
         [](const std::string& dir) {
             return Shell("cd '" + dir + "/etc-qu' && mv trusted-packages real && ln -s real trusted-packages");
         },
         "pkg", host::kExitUntrustedPackage, "/etc/quarvel-upgrade/trusted-packages can't be read"},
    };
    for (const ListCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        FreshPackage();
        ASSERT_TRUE(GiveToOwner(Pkg()));
        const ToolRun run = RunWithTrustedList(
            c.lines(Pkg()), {"--library", Library(), "-C", Dir() + "/" + c.directory, "check"}, c.change);
        EXPECT_EQ(run.exitCode, c.code) << run.out << run.err;
        if (c.refusal)
        {
            EXPECT_NE(run.err.find(kUntrusted), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists("/etc/quarvel-upgrade/trusted-packages") &&
                 ReadTextFile("/etc/quarvel-upgrade/trusted-packages").find(Pkg()) != std::string::npos)
        << "the machine's /etc was written";
}

// OpenNI finds its Log folder by its path, and opens its file by that path
// later: in a listed package of another user, that user could swap Log for
// a link while the run goes on. Root switches OpenNI's log on only in its
// own package (or the sudo user's), and the listed package runs without it.
TEST_F(RootTrustTest, OpenNIsLogIsSwitchedOnOnlyInAPackageOfRootsOwn)
{
    FreshPackage();
    const std::vector<std::string> engineLog = {"--library", Library(), "-C", Pkg(), "--engine-log", "check"};
    const ToolRun own = RunTool(engineLog);
    EXPECT_EQ(own.exitCode, host::kExitUpgradeAvailable) << own.err;
    EXPECT_TRUE(std::filesystem::is_directory(Pkg() + "/Log")) << "OpenNI's log was not switched on";

    FreshPackage();
    ASSERT_TRUE(GiveToOwner(Pkg()));
    const std::string listed = Pkg() + "\n";
    const ToolRun refused = RunWithTrustedList(Pkg() + "\n", engineLog);
    EXPECT_EQ(refused.exitCode, host::kExitUntrustedPackage) << refused.err;
    EXPECT_NE(refused.err.find("switches OpenNI's log on only in a package of root's or of the user who ran sudo"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(Pkg() + "/Log")) << "OpenNI's log was switched on";
    EXPECT_FALSE(std::filesystem::exists(Pkg() + "/ULog")) << "the library was loaded";
    const ToolRun without = RunWithTrustedList(Pkg() + "\n", {"--library", Library(), "-C", Pkg(), "check"});
    EXPECT_EQ(without.exitCode, host::kExitUpgradeAvailable) << without.err;
}

} // namespace

// What a run as root makes in a package that it runs in for its owner (run
// by sudo from that user, or listed by the administrator) is the owner's:
// the log folder, the run record, the engine's lock file and flash folder.
// That user's next run without root writes them as ever.
TEST_F(RootTrustTest, WhatARootRunMakesInItsOwnersPackageIsTheOwners)
{
    const struct
    {
        const char* name;
        bool listed; // else run by sudo from the package's owner
        std::vector<std::string> args;
        int code;
        std::vector<std::string> made;
    } cases[] = {
        {"an upgrade by sudo from the owner",
         false,
         {"upgrade", "--allow-unsigned", "--yes"},
         host::kExitDone,
         {"ULog", "ULog/quarvel-upgrade.runs", "sim-sensor.lock", "sim-sensor.flash"}},
        {"a check by root in a listed package",
         true,
         {"check"},
         host::kExitUpgradeAvailable,
         {"ULog", "sim-sensor.lock"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FreshPackage();
        ASSERT_TRUE(Shell("chmod 0711 .. && chown -R " + owner_.name + ": ."));
        std::vector<std::string> args = {"--library", Library(), "-C", Pkg()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun root = c.listed ? RunWithTrustedList(Pkg() + "\n", args)
                                      : RunToolWith(args, {{"SUDO_UID", std::to_string(owner_.id)}});
        ASSERT_EQ(root.exitCode, c.code) << root.out << root.err;
        for (const std::string& path : c.made)
        {
            struct stat info
            {
            };
            ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
            EXPECT_EQ(static_cast<long>(info.st_uid), owner_.id) << path << " is not the package owner's";
        }
        // the test's own journal, which the engine appends to for the test
        ASSERT_TRUE(Shell(std::string("touch ") + kJournal + " && chown " + owner_.name + ": " + kJournal));
        const ToolRun own = RunToolAsUser(owner_.id, {"--library", Library(), "-C", Pkg(), "check"});
        EXPECT_NE(own.exitCode, host::kExitLogUnwritable) << own.out << own.err;
        EXPECT_EQ(own.err.find("not writable"), std::string::npos) << own.err;
    }
}

// The engine's lock file is open to no one who may not write the package:
// a reader's lock on it (a shared flock, a read lock of the process or of
// an open file description) would keep every run as root out. One left
// 0644 by an earlier version is set right by the first run that opens it.
TEST_F(RootTrustTest, AReaderOfThePackageCannotHoldItsSensor)
{
    const struct
    {
        const char* name;
        const char* lock; // python, fd the lock file opened read-only
    } cases[] = {
        {"a shared flock", "fcntl.flock(fd, fcntl.LOCK_SH)"},
        {"a process's read lock", "fcntl.lockf(fd, fcntl.LOCK_SH)"},
        {"an open file description's read lock",
         "fcntl.fcntl(fd, 37, struct.pack('hhqqi', fcntl.F_RDLCK, 0, 0, 0, 0))"},
    };
    for (const bool legacy : {false, true})
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + (legacy ? ", a lock file left 0644" : ""));
            FreshPackage();
            ASSERT_TRUE(Shell("chmod 0711 .. && chmod 0755 ."));
            if (legacy)
            {
                ASSERT_TRUE(Shell("touch sim-sensor.lock && chmod 0644 sim-sensor.lock"));
            }
            const std::vector<std::string> check = {"--library", Library(), "-C", Pkg(), "check"};
            ASSERT_EQ(RunTool(check).exitCode, host::kExitUpgradeAvailable);
            struct stat info
            {
            };
            ASSERT_EQ(stat("sim-sensor.lock", &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
            // the reader's process says whether it holds the lock, then
            // keeps it until its standard input closes
            const std::string script = "import fcntl, os, struct, sys\n"
                                       "try:\n"
                                       "    fd = os.open('sim-sensor.lock', os.O_RDONLY)\n"
                                       "    " +
                                       std::string(c.lock) +
                                       "\n"
                                       "except OSError:\n"
                                       "    print('refused', flush=True); sys.exit(0)\n"
                                       "print('held', flush=True); sys.stdin.read()\n";
            WriteTextFile(Dir() + "/reader.py", script);
            ASSERT_TRUE(Shell("chmod 0644 ../reader.py"));
            const std::string fifo = Dir() + "/release";
            ASSERT_TRUE(Shell("mkfifo '" + fifo + "'"));
            const std::string said = Dir() + "/said";
            // one shell keeps the reader's lock while the run as root goes
            const ToolRun run = RunToolUnder(
                {"/bin/sh", "-c",
                 "set -e; ( (setpriv --reuid " + std::to_string(reader_.id) + " --regid " + std::to_string(reader_.id) +
                     " --clear-groups /usr/bin/python3 ../reader.py || echo failed) >'" + said + "' <'" + fifo +
                     "' &) ; exec 3>'" + fifo + "'; until [ -s '" + said + "' ]; do sleep 0.01; done; exec \"$@\"",
                 "sh"},
                {"--library", Library(), "-C", Pkg(), "upgrade", "--allow-unsigned", "--yes", "--dry-run"});
            EXPECT_EQ(ReadTextFile(said), "refused\n");
            EXPECT_NE(run.exitCode, host::kExitNoSensor) << run.out << run.err;
            EXPECT_EQ(run.exitCode, host::kExitDone) << run.out << run.err;
            ASSERT_TRUE(Shell("rm -f '" + fifo + "' '" + said + "' ../reader.py"));
        }
    }
}

// A key that a run as root trusts, in a directory of its own beside the
// package or in the administrator's trusted-keys folder: another user may
// not write the key or its directory, by the mode bits or by an entry of an
// access list (whose mask the group bits show). The signature that such a
// key would verify is refused, naming the file and the user.
TEST_F(RootTrustTest, TrustsNoKeyThatAnotherUserMayWriteThroughAnAccessList)
{
    if (!Shell("command -v minisign && command -v sha256sum"))
        GTEST_SKIP() << "needs Debian's minisign and sha256sum to make keys and signatures";
    const struct
    {
        const char* name;
        bool etcFolder;    // the key in /etc/quarvel-upgrade/trusted-keys, else --trusted-key
        const char* plant; // shell in the key's directory; OWNER: the other user
        int code;
        const char* refusal;
    } cases[] = {
        {"root's key beside the package", false, "true", host::kExitDone, nullptr},
        {"a user entry on the key", false, "setfacl -m u:OWNER:rw vendor.pub", host::kExitBadSignature,
         "vendor.pub may be written by the user qutest-owner-"},
        {"a user entry on its directory", false, "setfacl -m u:OWNER:rwx .", host::kExitBadSignature,
         "/keys, which may be written by the user qutest-owner-"},
        {"a default entry on its directory", false, "setfacl -d -m u:OWNER:rw .", host::kExitBadSignature,
         "may be written by the user qutest-owner-"},
        {"root's key in the trusted folder", true, "true", host::kExitDone, nullptr},
        {"a user entry on a key in the trusted folder", true, "setfacl -m u:OWNER:rw vendor.pub",
         host::kExitBadSignature, "trusted-keys/vendor.pub may be written by the user qutest-owner-"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FreshPackage();
        const std::string keys = Dir() + (c.etcFolder ? "/etc-qu/trusted-keys" : "/keys");
        ASSERT_TRUE(Shell("rm -rf '" + Dir() + "/keys' && mkdir -p -m 755 '" + keys + "' && cd '" + keys +
                          "' && minisign -G -W -p vendor.pub -s '" + Dir() + "/vendor.key' && cd '" + Pkg() +
                          "' && sha256sum 5.3/Config.001 5.3/App.bin UploadInProgress.bin.fla >SHA256SUMS && "
                          "minisign -S -s '" +
                          Dir() + "/vendor.key' -m SHA256SUMS && rm '" + Dir() + "/vendor.key'"));
        std::string plant = c.plant;
        for (size_t at = plant.find("OWNER"); at != std::string::npos; at = plant.find("OWNER"))
            plant.replace(at, 5, owner_.name);
        ASSERT_TRUE(Shell("cd '" + keys + "' && " + plant));
        const std::vector<std::string> args = {"--library", Library(), "upgrade", "--yes"};
        std::vector<std::string> given = args;
        given.insert(given.end(), {"--trusted-key", keys + "/vendor.pub"});
        const ToolRun run = c.etcFolder ? RunWithTrustedList("", args) : RunTool(given);
        EXPECT_EQ(run.exitCode, c.code) << run.out << run.err;
        if (c.refusal)
        {
            EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
            EXPECT_EQ(FlashWrites(), std::vector<std::string>{});
        }
    }
}

// The simulated sensor that the environment names elsewhere than in the
// package: the engine writes its flash, the file and its lock in that
// file's directory, so a run as root judges that directory and the way to
// it as a package's, before the library is loaded.
TEST_F(RootTrustTest, WritesNoSimulatedSensorInADirectoryThatAnotherUserMayWrite)
{
    const struct
    {
        const char* name;
        const char* plant; // shell in sensor/, root's and 0755 at first; OWNER: the other user
        int code;
    } cases[] = {
        {"root's directory", "true", host::kExitUpgradeAvailable},
        {"another user's directory", "chown OWNER: . sim-sensor.json", host::kExitUntrustedPackage},
        {"a directory another user may write by a user entry", "setfacl -m u:OWNER:rwx .", host::kExitUntrustedPackage},
        {"a directory every user may write", "chmod 0777 .", host::kExitUntrustedPackage},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FreshPackage();
        const std::string sensor = Dir() + "/sensor";
        RemoveAll(sensor);
        MakeDirs(sensor);
        ASSERT_TRUE(SetDirectoryMode(sensor, 0755));
        ASSERT_TRUE(Shell("cp '" + Pkg() + "/" + kSensorFile + "' '" + sensor + "/sim-sensor.json'"));
        std::string plant = c.plant;
        for (size_t at = plant.find("OWNER"); at != std::string::npos; at = plant.find("OWNER"))
            plant.replace(at, 5, owner_.name);
        ASSERT_TRUE(Shell("cd '" + sensor + "' && " + plant));
        const ToolRun run =
            RunToolWith({"--library", Library(), "check"}, {{"XNEE_SENSOR_FILE", sensor + "/sim-sensor.json"}});
        EXPECT_EQ(run.exitCode, c.code) << run.out << run.err;
        if (c.code == host::kExitUntrustedPackage)
        {
            EXPECT_NE(run.err.find(sensor + "/sim-sensor.json (XNEE_SENSOR_FILE)"), std::string::npos) << run.err;
            EXPECT_EQ(ReadJournal().size(), 0u) << "the library was loaded";
            EXPECT_FALSE(std::filesystem::exists(sensor + "/sim-sensor.lock"));
        }
    }
}

// The engine's journal where another user could plant an entry at its path
// first (a sticky directory like /tmp): a link there is not followed, nor
// is a second name of another file written. The run goes on without a
// journal.
TEST_F(RootTrustTest, TheJournalFollowsNoLinkAndWritesOnlyARegularFile)
{
    const struct
    {
        const char* name;
        const char* plant; // shell in the test's directory
    } cases[] = {
        {"a link to root's file", "ln -s rootonly/victim journal"},
        {"a link to a file yet to be made", "ln -s rootonly/made journal"},
        {"a second name of root's file", "ln rootonly/victim journal"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FreshPackage();
        WriteTextFile(RootOnly() + "/victim", "root's own data\n");
        ASSERT_TRUE(Shell("cd '" + Dir() + "' && rm -f journal && " + c.plant));
        const ToolRun run = RunToolWith({"--library", Library(), "check"}, {{"XNEE_JOURNAL", Dir() + "/journal"}});
        EXPECT_EQ(run.exitCode, host::kExitUpgradeAvailable) << run.out << run.err;
        EXPECT_EQ(ReadTextFile(RootOnly() + "/victim"), "root's own data\n");
        EXPECT_FALSE(std::filesystem::exists(RootOnly() + "/made"));
        std::filesystem::remove(Dir() + "/journal");
    }
}
