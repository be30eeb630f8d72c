// The engine's members as the seam's C functions (engine_seam.h). This file
// is compiled in the engine's C++ ABI: by GCC on Linux, by clang in
// Microsoft's ABI on Windows. There it may use nothing of Visual C++'s
// runtime, which mingw's libraries do not have: no new or delete, no
// exceptions or RTTI, no thread-safe statics, no standard library. So it
// takes its objects' storage from its caller and constructs them with a
// placement new of its own.
#include "device_engine.h"
#include "engine_call.h"
#include "engine_seam.h"

// Placement new: the object goes where its storage is.
inline void* operator new(decltype(sizeof 0), void* storage) noexcept
{
    return storage;
}

namespace
{

XnVDevice* Device(void* storage)
{
    return static_cast<XnVDevice*>(storage);
}

const XnVDevice* Device(const void* storage)
{
    return static_cast<const XnVDevice*>(storage);
}

XnVPropertySet* Properties(void* storage)
{
    return static_cast<XnVPropertySet*>(storage);
}

XnGeneralBuffer Buffer(void* data, XnUInt32 size)
{
    XnGeneralBuffer buffer;
    buffer.pData = data;
    buffer.nDataSize = size;
    return buffer;
}

} // namespace

extern "C" {

XnStatus EngineSeamDeviceConstruct(void* storage, int flags)
{
    XnStatus status = XN_STATUS_OK;
    ENGINE_CALL(new (storage) XnVDevice(flags), status);
    return status;
}

XnStatus EngineSeamDeviceDestroy(void* storage)
{
    XnStatus status = XN_STATUS_OK;
    ENGINE_CALL(Device(storage)->~XnVDevice(), status);
    return status;
}

XnStatus EngineSeamEngineInit(const XnChar* initString, const XnChar* directory)
{
    XnStatus status = XN_STATUS_OK;
    ENGINE_CALL(status = XnVDevice::EngineInit(initString, directory), status);
    return status;
}

XnStatus EngineSeamEngineShutdown(void)
{
    XnStatus status = XN_STATUS_OK;
    ENGINE_CALL(status = XnVDevice::EngineShutdown(), status);
    return status;
}

XnStatus EngineSeamCreateSensor(void* device, const XnChar* connection, void* properties, int mode)
{
    XnStatus status = XN_STATUS_OK;
    ENGINE_CALL(status = Device(device)->CreateSensor(connection, Properties(properties),
                                                      static_cast<XnDeviceSharingMode>(mode)),
                status);
    return status;
}

XnStatus EngineSeamGetProperty(const void* device, const XnChar* module, const XnChar* property, void* data,
                               XnUInt32 size)
{
    XnStatus status = XN_STATUS_OK;
    ENGINE_CALL(status = Device(device)->GetProperty(module, property, Buffer(data, size)), status);
    return status;
}

XnStatus EngineSeamSetPropertyBuffer(void* device, const XnChar* module, const XnChar* property, void* data,
                                     XnUInt32 size)
{
    XnStatus status = XN_STATUS_OK;
    ENGINE_CALL(status = Device(device)->SetProperty(module, property, Buffer(data, size)), status);
    return status;
}

XnStatus EngineSeamSetPropertyValue(void* device, const XnChar* module, const XnChar* property, XnUInt64 value)
{
    XnStatus status = XN_STATUS_OK;
    ENGINE_CALL(status = Device(device)->SetProperty(module, property, value), status);
    return status;
}

XnStatus EngineSeamClose(void* device)
{
    XnStatus status = XN_STATUS_OK;
    ENGINE_CALL(status = Device(device)->Close(), status);
    return status;
}

XnStatus EngineSeamPropertySetConstruct(void* storage)
{
    XnStatus status = XN_STATUS_OK;
    ENGINE_CALL(new (storage) XnVPropertySet(), status);
    return status;
}

XnStatus EngineSeamPropertySetDestroy(void* storage)
{
    XnStatus status = XN_STATUS_OK;
    ENGINE_CALL(Properties(storage)->~XnVPropertySet(), status);
    return status;
}

XnStatus EngineSeamAddModule(void* properties, const XnChar* module)
{
    XnStatus status = XN_STATUS_OK;
    ENGINE_CALL(status = Properties(properties)->AddModule(module), status);
    return status;
}

XnStatus EngineSeamAddProperty(void* properties, const XnChar* module, const XnChar* property, XnUInt64 value)
{
    XnStatus status = XN_STATUS_OK;
    ENGINE_CALL(status = Properties(properties)->AddProperty(module, property, value), status);
    return status;
}

} // extern "C"
