/* A library that looks like the upgrade library but lacks PostUploadFiles,
 * as an older or broken build would: the host must refuse it before any
 * call. Its functions do nothing. */
#include <quarvel_upgrade.h>

#include <stddef.h>

QU_EXPORT void QU_CALL InitLogger(const char* serial)
{
    (void)serial;
}
QU_EXPORT void QU_CALL InitXnLogger(void)
{
}
QU_EXPORT void QU_CALL ShutdownLogger(void)
{
}
QU_EXPORT int32_t QU_CALL IsServerBusy(void)
{
    return 0;
}
QU_EXPORT QuStatus QU_CALL ConnectToDevice(void)
{
    return 0;
}
QU_EXPORT int32_t QU_CALL IsConnected(void)
{
    return 1;
}
QU_EXPORT QuStatus QU_CALL CheckFirmwareVersion(void)
{
    return 0;
}
QU_EXPORT int32_t QU_CALL IsFirmwareVersionFound(void)
{
    return 1;
}
QU_EXPORT const char* QU_CALL GetCurrRDVersion(void)
{
    return "5.3.20";
}
QU_EXPORT QuStatus QU_CALL FindSuitableUpdateConfig(void)
{
    return 0;
}
QU_EXPORT int32_t QU_CALL IsSuitableConfigLocated(void)
{
    return 1;
}
QU_EXPORT int32_t QU_CALL IsSupported(void)
{
    return 1;
}
QU_EXPORT int32_t QU_CALL IsUpToDate(void)
{
    return 0;
}
QU_EXPORT const char* QU_CALL GetConfigPath(void)
{
    return "";
}
QU_EXPORT const char* QU_CALL GetUpgradeTarget(void)
{
    return "";
}
QU_EXPORT QuStatus QU_CALL PreUploadFiles(void)
{
    return 0;
}
QU_EXPORT QuStatus QU_CALL CheckNumFiles(void)
{
    return 0;
}
QU_EXPORT int32_t QU_CALL GetNumFiles(void)
{
    return 0;
}
QU_EXPORT QuStatus QU_CALL UploadFile(int32_t number)
{
    (void)number;
    return 0;
}
QU_EXPORT int32_t QU_CALL IsLastFileSkipped(void)
{
    return 0;
}
QU_EXPORT void QU_CALL Shutdown(void)
{
}
