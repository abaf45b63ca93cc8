/*
 * Converts between WBMP files and Pal-8 rasters as a set of callbacks that the engine reaches
 * through g_format. Reading, probing and info share one header parser, which leaves the file at
 * the first row; reading then streams packed rows through an FXF converter into a new raster and
 * attaches a two-entry palette. Writing takes the first raster of an iterator, checks that it is
 * black and white, and emits the header followed by packed rows. Converters are released through
 * one helper, whose flag says whether the raster goes with them.
 */
#include "pipeDevices/Wbmp/WbmpFormat.h"

#include "sdk/OxSDK_FXF.h"
#include "sdk/glue/HostCalls.h"

#include <cstdint>

namespace wbmp {
namespace {

constexpr int kCreateRaster = 0x01;
// The two values of FinishConverter's last argument: delete while a raster being read is still
// incomplete, keep once it has been taken or when it is the image being saved.
constexpr int kKeepRaster = 0;
constexpr int kDeleteRaster = 1;
constexpr int kIterateRasters = 2;
// Sides above this are not WBMP: the format's own bound, which also keeps the multi-byte
// reader from growing without end.
constexpr int kMaxSide = 29999;

// clang-format off
constexpr ParamTableEntry kReading[] = {
    {kParamTypeBool, L"WAPLook", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// Both tables end with a kParamTypeEnd entry, so a new parameter goes before it.
constexpr ParamTableEntry kWriting[] = {
    {kParamTypeHintText, L"RType", 0, 0, 0, nullptr, L"raster type", 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// clang-format on

constexpr const wchar_t* kNotBlackAndWhite = L"The WBMP file format supports only B&W images. You should call "
                                             L"reduce(BW @ true, dither @ 9) before saving.";

// One multi-byte integer: 7-bit groups, most significant first, bit 7 set on all but the last.
int ReadMultiByte(const OxSDK_PiffSuite& piff, PiffHandle* file, int* value)
{
    // Bytes 0x81 0x48 give 1, then (1 << 7) | 0x48 = 200. The bound is tested after each group, so
    // the shift never starts from more than 29999 and cannot overflow an int. *value is written
    // only on success.
    int result = 0;
    for (;;) {
        const int byte = piff.Getc(file);
        if (byte < 0)
            return kErrFileTypeWrong;
        result = (result << 7) | (byte & 0x7F);
        if (result > kMaxSide)
            return kErrFileTypeWrong;
        if (!(byte & 0x80))
            break;
    }
    *value = result;
    return kErrNone;
}

int WbmpReadHeader(PiffHandle* file, int* width, int* height)
{
    // The first two bytes must both be zero. Getc answers a negative value at the end of the file,
    // so a file too short for them fails the same comparison. On success the file stands at the
    // first byte of the pixel rows, where WbmpRead continues.
    const OxSDK_PiffSuite* piff = oxsdk::SuiteRecord<OxSDK_PiffSuite>();
    if (!piff || piff->Getc(file) != 0 || piff->Getc(file) != 0)
        return kErrFileTypeWrong;
    int code = ReadMultiByte(*piff, file, width);
    if (code == kErrNone)
        code = ReadMultiByte(*piff, file, height);
    if (code != kErrNone)
        return code;
    return *width > 0 && *height > 0 ? kErrNone : static_cast<int>(kErrFileTypeWrong);
}

int WbmpDeclare(PipeContext* context, bool reading)
{
    return oxsdk::CallForCode(&OxSDK_PipeCmdSuite::DeclareParams, context->params, reading ? kReading : kWriting);
}

int WbmpProbe(PipeContext*, PiffHandle* file, int* score)
{
    // The score is set before the file has been looked at; the returned code carries the verdict.
    if (score)
        *score = FileFormatScoreLikely;
    // The header parser moves the file, so the position is noted here and restored whether or not
    // the header was accepted.
    const int64_t start = oxsdk::CallForValue(&OxSDK_PiffSuite::Tell, int64_t(0), file);
    int width = 0, height = 0;
    const int code = WbmpReadHeader(file, &width, &height);
    oxsdk::CallForCode(&OxSDK_PiffSuite::Seek, file, start, 0);
    return code;
}

int WbmpInfo(PipeContext*, PiffHandle* file, StringDict* out)
{
    int width = 0, height = 0;
    int code = WbmpReadHeader(file, &width, &height);
    if (code != kErrNone)
        return code;
    int type = 0;
    const wchar_t* name = nullptr;
    // The format name is that of the raster type the "w1" layout stands for, the layout WbmpRead
    // loads with. If it cannot be named, no entry is set and the call still succeeds.
    if (oxsdk::CallForCode(&OxSDK_FXFSuite::GetLayoutType, L"w1", &type) == kErrNone)
        name = RasterTypeName(type);
    if (name && oxsdk::SuiteFunction(&OxSDK_UtilSuite::DictionarySetInt)) {
        oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetInt, out, L"Width", width);
        oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetInt, out, L"Height", height);
        oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySet, out, L"Format", name);
    }
    return kErrNone;
}

void FinishConverter(const OxSDK_FXFSuite& fxf, FXF* converter, int deleteRaster)
{
    // Close has to come first, as it still needs the converter. FreeAndNull clears only the local
    // copy, so the caller's pointer dangles afterwards and must not be used again.
    fxf.Close(converter, deleteRaster);
    void* block = converter;
    fxf.FreeAndNull(&block);
}

int WbmpRead(PipeContext* context, PiffHandle* file)
{
    const OxSDK_PiffSuite* piff = oxsdk::SuiteRecord<OxSDK_PiffSuite>();
    const OxSDK_FXFSuite* fxf = oxsdk::SuiteRecord<OxSDK_FXFSuite>();
    const OxSDK_ImagePalSuite* pal = oxsdk::SuiteRecord<OxSDK_ImagePalSuite>();
    const OxSDK_RasterSuite* rasters = oxsdk::SuiteRecord<OxSDK_RasterSuite>();
    const bool wapLook = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t(0), context->params, L"WAPLook");
    int width = 0, height = 0;
    int code = WbmpReadHeader(file, &width, &height);
    if (code != kErrNone)
        return code;
    if (!piff || !fxf || !pal || !rasters)
        return kErrInterfaceNotAvailable;
    // The old target goes only after the header has been accepted, so a file refused there leaves
    // it in place. The later failures return with a null target.
    oxsdk::CallForCode(&OxSDK_PipeObjSuite::DisposeAndClear, &context->target);
    context->target = nullptr;
    // A header may claim far more rows than the file holds: refuse before the raster is made.
    const int64_t rowBytes = (int64_t(width) + 7) / 8;
    // The product is 64-bit: 29999 by 29999 asks for 3750 * 29999 = 112496250 bytes. A negative
    // length or position skips this test, and the row loop then finds the shortage.
    const int64_t length = piff->GetLength(file), position = piff->Tell(file);
    if (length >= 0 && position >= 0 && length - position < rowBytes * height)
        return kErrFileTooShort;
    FXF* converter = nullptr;
    code = fxf->New(L"w1", width, height, 0, kCreateRaster, &converter);
    if (code != kErrNone)
        return code;
    FXFInfo info{};
    // The record carries its own size, which is filled in before GetInfo is called.
    info.size = sizeof info;
    fxf->GetInfo(converter, &info);
    ImagePal* palette = nullptr;
    code = pal->NewGray(2, &palette);
    if (code != kErrNone) {
        FinishConverter(*fxf, converter, kDeleteRaster);
        return code;
    }
    // Overwrites both palette entries: index 0 (a clear bit) becomes 4,4,4 and index 1 (a set bit)
    // 192,220,192. The pixel indices stay the same.
    if (wapLook) {
        uint8_t* entries = pal->GetEntries(palette);
        const uint8_t look[6] = {4, 4, 4, 192, 220, 192};
        for (int i = 0; i < 6; ++i)
            entries[i] = look[i];
    }
    uint8_t* row = nullptr;
    // Each pass reads one packed file row into the buffer the converter offers. A short read ends
    // the loop with a code, which keeps the raster from being taken below.
    while (fxf->NextWriteRow(converter, &row) == 1) {
        if (piff->Read(row, static_cast<size_t>(info.rowBytes), 1, file) != 1) {
            code = kErrFileTooShort;
            break;
        }
    }
    // Until the raster is taken and given its palette, this function must release both on failure.
    // A null raster without an earlier code is reported as lack of memory.
    Raster* raster = code == kErrNone ? fxf->TakeRaster(converter) : nullptr;
    if (!raster) {
        FinishConverter(*fxf, converter, kDeleteRaster);
        pal->Dispose(palette);
        return code != kErrNone ? code : static_cast<int>(kErrInsufficientMemory);
    }
    rasters->SetPalette(raster, palette);
    FinishConverter(*fxf, converter, kKeepRaster);
    context->target = oxsdk::AsPipeObj(raster);
    return kErrNone;
}

int WbmpPutMultiByte(const OxSDK_PiffSuite& piff, PiffHandle* file, int value)
{
    // Five 7-bit groups hold 35 bits, enough for any 32-bit value. Groups are collected lowest
    // first and written in reverse: 200 gives 0x48, 0x01 and goes out as 0x81, 0x48. The do loop
    // makes zero one byte.
    uint8_t groups[5];
    int count = 0;
    auto rest = static_cast<uint32_t>(value);
    do {
        groups[count++] = static_cast<uint8_t>(rest & 0x7F);
        rest >>= 7;
    } while (rest && count < 5);
    while (count-- > 0) {
        // The loop condition has already lowered count, so it is the index here, and index 0 is
        // the last byte, the one without the continuation bit.
        const int byte = groups[count] | (count ? 0x80 : 0);
        if (piff.Putc(byte, file) < 0)
            return kErrDiskFull;
    }
    return kErrNone;
}

// Writes the iterator's first raster; 0 without one.
int WriteFirstRaster(PipeContext* context, PipeIter* iter, PiffHandle* file, int type)
{
    const OxSDK_PiffSuite* piff = oxsdk::SuiteRecord<OxSDK_PiffSuite>();
    const OxSDK_FXFSuite* fxf = oxsdk::SuiteRecord<OxSDK_FXFSuite>();
    const OxSDK_ImagePalSuite* pal = oxsdk::SuiteRecord<OxSDK_ImagePalSuite>();
    const OxSDK_RasterSuite* rasters = oxsdk::SuiteRecord<OxSDK_RasterSuite>();
    if (!piff || !fxf || !pal || !rasters)
        return kErrInterfaceNotAvailable;
    PipeObj* object = nullptr;
    int code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::Next, iter, nullptr, &object);
    if (code != kErrNone || !object)
        return code;
    Raster* raster = oxsdk::AsRaster(object);
    // Without a requested type the raster's own type decides. This and the palette test come
    // before the first write, so a refused image puts nothing in the file.
    if (type == 0)
        type = rasters->GetType(raster);
    const ImagePal* palette = rasters->GetPalette(raster);
    const uint8_t* entries = palette ? pal->GetEntries(palette) : nullptr;
    const int count = palette ? pal->GetCount(palette) : 0;
    if (type != kRasterTypePal8 || !entries || count < 1 || count > 2)
        return oxsdk::SetContextError(context, kErrUnsupportedFeatures, kNotBlackAndWhite);
    // The brighter entry is written as 1 (white). A palette of one entry is white or black
    // by its own red value.
    const bool inverted = count == 1 ? entries[0] > 127 : entries[0] > entries[3];
    int width = 0, height = 0;
    rasters->GetSize(object, &width, &height);
    const uint16_t fixed = 0;
    // The 2-byte zero item supplies the two leading bytes that WbmpReadHeader insists on.
    if (piff->WriteItemsBE(&fixed, 2, 1, file) != 1 || WbmpPutMultiByte(*piff, file, width) != kErrNone ||
        WbmpPutMultiByte(*piff, file, height) != kErrNone)
        return kErrDiskFull;
    FXF* converter = nullptr;
    // With entries white, black the reds compare 255 > 0, so "p-1" is chosen and index 0 is
    // written as a set bit. With black first "p1" keeps the indices as bits.
    code = fxf->NewForRaster(inverted ? L"p-1" : L"p1", raster, 0, 0, &converter);
    if (code != kErrNone)
        return code;
    FXFInfo info{};
    info.size = sizeof info;
    fxf->GetInfo(converter, &info);
    while (fxf->NextReadRow(converter) == 1) {
        if (piff->Write(fxf->GetRow(converter), static_cast<size_t>(info.rowBytes), 1, file) != 1) {
            code = kErrDiskFull;
            break;
        }
    }
    // The raster belongs to the object being saved, so the converter must go without it, also
    // after a failed write.
    FinishConverter(*fxf, converter, kKeepRaster);
    return code;
}

int WbmpWrite(PipeContext* context, PiffHandle* file)
{
    // No raster type can be asked for: a WBMP is what its picture is.
    const int noTypes[] = {0};
    int type = 0;
    int code = oxsdk::CallForCode(&OxSDK_RasterSuite::GetRTypeParam, context->params, &type, noTypes);
    if (code != kErrNone)
        return code;
    PipeIter* iter = nullptr;
    code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::New, &iter, context, 0, kIterateRasters);
    if (code != kErrNone)
        return code;
    // From here the iterator has to be disposed whatever the outcome, so the code is passed
    // through Dispose rather than returned directly.
    code = WriteFirstRaster(context, iter, file, type);
    return oxsdk::CallForValue(&OxSDK_PipeIterSuite::Dispose, code, iter, code);
}

} // namespace

const wchar_t* RasterTypeName(int rasterType)
{
    static constexpr const wchar_t* kNames[] = {L"RGB-24",  L"RGBA-32", L"CMYK-32", L"CMYKA-40", L"Pal-8",
                                                L"Gray-8",  L"RGB-15",  L"RGB-16",  L"RGBA-16",  L"RGB-18",
                                                L"Alpha-8", L"HLS-24",  L"HSV-24"};
    // Types count from 1 and the array from 0, so type 5 reads kNames[4], "Pal-8". A new name
    // needs the bound raised as well.
    return rasterType >= 1 && rasterType <= 13 ? kNames[rasterType - 1] : nullptr;
}

// Fields are filled by position, so the null entries hold places and must stay in order. The
// callbacks have internal linkage; other sources reach them through this table.
FileFormatDescriptor g_format = {FILE_FORMAT_DESCRIPTOR_SIZE,
                                 1,
                                 0,
                                 L"WBMP",
                                 L"WBMP",
                                 L".wbmp",
                                 WbmpRead,
                                 WbmpWrite,
                                 WbmpProbe,
                                 WbmpDeclare,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 L"image/vnd.wap.wbmp",
                                 WbmpInfo,
                                 nullptr};

} // namespace wbmp
