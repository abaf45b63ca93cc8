#include "pixmill/imageops/LookupTables.h"

#include "pixmill/foundation/Bands.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/Geometry.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"

#include <array>
#include <cstring>
#include <memory>

namespace {

constexpr std::array<uint8_t, 256> kIdentity = [] {
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i)
        table[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    return table;
}();

void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

// Missing tables become the identity, so the row loops never test for them.
ChannelLuts Complete(const ChannelLuts& luts)
{
    return {luts.first ? luts.first : kIdentity.data(), luts.second ? luts.second : kIdentity.data(),
            luts.third ? luts.third : kIdentity.data()};
}

bool IsHueForm(RasterType type) { return type == kRasterTypeHLS24 || type == kRasterTypeHSV24; }
bool IsOneChannel(RasterType type) { return type == kRasterTypeGray8 || type == kRasterTypeAlpha8; }

RasterType WorkingTypeOf(RasterType type) { return type == 0 ? kRasterTypeRGBA32 : type; }

// The form rows are read and written in: a mask needs the RGBA-32 pixel to blend (the
// hue forms convert per pixel), except for the one-channel types.
RasterType RowAccessType(RasterType working, bool masked)
{
    if (!masked || working == kRasterTypeGray8)
        return working;
    return working == kRasterTypeAlpha8 ? kRasterTypeAlpha8 : kRasterTypeRGBA32;
}

void MapOneChannelRow(uint8_t* d, const uint8_t* s, const uint8_t* m, int32_t count, const uint8_t* table)
{
    if (!m) {
        for (int32_t x = 0; x < count; ++x)
            d[x] = table[s[x]];
        return;
    }
    for (int32_t x = 0; x < count; ++x) {
        const unsigned v = m[x];
        d[x] = v == 0     ? s[x]
               : v == 255 ? table[s[x]]
                          : static_cast<uint8_t>((table[s[x]] * v + (255 - v) * s[x]) / 255);
    }
}

// The plain four-byte row: the loop the levels and curves of large pictures spend their time in.
void MapPlainRow(uint8_t* __restrict d, const uint8_t* __restrict s, int32_t count, const ChannelLuts& t)
{
    const uint8_t *t1 = t.first, *t2 = t.second, *t3 = t.third;
    for (int32_t x = 0; x < count; ++x, d += 4, s += 4) {
        d[0] = t3[s[0]];
        d[1] = t2[s[1]];
        d[2] = t1[s[2]];
        d[3] = s[3];
    }
}

// A four-byte pixel mapped through the tables, in its hue form when a converter pair for
// it is given.
void MapPixel(uint8_t* d, const uint8_t* s, const ChannelLuts& t, const PixelConverterPair* pair)
{
    if (!pair) {
        d[0] = t.third[s[0]];
        d[1] = t.second[s[1]];
        d[2] = t.first[s[2]];
        d[3] = s[3];
        return;
    }
    uint8_t form[8] = {}, mapped[8] = {};
    pair->fromWorking(form, s, nullptr, nullptr);
    mapped[0] = t.third[form[0]];
    mapped[1] = t.second[form[1]];
    mapped[2] = t.first[form[2]];
    mapped[3] = form[3];
    pair->toWorking(d, mapped, nullptr, nullptr);
    d[3] = s[3];
}

// Both rasters are in the row-access form already and the mask (if any) is Gray-8: the
// rows are read and written in place, in parallel bands.
bool DirectAccess(const Raster& destination, const Raster& source, const Raster* mask, RasterType access)
{
    const int bpp = source.bytesPerPixel;
    return source.rasterType == access && destination.rasterType == access && (bpp == 1 || bpp == 4) &&
           (!mask || mask->rasterType == kRasterTypeGray8) && destination.pixels && source.pixels;
}

void MapRow(uint8_t* d, const uint8_t* s, const uint8_t* m, int32_t count, const ChannelLuts& t, RasterType working,
            int bpp)
{
    if (IsOneChannel(working) || bpp == 1)
        MapOneChannelRow(d, s, m, count, t.first);
    else
        ApplyLutsRow(d, 4, s, 4, m, 1, count, t, working);
}

void ApplyDirect(Raster& destination, const Raster& source, const Raster* mask, const ChannelLuts& t,
                 RasterType working)
{
    const int bpp = source.bytesPerPixel;
    const int32_t width = source.width;
    const auto used = static_cast<size_t>(int64_t{width} * bpp);
    const auto spare = static_cast<size_t>(destination.rowBytes) - used;
    RunBands(source.height, 64, [&](int64_t y0, int64_t y1) {
        for (auto y = static_cast<int32_t>(y0); y < y1; ++y) {
            uint8_t* d = destination.pixelAddress(0, y);
            const uint8_t* s = source.pixelAddress(0, y);
            const uint8_t* m = mask ? mask->pixelAddress(0, y) : nullptr;
            MapRow(d, s, m, width, t, working, bpp);
            std::memset(d + used, 0, spare);
        }
    });
}

void MapSegmentRows(Raster& destination, Raster& source, Raster* mask, const ChannelLuts& t, RasterType working,
                    RasterType access, int32_t y0, int32_t y1)
{
    ScopedRasterSeg in, out, selection;
    Check(RasterSegInit(&source, kSegRead, access, &in.segment));
    Check(RasterSegInit(&destination, kSegWrite, access, &out.segment));
    if (mask)
        Check(RasterSegInit(mask, kSegRead, kRasterTypeGray8, &selection.segment));
    const int bpp = IsOneChannel(access) ? 1 : 4;
    for (int32_t y = y0; y < y1 && source.width > 0; ++y) {
        uint8_t *s = nullptr, *d = nullptr, *m = nullptr;
        Check(in->load(0, y, source.width - 1, y, &s));
        Check(out->load(0, y, source.width - 1, y, &d));
        if (mask)
            Check(selection->load(0, y, source.width - 1, y, &m));
        MapRow(d, s, m, source.width, t, working, bpp);
        Check(out->writeBack());
    }
}

// Any other pair of types: rows go through converting windows, each band its own.
void ApplyThroughSegments(Raster& destination, Raster& source, Raster* mask, const ChannelLuts& t, RasterType working,
                          RasterType access)
{
    // A palette raster maps colours through a cache of nearest entries that fills as it
    // goes: one thread.
    const bool palette = source.rasterType == kRasterTypePal8 || destination.rasterType == kRasterTypePal8 ||
                         (mask && mask->rasterType == kRasterTypePal8);
    if (palette) {
        MapSegmentRows(destination, source, mask, t, working, access, 0, source.height);
        return;
    }
    RunBands(source.height, 64, [&](int64_t y0, int64_t y1) {
        MapSegmentRows(destination, source, mask, t, working, access, static_cast<int32_t>(y0),
                       static_cast<int32_t>(y1));
    });
}

void MapPaletteEntries(ImagePal& palette, const ChannelLuts& t, RasterType type)
{
    for (int32_t i = 0; i < palette.count; ++i) {
        uint8_t* entry = palette.entries + 3 * static_cast<size_t>(i);
        // Entries are red, green, blue; the working pixel is blue, green, red.
        const uint8_t pixel[4] = {entry[2], entry[1], entry[0], 255};
        uint8_t mapped[4] = {};
        MapPixel(mapped, pixel, t, IsHueForm(type) ? FindPixelConverter(type, 0) : nullptr);
        entry[0] = mapped[2];
        entry[1] = mapped[1];
        entry[2] = mapped[0];
    }
    // A cache of nearest entries knows the old colours.
    if (palette.cacheKind() != 0)
        Check(ImagePalSetLookup(&palette, palette.cacheKind()));
}

} // namespace

