// The upgrade log: InitLogger opens a new file in ULog named after the local
// time, WriteLog writes and flushes one line per event.
#include "log/upgrade_log.h"

#include <XnLog.h>
#include <XnOS.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "common/log_texts.h"
#include "common/upgrade_names.h"
#include "quarvel_upgrade.h"

FILE* LogFile = nullptr;

namespace
{
#define LOG_TIME_FORMAT "%a_%b_%d_%y_%H_%M_%S"
#define LOG_PATH_FORMAT QU_LOG_DIRECTORY QU_PATH_SEP QU_LOG_FILE_PREFIX "%s" QU_LOG_FILE_SUFFIX
#define LOG_LINE_FORMAT "%s\t%s\t%s\t%s\t%d\t%s\n"

constexpr size_t SOURCE_NAME_SIZE = 256;
constexpr size_t LOG_TIME_TEXT_SIZE = 256;
constexpr size_t LOG_PATH_SIZE = 256;

#define BANNER_STARS "**********************"
#define BANNER_SERIAL_FORMAT "*Serial num: %s*"
#define BANNER_SERIAL_UNKNOWN "*Serial num: unknown**"
// Stands in the banner for each control character of the serial, so that no
// caller's text can end a line or a field of the log.
constexpr char SERIAL_CONTROL_STAND_IN = '?';

// Opens the file of this second, closing a log that is already open first so
// that no stream is left behind.
void OpenLogFile()
{
    char timeText[LOG_TIME_TEXT_SIZE] = {};
    const time_t now = time(nullptr);
    struct tm local = {};
    if (QuLocalTime(&now, &local))
        strftime(timeText, sizeof(timeText), LOG_TIME_FORMAT, &local);

    char path[LOG_PATH_SIZE] = {};
    const int length = snprintf(path, sizeof(path), LOG_PATH_FORMAT, timeText);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(path))
        return; // the time texts of every locale fit; a cut name would be a wrong file

    CloseUpgradeLog();
    LogFile = QuOpenLogFile(path);
    if (LogFile != nullptr)
        fseek(LogFile, 0, SEEK_END);
}

// The serial as the banner shows it: line ends, tabs and every other control
// character replaced, cut where the banner line would be cut anyway.
void BannerSerial(const char* serial, char (&text)[LOG_MESSAGE_SIZE])
{
    size_t length = 0;
    for (; length + 1 < sizeof(text) && serial[length] != '\0'; ++length)
    {
        const unsigned char c = static_cast<unsigned char>(serial[length]);
        text[length] = c < 0x20 || c == 0x7F ? SERIAL_CONTROL_STAND_IN : serial[length];
    }
    text[length] = '\0';
}
} // namespace

void WriteLog(FILE* logSlot, const char* sourceFile, const char* category, int sourceLine, const char* format, ...)
{
    if (logSlot == nullptr)
        return;

    char message[LOG_MESSAGE_SIZE] = {};
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, sizeof(message), format, arguments);
    va_end(arguments);

    char sourceName[SOURCE_NAME_SIZE] = {};
    if (xnOSGetFileName(sourceFile, sourceName, sizeof(sourceName)) != XN_STATUS_OK)
        sourceName[0] = '\0';

    char date[QU_CLOCK_TEXT_SIZE] = {};
    char clockText[QU_CLOCK_TEXT_SIZE] = {};
    QuDateTimeTexts(date, clockText);

    fprintf(logSlot, LOG_LINE_FORMAT, category, date, clockText, sourceName, sourceLine, message);
    fflush(logSlot);
}

void CloseUpgradeLog()
{
    if (LogFile == nullptr)
        return;
    fclose(LogFile);
    LogFile = nullptr;
}

extern "C" QU_EXPORT void QU_CALL InitLogger(const char* serial)
{
    XnBool exists = FALSE;
    if (xnOSDoesDirecotyExist(QU_LOG_DIRECTORY, &exists) == XN_STATUS_OK &&
        (exists || xnOSCreateDirectory(QU_LOG_DIRECTORY) == XN_STATUS_OK))
        OpenLogFile();

    LOG_MSG(BANNER_STARS);
    LOG_MSG(BANNER_STARS);
    LOG_MSG(QU_LOG_BANNER_OPENING);
    LOG_MSG(BANNER_STARS);
    if (serial != nullptr)
    {
        char shown[LOG_MESSAGE_SIZE];
        BannerSerial(serial, shown);
        LOG_MSG(BANNER_SERIAL_FORMAT, shown);
    }
    else
        LOG_MSG(BANNER_SERIAL_UNKNOWN);
    LOG_MSG(BANNER_STARS);
}
