// Removing a folder a device made (a converter's output folder, a private profile) with
// everything in it. The walk works on directory handles, iteratively, never through a
// link, so a link planted inside cannot lead it out and no depth exhausts the stack.
#pragma once

#include <string>

namespace oxsdk {

// Removes everything inside the folder: 0 done; 254 when a file or folder inside could
// not be removed; 255 when no memory could be had.
int CuEmptyDirectory(const std::wstring& nativePath);

// 0 when the folder was emptied (when asked) and removed; 13 for an empty path; 2 when
// nothing is there; 3 when it is no folder (a link is none) or emptying failed; -1 when
// the removal itself failed.
int CuRemoveDirectory(const std::wstring& nativePath, bool emptyFirst);

} // namespace oxsdk
