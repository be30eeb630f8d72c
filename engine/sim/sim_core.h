// The simulated engine's calls as plain C functions: what the engine's
// classes (engine_facade.cpp) forward each member to. The facade is compiled
// in the ABI that the engine's callers expect, Microsoft's on Windows, where
// it can reach nothing of the rest of the engine but plain functions; the
// rest, built by GCC, is behind these. device is the identity of the
// XnVDevice that makes the call; properties is an XnVPropertySet's own set.
#pragma once

#include <XnStatus.h>

#ifdef __cplusplus
extern "C" {
#endif

void SimCoreDeviceDestroyed(const void* device);
XnStatus SimCoreEngineInit(const XnChar* initString, const XnChar* directory);
XnStatus SimCoreEngineShutdown(void);
XnStatus SimCoreCreateSensor(const void* device, const XnChar* connection, const void* properties, int mode);
XnStatus SimCoreGetProperty(const void* device, const XnChar* module, const XnChar* property, void* data,
                            XnUInt32 size);
XnStatus SimCoreSetPropertyBuffer(const void* device, const XnChar* module, const XnChar* property, void* data,
                                  XnUInt32 size);
XnStatus SimCoreSetPropertyValue(const void* device, const XnChar* module, const XnChar* property, XnUInt64 value);
XnStatus SimCoreClose(const void* device);

// Bytes that a new device writes over itself, from its start (0: none): a
// test's engine whose objects are larger than its header says.
unsigned SimCoreDeviceFootprint(void);

void* SimCorePropertySetCreate(void);
void SimCorePropertySetDestroy(void* properties);
XnStatus SimCoreAddModule(void* properties, const XnChar* module);
XnStatus SimCoreAddProperty(void* properties, const XnChar* module, const XnChar* property, XnUInt64 value);

#ifdef __cplusplus
}
#endif
