// Test device in C++ on the plug-in glue: the pipe command "deviceInvert" walks the
// rasters its selection picks with the PipeIter suite and changes them through raster
// segments in the working form: every row, taken with the scan-line walk, has its colour
// bytes inverted; then the top-left quarter, taken as one rectangle, gets alpha 0x80.
#include "sdk/OxSDK_MediaSuites.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

constexpr int kSegReadWrite = 0x03;
constexpr int kWorkingType = -1;

int DeclareInvert(uint16_t, PipeContext* context)
{
    return oxsdk::CallForCode(&OxSDK_PipeCmdSuite::DeclareSelectionParams, context->params);
}

// Inverts blue, green and red of every row.
int InvertRows(const OxSDK_RasterSuite& raster, RasterSeg* segment)
{
    RasterSegInfo info{};
    info.size = sizeof info;
    uint8_t* row = nullptr;
    while (raster.SegNextScanline(segment, &info, &row)) {
        int width = info.right - info.left;
        for (int x = 0; x < width; ++x)
            for (int b = 0; b < 3; ++b)
                row[4 * x + b] = static_cast<uint8_t>(255 - row[4 * x + b]);
    }
    return kErrNone;
}

// Sets alpha 0x80 in the top-left quarter, addressed in the media's coordinates.
int MarkQuarter(const OxSDK_RasterSuite& raster, RasterSeg* segment, Raster* target)
{
    RasterInfo placed{};
    placed.size = sizeof placed;
    int code = raster.GetInfo(target, &placed);
    if (code != kErrNone)
        return code;
    int width = (placed.right - placed.left) / 2;
    int height = (placed.bottom - placed.top) / 2;
    if (width == 0 || height == 0)
        return kErrNone;
    RasterRect rect{placed.left, placed.top, placed.left + width, placed.top + height};
    RasterSegInfo info{};
    info.size = sizeof info;
    uint8_t* pixel = nullptr;
    code = raster.SegGetRect(segment, &rect, &info, &pixel);
    if (code != kErrNone)
        return code;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixel[static_cast<ptrdiff_t>(y) * info.rowStep + 4 * x + 3] = 0x80;
    return kErrNone;
}

int ChangeRaster(const OxSDK_RasterSuite& raster, Raster* target)
{
    RasterSeg* segment = nullptr;
    int code = raster.SegNew(target, kSegReadWrite, kWorkingType, &segment);
    if (code != kErrNone)
        return code;
    code = InvertRows(raster, segment);
    if (code == kErrNone)
        code = MarkQuarter(raster, segment, target);
    int closed = raster.SegDispose(segment);
    return code != kErrNone ? code : closed;
}

int ExecuteInvert(uint16_t, PipeContext* context)
{
    auto iterSuite = oxsdk::SuiteRecord<OxSDK_PipeIterSuite>();
    auto rasterSuite = oxsdk::SuiteRecord<OxSDK_RasterSuite>();
    if (!iterSuite || !rasterSuite)
        return kErrInterfaceNotAvailable;
    PipeIter* iter = nullptr;
    int code = iterSuite->New(&iter, context, 0, kPipeObjRaster);
    if (code != kErrNone)
        return code;
    PipeObj* next = nullptr;
    while (code == kErrNone && (code = iterSuite->Next(iter, nullptr, &next)) == kErrNone && next)
        code = ChangeRaster(*rasterSuite, oxsdk::AsRaster(next));
    return iterSuite->Dispose(iter, code);
}

const PipeCommandDescriptor kInvert = {
    sizeof(PipeCommandDescriptor), 1, 0, 0, 0, L"deviceInvert", ExecuteInvert, DeclareInvert};
const PipeCommandDescriptor* const kCommands[] = {&kInvert, nullptr};

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"1.0", L"Raster walk test device", L"Test data, no rights reserved"};
    device.commands = kCommands;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
