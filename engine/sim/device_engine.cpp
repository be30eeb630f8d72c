// The engine's calls (sim_core.h): each one is counted for the faults,
// checked, carried out by the simulated sensor and written to the journal.
// Nothing thrown inside leaves a call: it becomes a status. Only a fault
// that asks for one raises an exception, as an engine's own would be raised.
#include <XnOS.h>

#include <cstring>
#include <new>

#include "sim_core.h"
#include "sim_engine.h"
#include "sim_platform.h"

using sim::detail::Engine;
using sim::detail::Json;
using sim::detail::TheEngine;

namespace
{

// What a pair of module and property names resolves to. The get and set calls switch on it, each
// handling its own subset; a known property used with the wrong call is told apart from Unknown.
enum class Property
{
    Unknown,
    Version,
    FileList,
    FileAttributes,
    DeleteFile,
    FlashFile,
    Reset,
    ResetSensorOnStartup,
};

// Only the device module has properties here. Null names give Unknown instead of reaching strcmp,
// which matters because callers look names up before any other check.
Property Lookup(const XnChar* module, const XnChar* property)
{
    if (module == nullptr || property == nullptr || std::strcmp(module, XN_EE_MODULE_DEVICE) != 0)
        return Property::Unknown;
    static const struct
    {
        const char* name;
        Property property;
    } kProperties[] = {
        {XN_EE_PROPERTY_VERSION, Property::Version},
        {XN_EE_PROPERTY_FILE_LIST, Property::FileList},
        {XN_EE_PROPERTY_FILE_ATTRIBUTES, Property::FileAttributes},
        {XN_EE_PROPERTY_DELETE_FILE, Property::DeleteFile},
        {XN_EE_PROPERTY_FLASH_FILE, Property::FlashFile},
        {XN_EE_PROPERTY_RESET, Property::Reset},
        {XN_EE_PROPERTY_RESET_SENSOR_ON_STARTUP, Property::ResetSensorOnStartup},
    };
    for (const auto& known : kProperties)
        if (std::strcmp(property, known.name) == 0)
            return known.property;
    return Property::Unknown;
}

// The caller's buffer as a record, decoded once for each call: what the
// journal shows and what the sensor acts on. A buffer of another size than
// the record's, or without data (nullStatus), holds none.
template <typename Record>
XnStatus DecodeRecord(const XnGeneralBuffer& buffer, XnStatus nullStatus, Record& record)
{
    // Size comes before the pointer, so a null buffer of the wrong size is reported as a wrong
    // size.
    if (buffer.nDataSize != sizeof(Record))
        return XN_STATUS_INVALID_BUFFER_SIZE;
    if (buffer.pData == nullptr)
        return nullStatus;
    // Copied rather than cast, so the caller's buffer needs no particular alignment.
    std::memcpy(&record, buffer.pData, sizeof(Record));
    return XN_STATUS_OK;
}

Json Text(const XnChar* text)
{
    // A null pointer becomes JSON null, which keeps it distinct from an empty string in the
    // journal.
    return text != nullptr ? Json(text) : Json();
}

// A decoded record as the journal shows it, by its field names.
Json Described(const FlashFileList& list)
{
    return Json{{"Count", static_cast<unsigned>(list.Count)}};
}

Json Described(const FileAttributesRequest& request)
{
    return Json{{"Id", static_cast<unsigned>(request.Id)}, {"Attributes", static_cast<unsigned>(request.Attributes)}};
}

Json Described(const FlashFileRequest& request)
{
    return Json{{"FlashOffset", static_cast<uint32_t>(request.FlashOffset)},
                {"ImagePath", Text(request.ImagePath)},
                {"Attributes", static_cast<unsigned>(request.Attributes)}};
}

// One engine call: journalled as begun, counted, possibly faulted, carried
// out, journalled with its status. The journal's value is taken before the
// call, as the caller gave it.
template <typename Describe, typename Body>
XnStatus JournalledCall(const char* call, const XnChar* module, const XnChar* property, Describe describe, Body body,
                        bool& raise) noexcept
{
    // Stands if TheEngine throws before anything sets a status.
    XnStatus status = XN_STATUS_ERROR;
    Engine* engine = nullptr;
    bool journal = false;
    Json value;
    try
    {
        engine = &TheEngine();
        // Asked once and kept, so Begin and Record agree for the whole call even if the body
        // changes the journal's settings, as EngineInit's may. It also stays false when TheEngine
        // throws, which keeps the null engine pointer from being used below.
        journal = engine->journal.Wanted();
        if (journal)
        {
            value = describe();
            try
            {
                engine->journal.Begin(call, module, property, value);
            }
            catch (...)
            {
                // A journal that can't be written must not change the call.
            }
        }
        // A hit skips the body, so the faulted call does nothing to the sensor, and status and
        // raise stay as Hit left them.
        if (!engine->faults.Hit(call, property, status, raise))
            status = body(*engine);
    }
    catch (const std::bad_alloc&)
    {
        status = XN_STATUS_ALLOC_FAILED;
    }
    catch (...)
    {
        status = XN_STATUS_ERROR;
    }
    // Placed after the outer handlers, so a call that ended in an exception is recorded too, with
    // the status it was turned into.
    if (journal)
    {
        try
        {
            engine->journal.Record(call, module, property, value, status);
        }
        catch (...)
        {
            // A journal that can't be written must not change the call's answer.
        }
    }
    return status;
}

// A call as the engine makes it: journalled, and then, when its fault says
// so, ended by an exception in place of its status.
template <typename Describe, typename Body>
XnStatus EngineCall(const char* call, const XnChar* module, const XnChar* property, Describe describe, Body body)
{
    bool raise = false;
    const XnStatus status = JournalledCall(call, module, property, describe, body, raise);
    // Raised here and not in JournalledCall, which is noexcept: an exception leaving that function
    // would end the process. By now the call's status has been recorded, and the exception takes
    // its place for the caller.
    if (raise)
        sim::detail::platform::RaiseEngineException();
    return status;
}

Json NoValue()
{
    return Json();
}

} // namespace

