// The suite "Raster": rasters, their segments in the working form, palettes, colours and
// placement. Every slot meets the plug-in through the edge helpers: a thrown integer is
// the result, a pipe failure its code, anything else 48; slots without a code answer their
// neutral value. Null objects are refused (13) or ignored, never followed.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterLimits.h"
#include "pixmill/media/model/RasterSeg.h"
#include "pixmill/media/model/RasterType.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;
using Util::kPipeEdge;

// Null until SetRasterPlacer stores a function; it is atomic so that storing it and
// RasterComposite reading it need no lock.
std::atomic<RasterPlacer> rasterPlacer{nullptr};

ErrorCode RasterNewFromInfoSlot(const RasterInfo* info, Raster** out)
{
    // Require turns a null pointer into a thrown error and the & turns the reference back into a
    // pointer, so the callee gets two pointers known to be non-null.
    return GuardErrorCode(kPipeEdge, [&] { return RasterCreateFromInfo(&Require(out), &Require(info)); });
}

int RasterDispose(Raster* raster) { return PipeObjDisposeSlot(raster); }

ErrorCode RasterCloneSlot(const Raster* source, Raster** out)
{
    return GuardErrorCode(kPipeEdge, [&] {
        Raster*& target = Require(out);
        // The assignment comes after construction, so if the source is null or the constructor
        // throws, the caller's pointer keeps its old value.
        target = new Raster(Require(source), 0, 0);
        return kErrNone;
    });
}

// The slot takes the source first, while PipeObjCopySlot takes the destination first, so the
// arguments are swapped here.
ErrorCode RasterCopySlot(const PipeObj* source, PipeObj** destination) { return PipeObjCopySlot(destination, source); }

ErrorCode RasterGetInfoSlot(const Raster* raster, RasterInfo* info)
{
    return GuardErrorCode(kPipeEdge, [&]() -> ErrorCode {
        // The caller must fill in size before the call. This is tested before the raster, so a
        // structure that is too small is reported even when the raster is null.
        if (!info || info->size < sizeof(RasterInfo))
            return kErrStructureTooSmall;
        return RasterGetInfo(&Require(raster), info);
    });
}

int RasterGetTypeInfo(const Raster* raster, const RasterTypeInfo** out)
{
    return GuardErrorCode(kPipeEdge, [&] {
        const RasterTypeInfo& info = RasterTypeInfoByIndex(Require(raster).rasterType);
        // Hands out the address of the type's own entry, not a copy. The caller may pass null just
        // to test the raster.
        if (out)
            *out = &info;
        return kErrNone;
    });
}

uint8_t RasterIsGraySlot(const Raster* raster)
{
    return GuardValue<uint8_t>(kPipeEdge, 0, [&] { return raster ? RasterIsGray(raster) : uint8_t{0}; });
}

ImagePal* RasterGetPalette(const Raster* raster) { return raster ? raster->palette : nullptr; }

void RasterSetResolution(Raster* raster, float xDpi, float yDpi)
{
    if (!raster)
        return;
    raster->xDpi = xDpi;
    raster->yDpi = yDpi;
}

// Either output may be null. With a null raster neither is written, so the caller's earlier values
// stand.
void RasterGetResolution(const Raster* raster, float* xDpi, float* yDpi)
{
    if (!raster)
        return;
    if (xDpi)
        *xDpi = raster->xDpi;
    if (yDpi)
        *yDpi = raster->yDpi;
}

// Closing must come before the memory goes. As the deleter of the owning pointers in SegNew and
// SegDispose, it also runs when an initialisation fails, so close() has to cope with a segment
// that was only zeroed.
struct SegmentDelete {
    void operator()(RasterSeg* segment) const
    {
        segment->close();
        delete segment;
    }
};

ErrorCode SegNew(Raster* raster, int flags, int rasterType, RasterSeg** out)
{
    return GuardErrorCode(kPipeEdge, [&] {
        RasterSeg*& target = Require(out);
        // Cleared first, so every failure after this point leaves the caller with null.
        target = nullptr;
        std::unique_ptr<RasterSeg, SegmentDelete> segment(new RasterSeg{});
        ErrorCode code = RasterSegInit(&Require(raster), flags, rasterType, segment.get());
        // Only a fully initialised segment leaves the owning pointer; on another code it is closed
        // and deleted at the end of the scope.
        if (code == kErrNone)
            target = segment.release();
        return code;
    });
}

