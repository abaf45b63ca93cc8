// The media-model suites "PipeObj", "Media", "Track", "Raster", "PipeIter", "ImagePal",
// "FXF" and "Packbits": how format and command devices build, walk and change images.
// Every slot meets the plug-in through the edge helpers: a thrown integer is the result,
// a pipe failure its code, anything else 48; slots without a code answer their neutral
// value. Null objects are refused (13) or ignored, never followed.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/media/formats/PackBits.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/PixelLayout.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"
#include "pixmill/media/model/RasterType.h"
#include "pixmill/media/model/Track.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;
using Util::kPipeEdge;

std::atomic<RasterPlacer> rasterPlacer{nullptr};

// Runs a slot that answers nothing; whatever it throws stays here.
template <class Body>
void Swallow(Body&& body)
{
    GuardValue(kPipeEdge, 0, [&] {
        body();
        return 0;
    });
}

// A record handed in must announce at least the size the slot writes; it is then
// zero-filled and its size field set.
template <class Record>
Record& ExchangeRecord(Record* record)
{
    if (!record || record->size < sizeof(Record))
        throw kErrStructureTooSmall;
    std::memset(static_cast<void*>(record), 0, sizeof(Record));
    record->size = sizeof(Record);
    return *record;
}

// A clone of the source in *destination; the held object goes once the clone exists, so
// a source inside the held object is still whole when it is copied.
ErrorCode CopyInto(PipeObj** destination, const PipeObj* source)
{
    if (!destination || !source)
        return kErrNone;
    std::unique_ptr<PipeObj> copy(source->clone(0));
    if (!copy)
        return kErrInsufficientMemory;
    if (*destination != source)
        delete *destination;
    *destination = copy.release();
    return kErrNone;
}

// ---- PipeObj --------------------------------------------------------------------------

int ObjDispose(PipeObj* object)
{
    return GuardErrorCode(kPipeEdge, [&] { return DeletePipeObj(object); });
}

int ObjDisposeAndClear(PipeObj** holder)
{
    return GuardErrorCode(kPipeEdge, [&] { return PipeObjDisposeAndClear(holder); });
}

void ObjSetFlags(PipeObj* object, uint16_t bits)
{
    if (object)
        object->flags = static_cast<uint16_t>(object->flags | bits);
}

uint16_t ObjGetFlags(const PipeObj* object) { return object ? object->flags : uint16_t{0}; }

int ObjClearSelected(PipeObj* object)
{
    if (object)
        object->flags = static_cast<uint16_t>(object->flags & ~kPipeObjIterationMark);
    return kErrNone;
}

PipeObj* ObjFindByType(PipeObj* root, int type)
{
    return GuardValue<PipeObj*>(kPipeEdge, nullptr, [&] { return root ? PipeObjFindByType(root, type) : nullptr; });
}

wchar_t* ObjGetName(PipeObj* object) { return object ? object->name : nullptr; }

void* ObjSetName(PipeObj* object, const wchar_t* name)
{
    if (object)
        object->setName(name);
    return nullptr;
}

void* ObjGetAttachment(const PipeObj* object, const wchar_t* name)
{
    return GuardValue<void*>(kPipeEdge, nullptr, [&]() -> void* {
        return object && name ? PipeObjGetAttachmentItem(object->attachments, name, 0) : nullptr;
    });
}

ErrorCode ObjSetAttachment(PipeObj* object, const wchar_t* name, void* item, AttachmentCopyFunction copy,
                           AttachmentFreeFunction free)
{
    return GuardErrorCode(kPipeEdge, [&] {
        return PipeObjSetAttachment(&Require(object).attachments, &Require(name), item, copy, free);
    });
}

int ObjGetWidth(PipeObj* object)
{
    return GuardErrorCode(kPipeEdge, [&] { return Require(object).getWidth(); });
}

int ObjGetHeight(PipeObj* object)
{
    return GuardErrorCode(kPipeEdge, [&] { return Require(object).getHeight(); });
}

