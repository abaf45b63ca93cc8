/*
 * Gives callers a rectangular window of a raster's pixels in a requested type, either as an
 * address in the raster's own memory or as a malloc'd buffer converted through a working form.
 * RasterSegInit picks one of two access functions and stores it in the segment; load, writeBack
 * and close send their events through that pointer. A load sizes the buffer and, for read
 * segments, fills it, and a write back converts the part inside the raster the other way. The
 * segment holds a plain pointer, so the raster must outlive it.
 */
#include "pixmill/media/model/RasterSeg.h"

#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterType.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

int ConvertingAccess(RasterSeg* seg, int event, const RasterSegRect* rect, uint8_t** out);

// Brings v into 0 to m - 1 (m > 0).
int32_t Wrap(int64_t v, int32_t m)
{
    // The remainder takes the sign of v, so a negative one is lifted by m: with m = 10, -1 gives 9
    // and -10 gives 0.
    int64_t r = v % m;
    return static_cast<int32_t>(r < 0 ? r + m : r);
}

const void* SegmentKey(const Raster& raster)
{
    return (raster.flags & kPipeObjTransparentBack) ? &raster.backColor : nullptr;
}

bool Inside(const Raster& raster, const RasterSegRect& rect)
{
    return rect.x0 >= 0 && rect.y0 >= 0 && rect.x1 < raster.width && rect.y1 < raster.height;
}

// Rectangles inside the raster are served from its own memory, so writes land at once and the
// other events have nothing to do.
int DirectAccess(RasterSeg* seg, int event, const RasterSegRect* rect, uint8_t** out)
{
    if ((event & 0xFF) != kSegEventLoad)
        return kErrNone;
    if (rect && Inside(*seg->raster, *rect)) {
        if (out)
            *out = seg->raster->pixelAddress(rect->x0, rect->y0);
        return kErrNone;
    }
    // A rectangle reaching outside needs back colour or wrapping: converting from now on.
    seg->access = ConvertingAccess;
    seg->x0 = seg->y0 = 0;
    seg->x1 = seg->y1 = -1;
    // This pointer was the raster's own memory; clearing it keeps the later free calls away from
    // it. From here on the steps are the buffer's and writes need a write back, so callers reread
    // pixelStep and rowStep after a load.
    seg->pixels = nullptr;
    seg->bufferSize = 0;
    return ConvertingAccess(seg, event, rect, out);
}

// An Alpha-8 raster has no colour, so any model may read and write it.
bool FamiliesMismatch(const RasterSeg& seg)
{
    if (seg.requestedType == kRasterTypeAlpha8 || seg.raster->rasterType == kRasterTypeAlpha8)
        return false;
    bool rasterCmyk = seg.raster->colorModel() == kColorModelCMYK;
    bool requestedCmyk = seg.colorModel == kColorModelCMYK;
    return rasterCmyk != requestedCmyk;
}

// An Alpha-8 raster in a CMYK window is coverage: no ink, its alpha in the alpha byte.
void Alpha8CoverageToCmyk(void* dst, const void* src, const void*, const ImagePal*)
{
    auto* d = static_cast<uint8_t*>(dst);
    // A coverage of 200 becomes the five bytes 0, 0, 0, 0, 200.
    std::memset(d, 0, 4);
    d[4] = *static_cast<const uint8_t*>(src);
}

bool IsAlpha8InCmyk(const RasterSeg& seg)
{
    return seg.raster->rasterType == kRasterTypeAlpha8 && seg.colorModel == kColorModelCMYK;
}

// Loading another rectangle does not call this, so a write segment calls writeBack before it
// moves. Pixels outside the raster are dropped, in wrapping segments too.
int WriteBack(RasterSeg* seg)
{
    if (!(seg->flags & kSegWrite) || !seg->pixels)
        return kErrNone;
    Raster& raster = *seg->raster;
    const PixelConverterPair* requested = FindPixelConverter(seg->requestedType, raster.colorModel());
    // Alpha-8 takes the alpha byte from where the CMYK working form keeps it.
    const PixelConverterPair* own = FindPixelConverter(raster.rasterType, IsAlpha8InCmyk(*seg) ? kColorModelCMYK : 0);
    if (!requested || !own || !requested->toWorking || !own->fromWorking)
        return kErrWrongRasterType;
    // For a raster 10 wide and a window from -3 to 11, columns 0 to 9 are written, starting 3
    // pixels into each buffer row.
    int32_t cx0 = std::max(seg->x0, 0), cx1 = std::min(seg->x1, raster.width - 1);
    int32_t cy0 = std::max(seg->y0, 0), cy1 = std::min(seg->y1, raster.height - 1);
    if (cx0 > cx1)
        return kErrNone;
    for (int32_t y = cy0; y <= cy1; ++y) {
        const uint8_t* src = seg->pixels + static_cast<int64_t>(y - seg->y0) * seg->rowStep +
                             static_cast<int64_t>(cx0 - seg->x0) * seg->pixelStep;
        ConvertPixels(own->fromWorking, requested->toWorking, raster.pixelAddress(cx0, y), raster.bytesPerPixel, src,
                      seg->pixelStep, cx1 - cx0 + 1, SegmentKey(raster), raster.palette);
    }
    return kErrNone;
}

