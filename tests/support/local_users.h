// The suite's throwaway local users (LocalUsers in tests/CMakeLists.txt),
// for the tests of another user's attacks on a run as root: a test program
// registered with USERS finds them made before its cases and removed after.
#pragma once

#include "test_platform.h"

#include <string>

struct LocalUser
{
    std::string name;
    long id = -1; // -1: not made (not root, or Windows)
};

// The owner of another user's package: the one who plants its links and
// files.
inline LocalUser PackageOwnerUser()
{
    return {QU_TEST_OWNER_USER, UserIdByName(QU_TEST_OWNER_USER)};
}

// A user who may read another user's package and nothing more.
inline LocalUser PackageReaderUser()
{
    return {QU_TEST_OTHER_USER, UserIdByName(QU_TEST_OTHER_USER)};
}
