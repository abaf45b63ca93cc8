// The engine's file-status call on a wide path.
#pragma once

#include <sys/stat.h>

// Status of the path (symbolic links followed) into record: 0 when read, nonzero
// otherwise (errno tells why). Mode bits: S_IFDIR 0x4000, S_IFREG 0x8000.
int CuStat(const wchar_t* path, struct stat* record);
