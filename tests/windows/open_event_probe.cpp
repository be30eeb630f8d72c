// Opens the named event given as its one argument with OpenNI, as the library
// does to see whether the sensor server runs, and exits with the status.
#include <XnOS.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return -1;
    XN_EVENT_HANDLE event = nullptr;
    const XnStatus status = xnOSOpenNamedEvent(&event, argv[1]);
    if (status == XN_STATUS_OK)
        xnOSCloseEvent(&event);
    return static_cast<int>(status);
}