// Sizes are worked out in 64 bits; a window whose row cannot be described is refused.
int ObtainWindow(RasterSeg* seg, const RasterSegRect& rect)
{
    int64_t w = static_cast<int64_t>(rect.x1) - rect.x0 + 1;
    int64_t n = static_cast<int64_t>(rect.y1) - rect.y0 + 1;
    // A side of exactly 0 (x1 = x0 - 1) passes as an empty window.
    if (w < 0 || n < 0)
        return kErrSegmentOutOfBounds;
    int64_t rowStep = w * seg->bytesPerPixel;
    if (rowStep > INT32_MAX)
        return kErrSegmentOutOfBounds;
    uint64_t size = static_cast<uint64_t>(rowStep) * static_cast<uint64_t>(n);
    // The buffer only grows, and a smaller window reuses it. Growing frees the old one first, so
    // addresses from earlier loads end here and their pixels are not carried over.
    if (seg->bufferSize < size) {
        std::free(seg->pixels);
        seg->pixels = static_cast<uint8_t*>(std::malloc(size));
        // After a failed allocation the size is 0 and the pointer null, so a write back does
        // nothing and a later load allocates again.
        seg->bufferSize = seg->pixels ? size : 0;
        if (!seg->pixels)
            return kErrInsufficientMemory;
    }
    seg->x0 = rect.x0;
    seg->y0 = rect.y0;
    seg->x1 = rect.x1;
    seg->y1 = rect.y1;
    seg->pixelStep = seg->bytesPerPixel;
    seg->rowStep = static_cast<int32_t>(rowStep);
    return kErrNone;
}

struct Filler {
    const Raster& raster;
    // The raster's pixels go through to into the working form, then through from into the
    // requested type.
    PixelConverter from, to;
    int32_t bpp;     // of the requested type
    // backColour copies bpp bytes from here, so a requested type may have at most 8 bytes per
    // pixel.
    uint8_t back[8]; // the back colour in the requested type
    const void* key;

    void backColour(uint8_t* dst, int64_t count) const
    {
        for (int64_t i = 0; i < count; ++i, dst += bpp)
            std::memcpy(dst, back, static_cast<size_t>(bpp));
    }
    void pixels(uint8_t* dst, int32_t row, int32_t column, int32_t count) const
    {
        ConvertPixels(from, to, dst, bpp, raster.pixelAddress(column, row), raster.bytesPerPixel, count, key,
                      raster.palette);
    }
    // Splits a row into back colour, raster pixels and back colour. With a raster 10 wide and
    // columns -3 to 11, that is 3, 10 and 2 pixels; a window wholly to one side has no middle
    // part.
    void clippedRow(uint8_t* dst, int32_t row, int32_t x0, int32_t x1) const
    {
        int64_t width = static_cast<int64_t>(x1) - x0 + 1;
        int64_t leftCount = std::min<int64_t>(width, std::max<int64_t>(0, -static_cast<int64_t>(x0)));
        backColour(dst, leftCount);
        int32_t inside0 = std::max(x0, 0), inside1 = std::min(x1, raster.width - 1);
        int64_t insideCount = inside1 >= inside0 ? inside1 - inside0 + 1 : 0;
        if (insideCount > 0)
            pixels(dst + leftCount * bpp, row, inside0, static_cast<int32_t>(insideCount));
        backColour(dst + (leftCount + insideCount) * bpp, width - leftCount - insideCount);
    }
    // Copies runs that end at the raster's right edge. With a raster 4 wide, x0 = -1 and width 6,
    // it starts at column 3 and copies 1, 4 and 1 pixels.
    void wrappedRow(uint8_t* dst, int32_t row, int32_t x0, int64_t width) const
    {
        int32_t column = Wrap(x0, raster.width);
        while (width > 0) {
            int32_t count = static_cast<int32_t>(std::min<int64_t>(width, raster.width - column));
            pixels(dst, row, column, count);
            dst += static_cast<int64_t>(count) * bpp;
            width -= count;
            column = 0;
        }
    }
};

