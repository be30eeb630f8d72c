// Another process on the simulated sensor of its current directory, for the
// tests of the sensor's hold (hold_probe.h): it opens the sensor in the mode
// of its one argument, "exclusive" or "shared", and makes the engine calls
// that the letters on its standard input name, one at a time, answering each
// with its status, an unsigned decimal number on a line of its standard output. It
// exits when its input ends.
#include <device_records.h>
#include <engine_objects.h>

#include <cstdio>
#include <cstring>

#include "hold_probe.h"

namespace
{
// The call of one command; XN_STATUS_ERROR for a letter that names none.
XnStatus Call(EngineDevice& device, XnDeviceSharingMode mode, int command)
{
    switch (command)
    {
    case kProbeOpen:
        return OpenSensorAsTheLibraryDoes(device, mode);
    case kProbeChange:
    {
        FileAttributesRequest request{kProbeChangedFileId, 0};
        return device.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FILE_ATTRIBUTES,
                                  XnGeneralBufferPack(&request, sizeof(request)));
    }
    case kProbeFlash:
    {
        FlashFileRequest request{kProbeFlashOffset, kProbeFlashImage, 0};
        return device.SetProperty(XN_EE_MODULE_DEVICE, XN_EE_PROPERTY_FLASH_FILE,
                                  XnGeneralBufferPack(&request, sizeof(request)));
    }
    case kProbeClose:
        return device.Close();
    case kProbeShutdown:
        return EngineDevice::EngineShutdown();
    default:
        return XN_STATUS_ERROR;
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || (std::strcmp(argv[1], kProbeExclusive) != 0 && std::strcmp(argv[1], kProbeShared) != 0))
    {
        std::fprintf(stderr, "usage: sim_hold_probe %s|%s\n", kProbeExclusive, kProbeShared);
        return 2;
    }
    const XnDeviceSharingMode mode =
        std::strcmp(argv[1], kProbeExclusive) == 0 ? XN_DEVICE_EXCLUSIVE : XN_DEVICE_SHARED;
    EngineDevice device(0);
    for (int command; (command = std::getchar()) != EOF;)
    {
        // line ends and blanks between the letters are no commands
        if (command == '\n' || command == '\r' || command == ' ')
            continue;
        std::printf("%u\n", static_cast<unsigned>(Call(device, mode, command)));
        std::fflush(stdout);
    }
    return 0;
}