int ObjSetWidth(PipeObj* object, int width)
{
    if (!object)
        return 0;
    object->width = width;
    return width;
}

int ObjSetHeight(PipeObj* object, int height)
{
    if (!object)
        return 0;
    object->height = height;
    return height;
}

ErrorCode ObjCopy(PipeObj** destination, const PipeObj* source)
{
    return GuardErrorCode(kPipeEdge, [&] { return CopyInto(destination, source); });
}

uint16_t ObjGetType(const PipeObj* object) { return object ? object->type : uint16_t{0}; }

PipeObj* ObjClone(const PipeObj* object)
{
    return GuardValue<PipeObj*>(kPipeEdge, nullptr, [&] { return object ? object->clone(0) : nullptr; });
}

void ObjDispose2(PipeObj* object) { ObjDispose(object); }

// clang-format off
const OxSDK_PipeObjSuite kPipeObjSuite = {
    {2, {0, 0, 0}, L"PipeObj"},
    ObjDispose,
    ObjDisposeAndClear,
    ObjSetFlags,
    ObjGetFlags,
    ObjClearSelected,
    ObjFindByType,
    ObjGetName,
    ObjSetName,
    ObjGetAttachment,
    ObjSetAttachment,
    ObjGetWidth,
    ObjGetHeight,
    ObjSetWidth,
    ObjSetHeight,
    ObjCopy,
    ObjGetType,
    ObjClone,
    ObjDispose2,
};
// clang-format on

// ---- Media ----------------------------------------------------------------------------

const Media* AsMedia(const PipeObj* object)
{
    return object && object->type == kPipeObjMedia ? static_cast<const Media*>(object) : nullptr;
}

ErrorCode MediaNew(Media** out, int width, int height)
{
    return GuardErrorCode(kPipeEdge, [&] { return MediaCreate(&Require(out), width, height); });
}

ErrorCode MediaAddLayerSlot(PipeObj** media, Raster* layer)
{
    return GuardErrorCode(kPipeEdge, [&] {
        PipeObj*& held = Require(media);
        if (!held) {
            Media* created = nullptr;
            ErrorCode code = MediaCreate(&created, 0, 0);
            if (code != kErrNone)
                return code;
            held = created;
        }
        return MediaAddLayer(&held, &Require(layer));
    });
}

int MediaGetLayerCount(const PipeObj* object)
{
    if (!object)
        return 0;
    const Media* media = AsMedia(object);
    return media ? media->layerCount() : 1;
}

ErrorCode MediaGetInfo(const Media* media, MediaInfo* info)
{
    return GuardErrorCode(kPipeEdge, [&]() -> ErrorCode {
        if (!info || info->size < sizeof(MediaInfo))
            return kErrStructureTooSmall;
        const Media* checked = AsMedia(&Require(media));
        if (!checked)
            return kErrWrongObjectType;
        MediaInfo& filled = ExchangeRecord(info);
        filled.width = checked->width;
        filled.height = checked->height;
        filled.layerCount = checked->layerCount();
        return kErrNone;
    });
}

int MediaGetLayer(PipeObj* object, int index, PipeObj** out)
{
    if (!out)
        return kErrParameterBad;
    *out = nullptr;
    if (!object)
        return kErrNone;
    if (const Media* media = AsMedia(object))
        *out = index >= 0 && index < media->layerCount() ? media->layer(index) : nullptr;
    else
        *out = index == 0 ? object : nullptr;
    return kErrNone;
}

// clang-format off
const OxSDK_MediaSuite kMediaSuite = {
    {3, {0, 0, 0}, L"Media"},
    MediaNew,
    ObjDispose,
    MediaAddLayerSlot,
    MediaGetLayerCount,
    MediaGetInfo,
    MediaGetLayer,
};
// clang-format on

// ---- Track ----------------------------------------------------------------------------

