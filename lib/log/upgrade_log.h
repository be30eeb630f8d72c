// The upgrade log: one tab-separated line per event in ULog, written by
// WriteLog alone.
#pragma once

#include <XnStatus.h>

#include <cstdio>

#include "platform/platform.h"

#define LOG_CATEGORY_MSG "msg"

// The open upgrade log, or none: the slot that every line is written to.
// Opened by InitLogger, closed by the unload action.
extern FILE* LogFile;
// Longest message text; the rest of a longer one is cut off.
constexpr size_t LOG_MESSAGE_SIZE = 1024;

void WriteLog(FILE* logSlot, const char* sourceFile, const char* category, int sourceLine, const char* format, ...)
    QU_PRINTF_FORMAT(5, 6);

// Closes the upgrade log, if one is open (the unload action).
void CloseUpgradeLog();

// One message line from this call site.
#define LOG_MSG(...) WriteLog(LogFile, __FILE__, LOG_CATEGORY_MSG, __LINE__, __VA_ARGS__)

// One line whose last two values are the status in signed decimal and its
// OpenNI text; the status expression is evaluated once, before the values.
#define LOG_STATUS(status, format, ...)                                                        \
    do                                                                                         \
    {                                                                                          \
        const XnStatus logged_ = (status);                                                     \
        LOG_MSG(format, ##__VA_ARGS__, static_cast<int>(logged_), xnGetStatusString(logged_)); \
    } while (0)

// A step: make the call, write its line with the status, and return the
// status from the enclosing operation when it failed.
#define CHECK_STEP(status, format, ...)           \
    do                                            \
    {                                             \
        const XnStatus step_ = (status);          \
        LOG_STATUS(step_, format, ##__VA_ARGS__); \
        if (step_ != XN_STATUS_OK)                \
            return step_;                         \
    } while (0)

// A step that does not end its operation: its line is written, and a
// failure sets the operation's error mark.
#define MARK_STEP(errorMark, status, format, ...)   \
    do                                              \
    {                                               \
        const XnStatus marked_ = (status);          \
        if (marked_ != XN_STATUS_OK)                \
            (errorMark) = true;                     \
        LOG_STATUS(marked_, format, ##__VA_ARGS__); \
    } while (0)
