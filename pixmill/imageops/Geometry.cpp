/*
 * Crops, flips and rotates the rasters of a target, and creates a filled canvas. The public
 * functions check the context; crop, flip and rotate then hand RunRasterCommand a callback that
 * builds a replacement for each raster. Crop may first measure the content of the rasters to
 * shrink its rectangle, then copies through CopyRegion, which pads what lies outside the source.
 * Rotate picks between exact right-angle moves and a general resampling, and runs the crop command
 * on the result when it must fit a canvas. Rasters allocated with kRasterAllocOverwritten are not
 * zeroed, so the code filling them must write each row's tail as well.
 */
#include "pixmill/imageops/Geometry.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"
#include "pixmill/media/model/RasterType.h"
#include "pixmill/media/model/SelectionList.h"
#include "pixmill/media/model/Track.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// --- pixel forms ---

// Working form (4 or 5 bytes) to the raster's own raw pixel.
void FromWorking(const Raster& raster, const uint8_t* working, uint8_t* raw)
{
    const PixelConverterPair* pair = FindPixelConverter(raster.rasterType, 0);
    // Without a converter five bytes are copied, the length of the longest working form
    // (CMYKA-40), whatever the pixel size. Both buffers must therefore hold at least five bytes;
    // the callers here use eight.
    if (!pair || !pair->fromWorking || IsIdentityConverter(pair->fromWorking)) {
        std::memcpy(raw, working, 5);
        return;
    }
    pair->fromWorking(raw, working, nullptr, raster.palette);
}

void ToWorking(const Raster& raster, const uint8_t* raw, uint8_t* working)
{
    // The same five-byte rule holds in this direction.
    const PixelConverterPair* pair = FindPixelConverter(raster.rasterType, 0);
    if (!pair || !pair->toWorking || IsIdentityConverter(pair->toWorking)) {
        std::memcpy(working, raw, 5);
        return;
    }
    pair->toWorking(working, raw, nullptr, raster.palette);
}

// Clears the bits of a raw pixel that carry no sample (the fourth byte of RGB-24, HLS-24
// and HSV-24, the spare bits of RGB-15 and RGB-18), so that pixels made from a colour
// value never write into them.
void KeepSampleBits(const Raster& raster, uint8_t* raw)
{
    // Eight bytes are read and written back even for a one-byte pixel, so raw must be an
    // eight-byte buffer.
    const RasterTypeInfo& info = raster.typeInfo();
    uint64_t value = 0;
    std::memcpy(&value, raw, 8);
    value &= info.colorMask | info.alphaMask;
    std::memcpy(raw, &value, 8);
}

void BackColourRaw(const Raster& raster, uint8_t* raw)
{
    // The colour is unpacked lowest byte first, the order in which the pixel bytes lie in memory.
    for (int i = 0; i < 8; ++i)
        raw[i] = static_cast<uint8_t>(raster.backColor >> (8 * i));
    KeepSampleBits(raster, raw);
}

// CMYKA-40 has four ink bytes before its alpha; the other working forms have three colour bytes.
int WorkingAlphaByte(const Raster& raster) { return raster.typeInfo().workingType == kRasterTypeCMYKA40 ? 4 : 3; }

// A count of zero writes nothing, which CopyRegion relies on for rows without a margin.
void FillRow(uint8_t* row, const uint8_t* pixel, int64_t count, int bpp)
{
    for (int64_t i = 0; i < count; ++i)
        std::memcpy(row + i * bpp, pixel, static_cast<size_t>(bpp));
}

// allocFlags kRasterAllocOverwritten: the caller writes every pixel and calls ZeroRowPadding.
std::unique_ptr<Raster> NewRaster(const Raster& like, int64_t width, int64_t height, int allocFlags = 0)
{
    // Sizes arrive in 64 bits so that computed rectangles are checked before they are narrowed to
    // int32_t. Failures are thrown, so call this only where a thrown ErrorCode is caught.
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX)
        throw kErrParameterBad;
    Raster* made = nullptr;
    ErrorCode result = RasterNewFrom(&made, &like, static_cast<int32_t>(width), static_cast<int32_t>(height),
                                     like.rasterType, allocFlags);
    if (result != kErrNone)
        throw result;
    return std::unique_ptr<Raster>(made);
}

// The bytes after each row's last pixel, for a buffer allocated without zeroing.
void ZeroRowPadding(Raster& raster)
{
    // A row of 9 pixel bytes in a rowBytes of 12 has its last 3 bytes cleared.
    const int64_t used = int64_t{raster.width} * raster.bytesPerPixel;
    const auto spare = static_cast<size_t>(raster.rowBytes - used);
    if (spare == 0)
        return;
    for (int32_t y = 0; y < raster.height; ++y)
        std::memset(raster.pixelAddress(0, y) + used, 0, spare);
}

// --- crop ---

constexpr ParamEnumItem kCropAlg[] = {{0, L"Normal"}, {1, L"BackColor"}, {2, L"Color"}, {3, L"Alpha"}, {0, nullptr}};