ErrorCode SegDispose(RasterSeg* segment)
{
    return GuardErrorCode(kPipeEdge, [&] {
        // The variable looks idle, but its destructor closes and deletes the segment on return. A
        // null segment skips the deleter and the answer is still kErrNone.
        std::unique_ptr<RasterSeg, SegmentDelete> owned(segment);
        return kErrNone;
    });
}

// The requested part of the segment's window, relative to the segment's offsets.
ErrorCode FillSegInfo(const RasterSeg& segment, RasterSegInfo* info)
{
    if (!info || info->size < sizeof(RasterSegInfo))
        return kErrStructureTooSmall;
    RasterSegInfo& filled = ExchangeRecord(info);
    // Widened to 64 bits so that the differences below are formed without overflow before they are
    // narrowed again.
    const int64_t column = segment.columnOffset;
    const int64_t row = segment.currentRow;
    filled.raster = segment.raster;
    filled.flags = segment.flags;
    // The edges are relative to the current position, so they can be negative. For a window with
    // x0 10 and x1 19 and a column offset of 12, left is -2 and right is 8.
    filled.left = static_cast<int32_t>(segment.x0 - column);
    filled.top = static_cast<int32_t>(segment.y0 - row);
    // x1 and y1 are the last column and row inside the window; adding 1 makes right and bottom
    // exclusive.
    filled.right = static_cast<int32_t>(segment.x1 + 1 - column);
    filled.bottom = static_cast<int32_t>(segment.y1 + 1 - row);
    // Describes the type the segment was asked for, which is what the caller's pixels are in, not
    // the type of the raster.
    filled.typeInfo = &RasterTypeInfoByIndex(segment.requestedType);
    filled.rowStep = segment.rowStep;
    if (segment.pixels) {
        // The window holds the offsets whenever a rectangle was made available; computed
        // in integers so an empty window never forms a wild pointer.
        const int64_t offset =
            segment.bytesPerPixel * (column - segment.x0) + static_cast<int64_t>(segment.rowStep) * (row - segment.y0);
        // Points at the current position, not at the window's start. With 4 bytes per pixel, a
        // rowStep of 80 and a position 2 columns and 2 rows into the window, the offset is 4 * 2 +
        // 80 * 2 = 168.
        filled.pixel = reinterpret_cast<uint8_t*>(reinterpret_cast<intptr_t>(segment.pixels) + offset);
    }
    return kErrNone;
}

ErrorCode SegGetInfo(RasterSeg* segment, RasterSegInfo* info)
{
    return GuardErrorCode(kPipeEdge, [&] { return FillSegInfo(Require(segment), info); });
}

// Moves the segment to a rectangle given in the raster's outer coordinates and reports where its
// pixels lie. The present window is used again if it covers the rectangle; otherwise changes are
// written back and a new window is loaded.
ErrorCode SegmentGetRect(RasterSeg& segment, const RasterRect& rect, RasterSegInfo* info, uint8_t** pixel)
{
    // Cleared before the first test, so each failure return leaves a null pixel pointer.
    if (pixel)
        *pixel = nullptr;
    const Raster& raster = Require(segment.raster);
    // Takes off the raster's origin. With left 100 and width 50, an x0 of 110 is column 10, while
    // 99 or 150 lies outside.
    const int64_t column = static_cast<int64_t>(rect.x0) - raster.left;
    const int64_t row = static_cast<int64_t>(rect.y0) - raster.top;
    if (column < 0 || column >= raster.width || row < 0 || row >= raster.height)
        return kErrSegmentOutOfBounds;
    // FillSegInfo measures from these two fields, so they must be set before it is called, also
    // when the window is used again.
    segment.columnOffset = static_cast<int32_t>(column);
    segment.currentRow = static_cast<int32_t>(row);
    // Turns the exclusive x1 into an inclusive last column: column 10 with x0 110 and x1 120 gives
    // 19.
    const int64_t right = column + (static_cast<int64_t>(rect.x1) - rect.x0) - 1;
    const int64_t bottom = row + (static_cast<int64_t>(rect.y1) - rect.y0) - 1;
    // An empty or reversed rectangle ends before it starts, for example x1 equal to x0 gives
    // column - 1, and is refused. The far corner is held only to the 32-bit range here, not to the
    // raster's size.
    if (right < column || bottom < row || right > INT32_MAX || bottom > INT32_MAX)
        return kErrSegmentOutOfBounds;
    // The pixels must exist as well, since the bounds alone do not show that a window has been
    // loaded.
    const bool inside =
        column >= segment.x0 && row >= segment.y0 && right <= segment.x1 && bottom <= segment.y1 && segment.pixels;
    if (!inside) {
        // A writable window has to be saved before load() replaces it, or its changes would be
        // lost. If saving fails, the call returns before the load.
        if (segment.flags & kSegWrite) {
            int code = segment.writeBack();
            if (code != kErrNone)
                return static_cast<ErrorCode>(code);
        }
        int code = segment.load(static_cast<int32_t>(column), static_cast<int32_t>(row), static_cast<int32_t>(right),
                                static_cast<int32_t>(bottom), nullptr);
        if (code != kErrNone)
            return static_cast<ErrorCode>(code);
    }
    // Stands in when the caller wants only the pixel pointer. Its size must be set, because
    // FillSegInfo refuses a record that is too small.
    RasterSegInfo own{};
    own.size = sizeof(RasterSegInfo);
    ErrorCode code = FillSegInfo(segment, info ? info : &own);
    if (code != kErrNone)
        return code;
    if (pixel)
        *pixel = (info ? info : &own)->pixel;
    return kErrNone;
}

