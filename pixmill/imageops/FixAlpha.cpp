/*
 * Multiplies the colour bytes of each raster by its alpha into a new RGBA-32 raster,
 * FixAlphaExecute allocating the destination and PremultiplyAlpha filling it row by row.
 */
#include "pixmill/imageops/FixAlpha.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"

#include <memory>

namespace {

const ParamTableEntry kNoParams[] = {
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

// Integer division truncates: a colour byte of 200 with alpha 128 gives 25600 / 255 = 100. Alpha
// 255 leaves colours unchanged and alpha 0 turns them to 0.
void PremultiplyRow(uint8_t* out, const uint8_t* in, int32_t width)
{
    for (int32_t x = 0; x < width; ++x, in += 4, out += 4) {
        const unsigned alpha = in[3];
        out[0] = static_cast<uint8_t>(in[0] * alpha / 255);
        out[1] = static_cast<uint8_t>(in[1] * alpha / 255);
        out[2] = static_cast<uint8_t>(in[2] * alpha / 255);
        out[3] = static_cast<uint8_t>(alpha);
    }
}

} // namespace

ErrorCode PremultiplyAlpha(Raster& destination, Raster& source)
{
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        // PremultiplyRow writes four bytes per pixel straight into the destination's rows, so its
        // type must match exactly. The source may be of another type, since it is read through an
        // RGBA-32 segment.
        if (destination.rasterType != kRasterTypeRGBA32)
            return kErrWrongRasterType;
        if (destination.width != source.width || destination.height != source.height)
            return kErrDifferentDimensions;
        ScopedRasterSeg in;
        Check(RasterSegInit(&source, kSegRead, kRasterTypeRGBA32, &in.segment));
        for (int32_t y = 0; y < source.height && source.width > 0; ++y) {
            uint8_t* row = nullptr;
            Check(in->load(0, y, source.width - 1, y, &row));
            PremultiplyRow(destination.pixelAddress(0, y), row, source.width);
        }
        return kErrNone;
    });
}

int DeclareFixAlphaParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kNoParams);
}

int FixAlphaExecute(uint16_t, PipeContext* context)
{
    RasterCommandOptions walk;
    walk.notRasterFirst = kErrBadCast;
    // The whole raster changes type, so a selection mask has no part here.
    walk.useMask = false;
    return RunRasterCommand(
        context,
        [](Raster& source, PipeObj*) {
            Raster* made = nullptr;
            Check(RasterNewFrom(&made, &source, source.width, source.height, kRasterTypeRGBA32));
            // Owned before the next Check, which may throw, so a failed conversion frees the new
            // raster.
            std::unique_ptr<Raster> destination(made);
            Check(PremultiplyAlpha(*destination, source));
            return destination;
        },
        walk);
}
