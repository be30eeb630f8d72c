// Whether a run as the system's superuser may work in the package directory:
// a root run acts only where no other user could have chosen what it reads,
// writes or loads. Asked of the file system alone, before the library is
// loaded, so a package that fails it is left as it was found.
#pragma once

#include <string>

namespace host::platform
{

// For a run as the superuser: why it must not work in the current
// directory, the package, shown as shown. The package directory, every
// directory on the way to it and every entry below it must belong to root
// or to the user who ran sudo (SUDO_UID), and no other user may write any
// of them, by the mode bits or by an access list's entry; a sticky
// directory on the way is sound when the next step belongs to one of those.
// A directory listed in the file trustedList (one absolute path a line) is
// trusted although its owner is another user: for its own entries, not as a
// directory on the way to a package below it. No link below the package
// directory may lead out of it. Each entry is reached through its held
// directory, never through a link. Empty when the run is no superuser's
// (and always on Windows, where a package has no owner that the tool asks
// for), or when the package is sound.
std::string UntrustedPackage(const std::string& shown, const std::string& trustedList);

// For a run as the superuser: why it must not load the library at path
// (links followed to its file): the file and every directory on the way to
// it must belong to root or to the user who ran sudo, and nobody else may
// write them, as for a package. Empty otherwise, and on Windows.
std::string UntrustedLibrary(const std::string& path);

// For a run as the superuser with the simulated sensor file named by the
// environment (sensorFile): why the engine must not be loaded. It writes
// the flash images, the sensor file and its lock in that file's directory,
// so the directory and every one on the way to it are judged as a package's.
// Empty when sound, for other users' runs, and on Windows.
std::string UntrustedSensorFolder(const std::string& sensorFile);

// For a run as the superuser: why it must not run the program at path, by
// the same rule as a library's. Empty otherwise, and on Windows.
std::string UntrustedProgram(const std::string& path);

// For a run as the superuser: why the demo must not be made in the
// directory asked (relative to the current one). When asked is there, it
// and every directory on the way to it must pass the rule for a package's
// way; when it is not, the directory it is to be made in must. Judged
// before anything is made or written, so a refused demo leaves nothing
// behind. place gets the path to make and write by: the judged directory's
// own, without links (asked itself for other users' runs and on Windows).
std::string UntrustedDemoDirectory(const std::string& asked, std::string& place);

// For a run as the superuser with OpenNI's own log on: why it must not be
// switched on in the current directory, the package, shown as shown. OpenNI
// finds its Log folder by its path and opens its file by that path later,
// so in a package of another user (one that the administrator listed) that
// user could lead it anywhere while the run goes on. Empty when the package
// belongs to root or to the user who ran sudo, for other users' runs, and on
// Windows.
std::string UntrustedEngineLog(const std::string& shown);

} // namespace host::platform
