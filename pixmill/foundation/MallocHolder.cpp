/*
 * Frees malloc'ed blocks and closes descriptors held in an int.
 */
#include "pixmill/foundation/MallocHolder.h"

#include <unistd.h>

void CuFree(void* block) { std::free(block); }

bool CuCloseHandle(int* holder)
{
    if (!holder)
        return false;
    // Emptied before the close, so a repeated call finds -1 and can't close a number the system
    // has since reused.
    const int fd = std::exchange(*holder, -1);
    return fd >= 0 && ::close(fd) == 0;
}

void CuCloseHandleIfOpen(int* holder)
{
    if (holder && *holder >= 0)
        CuCloseHandle(holder);
}
