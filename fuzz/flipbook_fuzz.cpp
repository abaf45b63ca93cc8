// The SWF player behind dump-gnash, in memory: the input is a movie, read, counted and
// played to a small picture at its first frames. Every movie is played or refused with a
// code; nothing crashes, hangs or passes the stated caps.
#include "platform/flipbook/Flipbook.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        const flipbook::Movie movie(std::string_view(reinterpret_cast<const char*>(data), size));
        const flipbook::MovieInfo& info = movie.Info();
        // Small outputs keep each run short; the frame's own size is checked by the player.
        const int width = std::min(info.width, 48), height = std::min(info.height, 48);
        movie.Play({0, 1, 3}, width, height, [](int, const flipbook::Image& image) {
            if (image.rgba.size() != size_t(image.width) * size_t(image.height) * 4)
                __builtin_trap();
        });
    } catch (const flipbook::MovieError&) {
    }
    return 0;
}
