/*
 * Allocates and duplicates counted 32-bit lists as single C-heap blocks, with one size rule shared
 * by both paths so that a copy keeps the layout of a new list.
 */
#include "pixmill/foundation/S32List.h"

#include <cstdlib>
#include <cstring>

namespace {

// 12 + 4 x count bytes: the count, the values and 4 spare bytes; 0 when it overflows.
size_t ListBytes(uint64_t count)
{
    constexpr uint64_t kMaxCount = (SIZE_MAX - 12) / 4;
    return count > kMaxCount ? 0 : static_cast<size_t>(12 + 4 * count);
}

} // namespace

S32List* S32ListNew(int count)
{
    if (count < 0)
        return nullptr;
    S32List* list = static_cast<S32List*>(std::calloc(1, ListBytes(static_cast<uint64_t>(count))));
    if (list)
        list->count = static_cast<uint64_t>(count);
    return list;
}

S32List* CuS32ListCopy(const S32List* list)
{
    if (!list)
        return nullptr;
    // The size follows the stored count, which must match the real block: 3 values mean 24 bytes
    // read.
    const size_t bytes = ListBytes(list->count);
    if (bytes == 0)
        return nullptr;
    S32List* copy = static_cast<S32List*>(std::malloc(bytes));
    if (copy)
        std::memcpy(copy, list, bytes);
    return copy;
}