ErrorCode TrackNew(Track** out, int elementType, const wchar_t* name)
{
    return GuardErrorCode(kPipeEdge, [&] { return TrackCreate(&Require(out), elementType, name); });
}

ErrorCode TrackAddFrame(Track* track, PipeObj* frame, int start, int duration)
{
    return GuardErrorCode(
        kPipeEdge, [&] { return static_cast<ErrorCode>(Require(track).addFrame(&Require(frame), start, duration)); });
}

void TrackSetTimebase(Track* track, int ticksPerSecond)
{
    if (track)
        track->timeBase = ticksPerSecond;
}

int TrackGetFrameDuration(const Track* track, int index) { return track ? track->frameDuration(index) : -1; }

int TrackGetTimebase(const Track* track) { return track ? track->timeBase : 0; }

Track* TrackFindSlot(PipeObj* object, int* index)
{
    if (index)
        *index = -1;
    return GuardValue<Track*>(kPipeEdge, nullptr, [&] { return object ? TrackFind(object, index) : nullptr; });
}

int TrackGetFrameCount(const Track* track) { return track ? track->frameCount() : 0; }

PipeObj* TrackGetFrame(PipeObj* object, int index)
{
    return GuardValue<PipeObj*>(kPipeEdge, nullptr, [&] { return object ? object->getChild(index) : nullptr; });
}

// clang-format off
const OxSDK_TrackSuite kTrackSuite = {
    {2, {0, 0, 0}, L"Track"},
    TrackNew,
    TrackAddFrame,
    TrackSetTimebase,
    TrackGetFrameDuration,
    TrackGetTimebase,
    TrackFindSlot,
    TrackGetFrameCount,
    TrackGetFrame,
};
// clang-format on

// ---- Raster ---------------------------------------------------------------------------

ErrorCode RasterNewFromInfoSlot(const RasterInfo* info, Raster** out)
{
    return GuardErrorCode(kPipeEdge, [&] { return RasterCreateFromInfo(&Require(out), &Require(info)); });
}

int RasterDispose(Raster* raster) { return ObjDispose(raster); }

ErrorCode RasterCloneSlot(const Raster* source, Raster** out)
{
    return GuardErrorCode(kPipeEdge, [&] {
        Raster*& target = Require(out);
        target = new Raster(Require(source), 0, 0);
        return kErrNone;
    });
}

ErrorCode RasterCopySlot(const PipeObj* source, PipeObj** destination) { return ObjCopy(destination, source); }

ErrorCode RasterGetInfoSlot(const Raster* raster, RasterInfo* info)
{
    return GuardErrorCode(kPipeEdge, [&]() -> ErrorCode {
        if (!info || info->size < sizeof(RasterInfo))
            return kErrStructureTooSmall;
        return RasterGetInfo(&Require(raster), info);
    });
}

int RasterGetTypeInfo(const Raster* raster, const RasterTypeInfo** out)
{
    return GuardErrorCode(kPipeEdge, [&] {
        const RasterTypeInfo& info = RasterTypeInfoByIndex(Require(raster).rasterType);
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

void RasterGetResolution(const Raster* raster, float* xDpi, float* yDpi)
{
    if (!raster)
        return;
    if (xDpi)
        *xDpi = raster->xDpi;
    if (yDpi)
        *yDpi = raster->yDpi;
}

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
        target = nullptr;
        std::unique_ptr<RasterSeg, SegmentDelete> segment(new RasterSeg{});
        ErrorCode code = RasterSegInit(&Require(raster), flags, rasterType, segment.get());
        if (code == kErrNone)
            target = segment.release();
        return code;
    });
}

