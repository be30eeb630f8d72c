// What a package directory must be before a command opens the sensor in it:
// a package (a version directory that holds the first configuration file of
// the library's search), and a place where this user may write what the
// library writes there (its log; the simulated sensor's hold beside a
// sensor file there). Both are asked of the file system alone, before the
// library is loaded, so a directory that fails them is left as it was: no
// ULog/, no lock file, no engine log.
#pragma once

#include <string>

namespace host
{

// Why the current directory, shown as shown, holds no package: "no package
// in DIR: ..."; empty when it holds one.
std::string NoPackageIn(const std::string& shown);

// Why this user can't have the library write its log in the current
// directory, shown as shown: "DIR is not writable by you; ..."; empty when
// nothing stands in the way that can be known before connecting.
std::string UnwritablePackage(const std::string& shown);

// For a run as root: why it must not work in the current directory, shown
// as shown: a package that another user owns or may write, on a way that
// another user may change, or with a link out of it ("a run as root does
// not trust the package: ..."), unless the administrator's list in
// QU_SYSTEM_CONFIG_DIRECTORY trusts that package directory's owner. Empty
// when the run may work there.
std::string UntrustedPackage(const std::string& shown);

} // namespace host
