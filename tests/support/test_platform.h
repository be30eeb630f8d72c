// What the test support does differently on POSIX and on Windows, in one
// place: platform/posix/ and platform/windows/ implement it, chosen by the
// build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The file that swallows what is written to it: /dev/null, or NUL.
extern const char* const kNullDevice;
// A device that any process can open as a file: /dev/zero, which reads as
// endless zeros; on Windows NUL.
extern const char* const kDeviceFile;

// The separator of the paths that the library, the engine and the tool
// write: '/', or '\' on Windows. Native gives path ("5.3/./Config.001") with
// it, as they write it. A file of the current directory is named
// Native("./name") where OpenNI's INI reader reads it: on Windows that
// reader looks a bare name up in the Windows directory.
extern const char kPathSeparator;
inline std::string Native(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = kPathSeparator;
    return path;
}

// How a line of a text-mode stream ends (the upgrade log's, the tool's
// standard output and error): on Windows with CR LF.
extern const char* const kTextLineEnd;
// What the system offers the tests of the tool: a terminal of the tool's own
// (a pty, for RunOnTerminal); a device on which every write fails
// (/dev/full).
extern const bool kToolTerminal;
extern const bool kToolFullDevice;
// The shell that the tool's completion is written for (bash), and a C
// runtime that takes a POSIX rule of summer time from TZ
// ("CET-1CEST,M3.5.0,M10.5.0/3"): POSIX has them; Windows has neither.
extern const bool kBashCompletion;
extern const bool kPosixTimeZoneRules;
// The variable that names the temporary folder (TMPDIR, TMP on Windows).
extern const char* const kToolTemporaryVariable;
// The name of the tool's private directory in its temporary folder, where
// its runs keep their scratch directories: "quarvel-upgrade-<uid>" on POSIX,
// "quarvel-upgrade" on Windows.
std::string ToolPrivateDirectoryName();

// OpenNI's platform code is its Win32 form, whose answers some tests expect
// in place of its POSIX ones. Its INI reader is then the system's profile
// reader, which finds a key without regard to case, trims the blanks around
// a key and its value, reads an empty value as a missing one
// (XN_STATUS_OS_INI_READ_FAILED) and skips a UTF-8 byte-order mark; and it
// takes a file's size by opening the file, which fails for a directory as
// for a missing file (XN_STATUS_OS_FILE_NOT_FOUND).
extern const bool kOpenNIWin32;

// A new directory of its own below the system's temporary directory (TMPDIR
// on POSIX, GetTempPath on Windows); empty when none could be made.
std::string MakeTempDirectory();

// The variable that lists the folders in which a program's shared libraries
// are looked for first, and the separator of its list: LD_LIBRARY_PATH and
// ':' (searched before the folders that a program was linked to search); on
// Windows PATH and ';' (searched after the program's own folder and the
// system's, which hold none of the build's libraries).
extern const char* const kLibraryPathVariable;
extern const char kPathListSeparator;
// The path of this program's own file.
std::string ThisProgramPath();
// True when the shared library at path is loaded in this process, without
// loading it.
bool IsLibraryLoaded(const std::string& path);

// The files and other kernel objects this process holds open: descriptors on
// POSIX, handles on Windows. A leak makes it grow.
size_t OpenHandleCount();

// The names that the shared library at path exports: its dynamic symbols
// (nm -D) on POSIX, the names of its export directory on Windows.
std::set<std::string> ExportedNames(const std::string& path);
// What the exported names of the engine's two classes hold, in the ABI of
// the system's engines: GCC's on POSIX ("9XnVDevice"), Visual C++'s on
// Windows ("XnVDevice@@").
extern const char* const kEngineDeviceClassName;
extern const char* const kEnginePropertySetClassName;

// QU_TEST_INTERPOSITION, set by the build, is 1 where a function of the C
// runtime or of OpenNI defined by a test program stands for the one that the
// library's code calls (the ELF loader binds the library to the program's
// definition); NextDefinition then gives the definition that it hides. A
// Windows DLL's imports are bound to the DLLs that export them: there it is
// 0, the definitions are left out and the tests that need them skip.
void* NextDefinition(const char* name);

// The most memory this process has held so far, in KiB: its peak resident
// set on POSIX, its peak working set on Windows.
size_t PeakMemoryKiB();

