/* A library planted where the tool must never load code from: when it is
 * loaded, its constructor leaves the file "planted-code-ran" in the current
 * directory, so that a test sees that it ran. It has no other function, so
 * a load that bound it in place of a real library would also fail. */
#include <stdio.h>

__attribute__((constructor)) static void LeaveMark(void)
{
    FILE* mark = fopen("planted-code-ran", "w");
    if (mark != NULL)
        fclose(mark);
}
