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
 * current directory. What each export reads, changes and returns is in its
 * comment below. */
#ifndef QUARVEL_UPGRADE_H
#define QUARVEL_UPGRADE_H

#include "quarvel_platform.h"
#include <stdint.h>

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

/* Each export below writes its steps to the upgrade log (IsLastFileSkipped
 * alone writes nothing) and keeps its results in the library's one upgrade
 * state, which the queries report: one sensor, one thread, per process.
 * Texts returned are the library's and stay valid until the call named. */

/* Starts a new upgrade log, "ULog/quarvel_log_<local time>.log" below the
 * current directory (ULog is created when missing), closing one already
 * open, and writes its banner with serial (control characters shown as '?';
 * NULL: "unknown"). Without a log every later line is dropped and the calls
 * work the same. Call it first; the log stays open until the library is
 * unloaded. */
QU_EXPORT void QU_CALL InitLogger(const char* serial);
/* Switches on OpenNI's own log (to a file, every mask, every severity). A
 * failing step is logged and the rest are still taken. Any time after
 * InitLogger. */
QU_EXPORT void QU_CALL InitXnLogger(void);
/* Closes OpenNI's own log, which InitXnLogger opened; the upgrade log
 * stays open. Last. */
QU_EXPORT void QU_CALL ShutdownLogger(void);
/* 1 when the sensor server runs (its named event exists), which holds the
 * sensor: the host must then not connect. 0 otherwise. Changes nothing.
 * Before ConnectToDevice. */
QU_EXPORT int32_t QU_CALL IsServerBusy(void);
/* Starts the device engine in the current directory, opens the sensor for
 * this process alone and lists its flash file table in the log. 0 when
 * connected, which IsConnected then reports; the engine's status otherwise.
 * After IsServerBusy answered 0. */
QU_EXPORT QuStatus QU_CALL ConnectToDevice(void);
/* 1 when the last ConnectToDevice succeeded; 0 before one or after a
 * failure. Reads the state only. */
QU_EXPORT int32_t QU_CALL IsConnected(void);
/* Reads the sensor's firmware version into the state. 0 when read, which
 * IsFirmwareVersionFound then reports; the engine's status otherwise. After
 * a successful ConnectToDevice. */
QU_EXPORT QuStatus QU_CALL CheckFirmwareVersion(void);
/* 1 when the last CheckFirmwareVersion read the version; 0 otherwise.
 * Reads the state only. */
QU_EXPORT int32_t QU_CALL IsFirmwareVersionFound(void);
/* The version that CheckFirmwareVersion read, as "major.minor.build"
 * ("0.0.0" before any). Valid until the next GetCurrRDVersion. */
QU_EXPORT const char* QU_CALL GetCurrRDVersion(void);
/* Searches the version directory "major.minor" of the current directory
 * for the first of Config.001, Config.002, ... (up to the first number with
 * no file) whose [Versions] FWBuildMin..FWBuildMax covers the sensor's
 * build, or whose FWBuildTarget is it (up to date). Sets what the five
 * queries below report; no file found is 0 with IsSuitableConfigLocated 0.
 * A status other than 0 is a check or read that failed or was refused: the
 * search ends there, not located. After a successful CheckFirmwareVersion. */
QU_EXPORT QuStatus QU_CALL FindSuitableUpdateConfig(void);
/* 1 when the last FindSuitableUpdateConfig located a file; 0 otherwise.
 * Reads the state only. */
QU_EXPORT int32_t QU_CALL IsSuitableConfigLocated(void);
/* 1 when a search located a file, so the sensor's firmware has an upgrade
 * path; 0 before any search and when one found none (a search that failed
 * leaves it as it was). Reads the state only. */
QU_EXPORT int32_t QU_CALL IsSupported(void);
/* 1 when the located file's FWBuildTarget is the sensor's build and its
 * range does not cover it; 0 when there is an upgrade to make or a search
 * found no file. 1 before any search; a search that failed leaves it as it
 * was. Reads the state only. */
QU_EXPORT int32_t QU_CALL IsUpToDate(void);
/* The located configuration file's path ("5.3/./Config.001"); empty when
 * a search found none, the file whose read failed when one failed. Valid
 * until the next FindSuitableUpdateConfig. */
QU_EXPORT const char* QU_CALL GetConfigPath(void);
/* The version the located file upgrades to, "major.minor.FWBuildTarget";
 * empty when none was located. Valid until the next
 * FindSuitableUpdateConfig. */
QU_EXPORT const char* QU_CALL GetUpgradeTarget(void);
/* The first writes of an upgrade: flashes the upload-in-progress marker
 * (UploadInProgress.bin.fla of the current directory, at the offset of the
 * sensor's firmware version), then deletes every file of the flash that
 * starts in the located file's [UpgArea] Min..Max (sparing the algorithm
 * parameters when keep_algo_params is set). 0 when both are done; the
 * first failing status otherwise (a marker flashed stays, so the sensor
 * shows an unfinished upgrade). After a search that located a file. */
QU_EXPORT QuStatus QU_CALL PreUploadFiles(void);
/* Reads [Files] NumFiles of the located file, which GetNumFiles then
 * reports (0 when it can't be read). 0 or the read's status. After a
 * search that located a file. */
QU_EXPORT QuStatus QU_CALL CheckNumFiles(void);
/* The count that the last CheckNumFiles read. Reads the state only. */
QU_EXPORT int32_t QU_CALL GetNumFiles(void);
/* Uploads entry [File<n>] of the located file: its image Name, a file of
 * the version directory, is checked against its configured CRC and handed
 * to the engine to flash at its Offset. An entry with a Function, with
 * SensorSpecific 1 or named Dummy is skipped: 0, and IsLastFileSkipped
 * then answers 1. A failed check returns its status before anything is
 * flashed (QU_STATUS_CRC_MISMATCH, QU_STATUS_BAD_NUMBER among them). For n
 * from 1 to GetNumFiles, after PreUploadFiles. */
QU_EXPORT QuStatus QU_CALL UploadFile(int32_t n);
/* 0 when the last UploadFile handed its image to the engine; 1 when it
 * skipped its entry or failed before that. Reads the state only. */
QU_EXPORT int32_t QU_CALL IsLastFileSkipped(void);
/* Ends an upgrade: deletes the marker that PreUploadFiles flashed. 0 when
 * it is gone; otherwise its status, the marker left in flash, and the
 * upgrade is not finished (XN_STATUS_INVALID_OPERATION when no
 * PreUploadFiles ran since the library was loaded). After the last
 * UploadFile. */
QU_EXPORT QuStatus QU_CALL PostUploadFiles(void);
/* Lists the flash file table in the log, resets the sensor, then closes it
 * and shuts the engine down; a sensor that refuses its reset is left open
 * and the engine running. Each result is in the log. After
 * ConnectToDevice, before ShutdownLogger. */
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
