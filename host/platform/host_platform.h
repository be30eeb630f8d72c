// What the tool needs of its operating system, in one place: files and
// directories, the environment, its own process and its rehearsal's child,
// the terminal, loading shared libraries, the package lock and the stop
// requests. The files of posix/ implement it for Linux, those of windows/
// for Windows, one for files and the package lock, one for processes and
// one for loading libraries; the commands call these functions only. Paths
// are narrow texts in the system's own form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace host::platform
{

// Files and directories.

// The separator that the system's own paths use.
extern const char kPathSeparator;
// directory and name joined by the system's separator.
std::string JoinPath(const std::string& directory, const std::string& name);
// A path that does not depend on the current directory.
bool IsAbsolutePath(const std::string& path);
// True when path names a directory, or a regular file (links followed).
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
bool Exists(const std::string& path);
// True when there is an entry at path itself (a link that points nowhere too).
bool EntryExists(const std::string& path);
// The size of the regular file at path itself: false for anything else, a
// link to a file included (so a planted link is not taken for a log).
bool RegularFileSize(const std::string& path, int64_t& size);
// The names in a directory, without "." and ".."; false when it can't be read.
bool ListDirectory(const std::string& path, std::vector<std::string>& names, std::string& error);
bool MakeDirectory(const std::string& path, std::string& error);
// A new directory whose name starts with prefix (a path) and ends with a
// random part; path is set to it.
bool MakeUniqueDirectory(const std::string& prefix, std::string& path, std::string& error);
// Removes path and all below it, without following links (on POSIX a walk
// by directory descriptors, so a name swapped for a link meanwhile is
// removed as the link).
void RemoveTree(const std::string& path);
// The tool's private directory for its scratch directories, made once for
// the user who runs it. On POSIX: TMPDIR's "quarvel-upgrade-<uid>" when the
// user set TMPDIR; otherwise /run/quarvel-upgrade for root, and for other
// users "quarvel-upgrade" in XDG_RUNTIME_DIR, else /tmp's
// "quarvel-upgrade-<uid>"; made 0700. One that is not a directory of the
// user's own that no other user may enter (another user made it first, or a
// link stands there) is left as it is: the run makes a directory of its own
// beside it with mkdtemp, and removes it at its end. On Windows
// "quarvel-upgrade" in the user's own temporary folder of the profile,
// refused when it is a link.
bool PrivateDirectory(std::string& path, std::string& error);
extern const char* const kPrivateDirectoryPrefix;
// Copies the entry name of the current directory (a regular file, or a
// directory with all it holds; links followed while they stay inside the
// current directory, never one that leads out of the package) into
// directory, for the owner alone. Read through the current directory itself, so that a
// package directory renamed meanwhile is still the one the tool works in.
// Anything else (a FIFO, a device) is refused, not read.
// identities gets the path (relative, with '/' or the system's separator)
// and FileIdentity of each regular file as it was copied.
// observer, when given, is shown each regular file's bytes as they are
// copied, in the same pass (Began with the same relative path as
// identities, the bytes in order, Ended once the copy is whole).
class CopyObserver
{
public:
    virtual void Began(const std::string& path) = 0;
    virtual void Copied(const void* data, size_t size) = 0;
    virtual void Ended() = 0;

protected:
    ~CopyObserver() = default;
};
using FileIdentities = std::vector<std::pair<std::string, std::string>>;
bool CopyIntoDirectory(const std::string& name, const std::string& directory, FileIdentities& identities,
                       std::string& error, CopyObserver* observer = nullptr);
// The bytes of the regular file at path, when it holds at most cap of them;
// a larger file is refused after reading no more than cap + 1 bytes
// (tooLarge set).
bool ReadFileAtMost(const std::string& path, size_t cap, std::string& bytes, bool& tooLarge, std::string& error);
// The directory of the public keys whose signatures of packages the
// administrator trusts: /etc/quarvel-upgrade/trusted-keys on POSIX,
// %ProgramData%\quarvel-upgrade\trusted-keys on Windows.
std::string TrustedKeysDirectory();
// The bytes of a key file (at most cap), for a run that trusts what it
// says. On POSIX a run as root refuses a file that another user may
// change: one that is not a regular file, that belongs to another user than
// root (or the user who ran sudo), or that its group or others may write,
// checked on the file that was opened; also one in a directory with those
// faults. error names the file and what to do.
bool ReadTrustedFile(const std::string& path, size_t cap, std::string& bytes, std::string& error);
// A text that changes whenever the regular file at path (links followed) is
// written, replaced or touched: its identity on its volume, its size and
// the times of its last change. False when there is no such file.
bool FileIdentity(const std::string& path, std::string& identity);
// A directory held open, to return to it later whatever its path names by
// then (POSIX: a descriptor; Windows, where a directory in use can't be
// renamed: its path).
struct DirectoryHandle
{
    intptr_t fd = -1;
    std::string path;
};
bool OpenDirectoryHandle(const std::string& path, DirectoryHandle& handle, std::string& error);
// Makes it the current directory.
bool EnterDirectory(const DirectoryHandle& handle);
void CloseDirectoryHandle(DirectoryHandle& handle);
// Opens the directory name in the current directory without following a
// link at name itself, after making it (as mkdir, 0777 less the umask) when
// it is missing. False, with error set, when name is no directory: link is
// set when it is a symbolic link.
bool OpenOrMakeDirectoryHere(const std::string& name, DirectoryHandle& handle, bool& link, std::string& error);
// A seat for a library that opens its files as "<name>/<file>" relative to
// its current directory: a new directory of this user's alone (in the
// private directory) in which name is a link to the folder held, through
// the process's own descriptors (Linux: /proc/self/fd/N), so that the
// library reaches that very folder whatever its path names meanwhile.
// False where the system has no such path (then error is empty), or the
// seat can't be made.
bool MakeFolderSeat(const DirectoryHandle& folder, const std::string& name, DirectoryHandle& seat, std::string& error);
void RemoveFolderSeat(DirectoryHandle& seat, const std::string& name);
// A seat's name in the private directory: the prefix, the process id and a
// random part. It holds a scratch lock while in use (RemoveUnlockedScratch).
extern const char* const kFolderSeatPrefix;
// The canonical absolute form of an existing path; empty when it has none.
std::string RealPath(const std::string& path);
std::string CurrentDirectory();
bool ChangeDirectory(const std::string& path, std::string& error);
// The system's folder for temporary files, canonical.
std::string TemporaryDirectory();
// What OpenLibrary's error says when a library's dependency was found but
// lacks a name that the library imports (an engine of another C++ ABI).
extern const char* const kMissingEntryPoint;
// Where the loader looks for a library's dependency (the device engine) of
// the library at libraryPath, as a person can check it; privateFolder: the
// folder beside it where a build tree keeps the engine.
std::string DependencySearchPlaces(const std::string& libraryPath, const std::string& privateFolder);

// A file of the log folder held open from its first use to its last (the
// tool's run record): what the folder's path names later does not change
// which file it is. POSIX: a descriptor; Windows: a handle.
struct RecordFile
{
    intptr_t fd = -1;
};
// Opens the file name in folder, as the handle holds the folder, for reading
// or for appending (then created when missing). Only a regular file is
// opened: never through a link at name itself, and never a FIFO or a device,
// which could keep the tool waiting. absent is set, with false returned, when
// there is no file name to read.
bool OpenRecordFile(const DirectoryHandle& folder, const std::string& name, bool append, RecordFile& file, bool& absent,
                    std::string& error);
// The next bytes of a file opened for reading: their count, 0 at its end,
// -1 when it can't be read.
int64_t ReadRecordFile(const RecordFile& file, char* buffer, size_t size);
// Appends text to a file opened for appending in one write, a line end first
// when the file ends in a torn line, and flushes it to the disk before it
// returns.
bool AppendRecordLine(const RecordFile& file, const std::string& text, std::string& error);
void CloseRecordFile(RecordFile& file);
// A path that names the file name in folder as the handle holds the folder,
// whatever the folder's own path names by now (Linux: through the process's
// descriptors; elsewhere the folder's path, which can't be renamed while in
// use).
std::string PathInDirectory(const DirectoryHandle& folder, const std::string& name);

// Why a run as the system's superuser must not write its log into the log
// folder at path: it is a symbolic link that another user owns, or it leads
// to a directory that another user owns or may change (another user could
// then choose where, and under which name, root writes). Empty when the
// tool does not run as the superuser, when path is no link (the package's
// own folder), or when the link is sound. reached is the directory that path
// led to as it was checked (path itself when it is no link).
std::string ForeignLogFolder(const std::string& path, std::string& reached);
// For a run as the superuser: why a log file that this process holds open
// (named prefix...suffix, as the library names its logs) is not in folder,
// where the log folder led when it was checked: the package's owner swapped
// it while the library opened its log. Empty otherwise, and where the system
// can't tell which files a process holds.
std::string LogOpenedElsewhere(const std::string& folder, const std::string& prefix, const std::string& suffix);

// For a run as the superuser: why the log folder held open is not the
// directory checked, where the log folder led when it was checked (it was
// swapped between the check and the opening). Empty otherwise, and where
// the folder is held by its path.
std::string HeldFolderElsewhere(const DirectoryHandle& folder, const std::string& checked);

// The environment and the process.

void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);
// The running tool's own file.
std::string ToolPath();
// The program of that name on the PATH (on Windows with ".exe"); empty
// when there is none.
std::string FindProgram(const std::string& name);
long ProcessId();
// True when the tool runs as the system's superuser (POSIX: root; never on
// Windows, where no run acts for another user's package).
bool IsSuperuser();
// True when no process of that id runs any more.
bool ProcessGone(long pid);
// Bytes from the system's random source.
bool RandomBytes(unsigned char* bytes, size_t count);
// The calendar time of moment in UTC.
std::tm UtcTime(std::time_t moment);
// A write to a closed pipe fails rather than ends the tool.
void IgnoreBrokenPipe();
// Any of the standard descriptors 0, 1 and 2 that the tool was started with
// closed is opened on the null device, so that no file the tool or the
// library opens later takes its place (the upgrade log would get the tool's
// own output).
void OpenClosedStandardStreams();