ErrorCode SegGetRect(RasterSeg* segment, const RasterRect* rect, RasterSegInfo* info, uint8_t** pixel)
{
    return GuardErrorCode(kPipeEdge, [&] { return SegmentGetRect(Require(segment), Require(rect), info, pixel); });
}

// Gives one full-width row per call and 1, then 0 at the end. A failure also gives 0, so the
// caller cannot tell it from the last row. After SegGetRect the walk resumes at that rectangle's
// top row.
int SegNextScanline(RasterSeg* segment, RasterSegInfo* info, uint8_t** row)
{
    return GuardValue<int>(kPipeEdge, 0, [&] {
        RasterSeg& s = Require(segment);
        const Raster& raster = Require(s.raster);
        if (s.currentRow < 0 || s.currentRow >= raster.height)
            return 0;
        // SegmentGetRect expects outer coordinates, so the row gets the raster's origin back. With
        // top 20 and currentRow 1 the rectangle spans 21 to 22.
        const int64_t top = static_cast<int64_t>(raster.top) + s.currentRow;
        const int64_t right = static_cast<int64_t>(raster.left) + raster.width;
        // RasterRect holds 32-bit edges. A left of 2147483640 with a width of 10 would not fit, so
        // the walk ends instead of wrapping.
        if (top + 1 > INT32_MAX || right > INT32_MAX)
            return 0;
        RasterRect rect{raster.left, static_cast<int32_t>(top), static_cast<int32_t>(right),
                        static_cast<int32_t>(top + 1)};
        if (SegmentGetRect(s, rect, info, row) != kErrNone)
            return 0;
        // SegmentGetRect has set currentRow to the row just delivered, so the step comes after it
        // and only on success; a failed row would be tried again by the next call.
        s.currentRow += 1;
        return 1;
    });
}

ErrorCode RasterNewSlot(int width, int height, int rasterType, Raster** out)
{
    return GuardErrorCode(kPipeEdge, [&] { return RasterCreate(&Require(out), width, height, rasterType); });
}

// The height is also the return value, and 0 stands for a null object, in which case the outputs
// are not written.
int RasterGetSize(const PipeObj* object, int* width, int* height)
{
    if (!object)
        return 0;
    if (width)
        *width = object->width;
    if (height)
        *height = object->height;
    return object->height;
}

void RasterSetBackIndex(Raster* raster, uint8_t index, int transparent)
{
    if (!raster)
        return;
    // Replaces only the low byte, where the palette index lives: 0x1234 with index 7 becomes
    // 0x1207.
    raster->backColor = (raster->backColor & ~uint64_t{0xFF}) | index;
    if (transparent)
        raster->flags = static_cast<uint16_t>(raster->flags | kPipeObjTransparentBack);
    else
        raster->flags = static_cast<uint16_t>(raster->flags & ~kPipeObjTransparentBack);
}

