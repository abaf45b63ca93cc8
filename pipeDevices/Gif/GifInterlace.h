// The row order of interlaced GIF images: rows 0, 8, 16 ... first, then 4, 12 ..., then
// 2, 6 ..., then the odd rows.
#pragma once

#include <cstddef>

namespace gif {

// Where display row i of an interlaced image of h rows is stored.
inline size_t StoredRowOf(size_t i, size_t h)
{
    if (i % 8 == 0)
        return i / 8;
    if (i % 4 == 0)
        return (h + 7) / 8 + i / 8;
    if (i % 2 == 0)
        return (h + 3) / 4 + i / 4;
    return (h + 1) / 2 + i / 2;
}

// The display row of stored row s: the inverse of StoredRowOf.
inline size_t DisplayRowOf(size_t s, size_t h)
{
    const size_t first = (h + 7) / 8, second = (h + 3) / 8, third = (h + 1) / 4;
    if (s < first)
        return 8 * s;
    if ((s -= first) < second)
        return 4 + 8 * s;
    if ((s -= second) < third)
        return 2 + 4 * s;
    return 1 + 2 * (s - third);
}

} // namespace gif
