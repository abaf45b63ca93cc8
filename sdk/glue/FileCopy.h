// Whole-file copies between native paths, for devices that hand files to outside programs
// or take their output: no suite is involved.
#pragma once

#include <string>

namespace oxsdk {

// A native path's bytes: the wide text as UTF-8 (the platform's file names), for libraries
// that open files themselves.
std::string NativePathBytes(const wchar_t* path);

// Copies the source byte for byte into the target, which is created or truncated. 0; 3
// when a file cannot be opened, 6 when the source cannot be read and 5 when the target
// cannot be written, with "Read failed for file: %ls." or "Write failed for file: %ls."
// (or "Can't open file: %ls.") in *message when given. What was written so far stays.
int CuCopyFile(const wchar_t* target, const wchar_t* source, std::wstring* message = nullptr);

// The same, appending to the end of the target, which is created when missing.
int CuAppendFile(const wchar_t* target, const wchar_t* source, std::wstring* message = nullptr);

} // namespace oxsdk
