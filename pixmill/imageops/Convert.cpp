/*
 * Converts the rasters of an object to another type, one at a time, and puts each result in its
 * source's place. ConvertRasters walks the object and ConvertOne picks the route: ConvertPlain
 * lets the segment reader deliver rows already in the target type, while ConvertDithered goes
 * pixel by pixel for 16-bit targets that need error diffusion or the background rule. Helpers
 * throw error codes, which the guard around each public conversion receives.
 */
#include "pixmill/imageops/Convert.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/DitherState.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"
#include "pixmill/media/model/RasterType.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// The leading "!" is not part of the name: ConvertExecute reads the value as "RType".
const ParamTableEntry kConvertParams[] = {
    {kParamTypeRasterType, L"!RType", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Dither", 0, 0, 10, nullptr, nullptr, 0},
    {kParamTypeBool, L"PreserveBackground", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

// The targets that DitherRows can write: two bytes per pixel, reached through a pair of pixel
// converters. For other types dithering and the background rule have no effect.
bool IsSixteenBit(RasterType type)
{
    return type == kRasterTypeRGB15 || type == kRasterTypeRGB16 || type == kRasterTypeRGBA16;
}

bool IsCmyk(RasterType type) { return RasterTypeInfoByIndex(type).colorModel == kColorModelCMYK; }

// The converters of a 16-bit target, pixel by pixel.
struct SixteenBit {
    PixelConverter from, to;

    // The names are seen from the working form: "from" packs working BGRA bytes into a 16-bit
    // value and "to" unpacks it. A type without converters is refused here, before any pixel is
    // written.
    explicit SixteenBit(RasterType type)
    {
        const PixelConverterPair* pair = FindPixelConverter(type, 0);
        if (!pair)
            throw kErrWrongRasterType;
        from = pair->fromWorking;
        to = pair->toWorking;
    }
    uint16_t pack(const uint8_t* bgra) const
    {
        uint16_t value = 0;
        from(&value, bgra, nullptr, nullptr);
        return value;
    }
    void unpack(uint16_t value, uint8_t* bgra) const { to(bgra, &value, nullptr, nullptr); }
};

// The background rule: pixels of the key colour keep their colour, every other pixel that
// would land on the back value takes the substitute, one blue step beside it.
struct BackgroundRule {
    bool on = false;
    uint8_t key[3] = {};
    uint16_t backValue = 0, substitute = 0;

    // With preserve off the members stay zero and isKey answers false, so the rule changes
    // nothing.
    BackgroundRule(const Raster& destination, const Raster& source, bool preserve) : on(preserve)
    {
        if (!on)
            return;
        uint8_t working[8] = {};
        // The source's background is brought into working bytes the way its pixels are, through
        // the palette if there is one. With no converter, or an identity one, its bytes already
        // serve as they are.
        const PixelConverterPair* pair = FindPixelConverter(source.rasterType, 0);
        if (!pair || IsIdentityConverter(pair->toWorking))
            std::memcpy(working, &source.backColor, sizeof source.backColor);
        else
            pair->toWorking(working, &source.backColor, nullptr, source.palette);
        std::memcpy(key, working, 3);
        backValue = static_cast<uint16_t>(destination.backColor);
        // Blue sits in the low five bits, and the step is chosen so that it cannot borrow from or
        // carry into green: 0x001F becomes 0x001E, while 0x7C00, with no blue, becomes 0x7C01.
        substitute = static_cast<uint16_t>((backValue & 0x1F) != 0 ? backValue - 1 : backValue + 1);
    }
    bool isKey(const uint8_t* bgra) const { return on && std::memcmp(bgra, key, 3) == 0; }
};

// Even rows run left to right and odd rows right to left, so that the spread error does not pile
// up in one direction. The same loop serves a dither of 0 when only the background rule is wanted.
void DitherRows(Raster& destination, Raster& source, int dither, bool preserve)
{
    const int32_t width = source.width;
    const SixteenBit pixels(destination.rasterType);
    const BackgroundRule rule(destination, source, preserve);
    std::unique_ptr<DitherState> state;
    Check(DitherStateCreate(state, true, width, dither, 10));
    ScopedRasterSeg in;
    Check(RasterSegInit(&source, kSegRead, kRasterTypeRGBA32, &in.segment));
    for (int32_t y = 0; y < source.height; ++y) {
        uint8_t* row = nullptr;
        Check(in->load(0, y, width - 1, y, &row));
        auto* out = reinterpret_cast<uint8_t*>(destination.pixelAddress(0, y));
        const bool forward = y % 2 == 0;
        const int step = forward ? 1 : -1;
        for (int32_t i = 0; i < width; ++i) {
            const int32_t x = forward ? i : width - 1 - i;
            const uint8_t* read = row + 4 * static_cast<size_t>(x);
            uint8_t pixel[4] = {read[0], read[1], read[2], read[3]};
            // The key test uses the pixel as read, before diffused error can shift it. A
            // background pixel is then restored, so it packs to the same value wherever it lies.
            const bool key = rule.isKey(read);
            DitherStateApply(*state, x, pixel);
            if (key)
                std::memcpy(pixel, read, 4);
            uint16_t value = pixels.pack(pixel);
            // A foreground pixel that rounds to the background value moves one blue step aside;
            // otherwise it could no longer be told from the background.
            if (rule.on && !key && value == rule.backValue)
                value = rule.substitute;
            std::memcpy(out + 2 * static_cast<size_t>(x), &value, 2);
            uint8_t written[4] = {};
            // The error is taken against the value really stored, after any substitution, so the
            // blue step is also made up for by the neighbours. The spread has to follow the
            // direction of the row.
            pixels.unpack(value, written);
            const int error[3] = {pixel[0] - written[0], pixel[1] - written[1], pixel[2] - written[2]};
            DitherStateSpread(*state, x, step, error);
        }
        DitherStateNextRow(*state);
    }
}

std::unique_ptr<Raster> ConvertOne(Raster& source, RasterType type, int dither, int flags)
{
    // Checked before anything is allocated: this conversion does not cross between CMYK and the
    // other models.
    if (IsCmyk(source.rasterType) != IsCmyk(type))
        throw kErrMixedColorSpaces;
    Raster* made = nullptr;
    Check(RasterNewFrom(&made, &source, source.width, source.height, type));
    std::unique_ptr<Raster> destination(made);
    // A dither for any other target counts as 0: Gray-8 with dither 5 converts plainly. RGB-16
    // with dither 0 still takes the pixel route if the background must be kept.
    const int effective = IsSixteenBit(type) ? dither : 0;
    const bool preserve = (flags & kConvertPreserveBackground) != 0;
    // Of the types under four bytes only the 16-bit ones know the background rule; a
    // Gray-8 target converts plainly.
    if (effective > 0 || (preserve && IsSixteenBit(type)))
        Check(ConvertDithered(*destination, source, dither, flags));
    else
        Check(ConvertPlain(*destination, source));
    return destination;
}

} // namespace

ErrorCode ConvertRasters(PipeObj** slot, RasterType rasterType, int dither, int flags)
{
    if (!slot || !*slot)
        return kErrNoMedia;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        PipeIter* raw = nullptr;
        // No parameters are passed, so no selection narrows the walk.
        Check(PipeIterCreate(&raw, *slot, nullptr, 0, kPipeObjRaster));
        PipeIterPtr iter(raw);
        // Lets the iterator update *slot when the root itself is replaced; without it the caller
        // would keep pointing at the old root.
        iter->owner = slot;
        for (;;) {
            PipeObj* object = nullptr;
            iter->next(&object, nullptr, nullptr);
            // Running out of rasters is success, even if there was none to convert.
            if (!object)
                return kErrNone;
            auto* raster = object->type == kPipeObjRaster ? dynamic_cast<Raster*>(object) : nullptr;
            if (!raster)
                return kErrBadCast;
            PipeObj* replacement = ConvertOne(*raster, rasterType, dither, flags).release();
            Check(iter->replace(&replacement));
        }
    });
}

