// The rule of who may write an entry, shared by every check of what a run
// as root reads: the package walk and the trusted key files.
#pragma once

#include <sys/stat.h>

#include <string>

namespace host::platform
{

// Who besides root and the user who ran sudo may write the entry that fd
// holds (info, its status): every user or its group (not root's) by the
// mode bits, or a user or group by an entry of its access list; for a
// directory also by its default access list. Empty when nobody.
std::string OtherWriterOf(int fd, const struct stat& info);

} // namespace host::platform