ErrorCode SegDispose(RasterSeg* segment)
{
    return GuardErrorCode(kPipeEdge, [&] {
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
    const int64_t column = segment.columnOffset;
    const int64_t row = segment.currentRow;
    filled.raster = segment.raster;
    filled.flags = segment.flags;
    filled.left = static_cast<int32_t>(segment.x0 - column);
    filled.top = static_cast<int32_t>(segment.y0 - row);
    filled.right = static_cast<int32_t>(segment.x1 + 1 - column);
    filled.bottom = static_cast<int32_t>(segment.y1 + 1 - row);
    filled.typeInfo = &RasterTypeInfoByIndex(segment.requestedType);
    filled.rowStep = segment.rowStep;
    if (segment.pixels) {
        // The window holds the offsets whenever a rectangle was made available; computed
        // in integers so an empty window never forms a wild pointer.
        const int64_t offset =
            segment.bytesPerPixel * (column - segment.x0) + static_cast<int64_t>(segment.rowStep) * (row - segment.y0);
        filled.pixel = reinterpret_cast<uint8_t*>(reinterpret_cast<intptr_t>(segment.pixels) + offset);
    }
    return kErrNone;
}

ErrorCode SegGetInfo(RasterSeg* segment, RasterSegInfo* info)
{
    return GuardErrorCode(kPipeEdge, [&] { return FillSegInfo(Require(segment), info); });
}

ErrorCode SegmentGetRect(RasterSeg& segment, const RasterRect& rect, RasterSegInfo* info, uint8_t** pixel)
{
    if (pixel)
        *pixel = nullptr;
    const Raster& raster = Require(segment.raster);
    const int64_t column = static_cast<int64_t>(rect.x0) - raster.left;
    const int64_t row = static_cast<int64_t>(rect.y0) - raster.top;
    if (column < 0 || column >= raster.width || row < 0 || row >= raster.height)
        return kErrSegmentOutOfBounds;
    segment.columnOffset = static_cast<int32_t>(column);
    segment.currentRow = static_cast<int32_t>(row);
    const int64_t right = column + (static_cast<int64_t>(rect.x1) - rect.x0) - 1;
    const int64_t bottom = row + (static_cast<int64_t>(rect.y1) - rect.y0) - 1;
    if (right < column || bottom < row || right > INT32_MAX || bottom > INT32_MAX)
        return kErrSegmentOutOfBounds;
    const bool inside =
        column >= segment.x0 && row >= segment.y0 && right <= segment.x1 && bottom <= segment.y1 && segment.pixels;
    if (!inside) {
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

int SegNextScanline(RasterSeg* segment, RasterSegInfo* info, uint8_t** row)
{
    return GuardValue<int>(kPipeEdge, 0, [&] {
        RasterSeg& s = Require(segment);
        const Raster& raster = Require(s.raster);
        if (s.currentRow < 0 || s.currentRow >= raster.height)
            return 0;
        const int64_t top = static_cast<int64_t>(raster.top) + s.currentRow;
        const int64_t right = static_cast<int64_t>(raster.left) + raster.width;
        if (top + 1 > INT32_MAX || right > INT32_MAX)
            return 0;
        RasterRect rect{raster.left, static_cast<int32_t>(top), static_cast<int32_t>(right),
                        static_cast<int32_t>(top + 1)};
        if (SegmentGetRect(s, rect, info, row) != kErrNone)
            return 0;
        s.currentRow += 1;
        return 1;
    });
}

ErrorCode RasterNewSlot(int width, int height, int rasterType, Raster** out)
{
    return GuardErrorCode(kPipeEdge, [&] { return RasterCreate(&Require(out), width, height, rasterType); });
}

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
    raster->backColor = (raster->backColor & ~uint64_t{0xFF}) | index;
    if (transparent)
        raster->flags = static_cast<uint16_t>(raster->flags | kPipeObjTransparentBack);
    else
        raster->flags = static_cast<uint16_t>(raster->flags & ~kPipeObjTransparentBack);
}

void RasterSetForeIndex(Raster* raster, uint8_t index)
{
    if (raster)
        raster->foreColor = (raster->foreColor & ~uint64_t{0xFF}) | index;
}

void RasterSetPalette(Raster* raster, ImagePal* palette)
{
    Swallow([&] {
        if (!raster) {
            // The palette was handed over; with nobody to take it, it goes.
            ImagePalFree(&palette);
            return;
        }
        if (raster->palette != palette)
            ImagePalFree(&raster->palette);
        raster->palette = palette;
        if (raster->rasterType != kRasterTypePal8 || !palette)
            return;
        const uint64_t count = palette->count > 0 ? static_cast<uint64_t>(palette->count) : 0;
        if ((raster->foreColor & 0xFF) >= count)
            raster->foreColor = (raster->foreColor & ~uint64_t{0xFF}) | (count > 0 ? count - 1 : 0);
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
        if (raster->rasterType == kRasterTypeRGBA32) {
            std::memcpy(colour, pixel, 4);
            return;
        }
        if (raster->rasterType == kRasterTypeCMYKA40) {
            std::memcpy(colour, pixel, 5);
            return;
        }
        InitPixelConverters();
        const PixelConverterPair* pair = FindPixelConverter(raster->rasterType, kColorModelNone);
        if (pair && pair->toWorking && !IsIdentityConverter(pair->toWorking))
            pair->toWorking(colour, pixel, nullptr, raster->palette);
    });
}

ErrorCode RasterComposite(Raster* target, Raster* source, Raster* third, ParamSet* params)
{
    return GuardErrorCode(kPipeEdge, [&] {
        RasterPlacer placer = rasterPlacer.load();
        if (!placer)
            return kErrInterfaceNotAvailable;
        return placer(&Require(target), &Require(source), third, params);
    });
}

ErrorCode RasterSetAlphaSlot(Raster* raster, int value)
{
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
    return kErrNone;
}

ErrorCode RasterSetBlend(Raster* raster, const wchar_t* blendName)
{
    if (!raster || !blendName)
        return kErrParameterBad;
    const size_t length = std::wcslen(blendName);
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
        if (rasterType != 0 && RasterTypeInfoByIndex(rasterType).type != rasterType)
            return kErrWrongRasterType;
        target = new Raster(from, 0, rasterType);
        return kErrNone;
    });
}

int RasterGetColorModel(const Raster* raster)
{
    return raster ? RasterTypeInfoByIndex(raster->rasterType).colorModel : kColorModelNone;
}

int RasterGetAlphaOffset(const Raster* raster)
{
    return raster ? RasterTypeInfoByIndex(raster->rasterType).alphaByte : -1;
}

int RasterGetWorkingType(int rasterType)
{
    return RasterTypeInfoByIndex(rasterType).colorModel == kColorModelCMYK ? kRasterTypeCMYKA40 : kRasterTypeRGBA32;
}

// A colour for the raster's fore or back field: its own pixel value, except for Pal-8,
// where a working colour becomes the nearest palette index in the low byte.
void SetRasterColour(Raster* raster, uint64_t colour, uint64_t Raster::*field)
{
    Swallow([&] {
        if (!raster)
            return;
        if (raster->rasterType != kRasterTypePal8) {
            raster->*field = colour;
            return;
        }
        InitPixelConverters();
        PixelConverter fromWorking = FindFromWorkingConverter(kRasterTypePal8, kColorModelNone);
        if (!fromWorking || IsIdentityConverter(fromWorking))
            return;
        const uint32_t working = static_cast<uint32_t>(colour);
        uint8_t working4[4];
        std::memcpy(working4, &working, sizeof working4);
        uint8_t index = 0;
        fromWorking(&index, working4, nullptr, raster->palette);
        raster->*field = (raster->*field & ~uint64_t{0xFF}) | index;
    });
}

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
};
// clang-format on

