#include "platform/host_platform.h"
#include "platform/package_trust.h"
#include "platform/posix/posix_text.h"
#include "platform/posix/posix_trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace host::platform
{

namespace
{

// An access list as the kernel keeps it in an extended attribute: a version,
// then entries of a tag, the rights and the user's or group's id. The
// owner's own entry is not looked at: the owner is judged apart.
constexpr const char* kAccessList = "system.posix_acl_access";
constexpr const char* kDefaultAccessList = "system.posix_acl_default";
constexpr uint32_t kAccessListVersion = 2;
constexpr uint16_t kTagUser = 0x02;
constexpr uint16_t kTagGroupObject = 0x04;
constexpr uint16_t kTagGroup = 0x08;
constexpr uint16_t kTagMask = 0x10;
constexpr uint16_t kTagOther = 0x20;
constexpr uint16_t kWriteRight = 0x02;
struct AccessListEntry
{
    uint16_t tag;
    uint16_t rights;
    uint32_t id;
};

// Deeper than any package; a deeper tree is refused rather than walked on.
constexpr int kMaxDepth = 32;

// The users whose entries a run as root may use: root, the user who ran
// sudo, and a listed package directory's owner for that package.
struct Trust
{
    std::set<uid_t> users;
    std::string package;
    std::string listFile;
};

std::string UserName(uid_t uid)
{
    const struct passwd* user = getpwuid(uid);
    return (user != nullptr ? std::string(user->pw_name) + " " : std::string()) + "(uid " + std::to_string(uid) + ")";
}

std::string GroupName(gid_t gid)
{
    const struct group* group = getgrgid(gid);
    return (group != nullptr ? std::string(group->gr_name) + " " : std::string()) + "(gid " + std::to_string(gid) + ")";
}

// The path of a descriptor's own file, for the calls that take no
// descriptor: it names the file the descriptor holds, whatever its path
// names by now.
std::string DescriptorPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// The entries of the access list in attribute of the file that fd holds;
// false when it has none.
bool ReadAccessList(int fd, const char* attribute, std::vector<AccessListEntry>& entries)
{
    entries.clear();
    std::vector<char> bytes(4096);
    const ssize_t size = getxattr(DescriptorPath(fd).c_str(), attribute, bytes.data(), bytes.size());
    if (size < static_cast<ssize_t>(sizeof(uint32_t)))
        return false;
    uint32_t version = 0;
    std::memcpy(&version, bytes.data(), sizeof(version));
    if (version != kAccessListVersion)
        return false;
    for (size_t at = sizeof(version); at + 8 <= static_cast<size_t>(size); at += 8)
    {
        AccessListEntry entry;
        std::memcpy(&entry.tag, bytes.data() + at, 2);
        std::memcpy(&entry.rights, bytes.data() + at + 2, 2);
        std::memcpy(&entry.id, bytes.data() + at + 4, 4);
        entries.push_back(entry);
    }
    return !entries.empty();
}

// Who, besides the trusted users, an access list lets write; empty when
// nobody. The group entries count unless their group is root's.
std::string AccessListWriter(const std::vector<AccessListEntry>& entries, const struct stat& info, const Trust& trust,
                             const std::string& which)
{
    uint16_t mask = 07;
    for (const AccessListEntry& entry : entries)
        if (entry.tag == kTagMask)
            mask = entry.rights;
    for (const AccessListEntry& entry : entries)
    {
        const bool writes = (entry.rights & kWriteRight) != 0;
        const bool masked = writes && (mask & kWriteRight) != 0;
        if (entry.tag == kTagUser && masked && trust.users.count(entry.id) == 0)
            return "the user " + UserName(entry.id) + ", by an entry of its " + which;
        if (entry.tag == kTagGroup && masked && entry.id != 0)
            return "the group " + GroupName(entry.id) + ", by an entry of its " + which;
        if (entry.tag == kTagGroupObject && masked && info.st_gid != 0)
            return "its group " + GroupName(info.st_gid) + ", by its " + which;
        if (entry.tag == kTagOther && writes)
            return "every user, by its " + which;
    }
    return {};
}

// Who besides the trusted users may write the entry that fd holds (its
// status info): every user or its group (not root's) by the mode bits, or a
// user or group by its access list; for a directory also by the default
// list that its new entries get. Empty when nobody.
std::string OtherWriter(int fd, const struct stat& info, const Trust& trust)
{
    std::vector<AccessListEntry> entries;
    if (ReadAccessList(fd, kAccessList, entries))
    {
        const std::string writer = AccessListWriter(entries, info, trust, "access list");
        if (!writer.empty())
            return writer;
    }
    else if ((info.st_mode & S_IWOTH) != 0)
        return "every user, by its mode " + OctalMode(info.st_mode);
    else if ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0)
        return "its group " + GroupName(info.st_gid) + ", by its mode " + OctalMode(info.st_mode);
    if (S_ISDIR(info.st_mode) && ReadAccessList(fd, kDefaultAccessList, entries))
        return AccessListWriter(entries, info, trust, "default access list (which the entries made in it get)");
    return {};
}

std::string Join(const std::string& directory, const std::string& name)
{
    return directory == "/" ? "/" + name : directory + "/" + name;
}

bool IsBelow(const std::string& path, const std::string& directory)
{
    return path == directory || (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
                                 (directory == "/" || path[directory.size()] == '/'));
}

// path with "." and ".." taken out, by its text alone (for a link that
// leads nowhere yet).
std::string Normalized(const std::string& path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size())
    {
        const size_t slash = path.find('/', at);
        const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part == "..")
        {
            if (!parts.empty())
                parts.pop_back();
        }
        else if (!part.empty() && part != ".")
            parts.push_back(part);
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    std::string normal;
    for (const std::string& part : parts)
        normal += "/" + part;
    return normal.empty() ? "/" : normal;
}

