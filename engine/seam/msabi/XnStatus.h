// Stands in for OpenNI's header of this name in Microsoft's C++ ABI.
#pragma once

#include "openni_win32_types.h"