const uint8_t* IdentityLut() { return kIdentity.data(); }

void ApplyLutsRow(uint8_t* d, int dStep, const uint8_t* s, int sStep, const uint8_t* m, int mStep, int32_t count,
                  const ChannelLuts& luts, RasterType type)
{
    const ChannelLuts t = Complete(luts);
    if (!m && dStep == 4 && sStep == 4) {
        MapPlainRow(d, s, count, t);
        return;
    }
    // Without a mask the pixels are already in the working form, hue forms included.
    const PixelConverterPair* hueForm = m && IsHueForm(type) ? FindPixelConverter(type, 0) : nullptr;
    for (int32_t x = 0; x < count; ++x, d += dStep, s += sStep) {
        const int v = m ? m[static_cast<int64_t>(x) * mStep] : 255;
        if (v == 0) {
            std::memcpy(d, s, 4);
            continue;
        }
        MapPixel(d, s, t, hueForm);
        if (v == 255)
            continue;
        for (int c = 0; c < 3; ++c)
            d[c] = static_cast<uint8_t>((d[c] * v + s[c] * (256 - v)) >> 8);
    }
}

bool LutsOverwriteEveryByte(const Raster& source, const Raster* mask, RasterType type)
{
    if (source.rasterType == kRasterTypePal8 && !mask)
        return false;
    const RasterType access = RowAccessType(WorkingTypeOf(type), mask != nullptr);
    const int bpp = source.bytesPerPixel;
    return source.rasterType == access && (bpp == 1 || bpp == 4) && (!mask || mask->rasterType == kRasterTypeGray8);
}

