// OpenNI's types that the engine's classes take, for a file compiled in
// Microsoft's C++ ABI without OpenNI's or the system's headers (neither
// compiles in that mode). Spelled exactly as OpenNI's Win32 platform header
// spells them: the spelling is part of each member's decorated name, so
// `unsigned __int64` is not `unsigned long long` here. A test of the Windows
// build compares them with OpenNI's own (QU_OPENNI_STANDIN_NAMESPACE puts
// them in a namespace of that name, beside OpenNI's).
#pragma once

#ifdef QU_OPENNI_STANDIN_NAMESPACE
namespace QU_OPENNI_STANDIN_NAMESPACE
{
#endif

typedef char XnChar;
typedef unsigned int XnUInt32;
typedef unsigned __int64 XnUInt64;
typedef XnUInt32 XnStatus;

typedef struct XnGeneralBuffer
{
    void* pData;
    XnUInt32 nDataSize;
} XnGeneralBuffer;

// OpenNI's generic failure (the first code of its own group), which the
// adapter returns for an engine's exception.
static const XnStatus XN_STATUS_ERROR = 0x00010001;

#ifdef QU_OPENNI_STANDIN_NAMESPACE
}
#endif

#ifndef XN_STATUS_OK
#define XN_STATUS_OK ((XnStatus)0)
#endif
