/* A library with the upgrade library's 22 exports whose sensor server is
 * always running, as when the vendor's server holds the sensor: the host
 * must stop at IsServerBusy, before any connection. Each call appends its
 * name to calls.txt in the directory that was current when the library was
 * loaded (the tool calls InitLogger from a directory of its own on POSIX),
 * so a test sees that nothing followed; every other step fails. */
#include <quarvel_upgrade.h>

#include <stdio.h>
#include <string.h>
#ifndef _WIN32
#include <limits.h>
#include <unistd.h>
#endif

#define STUB_FAILURE 65537u

static char callsPath[4096] = "calls.txt";

#ifndef _WIN32
__attribute__((constructor)) static void RememberCallsPath(void)
{
    static const char name[] = "/calls.txt";
    char directory[PATH_MAX];
    if (getcwd(directory, sizeof(directory)) == NULL)
        return;
    const size_t length = strlen(directory);
    if (length + sizeof(name) > sizeof(callsPath))
        return;
    memcpy(callsPath, directory, length);
    memcpy(callsPath + length, name, sizeof(name));
}
#endif

static void Called(const char* name)
{
    /* binary: one LF a line on every system */
    FILE* calls = fopen(callsPath, "ab");
    if (calls != NULL)
    {
        fprintf(calls, "%s\n", name);
        fclose(calls);
    }
}

QU_EXPORT void QU_CALL InitLogger(const char* serial)
{
    (void)serial;
    Called("InitLogger");
}
QU_EXPORT void QU_CALL InitXnLogger(void)
{
    Called("InitXnLogger");
}
QU_EXPORT void QU_CALL ShutdownLogger(void)
{
    Called("ShutdownLogger");
}
QU_EXPORT int32_t QU_CALL IsServerBusy(void)
{
    Called("IsServerBusy");
    return 1;
}
QU_EXPORT QuStatus QU_CALL ConnectToDevice(void)
{
    Called("ConnectToDevice");
    return STUB_FAILURE;
}
QU_EXPORT int32_t QU_CALL IsConnected(void)
{
    Called("IsConnected");
    return 0;
}
QU_EXPORT QuStatus QU_CALL CheckFirmwareVersion(void)
{
    Called("CheckFirmwareVersion");
    return STUB_FAILURE;
}
QU_EXPORT int32_t QU_CALL IsFirmwareVersionFound(void)
{
    Called("IsFirmwareVersionFound");
    return 0;
}
QU_EXPORT const char* QU_CALL GetCurrRDVersion(void)
{
    Called("GetCurrRDVersion");
    return "";
}
QU_EXPORT QuStatus QU_CALL FindSuitableUpdateConfig(void)
{
    Called("FindSuitableUpdateConfig");
    return STUB_FAILURE;
}
QU_EXPORT int32_t QU_CALL IsSuitableConfigLocated(void)
{
    Called("IsSuitableConfigLocated");
    return 0;
}
QU_EXPORT int32_t QU_CALL IsSupported(void)
{
    Called("IsSupported");
    return 0;
}
QU_EXPORT int32_t QU_CALL IsUpToDate(void)
{
    Called("IsUpToDate");
    return 0;
}
QU_EXPORT const char* QU_CALL GetConfigPath(void)
{
    Called("GetConfigPath");
    return "";
}
QU_EXPORT const char* QU_CALL GetUpgradeTarget(void)
{
    Called("GetUpgradeTarget");
    return "";
}
QU_EXPORT QuStatus QU_CALL PreUploadFiles(void)
{
    Called("PreUploadFiles");
    return STUB_FAILURE;
}
QU_EXPORT QuStatus QU_CALL CheckNumFiles(void)
{
    Called("CheckNumFiles");
    return STUB_FAILURE;
}
QU_EXPORT int32_t QU_CALL GetNumFiles(void)
{
    Called("GetNumFiles");
    return 0;
}
QU_EXPORT QuStatus QU_CALL UploadFile(int32_t number)
{
    (void)number;
    Called("UploadFile");
    return STUB_FAILURE;
}
QU_EXPORT int32_t QU_CALL IsLastFileSkipped(void)
{
    Called("IsLastFileSkipped");
    return 0;
}
QU_EXPORT QuStatus QU_CALL PostUploadFiles(void)
{
    Called("PostUploadFiles");
    return STUB_FAILURE;
}
QU_EXPORT void QU_CALL Shutdown(void)
{
    Called("Shutdown");
}
