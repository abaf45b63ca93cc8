// The service's model list: the checkpoint title a request names by model name or hash.
#pragma once

#include "pipeDevices/Dreamloom/RestService.h"

#include <string>

namespace dreamloom {

// True with the title found, or with both name and hash empty (title empty); false when
// nothing matches. A bad answer throws Util::BaseException. A hash matches exactly
// (letter case aside); a name matches a title or model name exactly, else the first
// model name that contains it.
bool FindModelTitle(const RestService& service, const std::wstring& modelsPath, const std::wstring& name,
                    const std::wstring& hash, std::wstring& title);

} // namespace dreamloom
