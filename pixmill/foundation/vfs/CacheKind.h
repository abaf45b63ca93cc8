// The cache kind ("Cache", alternate name "cache"): every virtual path under a cache
// mount is mapped by the mount's cache mode to a stored path on another mount (by
// default below "cache:/PiffCache/<specifier>/"). A store may ask for a lock file for
// every write; the mode "base" names stored files by their hashed path and records
// each entry in a tag file, so an entry exists while its tag does.
#pragma once

#include "sdk/OxSDK_FileSys.h"

#include <cstdint>

// A cache mode: how a store names, records and forgets its entries. Every function
// gets the address of the store's context word (after mounting, the store path's text).
struct FileSystemCacheMode {
    uint16_t size;    // 64
    uint16_t version; // 1
    uint32_t reserved;
    const wchar_t* name;
    // Optional; false refuses the mount.
    bool (*configure)(void** context, StringDict* properties);
    // *storedPath: a host-heap text.
    int32_t (*map)(void** context, const wchar_t* path, wchar_t** storedPath);
    // After a file opened for writing was closed (or its native file released).
    int32_t (*written)(void** context, const wchar_t* path);
    // After a stored file was removed or forgotten.
    int32_t (*removed)(void** context, const wchar_t* path);
    bool (*isCached)(void** context, const wchar_t* path);
    // Optional; when the store goes away.
    void (*dispose)(void** context);
};

static_assert(sizeof(FileSystemCacheMode) == 64, "cache mode records are shared with devices");

namespace VirtualFileSystem {

// The mode table holds "base" from its first use. A mode of the same name is replaced.
void registerCacheMode(FileSystemCacheMode* mode);
FileSystemCacheMode* findCacheMode(const wchar_t* name);
// Drops every store that uses the mode (their mounts then answer 51) and the mode.
void removeCacheMode(const wchar_t* name);
// The engine's own mode "base" (hashed names in radix 41, tag files).
FileSystemCacheMode* baseCacheMode();

} // namespace VirtualFileSystem
