// Paths as the embedding interface hands them to its hosts.
#pragma once

#include <string>

// The native path for writing of a virtual path (qualified with "write"); empty, with a
// warning logged, when no file system gives one.
std::wstring NativeWritePath(const std::wstring& virtualPath);
