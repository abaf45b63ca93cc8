// Lock files: cross-process exclusion for one stored file. The lock is the stored path
// with ".lck" appended, created empty and exclusively, deleted to release.
#pragma once

// Makes the missing parent folders and creates the file only when it does not exist
// (never through a symbolic link). True when created; false when it exists or access
// is denied. Other failures throw Util::BaseException
// "Failed to create lock file \"%ls\". Error is %d".
bool CuCreateLockFile(const wchar_t* nativePath);

// Deletes the lock of a stored virtual path (its ".lck" beside it). A missing lock is
// no failure; others throw Util::BaseException "Failed to delete lock file \"%ls\" because %d\n.".
void CuDeleteLockFile(const wchar_t* storedPath);
