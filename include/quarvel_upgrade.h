/* The firmware-upgrade library of the quarvel depth sensor: the 22 exports
 * that a host calls, in this order, to upgrade one attached sensor.
 *
 *   1. InitLogger, optionally InitXnLogger
 *   2. IsServerBusy
 *   3. ConnectToDevice, IsConnected
 *   4. CheckFirmwareVersion, IsFirmwareVersionFound, GetCurrRDVersion
 *   5. FindSuitableUpdateConfig, IsSuitableConfigLocated, IsSupported,
 *      IsUpToDate, GetConfigPath, GetUpgradeTarget
 *   6. PreUploadFiles; CheckNumFiles, GetNumFiles; UploadFile(1..n), each
 *      followed by IsLastFileSkipped; PostUploadFiles
 *   7. Shutdown, ShutdownLogger
 *
 * Statuses are OpenNI's XnStatus (0 is success); flags are 1 or 0; texts
 * belong to the library. The library resolves the configuration tree, the
 * images, the marker image and its log directory "ULog" against the host's
 * current directory. */
#ifndef QUARVEL_UPGRADE_H
#define QUARVEL_UPGRADE_H

#include <stdint.h>
#include "quarvel_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t QuStatus; /* the same 32 bits as OpenNI's XnStatus */

/* The library's two statuses of its own; every other status it returns is
 * OpenNI's or the engine's.
 *   QU_STATUS_BAD_NUMBER: a configured number text (an offset, a bound of
 *     the upgrade area) is malformed or beyond 32 bits. It has the value of
 *     OpenNI's XN_STATUS_BAD_PARAM, whose text it shares.
 *   QU_STATUS_CRC_MISMATCH: an image file's CRC-32 differs from the CRC
 *     that its entry configures. OpenNI has no text for it. */
#define QU_STATUS_BAD_NUMBER ((QuStatus)0x00010015u)
#define QU_STATUS_CRC_MISMATCH ((QuStatus)0x000307FBu)

QU_EXPORT void QU_CALL InitLogger(const char* serial);
QU_EXPORT void QU_CALL InitXnLogger(void);
QU_EXPORT void QU_CALL ShutdownLogger(void);
QU_EXPORT int32_t QU_CALL IsServerBusy(void);
QU_EXPORT QuStatus QU_CALL ConnectToDevice(void);
QU_EXPORT int32_t QU_CALL IsConnected(void);
QU_EXPORT QuStatus QU_CALL CheckFirmwareVersion(void);
QU_EXPORT int32_t QU_CALL IsFirmwareVersionFound(void);
QU_EXPORT const char* QU_CALL GetCurrRDVersion(void);
QU_EXPORT QuStatus QU_CALL FindSuitableUpdateConfig(void);
QU_EXPORT int32_t QU_CALL IsSuitableConfigLocated(void);
QU_EXPORT int32_t QU_CALL IsSupported(void);
QU_EXPORT int32_t QU_CALL IsUpToDate(void);
QU_EXPORT const char* QU_CALL GetConfigPath(void);
QU_EXPORT const char* QU_CALL GetUpgradeTarget(void);
QU_EXPORT QuStatus QU_CALL PreUploadFiles(void);
QU_EXPORT QuStatus QU_CALL CheckNumFiles(void);
QU_EXPORT int32_t QU_CALL GetNumFiles(void);
QU_EXPORT QuStatus QU_CALL UploadFile(int32_t n);
QU_EXPORT int32_t QU_CALL IsLastFileSkipped(void);
QU_EXPORT QuStatus QU_CALL PostUploadFiles(void);
QU_EXPORT void QU_CALL Shutdown(void);

/* The 22 exports by name, for hosts that resolve them at run time:
 * QU_UPGRADE_EXPORTS(X) expands X(name) for each, in the order above. The
 * list is kept as written: clang-format 14 lays it out anew at each run. */
/* clang-format off */
#define QU_UPGRADE_EXPORTS(X)                                                                         \
    X(InitLogger) X(InitXnLogger) X(ShutdownLogger) X(IsServerBusy) X(ConnectToDevice) X(IsConnected) \
    X(CheckFirmwareVersion) X(IsFirmwareVersionFound) X(GetCurrRDVersion) X(FindSuitableUpdateConfig) \
    X(IsSuitableConfigLocated) X(IsSupported) X(IsUpToDate) X(GetConfigPath) X(GetUpgradeTarget)      \
    X(PreUploadFiles) X(CheckNumFiles) X(GetNumFiles) X(UploadFile) X(IsLastFileSkipped)              \
    X(PostUploadFiles) X(Shutdown)
/* clang-format on */

#ifdef __cplusplus
}
#endif

#endif
