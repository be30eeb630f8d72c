/* Compiled as C: the public header must stay plain C. */
#include <quarvel_upgrade.h>

typedef QuStatus(QU_CALL* UploadFileFunction)(int32_t);
static UploadFileFunction upload = UploadFile;
const void* QuPublicHeaderCheck(void)
{
    return (const void*)&upload;
}

/* The library's own statuses are constant expressions of type QuStatus, with
 * the values that its log shows. */
typedef char BadNumberIsConstant[QU_STATUS_BAD_NUMBER == 65557u ? 1 : -1];
typedef char CrcMismatchIsConstant[QU_STATUS_CRC_MISMATCH == 198651u ? 1 : -1];
const QuStatus QuOwnStatuses[] = {QU_STATUS_BAD_NUMBER, QU_STATUS_CRC_MISMATCH};