// Alg 0 crops to the rectangle as given; 1, 2 and 3 make TrimToContent shrink it first, by back
// colour, by PadColor or by alpha.
const ParamTableEntry kCropParams[] = {
    {kParamTypeInt, L"Xs", 0, 1, 100000, nullptr, nullptr, kParamFlagPercentAllowed},
    {kParamTypeInt, L"Ys", 0, 1, 100000, nullptr, nullptr, kParamFlagPercentAllowed},
    {kParamTypeInt, L"Xo", 0, 0, 0, nullptr, nullptr, kParamFlagPercentAllowed},
    {kParamTypeInt, L"Yo", 0, 0, 0, nullptr, nullptr, kParamFlagPercentAllowed},
    {kParamTypeColor, L"PadColor", -1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Transparency", 0, 0, 255, nullptr, nullptr, 0},
    {kParamTypeInt, L"PadIndex", -1, 0, 16777215, nullptr, nullptr, 0},
    {kParamTypeEnum, L"Alg", 0, 0, 0, kCropAlg, nullptr, 0},
    {kParamTypeBool, L"Absolute", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Tolerance", 0, 0, 255, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// In the coordinates that raster.left and raster.top use. The 64-bit fields let left + width be
// formed without overflow from 32-bit values.
struct CropRect {
    int64_t left, top, width, height;
};

// The padding pixel in the raster's own form.
void PaddingFor(const Raster& raster, ParamSet& params, uint8_t* raw)
{
    // PadColor wins over PadIndex, and the raster's back colour is the fallback. Transparency
    // supplies the alpha for a given colour and for the back colour of types with alpha; an index
    // is taken as it is.
    bool colourGiven = false, indexGiven = false;
    int64_t colour = params.getColor(L"PadColor", &colourGiven);
    int64_t index = params.getInt64(L"PadIndex", &indexGiven);
    int transparency = params.getInt(L"Transparency");
    std::memset(raw, 0, 8);
    const RasterTypeInfo& info = raster.typeInfo();
    uint8_t working[8] = {};
    if (colourGiven) {
        for (int i = 0; i < 8; ++i)
            working[i] = static_cast<uint8_t>(static_cast<uint64_t>(colour) >> (8 * i));
        // Must follow the unpacking, which would otherwise overwrite the alpha with the colour's
        // own fourth or fifth byte.
        working[WorkingAlphaByte(raster)] = static_cast<uint8_t>(transparency);
        FromWorking(raster, working, raw);
    } else if (indexGiven) {
        // An index has a meaning only through a palette.
        if (!raster.palette)
            throw kErrWrongRasterType;
        for (int i = 0; i < raster.bytesPerPixel && i < 8; ++i)
            raw[i] = static_cast<uint8_t>(index >> (8 * i));
    } else if (info.alphaByte >= 0 || raster.rasterType == kRasterTypeRGBA16) {
        // The back colour goes through the working form because alpha is a whole byte there.
        // RGBA-16 is tested by type as well, since its alpha does not fill a byte of its own.
        uint8_t back[8];
        BackColourRaw(raster, back);
        ToWorking(raster, back, working);
        working[WorkingAlphaByte(raster)] = static_cast<uint8_t>(transparency);
        FromWorking(raster, working, raw);
    } else {
        BackColourRaw(raster, raw);
    }
}

// (x, y) is the source position of the destination's top left pixel and may be negative or beyond
// the source; whatever the source does not cover becomes padding.
ErrorCode CopyRegion(Raster* destination, const Raster* source, int64_t x, int64_t y, const uint8_t* given)
{
    int bpp = destination->bytesPerPixel;
    uint8_t padding[8] = {};
    std::memcpy(padding, given, static_cast<size_t>(std::min(bpp, 8)));
    KeepSampleBits(*destination, padding);
    // Every byte of every row is written, the row's tail too, so the destination may come
    // from an allocation that was not zeroed.
    const auto tail = static_cast<size_t>(destination->rowBytes - int64_t{destination->width} * bpp);
    const int64_t w = destination->width, sw = source->width, sh = source->height;
    bool sameType = destination->rasterType == source->rasterType;
    ScopedRasterSeg seg;
    // A source of another type is read through a segment that converts it to the destination's
    // type; equal types are copied straight from the pixel rows.
    if (!sameType) {
        ErrorCode result = RasterSegInit(const_cast<Raster*>(source), kSegRead, destination->rasterType, &seg.segment);
        if (result != kErrNone)
            return result;
    }
    // Columns in0 up to in1 (exclusive) come from the source. For a source 100 wide and a
    // destination 50 wide, x = -10 gives 10 and 50: ten padding columns, then source columns 0 to
    // 39. x = 80 gives 0 and 20: source columns 80 to 99, then 30 of padding.
    int64_t in0 = std::clamp<int64_t>(-x, 0, w), in1 = std::clamp<int64_t>(sw - x, 0, w);
    for (int32_t j = 0; j < destination->height; ++j) {
        uint8_t* row = destination->pixelAddress(0, j);
        std::memset(row + w * bpp, 0, tail);
        int64_t sy = y + j;
        // Rows above or below the source, or a rectangle wholly beside it, are padding from end to
        // end. Testing this first keeps the addresses below inside the source.
        if (sy < 0 || sy >= sh || in1 <= in0) {
            FillRow(row, padding, w, bpp);
            continue;
        }
        FillRow(row, padding, in0, bpp);
        const uint8_t* from = nullptr;
        if (sameType) {
            from = source->pixelAddress(static_cast<int32_t>(x + in0), static_cast<int32_t>(sy));
        } else {
            uint8_t* loaded = nullptr;
            // load takes inclusive edges, hence the - 1.
            ErrorCode result = seg->load(static_cast<int32_t>(x + in0), static_cast<int32_t>(sy),
                                         static_cast<int32_t>(x + in1 - 1), static_cast<int32_t>(sy), &loaded);
            if (result != kErrNone)
                return result;
            from = loaded;
        }
        std::memcpy(row + in0 * bpp, from, static_cast<size_t>((in1 - in0) * bpp));
        FillRow(row + in1 * bpp, padding, w - in1, bpp);
    }
    // The destination takes the source's origin here, so a caller that wants another one must set
    // it after the copy, as Crop does.
    destination->left = source->left;
    destination->top = source->top;
    return kErrNone;
}

// A region of a raster: on entry clipped to it, on return the bounding box of the pixels
// the predicate picks (unchanged when none).
struct Region {
    int64_t x, y, width, height;
};

template <class Picks>
void ShrinkToPicked(Region& region, int32_t rasterWidth, int32_t rasterHeight, Picks picks)
{
    // The scan covers only the part of the region inside the raster, with x1 and y1 inclusive. If
    // nothing remains, the region is returned as it came.
    int64_t x0 = std::max<int64_t>(region.x, 0), y0 = std::max<int64_t>(region.y, 0);
    int64_t x1 = std::min<int64_t>(region.x + region.width, rasterWidth) - 1;
    int64_t y1 = std::min<int64_t>(region.y + region.height, rasterHeight) - 1;
    if (x0 > x1 || y0 > y1)
        return;
    int64_t left = INT64_MAX, top = INT64_MAX, right = -1, bottom = -1;
    for (int64_t y = y0; y <= y1; ++y) {
        for (int64_t x = x0; x <= x1; ++x) {
            if (!picks(x, y))
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    // right is still -1 when no pixel was picked. The edges are inclusive, so picked columns 3 to
    // 7 give a width of 5.
    if (right >= 0)
        region = {left, top, right - left + 1, bottom - top + 1};
}

// The pixel as the comparison sees it: no alpha, only the colour bits.
void PrepareForCompare(const Raster& raster, uint8_t* pixel)
{
    const RasterTypeInfo& info = raster.typeInfo();
    // A type with an alpha byte just has that byte zeroed; the others are masked to their colour
    // bits as one 32-bit word. The word is four bytes even for shorter pixels, so callers pass an
    // eight-byte buffer.
    if (info.alphaByte >= 0 && info.alphaByte < raster.bytesPerPixel) {
        pixel[info.alphaByte] = 0;
        return;
    }
    uint32_t word = 0;
    std::memcpy(&word, pixel, 4);
    word &= static_cast<uint32_t>(info.colorMask);
    std::memcpy(pixel, &word, 4);
}

void ContentBoundsByColor(const Raster& raster, Region& region, const uint8_t* reference, int tolerance)
{
    const int bpp = raster.bytesPerPixel;
    uint8_t ref[8] = {};
    std::memcpy(ref, reference, static_cast<size_t>(bpp));
    PrepareForCompare(raster, ref);
    // Palette indexes are not levels, so Pal-8 is compared for equality whatever the tolerance.
    const bool byLevel = tolerance != 0 && raster.rasterType != kRasterTypePal8;
    const int n = std::max(raster.samplesPerPixel, 1);
    // The tolerance applies to the mean of the sample bytes, not to each sample. With three
    // samples, white has level 255 and (250, 250, 240) has 740 / 3 = 246; the difference of 9 is
    // background at tolerance 10 and content at tolerance 8.
    auto level = [&](const uint8_t* p) {
        int sum = 0;
        for (int i = 0; i < n && i < bpp; ++i)
            sum += p[i];
        return sum / n;
    };
    const int refLevel = level(ref);
    ShrinkToPicked(region, raster.width, raster.height, [&](int64_t x, int64_t y) {
        uint8_t pixel[8] = {};
        std::memcpy(pixel, raster.pixelAddress(static_cast<int32_t>(x), static_cast<int32_t>(y)),
                    static_cast<size_t>(bpp));
        PrepareForCompare(raster, pixel);
        if (byLevel)
            return std::abs(level(pixel) - refLevel) > tolerance;
        return std::memcmp(pixel, ref, static_cast<size_t>(bpp)) != 0;
    });
}

// Picks pixels with non-zero alpha. It reports no errors: for a type without alpha, or when the
// raster cannot be read, the region stays as it was and the whole overlap counts as content.
void ContentBoundsByAlpha(Raster& raster, Region& region)
{
    if (raster.typeInfo().alphaByte < 0 && raster.rasterType != kRasterTypeRGBA16)
        return;
    ScopedRasterSeg seg;
    if (RasterSegInit(&raster, kSegRead, -1, &seg.segment) != kErrNone)
        return;
    // One load covers the whole raster, so the predicate can reach a pixel from this single
    // pointer through the segment's row and pixel steps.
    uint8_t* all = nullptr;
    if (seg->load(0, 0, raster.width - 1, raster.height - 1, &all) != kErrNone)
        return;
    const int alpha = WorkingAlphaByte(raster);
    ShrinkToPicked(region, raster.width, raster.height,
                   [&](int64_t x, int64_t y) { return all[y * seg->rowStep + x * seg->pixelStep + alpha] != 0; });
}

// The first pass of the trimming modes: the joined content box of the selected rasters
// inside the rectangle, in their common coordinates. False when no raster was measured.
bool TrimToContent(PipeContext* context, int alg, CropRect& rect)
{
    ParamSet& params = *context->params;
    int tolerance = params.getInt(L"Tolerance");
    bool colourGiven = false;
    int64_t padColour = params.getColor(L"PadColor", &colourGiven);
    PipeIter* raw = nullptr;
    if (PipeIterCreate(&raw, context->target, context->params, 0, kPipeObjRaster) != kErrNone)
        return false;
    PipeIterPtr iter(raw);
    // Start values wait for the first raster to replace them; while measured is false they form an
    // inverted box that must not reach rect.
    int64_t left = 999999, top = 999999, right = -999999, bottom = -999999;
    bool measured = false;
    for (;;) {
        PipeObj* object = nullptr;
        iter->next(&object, nullptr, nullptr);
        if (!object || object->type != kPipeObjRaster)
            break;
        auto& raster = *static_cast<Raster*>(object);
        // Hidden rasters do not influence the box, though Crop still processes them if the command
        // visits them.
        if (raster.flags & kPipeObjHidden)
            continue;
        int64_t l = std::max<int64_t>(rect.left, raster.left), t = std::max<int64_t>(rect.top, raster.top);
        int64_t r = std::min<int64_t>(rect.left + rect.width, int64_t{raster.left} + raster.width);
        int64_t b = std::min<int64_t>(rect.top + rect.height, int64_t{raster.top} + raster.height);
        if (l >= r || t >= b)
            continue;
        // The overlap is moved into the raster's own coordinates for the scan; the raster's origin
        // is added back when the boxes are joined.
        Region region{l - raster.left, t - raster.top, r - l, b - t};
        bool noAlphaByte = raster.typeInfo().alphaByte < 0;
        // A raster flagged as having a transparent back but no alpha byte marks transparency by
        // its back colour, so alpha trimming becomes back colour trimming for it.
        int mode = alg == 3 && (raster.flags & kPipeObjTransparentBack) && noAlphaByte ? 1 : alg;
        uint8_t reference[8] = {};
        if (mode == 1) {
            BackColourRaw(raster, reference);
            ContentBoundsByColor(raster, region, reference, tolerance);
        } else if (mode == 2) {
            int pixelTolerance = tolerance;
            // Without PadColor the reference is -1, that is, 255 in each byte.
            for (int i = 0; i < 8; ++i)
                reference[i] = static_cast<uint8_t>(static_cast<uint64_t>(colourGiven ? padColour : -1) >> (8 * i));
            RasterType type = raster.rasterType;
            // These types pack samples into 16 bits, so the reference must be converted to a raw
            // pixel. Their bytes are not whole samples, which makes a mean of bytes meaningless;
            // the tolerance is dropped and the comparison is exact.
            if (type == kRasterTypeRGB15 || type == kRasterTypeRGB16 || type == kRasterTypeRGBA16) {
                uint8_t working[8];
                std::memcpy(working, reference, 8);
                FromWorking(raster, working, reference);
                pixelTolerance = 0;
            }
            ContentBoundsByColor(raster, region, reference, pixelTolerance);
        } else {
            ContentBoundsByAlpha(raster, region);
        }
        measured = true;
        // A raster in which nothing was picked contributes its whole overlap, because its region
        // came back unchanged. right and bottom are inclusive.
        left = std::min(left, region.x + raster.left);
        top = std::min(top, region.y + raster.top);
        right = std::max(right, region.x + raster.left + region.width - 1);
        bottom = std::max(bottom, region.y + raster.top + region.height - 1);
    }
    if (measured)
        rect = {left, top, right - left + 1, bottom - top + 1};
    return measured;
}

// Works in up to two passes: TrimToContent may tighten the rectangle, then the callback replaces
// each raster by its part of it. The flag canvas decides whether a raster is padded out to the
// full rectangle or only cut to its overlap with it.
ErrorCode Crop(PipeContext* context)
{
    ParamSet& params = *context->params;
    PipeObj* object = context->target;
    int64_t W = object->getWidth(), H = object->getHeight();
    int64_t w = std::max<int64_t>(params.getIntRelative(L"Xs", static_cast<int>(W)), 1);
    int64_t h = std::max<int64_t>(params.getIntRelative(L"Ys", static_cast<int>(H)), 1);
    // The offset passed in is the one that centres the rectangle: a target 100 wide cropped to 60
    // gives 20.
    CropRect rect{params.getIntRelative(L"Xo", static_cast<int>((W - w) / 2)),
                  params.getIntRelative(L"Yo", static_cast<int>((H - h) / 2)), w, h};
    // Offsets count from the target's origin unless Absolute is set. The sum must be made before
    // trimming, which compares the rectangle with raster positions.
    if (!params.getBool(L"Absolute")) {
        rect.left += object->getOriginX();
        rect.top += object->getOriginY();
    }
    bool isMedia = object->type == kPipeObjMedia, isTrack = object->type == kPipeObjTrack;
    bool canvas = !(isMedia && (object->flags & kPipeObjFlattenAlpha));
    // After a successful trim rect holds the content box, and no raster is padded out to it, not
    // even the first.
    if (int alg = params.getInt(L"Alg"); alg != 0 && TrimToContent(context, alg, rect))
        canvas = false;
    ErrorCode result = RunRasterCommand(context, [&](Raster& raster, PipeObj*) -> std::unique_ptr<Raster> {
        uint8_t padding[8];
        PaddingFor(raster, params, padding);
        int64_t l = std::max<int64_t>(rect.left, raster.left), t = std::max<int64_t>(rect.top, raster.top);
        int64_t r = std::min<int64_t>(rect.left + rect.width, int64_t{raster.left} + raster.width);
        int64_t b = std::min<int64_t>(rect.top + rect.height, int64_t{raster.top} + raster.height);
        bool overlap = l < r && t < b;
        std::unique_ptr<Raster> made;
        if (canvas) {
            made = NewRaster(raster, rect.width, rect.height, kRasterAllocOverwritten);
            made->flags |= raster.flags & kPipeObjHidden;
            // The difference of the origins is the rectangle's position inside the raster: a
            // rectangle at 0 and a raster at 30 give x = -30, so 30 padding columns come first.
            ErrorCode code = CopyRegion(made.get(), &raster, rect.left - raster.left, rect.top - raster.top, padding);
            if (code != kErrNone)
                throw code;
            made->left = made->top = 0;
        } else if (!overlap) {
            // A layer wholly outside the rectangle is not removed but replaced by a hidden blank
            // one of its own size and place.
            made = NewRaster(raster, raster.width, raster.height); // allocated zeroed: blank
            made->left = raster.left;
            made->top = raster.top;
            made->flags |= kPipeObjHidden;
        } else {
            made = NewRaster(raster, r - l, b - t, kRasterAllocOverwritten);
            ErrorCode code = CopyRegion(made.get(), &raster, l - raster.left, t - raster.top, padding);
            if (code != kErrNone)
                throw code;
            // Positions become relative to the new canvas: a rectangle starting at 40 and a raster
            // at 50 give left = 10. This overrides the origin set by CopyRegion.
            made->left = static_cast<int32_t>(l - rect.left);
            made->top = static_cast<int32_t>(t - rect.top);
        }
        // Captured by reference, so this acts on the rasters that follow. In a track each one is
        // padded like a canvas; elsewhere only the first can be, and later layers are merely
        // clipped. The result thus depends on the order of the visits.
        canvas = isTrack;
        return made;
    });
    if (isMedia || isTrack) {
        // Read again because the command may have changed the context's target.
        object = context->target;
        if (object) {
            object->width = static_cast<int32_t>(rect.width);
            object->height = static_cast<int32_t>(rect.height);
        }
    }
    return result;
}

// --- flip ---

constexpr ParamEnumItem kAxis[] = {{0, L"Horizontal"}, {1, L"Vertical"}, {0, nullptr}};
const ParamTableEntry kFlipParams[] = {
    {kParamTypeEnum, L"!Axis", 0, 0, 0, kAxis, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// Pixels of one raster type, moved whole: Bpp bytes each (0: the raster's own count).
template <int Bpp>
struct PixelMover {
    // Read only when Bpp is 0. Otherwise the constant size lets the compiler turn memcpy into a
    // plain move.
    int bpp;
    void operator()(uint8_t* to, const uint8_t* from) const
    {
        if constexpr (Bpp > 0)
            std::memcpy(to, from, Bpp);
        else
            std::memcpy(to, from, static_cast<size_t>(bpp));
    }
};

// A row written right to left: to[i] = from[count - 1 - i].
template <int Bpp>
void ReverseRow(uint8_t* to, const uint8_t* from, int64_t count, int bpp)
{
    // The two rows must not overlap: working in place would overwrite pixels that are still to be
    // read.
    const PixelMover<Bpp> move{bpp};
    const int64_t step = Bpp > 0 ? Bpp : bpp;
    const uint8_t* last = from + (count - 1) * step;
    for (int64_t i = 0; i < count; ++i)
        move(to + i * step, last - i * step);
}

// Horizontal flip (180: and the rows in reverse order too).
template <int Bpp>
void MirrorRowsAs(Raster& destination, const Raster& source, bool upsideDown)
{
    for (int32_t y = 0; y < source.height; ++y) {
        int32_t from = upsideDown ? source.height - 1 - y : y;
        ReverseRow<Bpp>(destination.pixelAddress(0, y), source.pixelAddress(0, from), source.width,
                        source.bytesPerPixel);
    }
}

// Runs work with the pixel size as a constant (std::integral_constant) where a
// specialised loop exists, else with 0 for a size read at run time.
template <class Work>
void WithPixelSize(int bpp, Work&& work)
{
    // clang-format off
    switch (bpp) {
    case 1: work(std::integral_constant<int, 1>{}); break;
    case 2: work(std::integral_constant<int, 2>{}); break;
    case 4: work(std::integral_constant<int, 4>{}); break;
    case 5: work(std::integral_constant<int, 5>{}); break;
    default: work(std::integral_constant<int, 0>{}); break;
    }
    // clang-format on
}

void MirrorRows(Raster& destination, const Raster& source, bool upsideDown)
{
    // The type of size carries the constant, so the loop is chosen once per raster and not for
    // each pixel.
    WithPixelSize(source.bytesPerPixel,
                  [&](auto size) { MirrorRowsAs<decltype(size)::value>(destination, source, upsideDown); });
}

void MirrorColumns(Raster& destination, const Raster& source)
{
    // Only pixel bytes are copied; the tails of the rows are left to the caller's ZeroRowPadding.
    size_t rowBytes = static_cast<size_t>(source.width) * static_cast<size_t>(source.bytesPerPixel);
    for (int32_t y = 0; y < source.height; ++y)
        std::memcpy(destination.pixelAddress(0, y), source.pixelAddress(0, source.height - 1 - y), rowBytes);
}

// --- rotate ---

const ParamTableEntry kRotateParams[] = {
    {kParamTypeFloat, L"!Angle", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"ResizeCanvas", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Enlarge", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Smooth", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Xs", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Ys", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// Quarter turns. Destination pixel (i, j) - row i, column j - comes from source pixel
// (i, height - 1 - j) for a turn by 90 and from (width - 1 - i, j) for 270: destination rows
// are source columns. Both sides are walked in square tiles of 256 pixels, whose source
// and destination stay in the second-level cache together (measured on 6000 x 4000 RGBA-32:
// 64-pixel tiles took twice as long), so every source line fetched serves a whole tile.
struct QuarterTurn {
    uint8_t* to;
    int64_t toStride;
    const uint8_t* from;
    int64_t fromStride;
    int64_t width, height; // the destination's
    bool clockwise;        // 90; else 270

    // The source address of destination pixel (i, j) and the step to pixel (i, j + 1).
    const uint8_t* sourceOf(int64_t i, int64_t j, int bpp) const
    {
        // width and height here are the source's height and width. For a source 3 wide and 2 high,
        // destination pixel (0, 0) reads row 1, column 0 when turning by 90, so the bottom left
        // corner moves to the top left. Turning by 270 it reads row 0, column 2, the top right
        // corner.
        return clockwise ? from + (width - 1 - j) * fromStride + i * bpp
                         : from + j * fromStride + (height - 1 - i) * bpp;
    }
    int64_t step() const { return clockwise ? -fromStride : fromStride; }
};

// Fills destination rows i0 to i1 and columns j0 to j1, ends exclusive. Each destination row is
// written left to right while the source pointer moves along a column. Empty ranges write nothing,
// so TurnTile4 can pass its leftovers unchecked.
template <int Bpp>
void TurnTileScalar(const QuarterTurn& turn, int64_t i0, int64_t i1, int64_t j0, int64_t j1, int bpp)
{
    const PixelMover<Bpp> move{bpp};
    const int64_t size = Bpp > 0 ? Bpp : bpp, step = turn.step();
    for (int64_t i = i0; i < i1; ++i) {
        uint8_t* to = turn.to + i * turn.toStride + j0 * size;
        const uint8_t* from = turn.sourceOf(i, j0, static_cast<int>(size));
        for (int64_t j = j0; j < j1; ++j, to += size, from += step)
            move(to, from);
    }
}

#if defined(__SSE2__)
// Four-byte pixels in 4 × 4 blocks: four source rows of four pixels, transposed in
// registers, give four destination rows of four pixels.
void TurnTile4(const QuarterTurn& turn, int64_t i0, int64_t i1, int64_t j0, int64_t j1)
{
    // Rounded down to whole blocks: a tile of 10 by 10 gets 8 by 8 pixels from the registers and
    // the rest from the scalar calls at the end.
    const int64_t i4 = i0 + (i1 - i0) / 4 * 4, j4 = j0 + (j1 - j0) / 4 * 4;
    for (int64_t i = i0; i < i4; i += 4) {
        for (int64_t j = j0; j < j4; j += 4) {
            // Source rows of destination columns j .. j + 3, four pixels each starting at
            // the column of destination row i (90) or row i + 3 (270).
            const uint8_t* first = turn.sourceOf(turn.clockwise ? i : i + 3, j, 4);
            const int64_t step = turn.step();
            // Unaligned loads, since a block may start at any pixel.
            __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
            __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + step));
            __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 2 * step));
            __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 3 * step));
            // The first step pairs the rows, so t0 holds r0[0], r1[0], r0[1], r1[1]. The second
            // joins the pairs, so the low halves of t0 and t1 give r0[0], r1[0], r2[0], r3[0],
            // which is source column 0.
            __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
            __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
            __m128i c[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                            _mm_unpackhi_epi64(t2, t3)};
            // c[k] holds source column k of the block: destination row i + k turning by 90,
            // row i + 3 - k turning by 270.
            for (int k = 0; k < 4; ++k) {
                int64_t row = turn.clockwise ? i + k : i + 3 - k;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(turn.to + row * turn.toStride + j * 4), c[k]);
            }
        }
    }
    // The right strip beside the blocks, then the bottom strip over the full width. In the 10 by
    // 10 tile that is 16 and 20 pixels after the 64 of the blocks, each written once.
    TurnTileScalar<4>(turn, i0, i4, j4, j1, 4);
    TurnTileScalar<4>(turn, i4, i1, j0, j1, 4);
}
#endif

template <int Bpp>
void TurnQuarter(const QuarterTurn& turn, int bpp)
{
    constexpr int64_t kTile = 256;
    for (int64_t i0 = 0; i0 < turn.height; i0 += kTile) {
        const int64_t i1 = std::min(i0 + kTile, turn.height);
        for (int64_t j0 = 0; j0 < turn.width; j0 += kTile) {
            const int64_t j1 = std::min(j0 + kTile, turn.width);
#if defined(__SSE2__)
            // Decided at compile time, so other pixel sizes keep the scalar tile; a build without
            // SSE2 uses it for four-byte pixels too.
            if constexpr (Bpp == 4) {
                TurnTile4(turn, i0, i1, j0, j1);
                continue;
            }
#endif
            TurnTileScalar<Bpp>(turn, i0, i1, j0, j1, bpp);
        }
    }
}

// Right-angle turns keep every pixel: the destination has the source's size, its sides
// swapped for 90 and 270.
void RotateRightAngle(Raster& destination, const Raster& source, int angle)
{
    // Half a turn is a mirrored row taken in reverse row order, which needs no tiles because rows
    // stay rows.
    if (angle == 180) {
        MirrorRows(destination, source, true);
        return;
    }
    QuarterTurn turn{destination.pixels, destination.rowBytes, source.pixels, source.rowBytes,
                     destination.width,  destination.height,   angle == 90};
    WithPixelSize(source.bytesPerPixel,
                  [&](auto size) { TurnQuarter<decltype(size)::value>(turn, source.bytesPerPixel); });
}

// Works backwards: for each destination pixel it computes the source position that lands there, so
// the result has no holes. c and s are the cosine and sine of the angle. Errors are thrown.
void RotateRaster(Raster& destination, Raster& source, double c, double s, bool smooth)
{
    const double dw = destination.width, dh = destination.height, sw = source.width, sh = source.height;
    ScopedRasterSeg from, to;
    // Blending needs whole-byte samples, so smooth reads and writes the working form. Without it
    // pixels are moved raw, and fill must be in the same form as the segments, hence the
    // conversion below.
    RasterType type = smooth ? source.typeInfo().workingType : 0;
    ErrorCode result = RasterSegInit(&source, kSegRead, type, &from.segment);
    if (result == kErrNone)
        result = RasterSegInit(&destination, kSegWrite, type, &to.segment);
    if (result != kErrNone)
        throw result;
    uint8_t* all = nullptr;
    // Loaded whole because one destination row can draw on many source rows.
    if ((result = from->load(0, 0, source.width - 1, source.height - 1, &all)) != kErrNone)
        throw result;
    int bpp = from->bytesPerPixel;
    uint8_t fill[8];
    BackColourRaw(destination, fill);
    if (smooth) {
        uint8_t raw[8];
        std::memcpy(raw, fill, 8);
        ToWorking(destination, raw, fill);
    }
    // Pixel centres map onto pixel centres: destination centre (j + 0.5, i + 0.5) turned
    // about the middle lands in source pixel floor(x). Bilinear weights count from the
    // centres, half a pixel less. So a turn by a right angle moves every pixel exactly
    // and 0 degrees copies the source.
    const double gx = sw / 2 - (smooth ? 0.5 : 0), gy = sh / 2 - (smooth ? 0.5 : 0);
    // Positions outside the source yield the fill colour, so with smooth the edges blend into the
    // background.
    auto at = [&](int64_t x, int64_t y) -> const uint8_t* {
        if (x < 0 || y < 0 || x >= source.width || y >= source.height)
            return fill;
        return all + y * from->rowStep + x * from->pixelStep;
    };
    for (int32_t i = 0; i < destination.height; ++i) {
        uint8_t* row = nullptr;
        if ((result = to->load(0, i, destination.width - 1, i, &row)) != kErrNone)
            throw result;
        for (int32_t j = 0; j < destination.width; ++j) {
            double u = j + 0.5 - dw / 2, v = i + 0.5 - dh / 2;
            // This is the inverse turn. For 90 degrees (c = 0, s = 1), a source 3 wide and 2 high
            // and a destination 2 by 3, pixel (0, 0) has u = -0.5 and v = -1, giving x = 0.5 and y
            // = 1.5: source column 0, row 1, as in QuarterTurn.
            double x = c * u + s * v + gx, y = c * v - s * u + gy;
            uint8_t* out = row + int64_t{j} * to->pixelStep;
            if (!smooth) {
                // floor and not a bare cast: -0.3 would be truncated to 0 and repeat the edge
                // pixel where fill belongs.
                std::memcpy(out, at(static_cast<int64_t>(std::floor(x)), static_cast<int64_t>(std::floor(y))),
                            static_cast<size_t>(bpp));
                continue;
            }
            // The fractions weight the four neighbours and the weights add up to 1. With fx = 0.25
            // and fy = 0.5 they are 0.375 for p00 and p01 and 0.125 for p10 and p11. The final 0.5
            // rounds to the nearest value.
            double fx0 = std::floor(x), fy0 = std::floor(y);
            double fx = x - fx0, fy = y - fy0;
            auto x0 = static_cast<int64_t>(fx0), y0 = static_cast<int64_t>(fy0);
            const uint8_t *p00 = at(x0, y0), *p10 = at(x0 + 1, y0), *p01 = at(x0, y0 + 1), *p11 = at(x0 + 1, y0 + 1);
            // Every byte of the working pixel, the fifth (alpha) of CMYKA-40 too.
            for (int k = 0; k < bpp; ++k)
                out[k] = static_cast<uint8_t>(p00[k] * (1 - fx) * (1 - fy) + p10[k] * fx * (1 - fy) +
                                              p01[k] * (1 - fx) * fy + p11[k] * fx * fy + 0.5);
        }
        if ((result = to->writeBack()) != kErrNone)
            throw result;
    }
}

// Runs the crop command on a single object in a context of its own, padding with like's back
// colour. The object may be replaced, so the caller must go on with the pointer left in *object,
// also when an error is returned.
ErrorCode CanvasCrop(PipeObj** object, int64_t width, int64_t height, const Raster& like)
{
    PipeContext* raw = nullptr;
    ErrorCode result = PipeContextCreate(&raw, nullptr);
    if (result != kErrNone)
        return result;
    PipeContextPtr context(raw);
    uint8_t back[8], working[8] = {};
    BackColourRaw(like, back);
    // PadColor is a working-form value, so the raw back colour is converted first; five bytes
    // cover CMYKA-40.
    ToWorking(like, back, working);
    uint64_t colour = 0;
    for (int i = 0; i < 5; ++i)
        colour |= uint64_t{working[i]} << (8 * i);
    context->params->setInt(L"Xs", static_cast<int>(width));
    context->params->setInt(L"Ys", static_cast<int>(height));
    context->params->setColor(L"PadColor", colour);
    DeclareCropParams(0, context.get());
    context->target = *object;
    result = CropExecute(0, context.get());
    *object = context->target;
    // Detached before the context goes away, since the object belongs to the caller.
    context->target = nullptr;
    return result;
}

ErrorCode Rotate(PipeContext* context)
{
    ParamSet& params = *context->params;
    double a = params.getFloat(L"Angle");
    bool resizeGiven = false, enlargeGiven = false;
    // ResizeCanvas decides when given, else Enlarge. With neither, the canvas follows the picture
    // only for 90 and 270 degrees.
    bool resize = params.getBool(L"ResizeCanvas", &resizeGiven);
    if (!resizeGiven)
        resize = params.getBool(L"Enlarge", &enlargeGiven);
    bool smooth = params.getBool(L"Smooth");
    int64_t xs = params.getInt(L"Xs"), ys = params.getInt(L"Ys");
    // A canvas of negative size would be stored in a media and cut its layers to nothing.
    if (xs < 0 || ys < 0)
        return PipeContextSetError(context, kErrParameterBad, L"Parameter \"%ls\" must not be negative.",
                                   xs < 0 ? L"Xs" : L"Ys");
    // Whole turns are removed and negative angles made positive: -90 becomes 270, -450 gains 720
    // and becomes 270, and 450 becomes 90. The tests for right angles below depend on this.
    if (a < 0)
        a += (1 - std::trunc(a / 360)) * 360;
    else
        a -= std::trunc(a / 360) * 360;
    if (!resizeGiven && !enlargeGiven)
        resize = a == 90 || a == 270;
    double rad = a * 3.14159265 / 180;
    double c = std::cos(rad), s = std::sin(rad);
    // Only an exact 90, 180 or 270 without an explicit canvas size takes the path that moves whole
    // pixels. An angle of 0 goes through RotateRaster.
    bool general = !(a == 90 || a == 180 || a == 270) || xs != 0 || ys != 0;
    PipeObj* object = context->target;
    int64_t W = object->getWidth(), H = object->getHeight();
    int64_t cw = W, ch = H;
    if (resize) {
        if (general) {
            // The bounding box of the turned canvas, rounded: 400 by 300 at 30 degrees gives 346.4
            // + 150 = 496 wide and 200 + 259.8 = 460 high.
            cw = static_cast<int64_t>(std::abs(W * c) + std::abs(H * s) + 0.5);
            ch = static_cast<int64_t>(std::abs(W * s) + std::abs(H * c) + 0.5);
        } else if (a != 180) {
            std::swap(cw, ch);
        }
    }
    // An explicit size overrides the computed one, even without resizing; zero means not given.
    if (xs)
        cw = xs;
    if (ys)
        ch = ys;
    // A media keeps layers that reach beyond its canvas, so only other targets have their rasters
    // cut to it.
    bool needsCrop = object->type != kPipeObjMedia;
    RasterCommandOptions options;
    options.notRasterFirst = kErrBadCast;
    ErrorCode result = RunRasterCommand(
        context,
        [&](Raster& raster, PipeObj*) -> std::unique_ptr<Raster> {
            double w = raster.width, h = raster.height;
            // The layer's middle relative to the canvas's middle. It is turned and then placed
            // about the middle of the new canvas. With 400 by 300 turned by 90 to 300 by 400, a
            // 100 by 50 layer at (0, 0) has dx = -150 and dy = -125; it lands at left = 150 + 125
            // - 25 = 250, top = 200 - 150 - 50 = 0, the upper right corner.
            double dx = raster.left + raster.width / 2 - W / 2, dy = raster.top + raster.height / 2 - H / 2;
            double gw = std::trunc(std::abs(h * s) + std::abs(w * c) + 0.5);
            double gh = std::trunc(std::abs(h * c) + std::abs(w * s) + 0.5);
            int64_t nw = static_cast<int64_t>(gw), nh = static_cast<int64_t>(gh);
            // Right angles take the exact sides and not the rounded ones, since RotateRightAngle
            // needs a destination of precisely that shape.
            if (!general) {
                nw = a == 180 ? raster.width : raster.height;
                nh = a == 180 ? raster.height : raster.width;
            }
            // A right-angle turn writes every pixel; the row tails are cleared after it.
            std::unique_ptr<Raster> made = NewRaster(raster, nw, nh, general ? 0 : kRasterAllocOverwritten);
            // Rounded down, not toward zero: a layer left or above the canvas keeps its place.
            made->left = static_cast<int32_t>(std::floor(double(cw / 2) + dx * c - dy * s - gw / 2 + 0.5));
            made->top = static_cast<int32_t>(std::floor(double(ch / 2) + dx * s + dy * c - gh / 2 + 0.5));
            if (general)
                RotateRaster(*made, raster, c, s, smooth);
            else {
                RotateRightAngle(*made, raster, static_cast<int>(a));
                ZeroRowPadding(*made);
            }
            // The crop to the canvas changes nothing when the turned raster already is it.
            bool isCanvas = made->width == cw && made->height == ch && made->left == 0 && made->top == 0;
            if (needsCrop && !isCanvas) {
                // CanvasCrop may replace the raster, so ownership is released for the call and
                // taken back before the code is tested; a throw then still frees whatever came
                // back.
                PipeObj* held = made.release();
                ErrorCode code = CanvasCrop(&held, cw, ch, raster);
                made.reset(static_cast<Raster*>(held));
                if (code != kErrNone)
                    throw code;
            }
            return made;
        },
        options);
    // Only a media stores the canvas size itself; its layers carry their new positions already.
    if (context->target && context->target->type == kPipeObjMedia) {
        context->target->width = static_cast<int32_t>(cw);
        context->target->height = static_cast<int32_t>(ch);
    }
    return result;
}

// --- makeCanvas ---

const ParamTableEntry kMakeCanvasParams[] = {
    {kParamTypeInt, L"Xs", 0, 1, 100000, nullptr, nullptr, 0},
    {kParamTypeInt, L"Ys", 0, 1, 100000, nullptr, nullptr, 0},
    {kParamTypeColor, L"FillColor", -1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Transparency", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeRasterType, L"RType", 2, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

ErrorCode MakeCanvas(PipeContext* context)
{
    ParamSet& params = *context->params;
    int64_t w = params.getInt(L"Xs"), h = params.getInt(L"Ys");
    bool fillGiven = false;
    int64_t fill = params.getColor(L"FillColor", &fillGiven);
    bool transparent = params.getBool(L"Transparency");
    int type = params.getRasterType(L"RType");
    const RasterTypeInfo& info = RasterTypeInfoByIndex(type);
    if (info.type < 1)
        return kErrParameterBad;
    if (!fillGiven)
        fill = info.colorModel == kColorModelCMYK ? 0xFF : 0;
    // A missing side copies the other: Xs = 200 alone gives 200 by 200, and neither gives a single
    // pixel.
    if (w == 0)
        w = h;
    if (h == 0)
        h = w;
    if (w == 0)
        w = h = 1;
    Raster* raw = nullptr;
    ErrorCode result = RasterCreate(&raw, static_cast<int32_t>(w), static_cast<int32_t>(h), type);
    if (result != kErrNone)
        return result;
    std::unique_ptr<Raster> made(raw);
    uint64_t pixel = 0;
    uint8_t working[8] = {}, rawPixel[8] = {};
    for (int i = 0; i < 8; ++i)
        working[i] = static_cast<uint8_t>(static_cast<uint64_t>(fill) >> (8 * i));
    // For these two types the raw pixel is the working form itself, so no conversion is needed.
    if (type == kRasterTypeRGBA32 || type == kRasterTypeCMYKA40)
        std::memcpy(rawPixel, working, type == kRasterTypeRGBA32 ? 4 : 5);
    else
        FromWorking(*made, working, rawPixel);
    std::memcpy(&pixel, rawPixel, 8);
    // Whatever alpha the fill colour carried is replaced: all alpha bits are cleared for a
    // transparent canvas and set otherwise.
    pixel = transparent ? pixel & ~info.alphaMask : pixel | info.alphaMask;
    std::memcpy(rawPixel, &pixel, 8);
    for (int32_t y = 0; y < made->height; ++y)
        FillRow(made->pixelAddress(0, y), rawPixel, made->width, made->bytesPerPixel);
    PipeObj* old = context->target;
    // The new raster takes the old one's place in its parent before the old one is deleted. If
    // that fails, made still owns the new raster and the old target stays as it was.
    if (old && old->parent) {
        if ((result = old->parent->replaceChild(old, made.get())) != kErrNone)
            return result;
    }
    if (old)
        DeletePipeObj(old);
    context->target = made.release();
    return kErrNone;
}

// Precondition of crop, flip and rotate, which need a target to work on.
ErrorCode WithObject(PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return context->target ? kErrNone : kErrNoMedia;
}

} // namespace

ErrorCode CopyRegionPadded(Raster* destination, const Raster* source, int64_t x, int64_t y, const uint8_t* padding)
{
    // CopyRegion's public entry; the guard is there because the segment code it calls may throw.
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return CopyRegion(destination, source, x, y, padding); });
}

int DeclareCropParams(uint16_t, PipeContext* context) { return DeclareWithSelection(context, kCropParams); }

int CropExecute(uint16_t, PipeContext* context)
{
    if (ErrorCode result = WithObject(context); result != kErrNone)
        return result;
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return Crop(context); });
}

