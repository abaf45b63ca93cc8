// An engine-owned list of wide texts that plug-ins read through the Util suite.
#pragma once

#include "sdk/OxSDK_Lists.h"

#include <cstddef>
#include <string>
#include <vector>

struct StringList {
    std::vector<std::wstring> texts;
};

// 0 for a null list.
size_t StringListCount(const StringList* list);
// The index-th text (from 0); null when the index is not below the count or the list is null.
const wchar_t* StringListGet(const StringList* list, size_t index);
