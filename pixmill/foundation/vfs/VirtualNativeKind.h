// The VirtualNative kind ("virtual"): a specifier on a list of native folders (see
// NativeMount.h). Every operation resolves its virtual path to a folder of the mount
// and runs beneath a handle of that folder (NativePlace.h), so no link or swap leads it
// out; the handle operations are the native kind's own, since an open virtual file is
// an open native file.
//
// The slots are a C edge: nothing is thrown out of them. A path that does not resolve
// gives 51 (queries 0, sizes -1), one that climbs above its folder or whose links lead
// out 42, one longer than the kernel can name 37, any other failure (a mirror copy that
// could not be made) is logged and gives 48.
#pragma once

#include "pixmill/foundation/vfs/NativeMount.h"
#include "sdk/OxSDK_FileSys.h"

// Raised inside the kind's operations and caught at their edge.
class PiffNotWriteableException {};
class PiffUndefinedFSException {};

namespace VirtualFileSystem {

// The record: a copy of the native kind's with the names "VirtualNative" and "virtual"
// and twenty path slots replaced; built once, the same pointer on every call. Declared
// also in VirtualFileSystem.h.
FileSystemKind* virtualNativeKind();

} // namespace VirtualFileSystem
