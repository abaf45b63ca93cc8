// The native kind, "BuiltInNative": the file-system kind that touches the operating
// system. Its operations take native paths; VirtualNative hands them over after mapping
// a virtual path, and device kinds copy its record and reuse its slots. Open files go
// through NativeFileState (windowed positional I/O with a lock on the first byte).
//
// Walks under a path (directory sizes, recursive removal) never follow symbolic links:
// a link is counted and removed as itself, so a link pointing out of a mount can never
// lead a removal outside it.
#pragma once

#include "pixmill/foundation/vfs/NativeFileState.h"
#include "sdk/OxSDK_FileSys.h"

namespace VirtualFileSystem {

// The constant record (size 272, version 0x100, no alternate name, the last six slots
// empty); the same pointer on every call. Declared also in VirtualFileSystem.h.
FileSystemKind* builtInNativeKind();

// The open-file state the native kind keeps in a handle, or null.
inline NativeFileState* nativeFileState(PiffHandle* handle)
{
    return handle ? static_cast<NativeFileState*>(handle->nativeState) : nullptr;
}

} // namespace VirtualFileSystem