// ---- PipeIter -------------------------------------------------------------------------

ErrorCode IterNew(PipeIter** out, PipeContext* context, int flags, int type)
{
    return GuardErrorCode(kPipeEdge, [&] {
        PipeIter*& target = Require(out);
        PipeContext& c = Require(context);
        ErrorCode code = PipeIterCreate(&target, c.target, c.params, flags, type);
        // A replacement of the root reaches the context's target.
        if (code == kErrNone && target)
            target->owner = &c.target;
        return code;
    });
}

ErrorCode IterNextEx(PipeIter* iter, void** reserved, PipeObj** next, PipeObj** mask)
{
    return GuardErrorCode(kPipeEdge, [&] { return static_cast<ErrorCode>(Require(iter).next(next, mask, reserved)); });
}

ErrorCode IterNext(PipeIter* iter, void** reserved, PipeObj** next)
{
    return IterNextEx(iter, reserved, next, nullptr);
}

int IterDispose(PipeIter* iter, int result)
{
    Swallow([&] { PipeIterEnd(iter); });
    return result;
}

ErrorCode IterReset(PipeIter* iter, ...)
{
    return GuardErrorCode(kPipeEdge, [&] {
        Require(iter).reset();
        return kErrNone;
    });
}

ErrorCode IterNewSub(PipeIter** out, const PipeIter* outer, int flags, int type)
{
    return GuardErrorCode(kPipeEdge, [&] { return PipeIterCreateSub(&Require(out), &Require(outer), flags, type); });
}

