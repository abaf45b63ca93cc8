// The media exports that read a handle's rasters, and the format lookup by extension.
#include "pixmill/Exports.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/formats/FileFormatRegistry.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"
#include "pixmill/media/model/RasterType.h"
#include "pixmill/media/model/Track.h"
#include "pixmill/server/embedding/EmbeddingMemory.h"
#include "pixmill/server/embedding/MediaHandles.h"
#include "pixmill/server/embedding/MediaPick.h"

#include <cstring>

namespace {

constexpr uint16_t kRefused = 0xffff;

// For these two types CopyRows hands out the stored bytes unconverted, one index or grey value per
// pixel, and GetPaletteData accepts no others.
bool IndexedRows(const Raster& raster)
{
    return raster.rasterType == kRasterTypePal8 || raster.rasterType == kRasterTypeGray8;
}

// When bits is 8 it counts one channel, so the pixel's size comes from its bytes: 4 bytes give 32.
// Other values of bits are passed on as they are.
int32_t BitsPerPixel(const RasterTypeInfo& info) { return info.bits == 8 ? info.bytesPerPixel * 8 : info.bits; }

// The pixel as 32-bit BGRA (CMYKA-40: its first four bytes).
bool ReadColour(Raster& raster, int32_t x, int32_t y, uint8_t colour[4])
{
    ScopedRasterSeg segment;
    // Type 0 asks for the raster's own format, which is why the branches below go by
    // raster.rasterType.
    if (RasterSegInit(&raster, kSegRead, 0, &segment.segment) != 0)
        return false;
    uint8_t* pixel = nullptr;
    // Both corners are inclusive, so x, y twice loads a single pixel.
    if (segment->load(x, y, x, y, &pixel) != 0 || !pixel)
        return false;
    if (raster.rasterType == kRasterTypeRGBA32 || raster.rasterType == kRasterTypeCMYKA40) {
        std::memcpy(colour, pixel, 4);
        return true;
    }
    // The converters have to be set up before one is looked up.
    InitPixelConverters();
    const PixelConverterPair* pair = FindPixelConverter(raster.rasterType, 0);
    // An identity converter would leave the bytes in the raster's own layout, which the callers
    // would misread as BGRA, so such a type is refused.
    if (!pair || !pair->toWorking || IsIdentityConverter(pair->toWorking))
        return false;
    uint8_t working[8] = {};
    // The palette goes along so that an index can become a colour; only the first four of the
    // working bytes are taken.
    pair->toWorking(working, pixel, nullptr, raster.palette);
    std::memcpy(colour, working, 4);
    return true;
}

// Rows as the raster stores them (Pal-8, Gray-8) or as BGRA, one after the other.
bool CopyRows(Raster& raster, uint8_t* out)
{
    if (IndexedRows(raster)) {
        // One copy of the whole pixel block, so the caller's buffer must hold bufferBytes() bytes,
        // not just width times height.
        std::memcpy(out, raster.pixels, static_cast<size_t>(raster.bufferBytes()));
        return true;
    }
    if (raster.colorModel() == kColorModelCMYK)
        return false; // the converting path refuses CMYK: the buffer stays as it was
    ScopedRasterSeg segment;
    if (RasterSegInit(&raster, kSegRead, kRasterTypeRGBA32, &segment.segment) != 0)
        return false;
    // BGRA rows are packed without padding: a raster 10 wide and 5 high needs 10 * 4 * 5 = 200
    // bytes in the caller's buffer.
    const size_t rowBytes = static_cast<size_t>(raster.width) * 4;
    for (int32_t row = 0; row < raster.height; ++row) {
        uint8_t* pixels = nullptr;
        // A failure on row 0 refuses the copy. A failure further down ends it and still counts as
        // done, with the remaining rows of the buffer left as they were.
        if (segment->load(0, row, raster.width - 1, row, &pixels) != 0 || !pixels)
            return row > 0;
        std::memcpy(out + rowBytes * static_cast<size_t>(row), pixels, rowBytes);
    }
    return true;
}

Raster* PickedRaster(MediaHandle* handle, int32_t layer, int32_t frame)
{
    return RasterOfPick(PickLayerOrFrame(ReadableObject(handle), layer, frame));
}

} // namespace

// Returns -1 when the handle has no readable object, but 0 when the object has no raster to pick
// or info is null. In those cases info is not written, so a caller that must tell them apart has
// to preset it.
int32_t GetRasterInfo(MediaHandle* handle, int32_t layer, int32_t frame, IdeRasterInfo* info)
{
    return Util::GuardValue<int32_t>(-1, [&]() -> int32_t {
        PipeObj* root = ReadableObject(handle);
        if (!root)
            return -1;
        PipeObj* pick = PickLayerOrFrame(root, layer, frame);
        Raster* raster = RasterOfPick(pick);
        // Set up before the first return that follows the pick, so that each way out clears the
        // raster's mark.
        RasterReadMark mark(raster);
        if (!raster || !info)
            return 0;
        const RasterTypeInfo& type = raster->typeInfo();
        *info = IdeRasterInfo{};
        info->rasterType = raster->rasterType;
        info->width = raster->width;
        info->height = raster->height;
        info->rowBytes = raster->rowBytes;
        info->paletteEntries = raster->palette ? raster->palette->count : 0;
        info->bitsPerPixel = BitsPerPixel(type);
        info->xResolution = raster->xDpi;
        info->yResolution = raster->yDpi;
        // Frames are counted on the pick and layers on the root: when the picked layer of a media
        // is a track, frameCount is that track's and layerCount is the media's. Any other type
        // counts as 1.
        info->frameCount = pick->type == kPipeObjTrack ? static_cast<Track*>(pick)->frameCount() : 1;
        info->layerCount = root->type == kPipeObjMedia ? static_cast<Media*>(root)->layerCount() : 1;
        return 0;
    });
}

