// Lock files: cross-process exclusion for one stored file. The lock is the stored path
// with ".lck" appended, created empty and exclusively, deleted to release.
#pragma once

// Whether the native path of a qualified virtual path stays below its mount's own
// folder once symbolic links in the folders above it are followed. Lock files are made
// by native path, so they pass this test before anything is created or deleted.
bool CuNativePathStaysInMount(const wchar_t* qualifiedPath, const wchar_t* nativePath);

// Makes the missing parent folders and creates the file only when it does not exist
// (never through a symbolic link). True when created; false when it exists or access
// is denied. Other failures throw Util::BaseException
// "Failed to create lock file \"%ls\". Error is %d".
bool CuCreateLockFile(const wchar_t* nativePath);

// Deletes the lock of a stored virtual path (its ".lck" beside it). A missing lock, or
// one whose folder leads out of its mount, is no failure (nothing is deleted); others throw Util::BaseException "Failed
// to delete lock file \"%ls\" because %d\n.".
void CuDeleteLockFile(const wchar_t* storedPath);
