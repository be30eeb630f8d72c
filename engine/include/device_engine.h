// The device engine: the classes through which a caller starts the engine,
// opens the sensor, and gets and sets the properties of its "Device" module.
// Records and property names are in device_records.h. Every operation but the
// constructors and destructors returns an XnStatus; 0 means done.
#pragma once

#include <XnGeneralBuffer.h>
#include <XnStatus.h>

// The engine's exports: on Windows exported by the engine's DLL (which
// defines XN_EE_EXPORTS) and imported by everyone else.
#if defined(_WIN32)
#if defined(XN_EE_EXPORTS)
#define XN_EE_API __declspec(dllexport)
#else
#define XN_EE_API __declspec(dllimport)
#endif
#else
#define XN_EE_API __attribute__((visibility("default")))
#endif

enum XnDeviceSharingMode
{
    XN_DEVICE_EXCLUSIVE = 0,
    XN_DEVICE_SHARED = 1,
};

// Start-up properties handed to CreateSensor: modules, each with named
// 64-bit values. The set may be destroyed once CreateSensor has returned.
class XN_EE_API XnVPropertySet
{
public:
    XnVPropertySet();
    ~XnVPropertySet();
    XnVPropertySet(const XnVPropertySet&) = delete;
    XnVPropertySet& operator=(const XnVPropertySet&) = delete;

    XnStatus AddModule(const XnChar* module);
    XnStatus AddProperty(const XnChar* module, const XnChar* property, XnUInt64 value);

private:
    friend class XnVDevice; // CreateSensor reads the set
    struct Impl;            // the engine's own
    Impl* impl_;
};

// The sensor as the engine presents it. EngineInit starts the engine with an
// initialisation text and the directory it works in; CreateSensor opens the
// sensor named by a connection text; Close closes it and EngineShutdown ends
// the engine.
class XN_EE_API XnVDevice
{
public:
    explicit XnVDevice(int flags);
    ~XnVDevice();
    XnVDevice(const XnVDevice&) = delete;
    XnVDevice& operator=(const XnVDevice&) = delete;

    static XnStatus EngineInit(const XnChar* initString, const XnChar* directory);
    static XnStatus EngineShutdown();

    XnStatus CreateSensor(const XnChar* connection, XnVPropertySet* properties, XnDeviceSharingMode mode);
    XnStatus GetProperty(const XnChar* module, const XnChar* property, const XnGeneralBuffer& value) const;
    XnStatus SetProperty(const XnChar* module, const XnChar* property, const XnGeneralBuffer& value);
    XnStatus SetProperty(const XnChar* module, const XnChar* property, XnUInt64 value);
    XnStatus Close();

private:
    [[maybe_unused]] int flags_;
};