// What the administrator can do about a package that another user owns.
std::string OwnerRemedy(const Trust& trust)
{
    if (trust.listFile.empty())
        return "install it where only root may write, or run it as its owner without sudo";
    return "give the package to root (chown -R root:), run as the user who owns it without sudo, or list the "
           "package directory in " +
           trust.listFile;
}

std::string Untrusted(const std::string& path, const std::string& why, const std::string& remedy)
{
    return "a run as root does not trust the package: " + path + " " + why + "; " + remedy;
}

// Why the entry (fd, its info) at path can't be trusted as part of the
// package or of the way to it: its owner, or another who may write it.
std::string EntryRefusal(int fd, const struct stat& info, const std::string& path, const Trust& trust)
{
    if (trust.users.count(info.st_uid) == 0)
        return Untrusted(path,
                         "belongs to the user " + UserName(info.st_uid) +
                             ", and only what root or the user who ran sudo owns is trusted",
                         OwnerRemedy(trust));
    const std::string writer = OtherWriter(fd, info, trust);
    if (!writer.empty())
        return Untrusted(path, "(owner " + UserName(info.st_uid) + ") may be written by " + writer,
                         "take that write access away (chmod go-w, setfacl -b) or move the package where only root "
                         "and its owner may write");
    return {};
}

// True when the entry name (fd, its info) is a private directory of this
// process's user's tool ("quarvel-upgrade-<uid>", or one made beside a
// squatted name, "quarvel-upgrade-<uid>-..."): a directory of its own that
// nobody else may enter.
bool IsOwnPrivateDirectory(int fd, const std::string& name, const struct stat& info, const Trust& trust)
{
    const std::string own = kPrivateDirectoryPrefix + std::to_string(geteuid());
    const bool named = name.compare(0, own.size(), own) == 0 && (name.size() == own.size() || name[own.size()] == '-');
    return named && S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0 &&
           OtherWriter(fd, info, trust).empty();
}

