// Where a device finds an outside program: in the folder a setting names, else in the
// folders of paths.ExternalDevicePath, else on PATH. Only an executable regular file
// counts.
#pragma once

#include <string>

namespace oxsdk {

// The program's full path, or empty. A folder that is given is the only place looked in,
// so a setting that points at the wrong folder is seen as such.
std::wstring FindProgram(const std::wstring& name, const std::wstring& folder = {});

// folder + "/" + name (one separator; a backslash at the folder's end counts as one).
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);

} // namespace oxsdk