// A word of a command line shown to the user, written so that the system's
// shell (sh on POSIX, cmd.exe on Windows) reads it back as that one word:
// as it stands when it holds nothing the shell would take apart, else
// quoted.
std::string ShellWord(const std::string& word);

// The terminal.

bool InputIsTerminal();
// How the progress bar redraws its line on standard output: clearLine
// returns to the line's start and blanks it; empty when standard output is
// no terminal.
struct TerminalOutput
{
    bool terminal = false;
    std::string clearLine;
};
TerminalOutput PrepareTerminalOutput();
// The width in columns of the terminal that standard output is; 0 when it is
// no terminal or does not tell (POSIX: TIOCGWINSZ; Windows: the width of the
// console's screen buffer).
int OutputColumns();
// While watched, OutputColumnsChanged tells whether the width may have
// changed since it was last asked: on POSIX once after each SIGWINCH; on
// Windows, which sends no signal of it, always, so the width is read again
// each time. The thread that starts watching (the one that calls the
// library) is kept from the signal until it stops watching, so that no call
// of the engine is cut short by a window resized; threads started before it
// take the signal.
void WatchOutputColumns(bool watch);
bool OutputColumnsChanged();

// Shared libraries.

// Loads the library at path. global: the library's symbols bind the
// libraries loaded after it that need a library of its name.
void* OpenLibrary(const std::string& path, bool global, std::string& error);
void* LibrarySymbol(void* handle, const char* name);
void CloseLibrary(void* handle);
// True when the library at path (canonical) is loaded in this process.
bool LibraryLoaded(const std::string& path);