// The walk of the package's entries below the directory that fd holds (at
// path): each one reached through its held directory, without following a
// link; a link is judged by where it leads.
std::string WalkPackage(int fd, const std::string& path, const Trust& trust, int depth)
{
    if (depth > kMaxDepth)
        return Untrusted(path, "lies deeper than " + std::to_string(kMaxDepth) + " directories below the package",
                         "keep the package shallower");
    const int listed = dup(fd);
    DIR* directory = listed >= 0 ? fdopendir(listed) : nullptr;
    if (directory == nullptr)
    {
        if (listed >= 0)
            close(listed);
        return Untrusted(path, "can't be listed (" + std::string(std::strerror(errno)) + ")",
                         "make it readable by root");
    }
    std::vector<std::string> names;
    while (const struct dirent* entry = readdir(directory))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(directory);
    for (const std::string& name : names)
    {
        const std::string entryPath = Join(path, name);
        const int entry = openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat info;
        if (entry < 0 || fstat(entry, &info) != 0)
        {
            if (entry >= 0)
                close(entry);
            if (errno == ENOENT)
                continue; // gone meanwhile: nothing of it is read
            return Untrusted(entryPath, "can't be examined (" + std::string(std::strerror(errno)) + ")",
                             "make it readable by root");
        }
        // the tool's own private directory, where a temporary folder inside
        // the package put it: root's alone, judged as such when the run
        // takes it, its runs' scratch and seats no part of the package
        if (IsOwnPrivateDirectory(entry, name, info, trust))
        {
            close(entry);
            continue;
        }
        std::string refusal;
        if (S_ISLNK(info.st_mode))
        {
            char target[PATH_MAX];
            // the link held, whatever its name holds by now
            const ssize_t length = readlinkat(entry, "", target, sizeof(target) - 1);
            const std::string link = length >= 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
            const std::string lexical = Normalized(!link.empty() && link[0] == '/' ? link : Join(path, link));
            char* real = realpath(lexical.c_str(), nullptr);
            const std::string reached = real != nullptr ? std::string(real) : lexical;
            std::free(real);
            if (length < 0 || !IsBelow(lexical, trust.package) || !IsBelow(reached, trust.package))
                refusal = Untrusted(entryPath,
                                    "(owner " + UserName(info.st_uid) + ") is a link to " + link +
                                        ", out of the package, and a run as root follows no link that "
                                        "leaves the package",
                                    "put the file itself in the package in place of the link");
        }
        else
        {
            refusal = EntryRefusal(entry, info, entryPath, trust);
            if (refusal.empty() && S_ISDIR(info.st_mode))
            {
                // the directory examined, whatever its name holds by now
                const int below = openat(entry, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (below < 0)
                    refusal = Untrusted(entryPath, "can't be opened (" + std::string(std::strerror(errno)) + ")",
                                        "make it readable by root");
                else
                {
                    refusal = WalkPackage(below, entryPath, trust, depth + 1);
                    close(below);
                }
            }
        }
        close(entry);
        if (!refusal.empty())
            return refusal;
    }
    return {};
}

// The directories that the administrator's list trusts although another
// user owns them; the list and its folder must be root's alone, as they
// widen what root trusts. refusal is set when they are not.
std::vector<std::string> ListedPackages(const std::string& listFile, std::string& refusal)
{
    std::vector<std::string> listed;
    const std::string::size_type slash = listFile.rfind('/');
    const std::string folderPath = listFile.substr(0, slash == 0 ? 1 : slash);
    const int folder = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return listed;
    Trust rootAlone;
    rootAlone.users = {0};
    rootAlone.listFile = listFile;
    struct stat info;
    const int file = openat(folder, listFile.substr(slash + 1).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fstat(folder, &info) != 0 || !(refusal = EntryRefusal(folder, info, folderPath, rootAlone)).empty())
    {
        if (file >= 0)
            close(file);
        close(folder);
        return listed;
    }
    close(folder);
    if (file < 0)
    {
        if (errno != ENOENT)
            refusal = Untrusted(listFile, "can't be read (" + std::string(std::strerror(errno)) + ")",
                                "make it a regular file that root alone may write");
        return listed;
    }
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode))
        refusal = Untrusted(listFile, "is no regular file", "make it a regular file that root alone may write");
    else
        refusal = EntryRefusal(file, info, listFile, rootAlone);
    std::string text;
    char chunk[4096];
    for (ssize_t got; refusal.empty() && (got = read(file, chunk, sizeof(chunk))) > 0;)
        text.append(chunk, static_cast<size_t>(got));
    close(file);
    if (!refusal.empty())
        return listed;
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        line = first == std::string::npos ? "" : line.substr(first);
        while (line.size() > 1 && line.back() == '/')
            line.pop_back();
        // blank lines and comments; a path that is not absolute names no place
        if (!line.empty() && line[0] == '/')
            listed.push_back(line);
    }
    return listed;
}

} // namespace