int FillWindow(RasterSeg* seg)
{
    const Raster& raster = *seg->raster;
    const PixelConverterPair* own = FindPixelConverter(raster.rasterType, seg->colorModel);
    const PixelConverterPair* requested = FindPixelConverter(seg->requestedType, raster.colorModel());
    if (!own || !requested || !own->toWorking || !requested->fromWorking)
        return kErrWrongRasterType;
    PixelConverter toWorking = IsAlpha8InCmyk(*seg) ? Alpha8CoverageToCmyk : own->toWorking;
    Filler filler{raster, requested->fromWorking, toWorking, seg->bytesPerPixel, {}, SegmentKey(raster)};
    // The back colour is converted once, by the same path as the pixels, so outside areas need
    // only copies.
    ConvertPixels(filler.from, filler.to, filler.back, 8, &raster.backColor, 8, 1, filler.key, raster.palette);
    // An empty raster has nothing to wrap around: its outside is all back colour.
    bool wrap = (seg->flags & kSegWrap) && raster.width > 0 && raster.height > 0;
    int64_t width = static_cast<int64_t>(seg->x1) - seg->x0 + 1;
    int32_t row = wrap ? Wrap(seg->y0, raster.height) : seg->y0;
    for (int32_t i = 0; i <= seg->y1 - seg->y0; ++i) {
        uint8_t* dst = seg->pixels + static_cast<int64_t>(i) * seg->rowStep;
        if (wrap)
            filler.wrappedRow(dst, row, seg->x0, width);
        else if (row < 0 || row >= raster.height)
            filler.backColour(dst, width);
        else
            filler.clippedRow(dst, row, seg->x0, seg->x1);
        row = wrap ? (row + 1) % raster.height : row + 1;
    }
    return kErrNone;
}

int ConvertingAccess(RasterSeg* seg, int event, const RasterSegRect* rect, uint8_t** out)
{
    event &= 0xFF;
    // Handled before the family check, so the buffer is freed even when the types do not match.
    if (event == kSegEventRelease) {
        std::free(seg->pixels);
        seg->pixels = nullptr;
        seg->bufferSize = 0;
        return kErrNone;
    }
    if (FamiliesMismatch(*seg))
        return kErrWrongRasterType;
    if (event == kSegEventWriteBack)
        return WriteBack(seg);
    if (event != kSegEventLoad || !rect)
        return kErrNone;
    int result = ObtainWindow(seg, *rect);
    if (result != kErrNone)
        return result;
    if (out)
        *out = seg->pixels;
    // Without kSegRead the buffer holds leftover bytes, so the caller sets every pixel before a
    // write back.
    if (!(seg->flags & kSegRead))
        return kErrNone;
    return FillWindow(seg);
}

} // namespace

int RasterSeg::load(int32_t left, int32_t top, int32_t right, int32_t bottom, uint8_t** out)
{
    if (!access)
        return kErrParameterBad;
    RasterSegRect rect{left, top, right, bottom};
    return access(this, kSegEventLoad, &rect, out);
}

int RasterSeg::writeBack() { return access ? access(this, kSegEventWriteBack, nullptr, nullptr) : kErrNone; }

void RasterSeg::close()
{
    if (access) {
        // The write back must come before the release, which frees the pixels it reads.
        if (flags & kSegWrite)
            access(this, kSegEventWriteBack, nullptr, nullptr);
        access(this, kSegEventRelease, nullptr, nullptr);
    }
    // With access null, a second close does nothing and a load returns kErrParameterBad, so
    // ScopedRasterSeg may close a segment already closed by hand.
    std::memset(static_cast<void*>(this), 0, sizeof(RasterSeg));
}

ErrorCode RasterSegInit(Raster* raster, int flags, int requestedType, RasterSeg* out)
{
    if (!raster || !out)
        return kErrParameterBad;
    if (requestedType == 0)
        requestedType = raster->rasterType;
    else if (requestedType == -1)
        requestedType = raster->typeInfo().workingType;
    const RasterTypeInfo& info = RasterTypeInfoByIndex(requestedType);
    std::memset(static_cast<void*>(out), 0, sizeof(RasterSeg));
    out->raster = raster;
    out->flags = static_cast<uint16_t>(flags & kSegFlagBits);
    out->requestedType = requestedType;
    out->bytesPerPixel = info.bytesPerPixel;
    out->colorModel = info.colorModel;
    // RGB24 over RGBA32 memory is direct too: pixelStep is then the raster's and bytesPerPixel the
    // requested type's, so callers advance by pixelStep.
    bool direct = requestedType == raster->rasterType ||
                  (requestedType == kRasterTypeRGB24 && raster->rasterType == kRasterTypeRGBA32);
    if (!direct) {
        // Bounds are inclusive, so 0 to -1 means that nothing is loaded yet.
        out->x1 = out->y1 = -1;
        out->access = ConvertingAccess;
        return kErrNone;
    }
    out->x1 = raster->width - 1;
    out->y1 = raster->height - 1;
    // Reading the address fills pixels that are still pending.
    out->pixels = raster->pixels;
    out->pixelStep = raster->bytesPerPixel;
    out->rowStep = raster->rowBytes;
    out->access = DirectAccess;
    return kErrNone;
}
