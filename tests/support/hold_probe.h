// Another process on the simulated sensor of the current directory: the
// program sim_hold_probe, which opens the sensor in a mode and makes the
// engine calls that it is told to, one at a time, until its input ends. The
// tests of the sensor's hold, on every system, start it with StartProgram.
#pragma once

#include <XnStatus.h>
#include <device_records.h>
#include <engine_objects.h>

#include <vector>

#include "test_platform.h"

// Starts the engine as the library does and opens the sensor in mode: what
// the probe's kProbeOpen does, and the engine's tests in their own process.
inline XnStatus OpenSensorAsTheLibraryDoes(EngineDevice& device, XnDeviceSharingMode mode)
{
    const XnStatus status = EngineDevice::EngineInit("", Native("./").c_str());
    if (status != XN_STATUS_OK)
        return status;
    EnginePropertySet startup;
    startup.AddModule(XN_EE_MODULE_DEVICE);
    startup.AddProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_RESET_SENSOR_ON_STARTUP, 0);
    return device.CreateSensor("*:0", &startup, mode);
}

// Its argument: the mode of its open.
constexpr const char* kProbeExclusive = "exclusive";
constexpr const char* kProbeShared = "shared";
// Its commands, one letter each; each is answered with the call's status.
constexpr char kProbeOpen = 'o';     // EngineInit, and CreateSensor in the mode
constexpr char kProbeChange = 'a';   // the attributes of one file set to 0: the sensor file is replaced
constexpr char kProbeFlash = 'f';    // FlashFile of the image kProbeFlashImage at kProbeFlashOffset
constexpr char kProbeClose = 'c';    // Close
constexpr char kProbeShutdown = 's'; // EngineShutdown
constexpr XnUInt16 kProbeChangedFileId = 1;
constexpr XnUInt32 kProbeFlashOffset = 0x2000;
constexpr const char* kProbeFlashImage = "image.bin";

// The probe, started in the current directory with this process's
// environment and the changes; its error output goes to this process's
// null device.
class HoldProbe
{
public:
    explicit HoldProbe(XnDeviceSharingMode mode, const std::vector<EnvChange>& changes = {});
    // Ends its input and waits for it to exit.
    ~HoldProbe();
    HoldProbe(const HoldProbe&) = delete;
    HoldProbe& operator=(const HoldProbe&) = delete;

    // The status of the call that command names, once the probe has made
    // it; XN_STATUS_ERROR when the probe did not start or did not answer.
    XnStatus Call(char command);
    // Sends command without waiting for its answer: a call that is to be
    // stopped midway. false when it could not be sent.
    bool Send(char command);
    // Ends its input: it exits as a program does.
    ChildExit Exit();
    // Ends it at once, inside whatever call it is in.
    ChildExit Kill();

private:
    ChildProcess process_;
    int commands_ = -1;
    int answers_ = -1;
};
