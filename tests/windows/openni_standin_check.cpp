// The stand-ins for OpenNI's types (engine/seam/msabi), with which the
// engine's adapter and the simulated engine's classes are compiled in
// Microsoft's ABI, are OpenNI's own Win32 types: the same types spelled the
// same way (the spelling is part of each decorated name) and the same
// buffer record. Checked when this file compiles; nothing runs.
#include <XnGeneralBuffer.h>
#include <XnStatus.h>

#include <cstddef>
#include <type_traits>

#define QU_OPENNI_STANDIN_NAMESPACE standin
#include "msabi/openni_win32_types.h"

static_assert(std::is_same_v<standin::XnChar, ::XnChar>);
static_assert(std::is_same_v<standin::XnChar, char>, "XnChar is char, not signed or unsigned char");
static_assert(std::is_same_v<standin::XnUInt32, ::XnUInt32>);
static_assert(std::is_same_v<standin::XnUInt32, unsigned int>, "XnUInt32 is unsigned int, not unsigned long");
static_assert(std::is_same_v<standin::XnUInt64, ::XnUInt64>);
static_assert(std::is_same_v<standin::XnStatus, ::XnStatus>);
static_assert(standin::XN_STATUS_ERROR == ::XN_STATUS_ERROR);

static_assert(std::is_class_v<::XnGeneralBuffer> && std::is_class_v<standin::XnGeneralBuffer>);
static_assert(sizeof(standin::XnGeneralBuffer) == sizeof(::XnGeneralBuffer));
static_assert(alignof(standin::XnGeneralBuffer) == alignof(::XnGeneralBuffer));
static_assert(std::is_same_v<decltype(standin::XnGeneralBuffer::pData), decltype(::XnGeneralBuffer::pData)>);
static_assert(std::is_same_v<decltype(standin::XnGeneralBuffer::nDataSize), decltype(::XnGeneralBuffer::nDataSize)>);
static_assert(offsetof(standin::XnGeneralBuffer, pData) == offsetof(::XnGeneralBuffer, pData));
static_assert(offsetof(standin::XnGeneralBuffer, nDataSize) == offsetof(::XnGeneralBuffer, nDataSize));
