#include "pixmill/imageops/WarpSupport.h"

#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"

#include <cstring>

void BackColourIn(Raster& raster, RasterType type, uint8_t* out)
{
    std::memset(out, 0, 8);
    ScopedRasterSeg probe;
    uint8_t* pixel = nullptr;
    ErrorCode result = RasterSegInit(&raster, kSegRead, type, &probe.segment);
    // One pixel left of and above the raster: only the back colour is there.
    if (result == kErrNone)
        result = probe->load(-1, -1, -1, -1, &pixel);
    if (result != kErrNone)
        throw result;
    std::memcpy(out, pixel, static_cast<size_t>(probe->bytesPerPixel));
}
