/*
 * Opens a segment on a raster and hands back the first pixel and row step of a rectangle in it.
 */
#include "pipeDevices/Gif/GifWindow.h"

namespace gif {

int OpenWindow(Raster* raster, int flags, const RasterRect& rect, oxsdk::RasterSegHolder& segment, uint8_t** first,
               ptrdiff_t* step)
{
    constexpr int kOwnType = 0;
    *first = nullptr;
    int code = oxsdk::CallForCode(&OxSDK_RasterSuite::SegNew, raster, flags, kOwnType, &segment.reset());
    RasterSegInfo window{};
    window.size = sizeof window;
    if (code == kErrNone)
        code = oxsdk::CallForCode(&OxSDK_RasterSuite::SegGetRect, segment.get(), &rect, &window, first);
    *step = window.rowStep;
    // A call that succeeds yet yields no pointer becomes kErrInsufficientMemory, so callers test
    // only the code.
    return code != kErrNone ? code : *first ? kErrNone : static_cast<int>(kErrInsufficientMemory);
}

} // namespace gif