void RasterSetForeIndex(Raster* raster, uint8_t index)
{
    // As with the back index, the bits above the low byte are kept.
    if (raster)
        raster->foreColor = (raster->foreColor & ~uint64_t{0xFF}) | index;
}

void RasterSetPalette(Raster* raster, ImagePal* palette)
{
    // The slot has no result, so exceptions are swallowed here and do not reach the plug-in.
    Swallow([&] {
        if (!raster) {
            // The palette was handed over; with nobody to take it, it goes.
            ImagePalFree(&palette);
            return;
        }
        // Setting the palette that is already in place must not free it, or the raster would keep
        // a dangling pointer.
        if (raster->palette != palette)
            ImagePalFree(&raster->palette);
        raster->palette = palette;
        // Only Pal-8 rasters use the colours as palette indexes, and without a palette there is no
        // count to hold them to.
        if (raster->rasterType != kRasterTypePal8 || !palette)
            return;
        // A negative count is treated as 0, so the unsigned comparisons below cannot see it as a
        // huge number.
        const uint64_t count = palette->count > 0 ? static_cast<uint64_t>(palette->count) : 0;
        // An index past the new palette moves to its last entry: with 16 entries, 200 becomes 15.
        // An empty palette gives 0.
        if ((raster->foreColor & 0xFF) >= count)
            raster->foreColor = (raster->foreColor & ~uint64_t{0xFF}) | (count > 0 ? count - 1 : 0);
        // The back index falls to entry 0 instead of the last one, so with 16 entries a 200
        // becomes 0.
        if ((raster->backColor & 0xFF) >= count)
            raster->backColor &= ~uint64_t{0xFF};
    });
}

ErrorCode RasterGetRTypeParamSlot(ParamSet* params, int* rasterType, const int* allowed)
{
    return GuardErrorCode(kPipeEdge, [&] { return RasterGetRTypeParam(params, rasterType, allowed); });
}

uint8_t RasterGetBackIndex(const Raster* raster, int* transparent)
{
    // Writes exactly 1 or 0 instead of the raw flag bit, and 0 for a null raster.
    if (transparent)
        *transparent = raster && (raster->flags & kPipeObjTransparentBack) ? 1 : 0;
    return raster ? static_cast<uint8_t>(raster->backColor & 0xFF) : uint8_t{0};
}

int RasterGetType(const Raster* raster) { return raster ? raster->rasterType : 0; }

int RasterGetWidth(const PipeObj* object) { return object ? object->width : 0; }

int RasterGetHeight(const PipeObj* object) { return object ? object->height : 0; }

void RasterMakePixel(const Raster* raster, const uint64_t* colour, int index, const void* raw, void* out)
{
    Swallow([&] {
        if (raster && out)
            raster->makePixel(colour, index, raw, out);
    });
}

void RasterPixelToColor(const Raster* raster, const void* pixel, void* colour)
{
    Swallow([&] {
        if (!raster || !pixel || !colour)
            return;
        // This type and CMYKA40 are the two working forms that RasterGetWorkingType can name, so
        // their pixels are copied as they are, 4 or 5 bytes. The caller's buffer must have room
        // for the longer one.
        if (raster->rasterType == kRasterTypeRGBA32) {
            std::memcpy(colour, pixel, 4);
            return;
        }
        if (raster->rasterType == kRasterTypeCMYKA40) {
            std::memcpy(colour, pixel, 5);
            return;
        }
        // The converters have to be set up before one is looked up.
        InitPixelConverters();
        const PixelConverterPair* pair = FindPixelConverter(raster->rasterType, kColorModelNone);
        // Without a real converter colour is left as it was, so a caller that must notice this
        // should preset it.
        if (pair && pair->toWorking && !IsIdentityConverter(pair->toWorking))
            pair->toWorking(colour, pixel, nullptr, raster->palette);
    });
}

ErrorCode RasterComposite(Raster* target, Raster* source, Raster* third, ParamSet* params)
{
    return GuardErrorCode(kPipeEdge, [&] {
        // Read once into a local, so the function that was tested is the one called, even if
        // SetRasterPlacer stores another in between.
        RasterPlacer placer = rasterPlacer.load();
        if (!placer)
            return kErrInterfaceNotAvailable;
        // Target and source are required; the third raster and the parameters go to the placer as
        // they are, null included.
        return placer(&Require(target), &Require(source), third, params);
    });
}

