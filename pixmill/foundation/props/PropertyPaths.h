// Path-valued keys of property files: which keys they are, and how their relative
// pieces are anchored at the folder of the file that sets them.
#pragma once

#include <string>

namespace Props {

// A key ending in "path" or "paths", in any case.
bool IsPathKey(const std::wstring& key);

// The installation tree: the folder three levels above the running program (a program at
// X/bin/host/prog gives X), which holds Properties/, Sys/, Scripts/ and Devices/; empty
// when the program's path cannot be read.
std::wstring InstallationTree();

// A piece "{install}" or "{install}/rest" is that folder below the installation tree.
// Each other ';' piece that is neither absolute nor has a specifier is appended to the
// folder of filePath; absolute pieces are normalised; pieces with a specifier stay as
// they are. Separator '/'. Raises Util::BaseException "Illegal path: %ls".
std::wstring ResolvePathValue(const std::wstring& value, const wchar_t* filePath);

// The folder of a property file (normalised, absolute) and its base name without the
// last extension ("/a/local.properties_user" gives "local").
std::wstring FileFolder(const wchar_t* filePath);
std::wstring FileBaseName(const wchar_t* filePath);

} // namespace Props