ErrorCode ApplyLutsToPalette(Raster* destination, Raster* source, const ChannelLuts& luts, RasterType type)
{
    if (!destination || !source)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        const uint8_t zero[8] = {};
        Check(CopyRegionPadded(destination, source, 0, 0, zero));
        if (!source->palette)
            return kErrNone;
        Check(ImagePalCopy(&destination->palette, source->palette));
        MapPaletteEntries(*destination->palette, Complete(luts), type);
        return kErrNone;
    });
}

ErrorCode ApplyLutsToRaster(Raster* destination, Raster* source, Raster* mask, const ChannelLuts& luts, RasterType type)
{
    if (!destination || !source)
        return kErrParameterBad;
    if (destination->width != source->width || destination->height != source->height)
        return kErrDifferentDimensions;
    if (mask && (mask->width != source->width || mask->height != source->height))
        return kErrSelectionMismatch;
    if (source->rasterType == kRasterTypePal8 && destination->rasterType == kRasterTypePal8 && !mask)
        return ApplyLutsToPalette(destination, source, luts, type);
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        const RasterType working = WorkingTypeOf(type);
        const RasterType access = RowAccessType(working, mask != nullptr);
        const ChannelLuts t = Complete(luts);
        if (DirectAccess(*destination, *source, mask, access))
            ApplyDirect(*destination, *source, mask, t, working);
        else
            ApplyThroughSegments(*destination, *source, mask, t, working, access);
        return kErrNone;
    });
}

ErrorCode ApplyChannelLuts(PipeContext* context, RasterType type, const ChannelLuts& luts)
{
    if (context && !context->target)
        return kErrNoMedia;
    RasterCommandOptions walk;
    walk.notRasterFirst = kErrBadCast;
    walk.notRaster = kErrBadCast;
    bool any = false;
    ErrorCode result = RunRasterCommand(
        context,
        [&](Raster& raster, PipeObj* maskObject) {
            any = true;
            Raster* mask =
                maskObject && maskObject->type == kPipeObjRaster ? static_cast<Raster*>(maskObject) : nullptr;
            // The tables write every byte of a raster in the row form, so its copy is
            // left unfilled and unzeroed; others start from a zeroed buffer.
            Raster* made = nullptr;
            const int alloc = LutsOverwriteEveryByte(raster, mask, type) ? kRasterAllocOverwritten : 0;
            Check(RasterNewFrom(&made, &raster, raster.width, raster.height, raster.rasterType, alloc));
            std::unique_ptr<Raster> destination(made);
            Check(ApplyLutsToRaster(destination.get(), &raster, mask, luts, type));
            return destination;
        },
        walk);
    // A selection that picks no raster at all has nothing to map.
    return result == kErrNone && !any ? kErrNoMedia : result;
}
