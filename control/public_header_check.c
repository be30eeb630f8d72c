/* Compiled as C: the public header must stay plain C. */
#include <quarvel_upgrade.h>

typedef QuStatus(QU_CALL* UploadFileFunction)(int32_t);
static UploadFileFunction upload = UploadFile;
const void* QuPublicHeaderCheck(void) { return (const void*)&upload; }
