#include "pixmill/foundation/path/CuStat.h"

#include "pixmill/foundation/path/NativePath.h"

#include <cerrno>

// No second try with a trailing separator: on Linux that names another file (or none).
int CuStat(const wchar_t* path, struct stat* record)
{
    if (!path || !record) {
        errno = EINVAL;
        return -1;
    }
    errno = 0;
    return ::stat(CuNativePath(path).c_str(), record);
}