int IterGetFrameCount(PipeIter* iter, ...)
{
    return GuardErrorCode(kPipeEdge, [&] { return Require(iter).frameCount(); });
}

ErrorCode IterRestart(PipeIter* iter, int flags, int type)
{
    return GuardErrorCode(kPipeEdge, [&] { return static_cast<ErrorCode>(Require(iter).restart(flags, type)); });
}

ErrorCode IterReplace(PipeIter* iter, PipeObj** replacement)
{
    return GuardErrorCode(kPipeEdge, [&]() -> ErrorCode {
        if (!iter) {
            // The replacement is always taken, also when there is nothing to put it in.
            PipeObjDisposeAndClear(replacement);
            return kErrParameterBad;
        }
        return static_cast<ErrorCode>(iter->replace(replacement));
    });
}

// clang-format off
const OxSDK_PipeIterSuite kPipeIterSuite = {
    {2, {0, 0, 0}, L"PipeIter"},
    IterNew,
    IterNext,
    IterNextEx,
    IterDispose,
    IterReset,
    IterNewSub,
    IterGetFrameCount,
    IterRestart,
    IterReplace,
};
// clang-format on

// ---- ImagePal -------------------------------------------------------------------------

ErrorCode PalGetInfo(const ImagePal* palette, ImagePalInfo* info)
{
    return GuardErrorCode(kPipeEdge, [&] {
        ImagePalInfo& filled = ExchangeRecord(info);
        if (palette) {
            filled.flags = palette->flags;
            filled.count = palette->count;
            filled.entries = palette->entries;
        }
        return kErrNone;
    });
}

ErrorCode PalSetLookup(ImagePal* palette, int kind)
{
    return GuardErrorCode(kPipeEdge, [&] { return ImagePalSetLookup(&Require(palette), kind); });
}

ErrorCode PalNew(int count, ImagePal** out)
{
    return GuardErrorCode(kPipeEdge, [&] { return ImagePalCreate(&Require(out), count); });
}

ErrorCode PalNewGray(int count, ImagePal** out)
{
    return GuardErrorCode(kPipeEdge, [&] { return ImagePalCreateGray(&Require(out), count); });
}

void PalDispose(ImagePal* palette)
{
    Swallow([&] { ImagePalFree(&palette); });
}

ErrorCode PalCopy(const ImagePal* source, ImagePal** out)
{
    return GuardErrorCode(kPipeEdge, [&] { return ImagePalCopy(&Require(out), &Require(source)); });
}

int PalGetCount(const ImagePal* palette) { return palette ? palette->count : 0; }

uint8_t* PalGetEntries(const ImagePal* palette) { return palette ? palette->entries : nullptr; }

int PalFindNearest(const ImagePal* palette, const uint8_t* pixel)
{
    return GuardErrorCode(kPipeEdge, [&] { return Require(palette).nearest(&Require(pixel)); });
}

