// The suite "FXF": converters between a format's pixel layout and a raster, row by row.
// Every slot meets the plug-in through the edge helpers: a thrown integer is the result, a
// pipe failure its code, anything else 48; slots without a code answer their neutral
// value. Null objects are refused (13) or ignored, never followed.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/media/model/PixelLayout.h"

#include <memory>
#include <new>

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;
using Util::kPipeEdge;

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

} // namespace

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
