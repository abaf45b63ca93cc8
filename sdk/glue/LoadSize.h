// The size a load is limited to by "MaxWidth" and "MaxHeight": the picture's proportions
// kept, never enlarged, a limit of 0 (or less) meaning none on that side.
#pragma once

#include <algorithm>
#include <cstdint>

namespace oxsdk {

struct LoadSize {
    int width = 0, height = 0;
};

inline LoadSize LimitLoadSize(int64_t width, int64_t height, int64_t maxWidth, int64_t maxHeight)
{
    int64_t w = width, h = height;
    if ((maxWidth >= 1 || maxHeight >= 1) && width > 0 && height > 0) {
        if (maxWidth < 1) {
            h = std::min(maxHeight, height);
            w = width * h / height;
        } else if (maxHeight < 1 || double(width) / double(height) > double(maxWidth) / double(maxHeight)) {
            w = std::min(maxWidth, width);
            h = height * w / width;
        } else {
            h = std::min(maxHeight, height);
            w = width * h / height;
        }
    }
    // A thin picture keeps at least one pixel across.
    return {int(std::max<int64_t>(w, 1)), int(std::max<int64_t>(h, 1))};
}

} // namespace oxsdk