// The package lock: one upgrade of a package directory at a time, held until
// released or the process ends. On POSIX a write lock (fcntl F_SETLK) on the
// lock file QU_LOCK_FILE_NAME in the package, which only those who may write
// the package may open at all: a user who may only read it can take no part
// of it. The lock is the process's own: a child never holds it, not even
// between its fork and its program's start, and no descriptor passed on
// keeps it once its process is gone. On Windows the same lock file held open
// without sharing, for writing: made with rights for this run's user, the
// administrators and the system alone, never followed where it is a link,
// and not inherited by a child; the system closes it when the process ends.

using LockHandle = intptr_t;
constexpr LockHandle kNoLock = -1;
// Takes the lock of directory without waiting. The lock file is made when
// missing, for the directory's owner (when root runs too), open to no one
// who may not write the directory; one that is not so (a link, a hard link,
// a FIFO, open to others, another user's when root runs) is replaced, and a
// name that no longer leads to the file locked is locked anew. On Windows a
// link (or a file that the name leads elsewhere to), a directory, a file
// with other names or a read-only file at that name is refused (error names
// it and says to remove it), and one that the user may not open but may
// remove, held by no run, is replaced. busy when
// another process holds it: holder is its process, 0 when this system's
// process list does not show it (another pid namespace), -1 when the lock
// does not tell (Windows).
LockHandle TakeDirectoryLock(const std::string& directory, bool& busy, long& holder, std::string& error);
void ReleaseDirectoryLock(LockHandle lock);
// The process that holds the lock of directory; 0 when none does, or it
// can't be told (the lock file can't be opened). Never called by a process
// that holds the lock: a POSIX lock goes with any descriptor of its file
// that its process closes.
long DirectoryLockHolder(const std::string& directory);
// The name of the user that runs process pid; empty when it can't be told.
std::string ProcessUserName(long pid);
// Another process that holds a lock on the file at path (not followed
// where it is a link), as the system lists locks: the holder of a device's
// hold that an engine keeps as such a lock. 0 when none is seen or it can't
// be told (always on Windows).
long FileLockHolder(const std::string& path);
// The program that process pid runs, as the system names it, control
// characters as "?" (its name is the process's own choice); empty when it
// can't be told.
std::string ProcessName(long pid);