namespace
{

// Root and the user who ran sudo, as sudo names it.
Trust RootAndSudoUser()
{
    Trust trust;
    trust.users.insert(0);
    const char* sudo = std::getenv("SUDO_UID");
    if (sudo != nullptr && sudo[0] != '\0' && std::strspn(sudo, "0123456789") == std::strlen(sudo))
        trust.users.insert(static_cast<uid_t>(std::strtoul(sudo, nullptr, 10)));
    return trust;
}

// The walk from / down to directory (canonical), each directory held
// before the next is opened, judged as a directory on the way; fd gets the
// last one, directory itself (-1 when it can't be opened). Empty when sound.
std::string WalkTheWay(const std::string& directory, const Trust& trust, int& fd)
{
    // From the root down, each directory held before the next is opened.
    std::vector<std::string> steps;
    for (size_t at = 1; at < directory.size();)
    {
        const size_t slash = directory.find('/', at);
        const size_t end = slash == std::string::npos ? directory.size() : slash;
        steps.push_back(directory.substr(at, end - at));
        at = end + 1;
    }
    fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string path = "/";
    for (const std::string& step : steps)
    {
        struct stat info, next;
        if (fd < 0 || fstat(fd, &info) != 0)
        {
            if (fd >= 0)
                close(fd);
            fd = -1;
            return Untrusted(path, "can't be opened (" + std::string(std::strerror(errno)) + ")",
                             "make it readable by root");
        }
        std::string refusal = EntryRefusal(fd, info, path, trust);
        // a sticky directory keeps its entries to their owners: the next step
        // is sound when it belongs to a trusted user
        if (!refusal.empty() && trust.users.count(info.st_uid) != 0 && (info.st_mode & S_ISVTX) != 0 &&
            fstatat(fd, step.c_str(), &next, AT_SYMLINK_NOFOLLOW) == 0)
            refusal = trust.users.count(next.st_uid) != 0
                          ? std::string()
                          : Untrusted(Join(path, step),
                                      "belongs to the user " + UserName(next.st_uid) + ", in " + path +
                                          ", a sticky directory that other users may write, and only what root or "
                                          "the user who ran sudo owns is trusted",
                                      OwnerRemedy(trust));
        if (!refusal.empty())
        {
            close(fd);
            fd = -1;
            return refusal;
        }
        const int below = openat(fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = below;
        path = Join(path, step);
    }
    return {};
}

std::string Refusal(const std::string& shown, const std::string& trustedList)
{
    Trust trust = RootAndSudoUser();
    trust.listFile = trustedList;
    char* here = getcwd(nullptr, 0);
    if (here == nullptr)
        return "a run as root can't tell where the package " + shown + " is (" + std::strerror(errno) + ")";
    trust.package = here;
    std::free(here);

    int fd = -1;
    const std::string way = WalkTheWay(trust.package, trust, fd);
    if (!way.empty())
        return way;
    const std::string& path = trust.package;
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0)
    {
        if (fd >= 0)
            close(fd);
        return Untrusted(path, "can't be opened (" + std::string(std::strerror(errno)) + ")",
                         "make it readable by root");
    }
    // the walk must have reached the directory that the run works in
    struct stat current;
    if (stat(".", &current) != 0 || current.st_dev != info.st_dev || current.st_ino != info.st_ino)
    {
        close(fd);
        return Untrusted(path, "changed while it was checked", "run again once nobody changes it");
    }
    // the administrator's list trusts a package directory's owner for that
    // package, not for one below it
    std::string refusal;
    if (trust.users.count(info.st_uid) == 0)
        for (const std::string& listed : ListedPackages(trustedList, refusal))
            if (listed == trust.package)
                trust.users.insert(info.st_uid);
    if (refusal.empty())
        refusal = EntryRefusal(fd, info, path, trust);
    if (refusal.empty())
        refusal = WalkPackage(fd, path, trust, 0);
    close(fd);
    return refusal;
}

} // namespace

