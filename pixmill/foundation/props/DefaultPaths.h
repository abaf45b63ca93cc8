// The folder keys of the "paths" table, derived once at engine start from the "local"
// keys (or the Linux defaults under the data root), and the devices folder.
#pragma once

#include <string>

namespace Props {

// Each operates on the global root and inserts its target: without a store the raise is
// "No properties dictionary for SetPropertyValue", for an existing target "Attempt to
// overwrite existing key %ls".

// targetKey = the path list of sourceKey's value, or of defaultText when that is empty:
// each ';' piece normalised and made absolute from the current folder.
void SetPathListProperty(const wchar_t* sourceKey, const wchar_t* targetKey, const wchar_t* defaultText);
// targetKey = baseKey's folder joined with the value of nameKey (or defaultName when
// that is empty or nameKey null); nothing when baseKey is missing or empty.
void SetChildPathProperty(const wchar_t* baseKey, const wchar_t* targetKey, const wchar_t* defaultName,
                          const wchar_t* nameKey);
// Every "paths" key in order; the private temporary folder is made (0700) when
// paths.TempPath is that default, and refused when someone else owns it.
void SetDefaultPaths();

// Resolves paths.ExternalDevicePath (from local.ExternalDevicePath when unset), appends
// its folders to PATH and loads the devices of that list through the device hook.
void InitExternalDevicePath();

// The ';' list with each piece normalised ('/') and made absolute.
std::wstring PathList(const std::wstring& list);

} // namespace Props