// Appends text to the file at path, created when absent, in one write: test
// programs that run side by side append to the same file.
void AppendToFile(const std::string& path, const std::string& text);

// True when the file at path is held open by this process: on POSIX one of
// its descriptors names it; on Windows it can't be renamed, as a file that a
// stream holds open can't.
bool FileHeldOpen(const std::string& path);

// The local time of a moment.
std::tm LocalTime(time_t moment);

// FIFOs and symbolic links, which the tests of refused paths plant: POSIX
// has them; the Windows tests plant none (no FIFOs, and a link needs a right
// that a test run lacks). The Make functions make nothing and return false
// where they can't.
extern const bool kCanPlantFifosAndLinks;
bool MakeSymlink(const std::string& target, const std::string& path);
bool MakeFifo(const std::string& path);
// A directory's POSIX mode bits (0700, 0777), and its owner: another user's
// (the nobody user's; only root can do it) or this process's again. Where
// kCanPlantFifosAndLinks; false elsewhere.
bool SetDirectoryMode(const std::string& path, unsigned mode);
bool GiveToAnotherUser(const std::string& path, std::string& uid);
void TakeBackFromAnotherUser(const std::string& path);
// A reader of the FIFO at path that waits on nothing, or -1.
int OpenFifoReader(const std::string& path);
// True when nothing was written to the FIFO of reader; closes reader.
bool FifoGotNothing(int reader);

// The mode that files are created with: POSIX takes what the process's
// umask leaves of the mode an open asks for; Windows has no such modes.
extern const bool kHasFileModes;
// The system lists who holds a file's lock (/proc/locks), so that the tool
// can name the program that holds the sensor; not on Windows.
extern const bool kFileLocksListed;
// Sets this process's umask and returns the one before (0 on Windows).
unsigned SetUmask(unsigned mask);
// The permission bits of the file at path (0 on Windows).
unsigned FilePermissions(const std::string& path);

// Ends this test program after seconds, unless called again (0: never):
// a test that must not wait on a FIFO fails rather than hang.
void ArmHangGuard(unsigned seconds);

// Sets or removes a variable of this process's environment, as the engine
// and the library read it.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// A program started by StartProgram.
struct ChildProcess
{
    intptr_t id = -1; // the process id on POSIX, the process handle on Windows
};

// How a child ended.
struct ChildExit
{
    bool killed = false; // by KillProcess
    // the exit code, when it exited; on POSIX 128 + the signal that ended it
    // otherwise, as a shell reports it
    int code = -1;
};

// One change of the child's environment: the variable set to value, or
// removed when unset.
struct EnvChange
{
    std::string name;
    std::string value;
    bool unset = false;
};

// A standard stream of a child: the file at path (output appended to it, or
// written over when truncate), or else fd, a descriptor of this process (a
// pipe's end) that the child gets a copy of.
struct ChildStream
{
    std::string path;
    bool truncate = false;
    int fd = -1;
};

// A child's standard input (the null device when neither is given), output,
// and error (where the output goes when neither is given).
struct ChildStreams
{
    ChildStream in;
    ChildStream out;
    ChildStream err;
    // all three closed in the child, as a careless caller leaves them; only
    // where kCanCloseStandardStreams (a Windows process always has the slots)
    bool closed = false;
};
extern const bool kCanCloseStandardStreams;
// The tool names the process that holds a package's lock (a POSIX lock
// names its process; a file held open on Windows does not tell).
extern const bool kToolNamesLockHolder;
// The tool sets right or replaces a lock file of its user's that is not as
// it makes it, read-only or with other names (POSIX); Windows refuses it
// instead, naming it.
extern const bool kToolReplacesAnUnsoundLockFile;
// A directory that a process works in can be renamed (POSIX); Windows
// refuses it, and the simulated engine keeps its sensor folder's path there.
extern const bool kDirectoriesInUseCanBeRenamed;
// The tool runs as the system's superuser (root), and can make files that
// another user owns: the rows of a local user's attacks on a root run.
bool RunsAsSuperuser();
// A user other than the superuser, whose id owns the files that the tests of
// another user's attacks plant (nobody); -1 where there is none.
long OtherUserId();
// Gives the entry at path itself (a link too) to user id.
bool GiveToUser(const std::string& path, long id);
// The id of the local user called name, or -1 where there is none (always
// on Windows).
long UserIdByName(const std::string& name);
// The text that commandLine prints on its standard output and error, run
// by the shell as user id (its group and no other, in a session of its
// own, so it can't reach this process's terminal); empty where it can't be
// run. Only the superuser can do it.
std::string ProgramOutputAsUser(long id, const std::string& commandLine);
// The text that a program prints on its standard output, run to its end
// (POSIX: through the shell); empty where it can't be run.
std::string ProgramOutput(const std::string& commandLine);
// What a command of the build machine's POSIX shell prints (its standard
// output and error), run to its end in the current directory: on Windows,
// under Wine, outside Wine (start /unix), so that the tests there take
// their keys and signatures from Linux's minisign as well. Empty where it
// can't be run.
std::string BuildMachineShell(const std::string& command);

