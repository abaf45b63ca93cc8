/*
 * Sets the resolution of the selected rasters, writes or reads one pixel, reads a pixel's alpha
 * and averages a raster's colour. The resolution command walks the selection with an iterator,
 * while the others work on the first raster found in the target. Colours travel as one integer
 * with the first channel byte lowest, and small helpers decide which of its bytes hold alpha and
 * which hold colour. The reading commands clear the context's return values before adding their
 * own, and do so only once nothing can fail any more.
 */
#include "pixmill/imageops/PixelCommands.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/Raster.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

const ParamTableEntry kResolutionParams[] = {
    {kParamTypeFloat, L"Dpi", 0, 0, 10000, nullptr, nullptr, 0},
    {kParamTypeFloat, L"XDpi", 0, 0, 10000, nullptr, nullptr, 0},
    {kParamTypeFloat, L"YDpi", 0, 0, 10000, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

const ParamTableEntry kSetPixelParams[] = {
    {kParamTypeInt, L"X", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Y", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeColor, L"Color", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"RGB", 0, 0, 16777215, nullptr, nullptr, 0},
    {kParamTypeInt, L"Transparency", 255, 0, 255, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

const ParamTableEntry kGetPixelParams[] = {
    {kParamTypeInt, L"X", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Y", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

int Declare(PipeContext* context, const ParamTableEntry* table)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, table);
}

bool HasAlpha(const Raster& raster)
{
    // The 16-bit type is named separately, so it counts as having alpha whatever alpha byte its
    // type information gives.
    return raster.typeInfo().alphaByte >= 0 || raster.rasterType == kRasterTypeRGBA16;
}

// The working form's alpha byte: 3 for the RGB family, 4 for CMYK.
int AlphaPosition(const Raster& raster) { return raster.colorModel() == kColorModelCMYK ? 4 : 3; }

// The mask keeps the colour bytes and drops alpha: 0x80102030 from an RGB raster becomes 0x102030,
// whereas CMYK keeps four bytes.
uint64_t ChannelBits(const Raster& raster) { return raster.colorModel() == kColorModelCMYK ? 0xFFFFFFFFu : 0xFFFFFFu; }

// The bytes of a pixel summed by the average: the sample bytes of the whole-byte types,
// the first byte of the packed and one-sample types.
int SummedBytes(RasterType type)
{
    switch (type) {
    case kRasterTypeRGB24:
    case kRasterTypeHLS24:
    case kRasterTypeHSV24:
        return 3;
    case kRasterTypeRGBA32:
    case kRasterTypeCMYK32:
        return 4;
    case kRasterTypeCMYKA40:
        return 5;
    default:
        return 1;
    }
}

// The checks the pixel readers share: 14, 21, 16 or 0 with the first raster.
int FirstRaster(PipeContext* context, Raster** raster)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    *raster = static_cast<Raster*>(PipeObjFindByType(context->target, kPipeObjRaster));
    return *raster ? kErrNone : kErrObjectNotFound;
}

// The pixel as its working colour; 0 outside the raster.
uint64_t ReadPixel(const Raster& raster, int32_t x, int32_t y)
{
    uint64_t colour = 0;
    if (raster.getPixel(x, y, &colour) != kErrNone)
        colour = 0;
    return colour;
}

} // namespace

int DeclareSetResolutionParams(uint16_t, PipeContext* context) { return Declare(context, kResolutionParams); }
int DeclareSetPixelParams(uint16_t, PipeContext* context) { return Declare(context, kSetPixelParams); }
int DeclareGetPixelParams(uint16_t, PipeContext* context) { return Declare(context, kGetPixelParams); }

int ExecuteSetResolution(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    const ParamSet& params = *context->params;
    bool hasDpi = false, hasX = false, hasY = false;
    // These calls are made for their presence flags only; the values used come from ReadFloatParam
    // below.
    params.getFloat(L"Dpi", &hasDpi);
    params.getFloat(L"XDpi", &hasX);
    params.getFloat(L"YDpi", &hasY);
    const double dpi = ReadFloatParam(params, L"Dpi"), xDpi = ReadFloatParam(params, L"XDpi"),
                 yDpi = ReadFloatParam(params, L"YDpi");
    if (!hasDpi && !hasX && !hasY)
        return kErrParameterMissing;
    // The range is tested in the positive and then negated so that NaN, which fails every
    // comparison, is refused as well.
    auto outside = [](bool given, double v) { return given && !(v >= 0 && v <= 10000); };
    if (outside(hasDpi, dpi) || outside(hasX, xDpi) || outside(hasY, yDpi))
        return kErrParameterBad;
    if (!context->target)
        return kErrNoMedia;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        PipeIter* raw = nullptr;
        if (ErrorCode result = PipeIterCreate(&raw, context->target, context->params, 0, kPipeObjRaster))
            return result;
        PipeIterPtr iter(raw);
        // An empty selection ends at once with success. If an object that is not a raster turns
        // up, the rasters already visited keep their new resolution.
        for (;;) {
            PipeObj* object = nullptr;
            iter->next(&object, nullptr, nullptr);
            if (!object)
                return kErrNone;
            auto* raster = object->type == kPipeObjRaster ? dynamic_cast<Raster*>(object) : nullptr;
            if (!raster)
                return kErrBadCast;
            // The general value is applied first so that the axis values override it: Dpi 300 with
            // YDpi 150 gives 300 by 150.
            if (hasDpi)
                raster->xDpi = raster->yDpi = static_cast<float>(dpi);
            if (hasX)
                raster->xDpi = static_cast<float>(xDpi);
            if (hasY)
                raster->yDpi = static_cast<float>(yDpi);
        }
    });
}

int ExecuteSetPixel(uint16_t, PipeContext* context)
{
    Raster* raster = nullptr;
    if (!context || !context->params)
        return kErrParameterMissing;
    const ParamSet& params = *context->params;
    bool hasColour = false, hasAlpha = false;
    const int64_t colourValue = params.getColor(L"Color", &hasColour);
    const int transparency = params.getInt(L"Transparency", &hasAlpha);
    if (int result = FirstRaster(context, &raster); result != kErrNone)
        return result;
    uint8_t colour[8] = {};
    // Color wins over RGB when both are given. The copy below puts the low byte first on a
    // little-endian machine, so 0x112233 becomes 33 22 11.
    const uint64_t value =
        hasColour ? static_cast<uint64_t>(colourValue) : static_cast<uint64_t>(params.getInt(L"RGB"));
    std::memcpy(colour, &value, sizeof colour);
    // Transparency counts only when it was given and the raster has alpha. It then overwrites
    // whatever alpha byte the colour value carried; otherwise setPixel is called with 0 as its
    // last argument.
    const bool withAlpha = hasAlpha && HasAlpha(*raster);
    if (withAlpha)
        colour[AlphaPosition(*raster)] = static_cast<uint8_t>(transparency);
    return raster->setPixel(params.getInt(L"X"), params.getInt(L"Y"), colour, withAlpha ? 1 : 0);
}

int ExecuteGetPixel(uint16_t, PipeContext* context)
{
    Raster* raster = nullptr;
    if (int result = FirstRaster(context, &raster); result != kErrNone)
        return result;
    // A position that cannot be read yields 0 and still succeeds, so a caller cannot tell it from
    // a black RGB pixel.
    const uint64_t colour =
        ReadPixel(*raster, context->params->getInt(L"X"), context->params->getInt(L"Y")) & ChannelBits(*raster);
    PipeContextClearReturn(context);
    // A CMYK colour can reach 0xFFFFFFFF, beyond a signed 32-bit integer; a double holds it
    // exactly.
    PipeContextReturnDouble(context, static_cast<double>(colour));
    return kErrNone;
}

int ExecuteGetPixelTransparency(uint16_t, PipeContext* context)
{
    Raster* raster = nullptr;
    if (int result = FirstRaster(context, &raster); result != kErrNone)
        return result;
    // A raster without alpha reports 255, fully opaque, without looking at X and Y.
    int alpha = 255;
    if (HasAlpha(*raster)) {
        const uint64_t colour = ReadPixel(*raster, context->params->getInt(L"X"), context->params->getInt(L"Y"));
        // The shift is 24 bits for the RGB family and 32 for CMYK: 0x80102030 in RGB form gives
        // 128.
        alpha = static_cast<int>(colour >> (8 * AlphaPosition(*raster)) & 0xFF);
    }
    PipeContextClearReturn(context);
    PipeContextReturnInt(context, alpha);
    return kErrNone;
}

int ExecuteGetAverageColor(uint16_t, PipeContext* context)
{
    // FirstRaster is not used because it insists on a parameter set, and this command reads no
    // parameters.
    if (!context)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    auto* raster = static_cast<Raster*>(PipeObjFindByType(context->target, kPipeObjRaster));
    if (!raster)
        return kErrObjectNotFound;
    const int n = SummedBytes(raster->rasterType);
    // The sums need 64 bits: 5000 by 5000 pixels of value 255 add up to 6,375,000,000.
    uint64_t sums[5] = {};
    for (int32_t y = 0; y < raster->height; ++y) {
        // The address is asked for again on each row, because rows may end in padding that a
        // running pointer would walk into.
        const uint8_t* pixel = raster->pixelAddress(0, y);
        for (int32_t x = 0; x < raster->width; ++x, pixel += raster->bytesPerPixel)
            for (int i = 0; i < n; ++i)
                sums[i] += pixel[i];
    }
    const uint64_t count = static_cast<uint64_t>(raster->width) * static_cast<uint64_t>(raster->height);
    uint64_t average = 0;
    // The division rounds down, so the samples 10 and 13 average to 11. A raster without pixels
    // skips the loop and gives 0, which avoids dividing by zero.
    for (int i = 0; i < n && count > 0; ++i)
        average |= (sums[i] / count) << (8 * i);
    PipeContextClearReturn(context);
    // Alpha was averaged along with the other bytes and is masked out here.
    PipeContextReturnDouble(context, static_cast<double>(average & ChannelBits(*raster)));
    return kErrNone;
}