ErrorCode ConvertPlain(Raster& destination, Raster& source)
{
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        if (destination.width != source.width || destination.height != source.height)
            return kErrDifferentDimensions;
        ScopedRasterSeg in;
        // Asking for the segment in the destination's type makes each loaded row arrive converted,
        // so the loop only copies bytes.
        Check(RasterSegInit(&source, kSegRead, destination.rasterType, &in.segment));
        const size_t rowBytes = static_cast<size_t>(source.width) * destination.bytesPerPixel;
        for (int32_t y = 0; y < source.height && source.width > 0; ++y) {
            uint8_t* row = nullptr;
            Check(in->load(0, y, source.width - 1, y, &row));
            uint8_t* out = destination.pixelAddress(0, y);
            std::memcpy(out, row, rowBytes);
            // An RGBA-32 source is read as RGB-24 in place: its alpha is no sample of the result.
            if (destination.rasterType == kRasterTypeRGB24)
                for (size_t at = 3; at < rowBytes; at += 4)
                    out[at] = 0;
        }
        return kErrNone;
    });
}

// Repeats the size and type checks because it can be called directly, without the choice
// ConvertOne makes.
ErrorCode ConvertDithered(Raster& destination, Raster& source, int dither, int flags)
{
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        if (destination.width != source.width || destination.height != source.height)
            return kErrDifferentDimensions;
        if (!IsSixteenBit(destination.rasterType))
            return kErrWrongRasterType;
        DitherRows(destination, source, dither, (flags & kConvertPreserveBackground) != 0);
        return kErrNone;
    });
}

int DeclareConvertParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kConvertParams);
}

int ConvertExecute(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    const ParamSet& params = *context->params;
    const int flags = params.getBool(L"PreserveBackground") ? kConvertPreserveBackground : 0;
    // Passes the address of the target, so the command ends with the converted root in the
    // context.
    return ConvertRasters(&context->target, params.getRasterType(L"RType"), params.getInt(L"Dither"), flags);
}
