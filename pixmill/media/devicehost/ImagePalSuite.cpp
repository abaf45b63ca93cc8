// The suite "ImagePal": palettes. Every slot meets the plug-in through the edge helpers: a
// thrown integer is the result, a pipe failure its code, anything else 48; slots without a
// code answer their neutral value. Null objects are refused (13) or ignored, never
// followed.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/model/ImagePal.h"

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;
using Util::kPipeEdge;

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

} // namespace

const OxSDK_ImagePalSuite& ImagePalSuite() { return kImagePalSuite; }
