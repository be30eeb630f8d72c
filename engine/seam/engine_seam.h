/* The seam between the library and the device engine: the engine's 13
 * members as plain C functions (engine_adapter.cpp). The engine's classes
 * are C++, and C++ names and calls follow the compiler's ABI: on Linux the
 * engine is a GCC library like everything else, but on Windows it is built
 * with Visual C++, whose ABI mingw's GCC does not speak. The adapter is
 * compiled in the engine's ABI (by GCC on Linux, by clang in Microsoft's ABI
 * on Windows) and everyone else calls these functions, which only pass
 * plain types.
 *
 * The engine's objects live in storage of the caller's (engine_objects.h
 * reserves it): the adapter constructs them there and destroys them there.
 * An exception thrown by the engine never leaves a call: it becomes
 * ENGINE_SEAM_EXCEPTION_STATUS. */
#pragma once

#include <XnStatus.h>

/* The storage that the adapter is handed for each object: room for a far
 * larger object than the engine's header declares (the real engine's
 * objects may hold more than the header shows), aligned for any member,
 * and followed by a guard tail of ENGINE_GUARD_SIZE bytes that the caller
 * fills with a pattern and checks once the object is gone. */
#define ENGINE_DEVICE_STORAGE_SIZE 4096
#define ENGINE_PROPERTY_SET_STORAGE_SIZE 1024
#define ENGINE_STORAGE_ALIGNMENT 16
#define ENGINE_GUARD_SIZE 256
#define ENGINE_GUARD_BYTE 0xA5

/* What a call returns when the engine raised an exception inside it: the
 * status that the simulated engine gives for an exception caught at its own
 * edge, so a host sees the same outcome whichever side caught it. */
#define ENGINE_SEAM_EXCEPTION_STATUS XN_STATUS_ERROR

#ifdef __cplusplus
extern "C" {
#endif

/* An XnVDevice, constructed in storage with the argument flags, and its end. */
XnStatus EngineSeamDeviceConstruct(void* storage, int flags);
XnStatus EngineSeamDeviceDestroy(void* storage);

XnStatus EngineSeamEngineInit(const XnChar* initString, const XnChar* directory);
XnStatus EngineSeamEngineShutdown(void);

/* properties is an XnVPropertySet's storage, or null. */
XnStatus EngineSeamCreateSensor(void* device, const XnChar* connection, void* properties, int mode);
XnStatus EngineSeamGetProperty(const void* device, const XnChar* module, const XnChar* property, void* data,
                               XnUInt32 size);
XnStatus EngineSeamSetPropertyBuffer(void* device, const XnChar* module, const XnChar* property, void* data,
                                     XnUInt32 size);
XnStatus EngineSeamSetPropertyValue(void* device, const XnChar* module, const XnChar* property, XnUInt64 value);
XnStatus EngineSeamClose(void* device);

/* An XnVPropertySet, constructed in storage, and its end. */
XnStatus EngineSeamPropertySetConstruct(void* storage);
XnStatus EngineSeamPropertySetDestroy(void* storage);
XnStatus EngineSeamAddModule(void* properties, const XnChar* module);
XnStatus EngineSeamAddProperty(void* properties, const XnChar* module, const XnChar* property, XnUInt64 value);

#ifdef __cplusplus
}
#endif