std::string UntrustedPackage(const std::string& shown, const std::string& trustedList)
{
    if (geteuid() != 0)
        return {};
    const std::string refusal = Refusal(shown, trustedList);
    return refusal.empty() ? refusal : refusal + "; nothing was done";
}

namespace
{

// Why a run as root must not run or load the file at path (links followed
// to its file): the inner refusal, without its leading words. Empty when the
// file is sound or is not there (its use then fails and says so).
std::string CodeRefusal(const std::string& path)
{
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return {};
    const std::string file = real;
    std::free(real);
    const std::string::size_type slash = file.rfind('/');
    const std::string folder = file.substr(0, slash == 0 ? 1 : slash);
    const Trust trust = RootAndSudoUser();
    int fd = -1;
    std::string refusal = WalkTheWay(folder, trust, fd);
    struct stat info;
    if (refusal.empty() && fstat(fd, &info) == 0)
        refusal = EntryRefusal(fd, info, folder, trust);
    if (refusal.empty())
    {
        const int entry = fd < 0 ? -1 : openat(fd, file.substr(slash + 1).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (entry < 0 || fstat(entry, &info) != 0)
            refusal = Untrusted(file, "can't be examined (" + std::string(std::strerror(errno)) + ")",
                                "make it readable by root");
        else
            refusal = EntryRefusal(entry, info, file, trust);
        if (entry >= 0)
            close(entry);
    }
    if (fd >= 0)
        close(fd);
    const std::string prefix = "a run as root does not trust the package: ";
    return refusal.empty() ? refusal : refusal.substr(prefix.size());
}

} // namespace

std::string UntrustedLibrary(const std::string& path)
{
    if (geteuid() != 0)
        return {};
    const std::string refusal = CodeRefusal(path);
    if (refusal.empty())
        return {};
    return "a run as root loads no code that another user could have chosen: " + refusal + "; nothing was done";
}

std::string UntrustedProgram(const std::string& path)
{
    if (geteuid() != 0)
        return {};
    const std::string refusal = CodeRefusal(path);
    if (refusal.empty())
        return {};
    return "a run as root runs no program that another user could have chosen: " + refusal;
}

std::string UntrustedDemoDirectory(const std::string& asked, std::string& place)
{
    place = asked;
    if (geteuid() != 0)
        return {};
    std::string absolute = asked;
    if (absolute.empty() || absolute[0] != '/')
    {
        char* here = getcwd(nullptr, 0);
        if (here == nullptr)
            return "a run as root can't tell where the demo directory " + asked + " is (" + std::strerror(errno) +
                   "); nothing was done";
        absolute = Join(here, absolute);
        std::free(here);
    }
    while (absolute.size() > 1 && absolute.back() == '/')
        absolute.pop_back();
    const Trust trust = RootAndSudoUser();
    // a link on the way that another user made leads where that user chose
    struct stat info;
    for (size_t at = 1; at < absolute.size();)
    {
        const size_t end = std::min(absolute.find('/', at), absolute.size());
        const std::string prefix = absolute.substr(0, end);
        at = end + 1;
        if (lstat(prefix.c_str(), &info) != 0)
            break;
        if (S_ISLNK(info.st_mode) && trust.users.count(info.st_uid) == 0)
            return "a run as root makes its demo only where no other user could change it, and " + asked +
                   " is not such a place: " + prefix + " is a link that belongs to the user " + UserName(info.st_uid) +
                   "; name a directory that root or the user who ran sudo owns, without "
                   "other users' links on the way; nothing was done";
    }
    // the directory itself when it is there, else the one it is to be made in
    const bool exists = lstat(absolute.c_str(), &info) == 0;
    const std::string::size_type slash = absolute.rfind('/');
    const std::string judged = exists ? absolute : absolute.substr(0, slash == 0 ? 1 : slash);
    char* real = realpath(judged.c_str(), nullptr);
    if (real == nullptr)
        return {}; // not there: making the directory fails and says so
    const std::string canonical = real;
    std::free(real);
    if (stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return {}; // no directory: the demo refuses it and writes nothing
    int fd = -1;
    std::string refusal = WalkTheWay(canonical, trust, fd);
    if (refusal.empty() && (fd < 0 || fstat(fd, &info) != 0))
        refusal = Untrusted(canonical, "can't be opened (" + std::string(std::strerror(errno)) + ")",
                            "make it readable by root");
    // a sticky directory of root's keeps the new directory, made by root, to
    // root: no other user may rename it or put anything in it
    const bool sticky =
        refusal.empty() && !exists && trust.users.count(info.st_uid) != 0 && (info.st_mode & S_ISVTX) != 0;
    if (refusal.empty() && !sticky)
        refusal = EntryRefusal(fd, info, canonical, trust);
    if (fd >= 0)
        close(fd);
    if (!refusal.empty())
    {
        const std::string prefix = "a run as root does not trust the package: ";
        return "a run as root makes its demo only where no other user could change it, and " + asked +
               " is not such a place: " + refusal.substr(prefix.size()) + "; nothing was done";
    }
    // by the path just judged, which has no link that another user could turn
    place = exists ? canonical : Join(canonical, absolute.substr(slash + 1));
    return {};
}

std::string UntrustedSensorFolder(const std::string& sensorFile)
{
    if (geteuid() != 0 || sensorFile.empty())
        return {};
    const std::string::size_type slash = sensorFile.rfind('/');
    const std::string named = slash == std::string::npos ? "." : sensorFile.substr(0, slash == 0 ? 1 : slash);
    char* real = realpath(named.c_str(), nullptr);
    if (real == nullptr)
        return {}; // not there: connecting fails and says so
    const std::string folder = real;
    std::free(real);
    const Trust trust = RootAndSudoUser();
    int fd = -1;
    std::string refusal = WalkTheWay(folder, trust, fd);
    struct stat info;
    if (refusal.empty() && (fd < 0 || fstat(fd, &info) != 0))
        refusal = Untrusted(folder, "can't be opened (" + std::string(std::strerror(errno)) + ")",
                            "make it readable by root");
    if (refusal.empty())
        refusal = EntryRefusal(fd, info, folder, trust);
    if (fd >= 0)
        close(fd);
    if (refusal.empty())
        return {};
    const std::string prefix = "a run as root does not trust the package: ";
    return "a run as root writes the simulated sensor's flash, file and lock only where no other user may: the "
           "sensor file " +
           sensorFile + " (XNEE_SENSOR_FILE) is in " + refusal.substr(prefix.size()) +
           "; or leave XNEE_SENSOR_FILE unset to use the package's own; nothing was done";
}

std::string OtherWriterOf(int fd, const struct stat& info)
{
    return OtherWriter(fd, info, RootAndSudoUser());
}

std::string UntrustedEngineLog(const std::string& shown)
{
    if (geteuid() != 0)
        return {};
    struct stat info;
    if (stat(".", &info) != 0)
        return Untrusted(shown, "can't be looked at (" + std::string(std::strerror(errno)) + ")",
                         "make it readable by root") +
               "; nothing was done";
    const Trust trust = RootAndSudoUser();
    if (trust.users.count(info.st_uid) != 0)
        return {};
    return "a run as root switches OpenNI's log on only in a package of root's or of the user who ran sudo: " + shown +
           " belongs to the user " + UserName(info.st_uid) +
           ", who could lead OpenNI's Log folder elsewhere while the run goes on; run without --engine-log, or as "
           "that user; nothing was done";
}

} // namespace host::platform
