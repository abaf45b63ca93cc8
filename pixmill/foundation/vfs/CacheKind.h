// The cache kind ("Cache", alternate name "cache"): every virtual path under a cache
// mount is mapped by the mount's cache mode to a stored path on another mount (by
// default below "cache:/PiffCache/<specifier>/"). A store may ask for a lock file for
// every write; the mode "base" names stored files by their hashed path and records
// each entry in a tag file, so an entry exists while its tag does.
#pragma once

#include "sdk/OxSDK_FileSys.h"

#include <cstdint>

// The cache-mode record (FileSystemCacheMode) is shared with devices: sdk/OxSDK_FileSys.h.

namespace VirtualFileSystem {

// The mode table holds "base" from its first use. A mode of the same name is replaced.
void registerCacheMode(FileSystemCacheMode* mode);
FileSystemCacheMode* findCacheMode(const wchar_t* name);
// Drops every store that uses the mode (their mounts then answer 51) and the mode.
void removeCacheMode(const wchar_t* name);
// The engine's own mode "base" (hashed names in radix 41, tag files).
FileSystemCacheMode* baseCacheMode();

} // namespace VirtualFileSystem
