// The engine's two objects as the library, its tests and the benchmarks
// hold them: each in reserved storage of its own (engine_seam.h), reached
// through the seam's functions, so the call sites read as calls of the
// engine's members.
//
// The engine's header does not give the size of its objects, and a real
// engine's constructor may write far past the size that the header shows.
// So each object gets storage many times larger, followed by a guard tail
// filled with a pattern; GuardIntact tells whether the engine wrote into the
// tail, which is an engine that outgrew its storage.
#pragma once

#include <XnGeneralBuffer.h>
#include <XnStatus.h>

#include <cstddef>
#include <cstring>

#include "device_engine.h"
#include "engine_seam.h"

template <size_t Size>
class EngineStorage
{
public:
    EngineStorage() { std::memset(bytes_ + Size, ENGINE_GUARD_BYTE, ENGINE_GUARD_SIZE); }

    void* Object() { return bytes_; }
    const void* Object() const { return bytes_; }

    // No byte of the guard tail changed.
    bool GuardIntact() const
    {
        for (size_t i = Size; i < Size + ENGINE_GUARD_SIZE; ++i)
            if (bytes_[i] != ENGINE_GUARD_BYTE)
                return false;
        return true;
    }

private:
    alignas(ENGINE_STORAGE_ALIGNMENT) unsigned char bytes_[Size + ENGINE_GUARD_SIZE];
};

// An XnVPropertySet: the start-up properties handed to CreateSensor.
class EnginePropertySet
{
public:
    EnginePropertySet()
    {
        constructed_ = (status_ = EngineSeamPropertySetConstruct(storage_.Object())) == XN_STATUS_OK;
    }
    ~EnginePropertySet() { Destroy(); }
    EnginePropertySet(const EnginePropertySet&) = delete;
    EnginePropertySet& operator=(const EnginePropertySet&) = delete;

    XnStatus AddModule(const XnChar* module)
    {
        return constructed_ ? EngineSeamAddModule(storage_.Object(), module) : status_;
    }
    XnStatus AddProperty(const XnChar* module, const XnChar* property, XnUInt64 value)
    {
        return constructed_ ? EngineSeamAddProperty(storage_.Object(), module, property, value) : status_;
    }

    // Ends the engine's object now (once); false when its storage's guard
    // tail was written.
    bool Destroy()
    {
        if (constructed_)
        {
            EngineSeamPropertySetDestroy(storage_.Object());
            status_ = XN_STATUS_INVALID_OPERATION; // no object to call now
        }
        constructed_ = false;
        return storage_.GuardIntact();
    }

    // The set as CreateSensor takes it: null when it was never made.
    void* Object() { return constructed_ ? storage_.Object() : nullptr; }

private:
    EngineStorage<ENGINE_PROPERTY_SET_STORAGE_SIZE> storage_;
    bool constructed_ = false;
    XnStatus status_ = XN_STATUS_OK; // the construction's, or that of no object
};

// An XnVDevice. A device whose construction failed (the engine raised an
// exception) answers every call with that status; a destroyed one with
// XN_STATUS_INVALID_OPERATION.
class EngineDevice
{
public:
    explicit EngineDevice(int flags)
    {
        constructed_ = (status_ = EngineSeamDeviceConstruct(storage_.Object(), flags)) == XN_STATUS_OK;
    }
    ~EngineDevice() { Destroy(); }
    EngineDevice(const EngineDevice&) = delete;
    EngineDevice& operator=(const EngineDevice&) = delete;

    static XnStatus EngineInit(const XnChar* initString, const XnChar* directory)
    {
        return EngineSeamEngineInit(initString, directory);
    }
    static XnStatus EngineShutdown() { return EngineSeamEngineShutdown(); }

    // properties may be null.
    XnStatus CreateSensor(const XnChar* connection, EnginePropertySet* properties, XnDeviceSharingMode mode)
    {
        return constructed_ ? EngineSeamCreateSensor(storage_.Object(), connection,
                                                     properties != nullptr ? properties->Object() : nullptr, mode)
                            : status_;
    }
    XnStatus GetProperty(const XnChar* module, const XnChar* property, const XnGeneralBuffer& value) const
    {
        return constructed_ ? EngineSeamGetProperty(storage_.Object(), module, property, value.pData, value.nDataSize)
                            : status_;
    }
    XnStatus SetProperty(const XnChar* module, const XnChar* property, const XnGeneralBuffer& value)
    {
        return constructed_
                   ? EngineSeamSetPropertyBuffer(storage_.Object(), module, property, value.pData, value.nDataSize)
                   : status_;
    }
    XnStatus SetProperty(const XnChar* module, const XnChar* property, XnUInt64 value)
    {
        return constructed_ ? EngineSeamSetPropertyValue(storage_.Object(), module, property, value) : status_;
    }
    XnStatus Close() { return constructed_ ? EngineSeamClose(storage_.Object()) : status_; }

    // Ends the engine's object now (once); false when its storage's guard
    // tail was written.
    bool Destroy()
    {
        if (constructed_)
        {
            EngineSeamDeviceDestroy(storage_.Object());
            status_ = XN_STATUS_INVALID_OPERATION; // no object to call now
        }
        constructed_ = false;
        return storage_.GuardIntact();
    }

private:
    EngineStorage<ENGINE_DEVICE_STORAGE_SIZE> storage_;
    bool constructed_ = false;
    XnStatus status_ = XN_STATUS_OK; // the construction's, or that of no object
};