extern "C" {

// Bypasses EngineCall, so a destruction is neither counted for faults nor written to the journal
// here.
void SimCoreDeviceDestroyed(const void* device)
{
    // A device that goes away closes the sensor it opened.
    try
    {
        Engine& engine = TheEngine();
        // Another device may hold the sensor; destroying one that isn't the owner must leave it
        // open.
        if (engine.owner == device)
            sim::detail::CloseSensor(engine);
        // Runs for owners and other devices alike, after the sensor has been closed.
        if (engine.onDeviceDestroyed)
            engine.onDeviceDestroyed();
    }
    catch (...)
    {
    }
}

XnStatus SimCoreEngineInit(const XnChar* initString, const XnChar* directory)
{
    return EngineCall(
        "EngineInit", nullptr, nullptr,
        [&] {
            return Json{{"initString", Text(initString)}, {"directory", Text(directory)}};
        },
        [&](Engine& engine) -> XnStatus {
            sim::detail::ResolveJournalPath();
            const std::string path = sim::detail::SensorFilePath(directory);
            std::vector<sim::SimFault> faults;
            std::vector<sim::SimImageSwap> swaps;
            const XnStatus status = engine.Store().ReadSettings(path, faults, swaps);
            if (status != XN_STATUS_OK)
                return status;
            engine.faults.SetLoaded(std::move(faults));
            engine.swaps = std::move(swaps);
            engine.sensorPath = path;
            engine.started = true;
            return XN_STATUS_OK;
        });
}

XnStatus SimCoreEngineShutdown(void)
{
    return EngineCall("EngineShutdown", nullptr, nullptr, NoValue, [](Engine& engine) -> XnStatus {
        if (!engine.started)
            return sim::kStatusEngineNotStarted;
        // Cleared before closing, so the engine counts as stopped even if CloseSensor throws. A
        // second shutdown is then answered with kStatusEngineNotStarted.
        engine.started = false;
        sim::detail::CloseSensor(engine);
        return XN_STATUS_OK;
    });
}

XnStatus SimCoreCreateSensor(const void* device, const XnChar* connection, const void* set, int mode)
{
    // The pointer arrives untyped and must refer to a sim::detail::PropertySet, or be null. The
    // set is read only for the journal.
    const auto* properties = static_cast<const sim::detail::PropertySet*>(set);
    return EngineCall(
        "CreateSensor", nullptr, nullptr,
        [&] {
            // Starts as an object, so a null set and an empty one both show as {} and not as null.
            Json modules = Json::object();
            if (properties != nullptr)
                for (const auto& module : properties->modules)
                {
                    Json values = Json::object();
                    for (const auto& property : module.properties)
                        values[property.name] = property.value;
                    modules[module.name] = std::move(values);
                }
            return Json{{"connection", Text(connection)}, {"mode", mode}, {"properties", modules}};
        },
        [&](Engine& engine) -> XnStatus {
            if (!engine.started)
                return sim::kStatusEngineNotStarted;
            // The connection text and "ResetSensorOnStartup" change nothing
            // on the one simulated sensor; the sharing mode decides its hold.
            return sim::detail::OpenSensor(engine, static_cast<XnDeviceSharingMode>(mode), device);
        });
}

// Decodes the buffer once, before EngineCall, because both the journal's value and the body need
// the result. A decoding error is held back until the body reports it, so the call is still
// counted and journalled. The device argument is unused, as there is one simulated sensor.
XnStatus SimCoreGetProperty(const void*, const XnChar* module, const XnChar* property, void* data, XnUInt32 size)
{
    const XnGeneralBuffer value = XnGeneralBufferPack(data, size);
    const Property which = Lookup(module, property);
    FirmwareVersion version{};
    FlashFileList list{};
    XnStatus decoded = XN_STATUS_OK;
    if (which == Property::Version)
        decoded = DecodeRecord(value, XN_STATUS_NULL_OUTPUT_PTR, version);
    else if (which == Property::FileList)
        decoded = DecodeRecord(value, XN_STATUS_NULL_OUTPUT_PTR, list);
    // A file list is journalled with the Count that the caller passed in, taken before
    // FillFileList can change it.
    return EngineCall(
        "GetProperty", module, property,
        [&] { return which == Property::FileList && decoded == XN_STATUS_OK ? Described(list) : Json(); },
        [&](Engine& engine) -> XnStatus {
            // The order of the checks decides the answer: a closed sensor first, then an unknown
            // property, then a bad buffer. A null buffer for the version on a closed sensor
            // therefore gives XN_STATUS_DEVICE_NOT_CONNECTED.
            if (!engine.Open())
                return XN_STATUS_DEVICE_NOT_CONNECTED;
            switch (which)
            {
            case Property::Unknown:
                return XN_STATUS_NO_SUCH_PROPERTY;
            case Property::Version:
            {
                if (decoded != XN_STATUS_OK)
                    return decoded;
                sim::detail::FillVersion(engine, version);
                std::memcpy(value.pData, &version, sizeof(version));
                return XN_STATUS_OK;
            }
            case Property::FileList:
            {
                if (decoded != XN_STATUS_OK)
                    return decoded;
                const XnStatus status = sim::detail::FillFileList(engine, list);
                // The list was filled in a local copy, so on failure the caller's buffer keeps its
                // contents.
                if (status == XN_STATUS_OK)
                    std::memcpy(value.pData, &list, sizeof(list));
                return status;
            }
            // Known properties that can't be read, such as DeleteFile or Reset.
            default:
                return sim::kStatusWrongOperation;
            }
        });
}

XnStatus SimCoreSetPropertyBuffer(const void*, const XnChar* module, const XnChar* property, void* data, XnUInt32 size)
{
    const XnGeneralBuffer value = XnGeneralBufferPack(data, size);
    const Property which = Lookup(module, property);
    FileAttributesRequest attributes{};
    FlashFileRequest flash{};
    XnStatus decoded = XN_STATUS_OK;
    if (which == Property::FileAttributes)
        decoded = DecodeRecord(value, XN_STATUS_NULL_INPUT_PTR, attributes);
    else if (which == Property::FlashFile)
        decoded = DecodeRecord(value, XN_STATUS_NULL_INPUT_PTR, flash);
    return EngineCall(
        "SetProperty", module, property,
        [&] {
            if (decoded != XN_STATUS_OK)
                return Json();
            if (which == Property::FileAttributes)
                return Described(attributes);
            if (which == Property::FlashFile)
                return Described(flash);
            return Json();
        },
        [&](Engine& engine) -> XnStatus {
            if (!engine.Open())
                return XN_STATUS_DEVICE_NOT_CONNECTED;
            switch (which)
            {
            case Property::Unknown:
                return XN_STATUS_NO_SUCH_PROPERTY;
            case Property::FileAttributes:
                return decoded != XN_STATUS_OK ? decoded : sim::detail::SetFileAttributes(engine, attributes);
            case Property::FlashFile:
                return decoded != XN_STATUS_OK ? decoded : sim::detail::FlashFile(engine, flash);
            default:
                return sim::kStatusWrongOperation;
            }
        });
}

XnStatus SimCoreSetPropertyValue(const void*, const XnChar* module, const XnChar* property, XnUInt64 value)
{
    const Property which = Lookup(module, property);
    // The value is journalled whatever the property is, even an unknown one.
    return EngineCall(
        "SetProperty", module, property, [&] { return Json(value); },
        [&](Engine& engine) -> XnStatus {
            if (!engine.Open())
                return XN_STATUS_DEVICE_NOT_CONNECTED;
            switch (which)
            {
            case Property::Unknown:
                return XN_STATUS_NO_SUCH_PROPERTY;
            case Property::DeleteFile:
                return sim::detail::DeleteFile(engine, value);
            case Property::Reset:
                return sim::detail::ResetSensor(engine);
            // Accepted without effect, though the sensor must be open for it to be accepted.
            case Property::ResetSensorOnStartup:
                return XN_STATUS_OK;
            default:
                return sim::kStatusWrongOperation;
            }
        });
}

XnStatus SimCoreClose(const void*)
{
    return EngineCall("Close", nullptr, nullptr, NoValue, [](Engine& engine) -> XnStatus {
        // Closing a sensor that isn't open is an error here, whereas SimCoreEngineShutdown calls
        // CloseSensor without asking.
        if (!engine.Open())
            return XN_STATUS_DEVICE_NOT_CONNECTED;
        sim::detail::CloseSensor(engine);
        return XN_STATUS_OK;
    });
}

// Neither counted nor journalled. An answer of 0 can also mean that the engine couldn't be reached
// because TheEngine threw.
unsigned SimCoreDeviceFootprint(void)
{
    try
    {
        return TheEngine().deviceFootprint;
    }
    catch (...)
    {
        return 0;
    }
}

} // extern "C"
