// In-process control of the simulated sensor, and the engine's one state.
#include <new>

#include "sim_engine.h"

namespace sim::detail
{

namespace
{

alignas(Engine) unsigned char storage[sizeof(Engine)];
Engine* engine = nullptr;

// When the engine library itself is unloaded (a host that unloads the
// upgrade library takes the engine with it), the heap that its state holds
// goes back; a fresh state, which holds nothing on the heap, stays in its
// place for any device that is destroyed later.
struct ReleaseAtUnload
{
    ~ReleaseAtUnload()
    {
        if (engine == nullptr)
            return;
        // destroyed, not assigned over: an assignment may keep a buffer (a
        // string's), and nothing destroys this storage after the unload
        engine->~Engine();
        engine = new (storage) Engine();
    }
} releaseAtUnload;

} // namespace

Engine& TheEngine()
{
    // Built in static storage, allocating nothing, and never destroyed while
    // the engine library is loaded.
    if (engine == nullptr)
        engine = new (storage) Engine();
    return *engine;
}

} // namespace sim::detail

namespace sim
{

using detail::Engine;
using detail::TheEngine;

// Nothing thrown inside leaves a control call; a failed one does nothing.
#define SIM_GUARD(body, fallback) \
    try                           \
    {                             \
        body                      \
    }                             \
    catch (...)                   \
    {                             \
        fallback;                 \
    }

void UseInMemorySensor(const SimSensorState& state)
{
    SIM_GUARD(
        {
            Engine& engine = TheEngine();
            SimSensorState sensor = state;
            std::vector<SimFault> faults = std::move(sensor.faults);
            std::vector<SimImageSwap> swaps = std::move(sensor.swaps);
            sensor.faults.clear();
            sensor.swaps.clear();
            detail::CloseSensor(engine);
            engine.inMemory = true;
            engine.fileStore = detail::FileStore();
            engine.memoryStore.Load(faults, swaps);
            engine.sensor = std::move(sensor);
            engine.faults.SetLoaded(std::move(faults));
            engine.swaps = std::move(swaps);
        },
        return )
}

void UseSensorFile()
{
    SIM_GUARD(
        {
            Engine& engine = TheEngine();
            detail::CloseSensor(engine);
            engine.inMemory = false;
            engine.memoryStore.Load({}, {});
            engine.sensor = SimSensorState();
            engine.faults.SetLoaded({});
            engine.swaps.clear();
        },
        return )
}

void ResetEngine(){// the old state goes, its hold with it, and a fresh load's takes its place
                   SIM_GUARD({ TheEngine() = Engine(); }, return )}

SimSensorState CurrentState(){SIM_GUARD(
    {
        const Engine& engine = TheEngine();
        SimSensorState state = engine.sensor;
        state.faults = engine.faults.All();
        state.swaps = engine.swaps;
        return state;
    },
    return SimSensorState())}

std::string SensorFilePath(){SIM_GUARD({ return TheEngine().sensorPath; }, return std::string())}

std::map<uint32_t, std::vector<uint8_t>> FlashContents()
{
    SIM_GUARD({ return TheEngine().memoryStore.Bytes(); }, return {})
}

void SetKeepFlashBytes(bool keep)
{
    TheEngine().memoryStore.SetKeepBytes(keep);
}

void AddFault(const SimFault& fault)
{
    SIM_GUARD({ TheEngine().faults.Add(fault); }, return )
}

void ClearFaults()
{
    TheEngine().faults.Clear();
}

void ResetCallCounters()
{
    TheEngine().faults.ResetCounters();
}

std::vector<JournalEntry> Journal()
{
    SIM_GUARD({ return TheEngine().journal.entries; }, return {})
}

void ClearJournal()
{
    TheEngine().journal.entries.clear();
}

void SetKeepJournal(bool keep)
{
    Engine& engine = TheEngine();
    engine.journal.keep = keep;
    if (!keep)
        engine.journal.entries.clear();
}

uint64_t CallCount()
{
    return TheEngine().faults.CallCount();
}

void SetFlashDelayMs(unsigned milliseconds)
{
    TheEngine().delayMs = milliseconds;
}

void OnDeviceDestroyed(std::function<void()> hook)
{
    TheEngine().onDeviceDestroyed = std::move(hook);
}

void SetDeviceFootprint(unsigned bytes)
{
    TheEngine().deviceFootprint = bytes;
}

} // namespace sim
