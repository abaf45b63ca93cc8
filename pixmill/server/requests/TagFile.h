// Tag files of shared results: the first line is a number (any form wcstol with base 0
// reads), one separator character and a value running to the end of the line. Scripts
// write them with System.writeCacheTag ("1 " + path); the value is the result's path.
#pragma once

#include <string>

// The value of the tag file's first line. Throws Util::BaseException "Could not read tag
// file: %ls" when the line is empty or holds no value; the open's own exception when the
// file cannot be opened (a link out of its mount, a FIFO, a device or a folder is refused
// without blocking by the virtual file system).
std::wstring ReadTagFile(const wchar_t* tagPath);

// ReadTagFile as a new host-heap text (HostHeapFree), or null when reading fails.
wchar_t* ReadCacheTag(const wchar_t* tagPath);
