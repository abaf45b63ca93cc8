/*
 * Gives bounds-checked, read-only access to a list's texts, treating a null list as empty.
 */
#include "pixmill/foundation/StringList.h"

size_t StringListCount(const StringList* list) { return list ? list->texts.size() : 0; }

const wchar_t* StringListGet(const StringList* list, size_t index)
{
    if (!list || index >= list->texts.size())
        return nullptr;
    return list->texts[index].c_str();
}
