// The suite "Media": media objects and their layers. Every slot meets the plug-in through
// the edge helpers: a thrown integer is the result, a pipe failure its code, anything else
// 48; slots without a code answer their neutral value. Null objects are refused (13) or
// ignored, never followed.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/Raster.h"

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;
using Util::kPipeEdge;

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
    PipeObjDisposeSlot,
    MediaAddLayerSlot,
    MediaGetLayerCount,
    MediaGetInfo,
    MediaGetLayer,
};
// clang-format on

} // namespace

const OxSDK_MediaSuite& MediaSuite() { return kMediaSuite; }