ErrorCode RasterSetAlphaSlot(Raster* raster, int value)
{
    // Only the low byte of value survives the cast, so 300 arrives as 44.
    return GuardErrorCode(kPipeEdge, [&] { return RasterSetAlpha(raster, static_cast<uint8_t>(value)); });
}

ErrorCode RasterSetHandle(Raster* raster, const wchar_t* handleX, const wchar_t* handleY)
{
    return GuardErrorCode(kPipeEdge, [&] { return RasterSetHandleNames(&Require(raster), handleX, handleY); });
}

int RasterSetOpacity(Raster* raster, uint8_t opacity)
{
    if (raster)
        raster->opacity = opacity;
    // A null raster is ignored and still answered with kErrNone.
    return kErrNone;
}

ErrorCode RasterSetBlend(Raster* raster, const wchar_t* blendName)
{
    if (!raster || !blendName)
        return kErrParameterBad;
    const size_t length = std::wcslen(blendName);
    // The longest name that fits has kNameRoom - 1 characters, which leaves one place for the
    // terminator that length + 1 copies. A name that is too long leaves the old blend in place.
    if (length >= PipeObj::kNameRoom)
        return kErrNameTooLong;
    std::wmemcpy(raster->blend, blendName, length + 1);
    return kErrNone;
}

uint8_t RasterGetOpacity(const Raster* raster) { return raster ? raster->opacity : uint8_t{0}; }

const wchar_t* RasterGetBlend(const Raster* raster) { return raster ? raster->blend : nullptr; }

void RasterSetOrigin(Raster* raster, int left, int top)
{
    if (!raster)
        return;
    raster->left = left;
    raster->top = top;
}

ErrorCode RasterFill(Raster* raster, const void* colour)
{
    return GuardErrorCode(kPipeEdge, [&]() -> ErrorCode {
        if (!colour)
            return kErrParameterBad;
        return Require(raster).fill(colour);
    });
}

ErrorCode RasterCopyChannelSlot(Raster* target, const Raster* source, int targetByte, int sourceByte)
{
    return GuardErrorCode(kPipeEdge, [&]() -> ErrorCode {
        // Tested before the narrowing below, which would otherwise turn 256 into byte 0 and copy
        // the wrong channel.
        if (targetByte < 0 || targetByte > 255 || sourceByte < 0 || sourceByte > 255)
            return kErrParameterBad;
        return RasterCopyChannel(target, source, static_cast<uint8_t>(targetByte), static_cast<uint8_t>(sourceByte));
    });
}

ErrorCode RasterNewLike(const Raster* source, int rasterType, Raster** out)
{
    return GuardErrorCode(kPipeEdge, [&]() -> ErrorCode {
        Raster*& target = Require(out);
        const Raster& from = Require(source);
        // An index is accepted only if the entry found for it carries the same number. Type 0
        // skips the test and goes to the constructor just as RasterCloneSlot passes it.
        if (rasterType != 0 && RasterTypeInfoByIndex(rasterType).type != rasterType)
            return kErrWrongRasterType;
        target = new Raster(from, 0, rasterType);
        return kErrNone;
    });
}

ErrorCode RasterRetype(Raster* raster, int rasterType)
{
    return GuardErrorCode(kPipeEdge, [&] { return Require(raster).retype(rasterType); });
}

int RasterGetColorModel(const Raster* raster)
{
    return raster ? RasterTypeInfoByIndex(raster->rasterType).colorModel : kColorModelNone;
}

int RasterGetAlphaOffset(const Raster* raster)
{
    // A null raster answers -1, because 0 would be a usable byte offset.
    return raster ? RasterTypeInfoByIndex(raster->rasterType).alphaByte : -1;
}

int RasterGetWorkingType(int rasterType)
{
    // CMYK types work in the 5-byte form; every other colour model, including none, works in
    // RGBA32.
    return RasterTypeInfoByIndex(rasterType).colorModel == kColorModelCMYK ? kRasterTypeCMYKA40 : kRasterTypeRGBA32;
}

