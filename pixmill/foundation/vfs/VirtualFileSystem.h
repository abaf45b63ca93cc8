// The virtual file system: file-system kinds, the mount table, resolution of virtual
// paths ("specifier:/path") to their mount, and the path-based operations built on it.
// Structured reads and writes are in StructuredIO.h, the stream in PiffFile.h.
//
// Virtual paths come from request URLs and scripts, so every "." and ".." segment is
// resolved or refused before a kind sees the path: a path never climbs above its
// mount's root.
#pragma once

#include "pixmill/foundation/CountedPtr.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_FileSys.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VirtualFileSystem {

// One mount: shared through a counted pointer, so an operation in progress keeps the
// record (and its properties) alive even when the specifier is re-mounted meanwhile.
struct FileSystemMount {
    FileSystemMount(FileSystemKind* kind, std::wstring specifier, bool writable = false, bool executable = false);
    ~FileSystemMount();
    FileSystemMount(const FileSystemMount&) = delete;
    FileSystemMount& operator=(const FileSystemMount&) = delete;

    FileSystemKind* kind;
    std::wstring specifier;
    StringDict* properties; // owned, keys compared without case
    bool writable;
    bool executable;
};

// ---- Kinds and mounts -------------------------------------------------------------

// Registers the built-in kinds once (native, VirtualNative, Cache, Mem) and mounts "mem"
// writable. Every other call here runs it when needed.
void initRegistry();
// The record stays owned by the caller; a kind of the same name is replaced.
void registerKind(FileSystemKind* kind);
FileSystemKind* findKind(const wchar_t* name);
FileSystemKind* findKindByAltName(const wchar_t* altName);
// Asked when a kind (what 'k', by name or alternate name) or a mount (what 'm') is not
// found, before the lookup answers: the command-line runner loads the device that
// registers it, and the lookup is made again.
using LookupMissHook = void (*)(char what, const wchar_t* name);
void setLookupMissHook(LookupMissHook hook);
// Unregisters the kind and drops every mount made on it, so nothing later calls into
// an unloaded device (those specifiers then resolve to 51).
void removeKind(const wchar_t* name);

// The general mount: the kind's prepareMount may refuse it (nothing changes) or ask
// that the mount keep a copy of the properties; the flags come from the properties'
// "writeable"/"writable" and "executable" keys. Answers whether a mount was stored.
bool mount(FileSystemKind* kind, const wchar_t* specifier, StringDict* properties, const wchar_t* extra);
// A mount with empty properties and the given flags; no kind operation is called.
void mountWithFlags(FileSystemKind* kind, const wchar_t* specifier, bool writable, bool executable);
CountedPtr<FileSystemMount> findMount(const wchar_t* specifier);
bool isWritable(const wchar_t* specifier);
// The native folders that writable mounts reach, as absolute paths with '/': every
// folder (and mirror) of a writable VirtualNative mount, and "/" for a writable
// BuiltInNative one, which takes native paths as they are. Other kinds keep their files
// on these mounts or nowhere natively.
std::vector<std::wstring> writableNativeFolders();

// The mounts described by the property store's "filesystem" and "virtualfilesystem"
// tables (every top-level table, in the store's order).
void mountFromProperties();
// Engine start: mountFromProperties, then "mem" (writable), then the standard
// specifiers on VirtualNative, each on the folders of its "paths" key.
void mountPathProperties();

// ---- Paths --------------------------------------------------------------------------

// "write" for a mode beginning with 'a' or 'w' or for "r+", else "read".
const wchar_t* defaultSpecifierForMode(const wchar_t* mode);
// The specifier resolution uses without one in the path: "write" for 'a'/'w' modes,
// else "read" ("r+" included).
const wchar_t* resolutionSpecifierForMode(const wchar_t* mode);
// r 1, r+ 2, w 3, w+ 4, a 5, a+ 6, else 0.
int32_t modeCode(const wchar_t* mode);

// A path with its own specifier is kept (unless strip is set); otherwise the default
// specifier, ':', and the path without specifier ('/' put in front when missing).
// "." and ".." segments are resolved; one that climbs above the root raises
// Util::BaseException "Illegal path: %ls".
const std::wstring& qualifyPath(const wchar_t* path, const wchar_t* defaultSpecifier, bool strip, std::wstring& out);
// Host-heap copy of the qualified path.
wchar_t* qualifyPathDup(const wchar_t* path, const wchar_t* defaultSpecifier, bool strip);

// Finds the mount of the path. Result 0, 42 (the path climbs above its root), 50 (a
// changing mode on a read-only mount) or 51 (no mount). On 0, *properties (when asked)
// is a new dictionary that falls back to the mount's properties and keeps the mount
// alive; the caller frees it with StringDictFree.
ErrorCode resolve(const wchar_t* path, const wchar_t* mode, FileSystemKind** kind, StringDict** properties,
                  bool* writable, bool* executable);

// ---- Operations ---------------------------------------------------------------------
// Queries qualify paths with "read", changes with "write". A mount that is not writable
// refuses remove, rename, makeParentDirs, makeDirs and removeDir with 50.

