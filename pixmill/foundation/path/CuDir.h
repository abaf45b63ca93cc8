// Folder utilities: create with missing parents, remove an empty folder, walk a tree.
// Folders are created with mode 0777 under the process umask.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Kinds a walk callback receives.
enum CuWalkKind : int32_t {
    CuWalkFile = 0,
    CuWalkDirectoryEntry = 1,
    CuWalkDirectoryDone = 2, // after a directory's contents
};

// Callback answers: for a directory, 1 skips its contents; 2 stops the walk.
enum CuWalkAnswer : int32_t {
    CuWalkContinue = 0,
    CuWalkNoDescend = 1,
    CuWalkStop = 2,
};

using CuWalkCallback = int32_t (*)(int32_t kind, const wchar_t* path, void* context);

// 0 on success, -1 on failure (errno tells why). mode is taken under the umask.
int32_t CuMakeDirectory(const wchar_t* path, unsigned mode = 0777);
// 13 for a null or empty path, 2 when nothing is there, 3 when it is no directory,
// else 0 on success and -1 on failure (a folder that is not empty cannot be removed).
int32_t CuRemoveDirectory(const wchar_t* path);
// The last '/' or '\\' of the path, or null.
const wchar_t* CuFindLastSeparator(const wchar_t* path);
// Creates the folder and every missing ancestor (each with mode, under the umask); 0 also
// when the path exists already.
int32_t CuMakeDirectories(const wchar_t* path, unsigned mode = 0777);
// Creates the folders above a file path; 0 on success.
int32_t CuMakeParentDirectories(const wchar_t* path);

// Depth-first walk below path (the path itself gets no call); symbolic links are
// reported as files and never followed, also a link at path itself. 0 when done (or
// for a null or empty path, or when a callback stops it after a directory's contents),
// -2 when a callback stopped it at an entry, -1 when memory or descriptors ran out.
int16_t CuWalkDirectory(const wchar_t* path, CuWalkCallback callback, void* context);

// The same walk from an open folder descriptor (taken over and closed), descending
// through handles (openat with O_NOFOLLOW | O_DIRECTORY) and never through path texts,
// so a folder swapped for a link while the walk runs is not followed. The visitor also
// gets the open parent folder and the entry's name there; for a kind-2 call, the
// finished folder's parent and name. Iterative: the depth costs heap, not stack.
using CuHandleVisitor = std::function<int32_t(int32_t kind, const std::wstring& path, int parentFd, const char* name)>;
int16_t CuWalkDirectoryAt(int dirFd, const std::wstring& path, const CuHandleVisitor& visit);