// A colour for the raster's fore or back field: its own pixel value, except for Pal-8,
// where a working colour becomes the nearest palette index in the low byte.
void SetRasterColour(Raster* raster, uint64_t colour, uint64_t Raster::*field)
{
    Swallow([&] {
        if (!raster)
            return;
        // Other types keep all 64 bits of the colour unconverted, so the caller must pass it in
        // the raster's own pixel form.
        if (raster->rasterType != kRasterTypePal8) {
            raster->*field = colour;
            return;
        }
        InitPixelConverters();
        PixelConverter fromWorking = FindFromWorkingConverter(kRasterTypePal8, kColorModelNone);
        // With no usable converter the field keeps its earlier index.
        if (!fromWorking || IsIdentityConverter(fromWorking))
            return;
        // Only the low 32 bits count for Pal-8. They are copied in memory order, so on a
        // little-endian machine 0x44332211 reaches the converter as the bytes 11, 22, 33, 44.
        const uint32_t working = static_cast<uint32_t>(colour);
        uint8_t working4[4];
        std::memcpy(working4, &working, sizeof working4);
        uint8_t index = 0;
        fromWorking(&index, working4, nullptr, raster->palette);
        // Puts the index in the low byte and keeps the rest, the same layout that
        // RasterSetForeIndex and RasterSetBackIndex write.
        raster->*field = (raster->*field & ~uint64_t{0xFF}) | index;
    });
}

// The pointer to member picks the field, so both colours share one conversion.
void RasterSetForeColor(Raster* raster, uint64_t colour) { SetRasterColour(raster, colour, &Raster::foreColor); }

void RasterSetBackColor(Raster* raster, uint64_t colour) { SetRasterColour(raster, colour, &Raster::backColor); }

// clang-format off
const OxSDK_RasterSuite kRasterSuite = {
    {3, {0, 0, 0}, L"Raster"},
    RasterNewFromInfoSlot,
    RasterDispose,
    RasterCloneSlot,
    RasterCopySlot,
    RasterGetInfoSlot,
    RasterGetTypeInfo,
    RasterIsGraySlot,
    RasterGetPalette,
    RasterSetResolution,
    RasterGetResolution,
    SegNew,
    SegDispose,
    SegGetRect,
    SegNextScanline,
    SegGetInfo,
    RasterNewSlot,
    RasterGetSize,
    RasterSetBackIndex,
    RasterSetForeIndex,
    RasterSetPalette,
    RasterGetRTypeParamSlot,
    RasterGetBackIndex,
    RasterGetType,
    RasterGetWidth,
    RasterGetHeight,
    RasterMakePixel,
    RasterPixelToColor,
    RasterComposite,
    RasterSetAlphaSlot,
    RasterSetHandle,
    RasterSetOpacity,
    RasterSetBlend,
    RasterGetOpacity,
    RasterGetBlend,
    RasterSetOrigin,
    RasterFill,
    RasterCopyChannelSlot,
    RasterNewLike,
    RasterGetColorModel,
    RasterGetAlphaOffset,
    RasterGetWorkingType,
    RasterSetForeColor,
    RasterSetBackColor,
    RasterCheckMemory,
    RasterRetype,
};
// clang-format on

ErrorCode PixelFillDefer(Raster* raster, const RasterPixelFill* fill)
{
    if (!fill)
        return kErrParameterBad;
    // With a fill but no raster, its release callback, if set, runs here before the error is
    // returned, so the caller must not release the user data again. A null fill has nothing to
    // release.
    if (!raster) {
        if (fill->release)
            fill->release(fill->user);
        return kErrParameterBad;
    }
    return raster->deferPixels(*fill);
}

// Gives null for a null raster.
void* PixelFillPending(const Raster* raster) { return raster ? raster->pendingFillUser() : nullptr; }

const OxSDK_PixelFillSuite kPixelFillSuite = {
    {3, {0, 0, 0}, L"PixelFill"},
    PixelFillDefer,
    PixelFillPending,
};

} // namespace

// The table behind this is filled by position, so its order must follow the fields of the SDK
// structure.
const OxSDK_RasterSuite& RasterSuite() { return kRasterSuite; }

const OxSDK_PixelFillSuite& PixelFillSuite() { return kPixelFillSuite; }

// Storing null withdraws the placer, after which RasterComposite answers
// kErrInterfaceNotAvailable.
void SetRasterPlacer(RasterPlacer placer) { rasterPlacer.store(placer); }