// The lock of a scratch directory, held by the run that made it for its
// whole life and released by the system when that process ends, however it
// ends (POSIX: a flock on the directory; Windows: a lock file inside it,
// open without sharing). The rehearsal's child does not take it from its
// tool. TakeScratchLock is called by the run that just made directory: it
// fails when the lock can't be had or directory was removed meanwhile.
LockHandle TakeScratchLock(const std::string& directory, std::string& error);
void ReleaseScratchLock(LockHandle lock);
// Removes directory (as RemoveTree) when no process holds its scratch lock,
// and returns true then. owner is the process that its name gives: a
// directory whose owner is alive may not be locked yet, and is its owner's
// until that process is gone (on Windows, one that has no lock file yet).
bool RemoveUnlockedScratch(const std::string& directory, long owner);
// While a snapshot is copied: a write beyond the process's file size limit
// fails with an error rather than ending the tool (POSIX's SIGXFSZ is
// ignored); false restores what the tool had.
void SetFileSizeSignalIgnored(bool ignored);

// The rehearsal's child.

struct ChildRequest
{
    std::vector<std::string> args; // args[0]: the program
    std::string directory;         // the child's current directory
    std::vector<std::pair<std::string, std::string>> setEnvironment;
    std::vector<std::string> unsetEnvironment;
    std::string errorFile; // its standard error; standard input is empty
    int timeoutSeconds = 0;
};
struct ChildResult
{
    std::string output; // its standard output
    bool timedOut = false;
    std::string ending; // "exit code 3", "killed by signal 9"
};
// Runs the child to its end or its timeout (then it is killed), its output
// read meanwhile. It ends with the tool however the tool ends, and at once
// with a second stop request (EndAtOnce). False, with error set, when it
// can't be started.
bool RunChild(const ChildRequest& request, ChildResult& result, std::string& error);

// Stop requests: Ctrl-C and Ctrl-Break, and on POSIX also SIGTERM and SIGHUP.

// onStop is called for each request, from a signal handler or a thread of
// the system's: it may only set a flag and call WriteError, InterruptRead
// and EndAtOnce. A request that the tool was started to ignore stays ignored.
void CatchStopRequests(void (*onStop)());
void ReleaseStopRequests();
// While reading input: a stop request makes the pending ReadInputByte give up.
void SetReadsInterruptible(bool interruptible);
void InterruptRead();
enum class InputRead
{
    kByte,
    kEnd,
    kInterrupted,
};
InputRead ReadInputByte(char& c);
void WriteError(const char* text, size_t length);
// Ends the tool at once with code, taking the rehearsal's child with it.
[[noreturn]] void EndAtOnce(int code);

} // namespace host::platform
