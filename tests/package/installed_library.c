/* A program of a user of the installed library: built against the -dev
 * package through pkg-config and run with nothing but the system's loader,
 * it connects to the sensor in the current directory and prints its
 * firmware version. Exits 1, naming the step, when a step fails. */
#include <stdio.h>

#include <quarvel_upgrade.h>

static int Failed(const char* step, QuStatus status)
{
    fprintf(stderr, "%s failed: status %lu\n", step, (unsigned long)status);
    Shutdown();
    ShutdownLogger();
    return 1;
}

int main(void)
{
    QuStatus status;
    InitLogger("installed-library");
    status = ConnectToDevice();
    if (status != 0 || !IsConnected())
        return Failed("ConnectToDevice", status);
    status = CheckFirmwareVersion();
    if (status != 0 || !IsFirmwareVersionFound())
        return Failed("CheckFirmwareVersion", status);
    printf("%s\n", GetCurrRDVersion());
    Shutdown();
    ShutdownLogger();
    return 0;
}