// clang-format off
const OxSDK_ImagePalSuite kImagePalSuite = {
    {2, {0, 0, 0}, L"ImagePal"},
    PalGetInfo,
    PalSetLookup,
    PalNew,
    PalNewGray,
    PalDispose,
    PalCopy,
    PalGetCount,
    PalGetEntries,
    PalFindNearest,
};
// clang-format on

// ---- FXF ------------------------------------------------------------------------------

void FxfClose(FXF* fxf, int deleteRaster)
{
    Swallow([&] {
        if (fxf)
            fxf->close(deleteRaster);
    });
}

int FxfGetInfo(const FXF* fxf, FXFInfo* info)
{
    if (fxf && info)
        fxf->getInfo(info);
    return kErrNone;
}

int FxfSetInfo(FXF* fxf, const FXFInfo* info)
{
    if (fxf && info)
        fxf->setInfo(info);
    return kErrNone;
}

// The block comes from the host heap: the caller frees it with slot 11, the Util suite's
// free-and-clear.
struct FxfBlockDelete {
    void operator()(FXF* fxf) const
    {
        fxf->close(1);
        HostHeapFree(fxf);
    }
};

ErrorCode NewFxf(const wchar_t* layout, Raster* raster, int width, int height, int extra, int flags, FXF** out)
{
    FXF*& target = Require(out);
    target = nullptr;
    void* block = HostHeapCalloc(sizeof(FXF));
    if (!block)
        return kErrInsufficientMemory;
    std::unique_ptr<FXF, FxfBlockDelete> fxf(new (block) FXF{});
    ErrorCode code = static_cast<ErrorCode>(fxf->init(layout, raster, width, height, extra, flags));
    if (code == kErrNone)
        target = fxf.release();
    return code;
}

ErrorCode FxfNew(const wchar_t* layout, int width, int height, int extra, int flags, FXF** out)
{
    return GuardErrorCode(kPipeEdge, [&] { return NewFxf(layout, nullptr, width, height, extra, flags, out); });
}

ErrorCode FxfNewForRaster(const wchar_t* layout, Raster* raster, int extra, int flags, FXF** out)
{
    return GuardErrorCode(kPipeEdge, [&] { return NewFxf(layout, &Require(raster), 0, 0, extra, flags, out); });
}

int FxfNextWriteRow(FXF* fxf, uint8_t** row)
{
    return GuardValue<int>(kPipeEdge, 0, [&] { return fxf ? fxf->nextWriteRow(row) : 0; });
}

int FxfBitsForColors(int colours, int allowedDepths) { return FXFBitsForColors(colours, allowedDepths); }

uint8_t* FxfGetRow(const FXF* fxf) { return fxf ? fxf->externalRow : nullptr; }

int FxfGetRowIndex(const FXF* fxf) { return fxf ? fxf->currentRow : 0; }

int FxfNextReadRow(FXF* fxf)
{
    return GuardValue<int>(kPipeEdge, 0, [&] { return fxf ? fxf->nextReadRow() : 0; });
}

Raster* FxfTakeRaster(FXF* fxf)
{
    if (!fxf)
        return nullptr;
    Raster* raster = fxf->raster;
    fxf->raster = nullptr;
    return raster;
}

ErrorCode FxfGetLayoutType(const wchar_t* layout, int* rasterType)
{
    return GuardErrorCode(kPipeEdge, [&] { return PixelLayoutRasterType(&Require(layout), &Require(rasterType)); });
}

int FxfGetRowBytes(const FXF* fxf) { return fxf ? fxf->rowBytes : 0; }

void FxfSetRowBytes(FXF* fxf, int rowBytes)
{
    if (fxf)
        fxf->rowBytes = rowBytes;
}

int FxfSetRegion(FXF* fxf, int x0, int y0, int x1, int y1)
{
    return GuardValue<int>(kPipeEdge, 0, [&] { return fxf ? fxf->setRegion(x0, y0, x1, y1) : 0; });
}

