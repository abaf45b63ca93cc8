// Wide path texts to the bytes the kernel takes and back. File names on Linux are
// bytes, usually UTF-8; a name that is not valid UTF-8 still has to survive a walk
// and be opened again, so each byte that does not decode becomes U+DC80..U+DCFF and
// turns back into that same byte.
#pragma once

#include <string>

// Wide text to the native byte path (UTF-8). A null text gives an empty path.
std::string CuNativePath(const wchar_t* path);
inline std::string CuNativePath(const std::wstring& path) { return CuNativePath(path.c_str()); }

// Native byte path to wide text. A null text gives an empty text.
std::wstring CuWidePath(const char* path);