// Starts the program args[0] with args, its standard streams as given, and
// this process's environment with the changes. id is -1 when it could not
// start.
ChildProcess StartProgram(const std::vector<std::string>& args, const ChildStreams& streams,
                          const std::vector<EnvChange>& changes);
// The same, its standard input from the null device and its standard output
// and error appended to the file output.
inline ChildProcess StartProgram(const std::vector<std::string>& args, const std::string& output,
                                 const std::vector<EnvChange>& changes)
{
    ChildStreams streams;
    streams.out.path = output;
    return StartProgram(args, streams, changes);
}
// The same on a terminal of its own (its standard input, output and error),
// whose other end is terminal here: what it shows is read there and what is
// typed written. POSIX has them (a pty); Windows has none: the id is -1.
// columns: the terminal's width (0: the system's default for a pty).
ChildProcess StartProgramOnTerminal(const std::vector<std::string>& args, const std::vector<EnvChange>& changes,
                                    int& terminal, int columns = 0);
// Gives that terminal a new width, as a window resized does: the program on
// it is told (SIGWINCH). False where there is none.
bool SetTerminalColumns(int terminal, int columns);
// True, with how it ended, once the child has ended; false while it runs.
bool ChildEnded(ChildProcess& child, ChildExit& exit);
// Waits for the child to end.
ChildExit WaitForChild(ChildProcess& child);
// Ends the child at once, as SIGKILL does: it runs no more of its code.
void KillProcess(const ChildProcess& child);
// Asks the child to stop as Ctrl-C on its terminal does (SIGINT). POSIX
// has it; a Windows console's Ctrl-C reaches only the processes of a
// console, which a test's child does not share: false there.
extern const bool kCanInterruptProcess;
bool InterruptProcess(const ChildProcess& child);

// A pipe, for a child's standard stream: descriptors of the C runtime,
// written and read with write and read, that no child inherits unless
// StartProgram is given one. false when none could be made.
bool MakePipe(int& readEnd, int& writeEnd);

// This process's standard input and error on pipes, for the tool's question
// asked in-process: input that has nothing to read (its writing end kept
// open), and an error pipe that, when full, is filled first, so that the
// next write to standard error waits until EmptyErrorPipe. POSIX has them;
// false on Windows, whose console reads these tests do not drive.
struct PipedStreams
{
    int savedInput = -1;
    int savedError = -1;
    int inputWriter = -1;
    int errorReader = -1;
    size_t filled = 0;
};
bool PipeStandardStreams(PipedStreams& streams, bool full);
// Reads the filling away: a write that waited goes on.
void EmptyErrorPipe(PipedStreams& streams);
// Puts the streams back; what was written to standard error after the
// filling.
std::string RestoreStandardStreams(PipedStreams& streams);
// The calling thread's id for the two below (-1 where there is none).
long CurrentThreadId();
// True while that thread of this process sleeps in a system call (waits on
// a pipe, a terminal, a lock).
bool ThreadSleeps(long threadId);
// A stop request (SIGINT) delivered to that thread of this process, whose
// handler runs there; false where a signal can't be aimed at a thread.
bool InterruptThread(long threadId);
// The calling thread takes no stop requests (SIGINT, SIGTERM, SIGHUP) from
// now on: another thread of the process runs their handler.
void KeepStopRequestsFromThisThread();
