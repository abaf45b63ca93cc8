// How messages name files: by the qualified virtual path and the mount it lies in, never
// by a native folder. A path without a specifier is qualified with "read" for reading and
// "write" for changing, as the operations qualify it, so "/tmp/x.bmp" saved is
// "write:/tmp/x.bmp", inside the write mount.
#pragma once

#include "sdk/OxSDK_Errors.h"

#include <string>

namespace VirtualFileSystem {

// The path as messages show it: qualified with the default specifier when it has none
// ('/' put in front of a relative rest), its dot segments left as written; a path of more
// than 1024 characters is shown by its start and "...".
std::wstring messagePath(const wchar_t* path, const wchar_t* defaultSpecifier);

// The specifier of the path's mount as messages show it ("read:").
std::wstring messageMount(const wchar_t* path, const wchar_t* defaultSpecifier);

// Whether the path can be read (writing false) or written: kErrNone, or the code with a
// message naming the path and its mount:
//   42 "Illegal path: write:/../x.bmp (it leads above the root of mount write:)"
//   51 "A reference was made to an undefined filesystem: no:/x.bmp (there is no mount no:)"
//   50 "An attempt was made to write to or change a read-only filesystem: scripts:/x.bmp
//       (mount scripts: is read-only)"
ErrorCode checkPathForUse(const wchar_t* path, bool writing, std::wstring& message);

} // namespace VirtualFileSystem