int DeclareFlipParams(uint16_t, PipeContext* context) { return DeclareWithSelection(context, kFlipParams); }

int ExecuteFlip(uint16_t, PipeContext* context)
{
    if (ErrorCode result = WithObject(context); result != kErrNone)
        return result;
    // Axis 1 reverses the order of the rows, Axis 0 the pixels within each row.
    bool vertical = context->params->getInt(L"Axis") == 1;
    RasterCommandOptions options;
    options.notRasterFirst = kErrBadCast;
    return RunRasterCommand(
        context,
        [&](Raster& raster, PipeObj*) {
            std::unique_ptr<Raster> made = NewRaster(raster, raster.width, raster.height, kRasterAllocOverwritten);
            if (vertical)
                MirrorColumns(*made, raster);
            else
                MirrorRows(*made, raster, false);
            // Needed because the raster was allocated without zeroing and neither mirror function
            // writes the tails.
            ZeroRowPadding(*made);
            return made;
        },
        options);
}

int DeclareRotateParams(uint16_t, PipeContext* context) { return DeclareWithSelection(context, kRotateParams); }

int ExecuteRotate(uint16_t, PipeContext* context)
{
    if (ErrorCode result = WithObject(context); result != kErrNone)
        return result;
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return Rotate(context); });
}

int DeclareMakeCanvasParams(uint16_t, PipeContext* context)
{
    // Declared without the selection parameters, as the command builds a new raster instead of
    // walking selected ones.
    return DeclareParameters(context->params, kMakeCanvasParams);
}

int MakeCanvasExecute(uint16_t, PipeContext* context)
{
    // The target is not tested: without one, the canvas simply becomes the context's first target.
    if (!context || !context->params)
        return kErrParameterMissing;
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return MakeCanvas(context); });
}
