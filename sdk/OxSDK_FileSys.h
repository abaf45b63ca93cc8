// The file-system kind record and the open-file handle that the engine and device
// plug-ins share. A kind is a table of operations behind a mount specifier; devices
// usually copy a registered record, change the names and some slots, and register the
// copy. Both records keep their field order; the kind record is 272 bytes.
#pragma once

#include "sdk/OxSDK_Lists.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PiffHandle PiffHandle;
typedef struct FileSystemKind FileSystemKind;

// Per-byte transfer hooks of a handle (empty on every handle the engine opens).
typedef void (*PiffByteHook)(PiffHandle* handle, uint8_t* byte);

// One open virtual file, zero-filled when made.
struct PiffHandle {
    uint16_t handleKind; // 0 engine handles; 1: position and length live in this record
    uint16_t byteOrder;  // bit 0: structured reads swap 2- and 4-byte values
    int16_t pushedBack;  // -1 when no byte is pushed back
    void* nativeState;   // the native kind's open-file state
    int64_t position;    // handle kind 1 only
    int64_t length;      // handle kind 1 only
    PiffByteHook readHook;
    PiffByteHook writeHook;
    FileSystemKind* kind;
    void* kindPrivate;          // free for device kinds
    StringDict* callProperties; // owned; freed at close
    wchar_t* path;              // copy of the text the caller opened (unqualified)
    int32_t modeCode;           // r 1, r+ 2, w 3, w+ 4, a 5, a+ 6, else 0
};

// Kinds a walk callback receives: 0 file, 1 directory (before its contents), 2 directory
// done. Answers: 0 go on, 1 do not enter this directory, 2 stop.
typedef int32_t (*FileSysWalkCallback)(int32_t kind, const wchar_t* path, void* context);

#define FILE_SYSTEM_KIND_SIZE 272u
#define FILE_SYSTEM_KIND_VERSION 0x100u
// The engine reads getPathPart only from records longer than this.
#define FILE_SYSTEM_KIND_GETPATHPART_MIN 224u

// prepareMount answers: refuse the mount; keep a copy of the mount's properties.
#define FILE_SYSTEM_MOUNT_REFUSE 0x1000
#define FILE_SYSTEM_MOUNT_KEEP_PROPERTIES 0x2000

// Every slot from open to clearCached must be filled; the six after it may be null.
// Paths are qualified virtual paths, except where a kind forwards native paths to the
// native kind. props is the call's dictionary (falls back to the mount's properties).
struct FileSystemKind {
    uint16_t size;    // 272
    uint16_t version; // 0x100
    uint32_t reserved;
    const wchar_t* name;    // byte 8
    const wchar_t* altName; // byte 16; the name property-file mounting uses, or null

    int32_t (*initialize)(const wchar_t* path, const wchar_t* mode, StringDict* props);               // 24
    int32_t (*open)(PiffHandle* handle, const wchar_t* path, const wchar_t* mode, StringDict* props); // 32
    int32_t (*setByteOrder)(PiffHandle* handle, int32_t value);                                       // 40
    int32_t (*close)(PiffHandle* handle);                                                             // 48
    size_t (*read)(void* buffer, size_t itemSize, size_t count, PiffHandle* handle);                  // 56
    size_t (*write)(const void* buffer, size_t itemSize, size_t count, PiffHandle* handle);           // 64
    int32_t (*seek)(PiffHandle* handle, int64_t offset, int32_t origin);                              // 72
    int64_t (*tell)(PiffHandle* handle);                                                              // 80
    int64_t (*length)(PiffHandle* handle);                                                            // 88
    int32_t (*setLength)(PiffHandle* handle, int64_t length);                                         // 96
    // The native path is allocated by the kind (host heap) and freed by releaseNativeFile.
    int32_t (*acquireNativeFile)(wchar_t** nativePath, const wchar_t* path, const wchar_t* mode,
                                 StringDict* props); // 104
    int32_t (*releaseNativeFile)(wchar_t* nativePath, const wchar_t* path, const wchar_t* mode,
                                 StringDict* props);                                      // 112
    int32_t (*exists)(const wchar_t* path, StringDict* props);                            // 120
    int32_t (*rename)(const wchar_t* oldPath, const wchar_t* newPath, StringDict* props); // 128: 0 or -1
    int32_t (*remove)(const wchar_t* path, StringDict* props);                            // 136: 0 or -1
    int64_t (*getModDate)(const wchar_t* path, StringDict* props);                        // 144: seconds since 1970
    int64_t (*getAccDate)(const wchar_t* path, StringDict* props);                        // 152
    int64_t (*getSize)(const wchar_t* path, StringDict* props);                           // 160: -1 on failure
    int32_t (*isDirectory)(const wchar_t* path, StringDict* props);                       // 168
    int32_t (*isFile)(const wchar_t* path, StringDict* props);                            // 176
    int32_t (*makeParentDirs)(const wchar_t* filePath, StringDict* props);                // 184
    int32_t (*makeDirs)(const wchar_t* dirPath, StringDict* props);                       // 192
    int32_t (*removeDir)(const wchar_t* path, int32_t recursive, StringDict* props);      // 200: 0, 2, 3 or -1
    int32_t (*walk)(const wchar_t* path, FileSysWalkCallback callback, void* context,
                    StringDict* props);                             // 208: 0, -2, -1
    int32_t (*clearCached)(const wchar_t* path, StringDict* props); // 216
    // The out text is a host-heap copy.
    int32_t (*getPathPart)(int32_t part, wchar_t** out, const wchar_t* path, const wchar_t* extra); // 224
    // Answers the native path or null; *toFree receives a host-heap block the caller frees.
    const wchar_t* (*getNativePath)(const wchar_t* path, wchar_t** toFree, StringDict* props);  // 232
    int32_t (*prepareMount)(const wchar_t* specifier, StringDict* props, const wchar_t* extra); // 240: flags
    void (*mounted)(const wchar_t* specifier);                                                  // 248
    int32_t (*acquireLock)(const wchar_t* path, int32_t timeoutMs, int32_t retryDelayMs);       // 256
    int32_t (*releaseLock)(const wchar_t* path);                                                // 264
};

// A cache mode: how a store names, records and forgets its entries. Every function
// gets the address of the store's context word (after mounting, the store path's text).
typedef struct FileSystemCacheMode {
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
} FileSystemCacheMode;

#ifdef __cplusplus
} // extern "C"
#endif

static_assert(sizeof(FileSystemKind) == 272, "FileSystemKind layout is shared with plug-ins");
static_assert(offsetof(FileSystemKind, open) == 32 && offsetof(FileSystemKind, getPathPart) == 224 &&
                  offsetof(FileSystemKind, releaseLock) == 264,
              "FileSystemKind slot offsets are fixed");
static_assert(sizeof(FileSystemCacheMode) == 64, "cache mode records are shared with devices");
