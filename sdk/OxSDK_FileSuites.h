// The file suites: "Piff" (open, read and write virtual files, paths), "FileSys" (file-system
// kinds, cache modes, mounts) and "Cache" (cache handlers, cached request results). Each
// record is the suite's slot table in slot order; callers test the version before a slot
// (the comment names the slots that need version 3).
#pragma once

#include "OxSDK_FileSys.h"
#include "OxSDK_Lists.h"
#include "OxSDK_Suite.h"

#ifdef __cplusplus
extern "C" {
#endif

// A cache handler as its owner registers it: the engine reads only the name and version.
typedef struct CacheHandlerRecord {
    uint32_t size; // at least CACHE_HANDLER_RECORD_MIN_SIZE
    uint16_t version;
    uint16_t reserved;
    const wchar_t* name;
    // The rest belongs to the owner.
} CacheHandlerRecord;

#define CACHE_HANDLER_RECORD_MIN_SIZE 56u

static_assert(offsetof(CacheHandlerRecord, version) == 4, "plug-ins fill this record by offset");
static_assert(offsetof(CacheHandlerRecord, name) == 8, "plug-ins fill this record by offset");

// ---- "Piff", version 3, 34 slots; slots 29 to 31 need version 3 ------------------------
// Texts answered as new come from the host heap (free them with the Util suite).
typedef struct OxSDK_PiffSuite {
    SuiteHeader header;
    int (*Open)(PiffHandle** out, const wchar_t* virtualPath, const wchar_t* mode);
    int (*Close)(PiffHandle* handle);
    size_t (*Read)(void* buffer, size_t itemSize, size_t count, PiffHandle* handle);
    size_t (*Write)(const void* buffer, size_t itemSize, size_t count, PiffHandle* handle);
    int (*Seek)(PiffHandle* handle, int64_t offset, int origin); // 0 start, 1 current, 2 end
    int64_t (*Tell)(PiffHandle* handle);
    int64_t (*GetLength)(PiffHandle* handle);
    int (*SetLength)(PiffHandle* handle, int64_t length);
    int (*Exists)(const wchar_t* virtualPath);
    int (*Remove)(const wchar_t* virtualPath);
    int64_t (*GetModDate)(const wchar_t* virtualPath);
    int64_t (*GetAccDate)(const wchar_t* virtualPath);
    int64_t (*GetSize)(const wchar_t* virtualPath);
    int (*Getc)(PiffHandle* handle);
    size_t (*ReadItemsLE)(void* buffer, size_t itemSize, size_t count, PiffHandle* handle);
    uint8_t (*ReadStructLE)(void* record, const wchar_t* layout, PiffHandle* handle);
    size_t (*ReadItemsBE)(void* buffer, size_t itemSize, size_t count, PiffHandle* handle);
    uint8_t (*ReadStructBE)(void* record, const wchar_t* layout, PiffHandle* handle);
    int (*Putc)(int byte, PiffHandle* handle);
    size_t (*WriteItemsLE)(const void* buffer, size_t itemSize, size_t count, PiffHandle* handle);
    size_t (*WriteItemsBE)(const void* buffer, size_t itemSize, size_t count, PiffHandle* handle);
    uint8_t (*WriteStructBE)(const void* record, const wchar_t* layout, PiffHandle* handle);
    int (*MakeParentDirs)(const wchar_t* virtualFilePath);
    int (*MakeDirs)(const wchar_t* virtualFolder);
    int (*Walk)(const wchar_t* virtualFolder, FileSysWalkCallback callback, void* context);
    int (*NoteRead)(const wchar_t* virtualPath);
    void (*SetUserData)(PiffHandle* handle, void* value);
    void* (*GetUserData)(PiffHandle* handle);
    wchar_t* (*GetNativePath)(const wchar_t* virtualPath); // new or null
    int (*OpenNative)(PiffHandle** out, const wchar_t* nativePath, const wchar_t* mode);
    int (*AcquireNativeFile)(wchar_t** outNativePath, const wchar_t* virtualPath, const wchar_t* mode);
    int (*ReleaseNativeFile)(wchar_t* nativePath, const wchar_t* virtualPath, const wchar_t* mode);
    int (*RemoveDir)(const wchar_t* virtualFolder, bool recursive);
    int (*Ungetc)(int byte, PiffHandle* handle);
} OxSDK_PiffSuite;

static_assert(sizeof(OxSDK_PiffSuite) == 16 + 34 * 8, "Piff has 34 slots");

// ---- "FileSys", version 3, 12 slots; slot 11 needs version 3 ---------------------------
typedef struct OxSDK_FileSysSuite {
    SuiteHeader header;
    void (*RegisterKind)(FileSystemKind* kind);
    FileSystemKind* (*FindKind)(const wchar_t* kindName);
    void (*RemoveKind)(const wchar_t* kindName);
    const StringList* (*GetMountPaths)(const wchar_t* specifier); // owned by the engine
    wchar_t* (*QualifyPath)(const wchar_t* path, const wchar_t* defaultSpecifier, bool stripSpecifier); // new
    void (*MountNative)(const wchar_t* specifier, const wchar_t* nativeFolders, bool writable, bool executable);
    int (*GetMountPath)(wchar_t** out, const wchar_t* specifier, int index); // 1, or 0 (*out untouched)
    int (*IsMounted)(const wchar_t* specifier);
    FileSystemCacheMode* (*FindCacheMode)(const wchar_t* name);
    void (*RegisterCacheMode)(FileSystemCacheMode* mode);
    void (*RemoveCacheMode)(const wchar_t* name);
    void (*Mount)(const wchar_t* kindName, const wchar_t* specifier, StringDict* properties, const wchar_t* extra);
} OxSDK_FileSysSuite;

static_assert(sizeof(OxSDK_FileSysSuite) == 16 + 12 * 8, "FileSys has 12 slots");

// ---- "Cache", version 2, 5 slots --------------------------------------------------------
typedef struct OxSDK_CacheSuite {
    SuiteHeader header;
    int (*RegisterHandler)(CacheHandlerRecord* handler);
    int (*UnregisterHandler)(CacheHandlerRecord* handler);
    wchar_t* (*GetTagPath)(const wchar_t* requestUrl);   // new
    wchar_t* (*GetMediaPath)(const wchar_t* requestUrl); // new or null
    wchar_t* (*ReadTag)(const wchar_t* tagPath);         // new or null
} OxSDK_CacheSuite;

static_assert(sizeof(OxSDK_CacheSuite) == 16 + 5 * 8, "Cache has 5 slots");

#ifdef __cplusplus
}
#endif