// A mode other than r, r+, w, w+, a, a+ (letters after them such as the 'b' of "rb"
// aside) is 13 before anything is touched; a changing one on a read-only mount is 50,
// for the native-file loan as for open.
ErrorCode open(PiffHandle** out, const wchar_t* path, const wchar_t* mode);
ErrorCode close(PiffHandle* handle);
// Closes a handle whose writer gave up: a native file opened "w" keeps none of what was
// written (the old file, or no file, stays as it was); other kinds simply close.
ErrorCode abandon(PiffHandle* handle);
// Whether readAt serves the handle: its bytes come straight from a native file (the
// native kind's own read, no byte hooks, no byte pushed back). Other handles are read
// through the handle, one read at a time.
bool readsAt(PiffHandle* handle);
// Reads up to count bytes at offset of such a handle without moving its position, so
// that several threads may read one file at once; short at the end of the file, 0 for a
// handle readsAt refuses.
size_t readAt(PiffHandle* handle, void* buffer, size_t count, uint64_t offset);
ErrorCode acquireNativeFile(wchar_t** nativePath, const wchar_t* path, const wchar_t* mode);
ErrorCode releaseNativeFile(wchar_t* nativePath, const wchar_t* path, const wchar_t* mode);
bool exists(const wchar_t* path);
// Both paths qualified with "write"; 62 when they resolve to different kinds.
int32_t rename(const wchar_t* oldPath, const wchar_t* newPath);
int32_t remove(const wchar_t* path);
int64_t getModDate(const wchar_t* path);
int64_t getAccDate(const wchar_t* path);
int64_t getSize(const wchar_t* path);
bool isDirectory(const wchar_t* path);
bool isFile(const wchar_t* path);
int32_t makeParentDirs(const wchar_t* filePath);
int32_t makeDirs(const wchar_t* dirPath);
// makeDirs for folders that hold one user's private files (request uploads): every
// folder it creates is 0700. It hands the kind the call property kPrivateFolderKey;
// kinds without permissions ignore it.
int32_t makePrivateDirs(const wchar_t* dirPath);
inline constexpr const wchar_t* kPrivateFolderKey = L"PrivateFolder";
// The mode a native kind gives new folders for the call properties: 0700 when they ask
// for a private folder, else 0777 (both under the umask).
unsigned folderModeFor(StringDict* props);
int32_t removeDir(const wchar_t* path, bool recursive);
int32_t walk(const wchar_t* path, FileSysWalkCallback callback, void* context);
int32_t clearCached(const wchar_t* path);

// Parts of a path: 0 normalised path, 1 without extension, 2 extension, 3 file name,
// 4 file name without extension, 5 and 8 parent, 6 path + extra, 7 path with extra
// appended as a component; others 20. *out is a host-heap copy.
ErrorCode getPathPart(int32_t part, wchar_t** out, const wchar_t* path, const wchar_t* extra);
ErrorCode getPathPartDefault(int32_t part, wchar_t** out, const wchar_t* path, const wchar_t* extra);

// The native path of a virtual one (or null), kept in out. defaultSpecifier null: "write".
const wchar_t* getNativePath(const wchar_t* path, std::wstring& out, const wchar_t* defaultSpecifier,
                             bool* writable = nullptr, bool* executable = nullptr);

// The text of a code an operation on the path answered, for messages: 42 on a path
// without ".." segments means a link led out of the mount, and says so; any other code
// gives its table text.
const wchar_t* errorTextForPath(ErrorCode code, const wchar_t* path);

// ---- Per-thread access hook (dependency tracking) -----------------------------------

using FileAccessCallback = void (*)(const wchar_t* path, int32_t modeCode, void* context);
struct FileAccessHook {
    void* context = nullptr;
    FileAccessCallback callback = nullptr;
};
// The calling thread's record, made empty when the thread has none.
FileAccessHook* getThreadAccessHook();
// Frees the calling thread's record (dependency tracking ends).
void clearThreadAccessHook();
// Tells the thread's record of an access the caller answered without the operations here
// (from what it knew of the file), as the operation would have: the path is qualified for
// the mode.
void reportAccess(const wchar_t* path, const wchar_t* mode);

// ---- Native-file loan -----------------------------------------------------------------

// A native file standing for a virtual one, acquired with mode "r" for its lifetime.
class NativeFile {
public:
    // Throws Util::BaseException "Failed to access file %ls. Error is %ld."
    explicit NativeFile(const wchar_t* virtualPath, const wchar_t* defaultSpecifier = L"read");
    ~NativeFile();
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;

    const wchar_t* nativePath() const { return m_nativePath; }
    // Throws Util::BaseException "Failed to save %ls. Error is %ld".
    void release();

private:
    wchar_t* m_nativePath = nullptr;
    std::wstring m_virtualPath;
    std::wstring m_mode;
};

// ---- Built-in kind records ---------------------------------------------------------
// Defined beside their kinds (NativeKind.cpp, VirtualNativeKind.cpp); each builds its
// record once and returns the same pointer on every call. initRegistry registers them,
// in this order, by name.
FileSystemKind* builtInNativeKind();
FileSystemKind* virtualNativeKind();
// The cache kind ("Cache", CacheKind.cpp) and the memory file system ("Mem", MemFs.cpp),
// registered after them; "mem" is mounted writable on the latter.
FileSystemKind* cacheKind();
FileSystemKind* memFsKind();

} // namespace VirtualFileSystem

// Piff suite slot 28: a host-heap copy of the native path (default specifier "write"),
// or null.
extern "C" wchar_t* OxSDK_PiffGetNativePath(const wchar_t* path);