uint16_t GetLayerInfo(MediaHandle* handle, int32_t layer, IdeLayerInfo* info)
{
    return Util::GuardValue<uint16_t>(kRefused, [&]() -> uint16_t {
        // Layer -1 picks by frame and frames start at 1, so it is given the first frame; for other
        // layers the frame plays no part in the pick.
        PipeObj* pick = PickLayerOrFrame(ReadableObject(handle), layer, layer == -1 ? 1 : 0);
        Raster* raster = RasterOfPick(pick);
        RasterReadMark mark(raster);
        if (!raster || !info)
            return kRefused;
        // Filled in a local and copied at the end, so a refusal or an exception leaves the host's
        // record untouched.
        IdeLayerInfo filled{};
        filled.layer = layer;
        // A layer without a name is called by its number, so an unnamed layer 2 becomes "2". Name
        // and visibility come from the pick, blend mode and opacity from the raster found at or
        // below it.
        filled.name = EmbeddingText(pick->name[0] ? std::wstring(pick->name) : std::to_wstring(layer));
        filled.blendMode = EmbeddingText(raster->blend);
        filled.opacity = raster->opacity;
        filled.visible = (pick->flags & kPipeObjHidden) ? 0 : 1;
        *info = filled;
        return 0;
    });
}

uint16_t GetFrameInfo(MediaHandle* handle, int32_t frame, IdeFrameInfo* info)
{
    return Util::GuardValue<uint16_t>(kRefused, [&]() -> uint16_t {
        if (!info)
            return kRefused;
        *info = IdeFrameInfo{frame, -1, -1};
        PipeObj* root = ReadableObject(handle);
        // Only a handle whose object is itself a track has frames to describe. For others the
        // record keeps the frame number and the two -1 values set above.
        if (!root || root->type != kPipeObjTrack)
            return kRefused;
        auto* track = static_cast<Track*>(root);
        info->timeBase = track->timeBase;
        // The host counts frames from 1 and the track from 0, so frame 3 reads index 2. Outside 1
        // to frameCount() the duration is not set, though the time base already is.
        if (frame >= 1 && frame <= track->frameCount())
            info->duration = track->frameDuration(frame - 1);
        return kRefused;
    });
}

uint16_t GetColor(MediaHandle* handle, int32_t layer, int32_t frame, int32_t x, int32_t y, int32_t* red, int32_t* green,
                  int32_t* blue, int32_t* alpha)
{
    return Util::GuardValue<uint16_t>(kRefused, [&]() -> uint16_t {
        Raster* raster = PickedRaster(handle, layer, frame);
        RasterReadMark mark(raster);
        uint8_t colour[4] = {};
        if (!raster || !ReadColour(*raster, x, y, colour))
            return kRefused;
        // The bytes arrive as blue, green, red, alpha: 10, 20, 30, 255 gives red 30, green 20,
        // blue 10, alpha 255. A CMYKA-40 pixel's first four bytes are handed out in the same
        // order, red taking byte 2.
        const int32_t values[4] = {colour[2], colour[1], colour[0], colour[3]};
        // The host may pass null for a channel it does not want. Nothing is written unless the
        // pixel was read.
        int32_t* outs[4] = {red, green, blue, alpha};
        for (int i = 0; i < 4; ++i)
            if (outs[i])
                *outs[i] = values[i];
        return 0;
    });
}

uint16_t GetMediaData(MediaHandle* handle, int32_t layer, int32_t frame, void* buffer)
{
    return Util::GuardValue<uint16_t>(kRefused, [&]() -> uint16_t {
        Raster* raster = PickedRaster(handle, layer, frame);
        RasterReadMark mark(raster);
        if (!raster || !buffer)
            return kRefused;
        return CopyRows(*raster, static_cast<uint8_t*>(buffer)) ? 0 : kRefused;
    });
}

// The buffer must hold one value for each palette entry, the number GetRasterInfo reports as
// paletteEntries.
uint16_t GetPaletteData(MediaHandle* handle, int32_t layer, int32_t frame, uint32_t* colours)
{
    return Util::GuardValue<uint16_t>(kRefused, [&]() -> uint16_t {
        Raster* raster = PickedRaster(handle, layer, frame);
        RasterReadMark mark(raster);
        if (!raster || !colours || !IndexedRows(*raster))
            return kRefused;
        const ImagePal* palette = raster->palette;
        // A raster without a palette skips the loop and still succeeds, with nothing written.
        for (int32_t i = 0; palette && i < palette->count; ++i) {
            const uint8_t* entry = palette->entries + 3 * i;
            // Three bytes per entry become one opaque value, the first byte in bits 16 to 23:
            // 0x0A, 0x14, 0x1E gives 0xFF0A141E.
            colours[i] = 0xFF000000u | uint32_t(entry[0]) << 16 | uint32_t(entry[1]) << 8 | entry[2];
        }
        return 0;
    });
}

wchar_t* ConvertExtensionToFileType(const wchar_t* extension)
{
    return Util::GuardValue<wchar_t*>(nullptr, [&]() -> wchar_t* {
        const FileFormatRegistry& registry = FileFormatRegistry::instance();
        // The first match in registry order wins. A null extension skips the loop and gives the
        // empty text, as an unknown one does; a null result is left for an exception.
        for (size_t i = 0; extension && i < registry.count(); ++i) {
            const FileFormatDescriptor* format = registry.at(i);
            if (format && format->id && ExtensionListContains(extension, format->extensions))
                return EmbeddingText(format->id);
        }
        return EmbeddingText(L"");
    });
}
