// The engine's classes, each member forwarded to the simulated engine's C
// core (sim_core.h). On Windows this file is compiled by clang in
// Microsoft's C++ ABI, so the engine's library exports the names, calling
// conventions and layouts of an engine built with Visual C++; it may then
// use nothing of a C++ runtime (no new or delete, no exceptions, no
// standard library), which is why it is this thin. Elsewhere GCC compiles
// it like the rest.
#include "device_engine.h"
#include "sim_core.h"

XnVPropertySet::XnVPropertySet() : impl_(static_cast<Impl*>(SimCorePropertySetCreate()))
{
}

XnVPropertySet::~XnVPropertySet()
{
    SimCorePropertySetDestroy(impl_);
}

XnStatus XnVPropertySet::AddModule(const XnChar* module)
{
    return SimCoreAddModule(impl_, module);
}

XnStatus XnVPropertySet::AddProperty(const XnChar* module, const XnChar* property, XnUInt64 value)
{
    return SimCoreAddProperty(impl_, module, property, value);
}

XnVDevice::XnVDevice(int flags) : flags_(flags)
{
    // a test's engine that is larger than its header: the bytes after the
    // header's members are the engine's own, and it writes them all
    volatile unsigned char* const bytes = reinterpret_cast<unsigned char*>(this);
    const unsigned footprint = SimCoreDeviceFootprint();
    for (unsigned i = sizeof(*this); i < footprint; ++i)
        bytes[i] = static_cast<unsigned char>(i);
}

XnVDevice::~XnVDevice()
{
    SimCoreDeviceDestroyed(this);
}

XnStatus XnVDevice::EngineInit(const XnChar* initString, const XnChar* directory)
{
    return SimCoreEngineInit(initString, directory);
}

XnStatus XnVDevice::EngineShutdown()
{
    return SimCoreEngineShutdown();
}

XnStatus XnVDevice::CreateSensor(const XnChar* connection, XnVPropertySet* properties, XnDeviceSharingMode mode)
{
    return SimCoreCreateSensor(this, connection, properties != nullptr ? properties->impl_ : nullptr, mode);
}

XnStatus XnVDevice::GetProperty(const XnChar* module, const XnChar* property, const XnGeneralBuffer& value) const
{
    return SimCoreGetProperty(this, module, property, value.pData, value.nDataSize);
}

XnStatus XnVDevice::SetProperty(const XnChar* module, const XnChar* property, const XnGeneralBuffer& value)
{
    return SimCoreSetPropertyBuffer(this, module, property, value.pData, value.nDataSize);
}

XnStatus XnVDevice::SetProperty(const XnChar* module, const XnChar* property, XnUInt64 value)
{
    return SimCoreSetPropertyValue(this, module, property, value);
}

XnStatus XnVDevice::Close()
{
    return SimCoreClose(this);
}