int FxfRestart(FXF* fxf, int flags)
{
    return GuardValue<int>(kPipeEdge, 0, [&] { return fxf ? fxf->restart(flags) : 0; });
}

int FxfRewindRegion(FXF* fxf)
{
    return GuardValue<int>(kPipeEdge, 0, [&] { return fxf ? fxf->rewindRegion() : 0; });
}

// clang-format off
const OxSDK_FXFSuite kFXFSuite = {
    {3, {0, 0, 0}, L"FXF"},
    FxfClose,
    FxfGetInfo,
    FxfSetInfo,
    FxfNew,
    FxfNewForRaster,
    FxfNextWriteRow,
    FxfBitsForColors,
    FxfGetRow,
    FxfGetRowIndex,
    FxfNextReadRow,
    FxfTakeRaster,
    nullptr, // the Util suite's free-and-clear, set below
    FxfGetLayoutType,
    FxfGetRowBytes,
    FxfSetRowBytes,
    FxfSetRegion,
    FxfRestart,
    FxfRewindRegion,
};
// clang-format on

// ---- Packbits -------------------------------------------------------------------------

int PbMaxSize(int n) { return n > 0 ? PackbitsMaxSize(n) : 0; }

int PbPack(PackbitsState* work, const uint8_t** source, uint8_t** target, int n)
{
    return GuardValue<int>(kPipeEdge, 0, [&] {
        if (!work || !source || !*source || !target || !*target || n < 1)
            return 0;
        return PackbitsPack(work, source, target, n);
    });
}

int PbPack16(PackbitsState* work, const uint16_t** source, uint8_t** target, int n)
{
    return GuardValue<int>(kPipeEdge, 0, [&] {
        if (!work || !source || !*source || !target || !*target || n < 1)
            return 0;
        return PackbitsPack16(work, source, target, n);
    });
}

ErrorCode PbUnpack(const uint8_t** source, uint8_t** target, int n)
{
    return GuardErrorCode(kPipeEdge, [&]() -> ErrorCode {
        if (!source || !*source || !target || !*target || n < 0)
            return kErrParameterBad;
        return PackbitsUnpack(source, target, n);
    });
}

ErrorCode PbUnpack16(const uint8_t* source, uint8_t* target, int n)
{
    return GuardErrorCode(kPipeEdge, [&]() -> ErrorCode {
        if (!source || !target || n < 0)
            return kErrParameterBad;
        return PackbitsUnpack16(source, target, n);
    });
}

// clang-format off
const OxSDK_PackbitsSuite kPackbitsSuite = {
    {2, {0, 0, 0}, L"Packbits"},
    PbMaxSize,
    PbPack,
    PbPack16,
    PbUnpack,
    PbUnpack16,
};
// clang-format on

} // namespace

const OxSDK_PipeObjSuite& PipeObjSuite() { return kPipeObjSuite; }
const OxSDK_MediaSuite& MediaSuite() { return kMediaSuite; }
const OxSDK_TrackSuite& TrackSuite() { return kTrackSuite; }
const OxSDK_RasterSuite& RasterSuite() { return kRasterSuite; }
const OxSDK_PipeIterSuite& PipeIterSuite() { return kPipeIterSuite; }
const OxSDK_ImagePalSuite& ImagePalSuite() { return kImagePalSuite; }
const OxSDK_PackbitsSuite& PackbitsSuite() { return kPackbitsSuite; }

const OxSDK_FXFSuite& FXFSuite()
{
    // Slot 11 is the Util suite's own function, so both suites free the same way.
    static const OxSDK_FXFSuite suite = [] {
        OxSDK_FXFSuite record = kFXFSuite;
        record.FreeAndNull = UtilSuite().FreeAndNull;
        return record;
    }();
    return suite;
}

void SetRasterPlacer(RasterPlacer placer) { rasterPlacer.store(placer); }
