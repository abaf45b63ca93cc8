#include "pipeDevices/Pagewright/PdfWriter.h"

#include "pipeDevices/Pagewright/PdfDocument.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/JpegSource.h"
#include "sdk/glue/TextCoding.h"

#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace pagewright {
namespace {

constexpr int kIterateRasters = 2;
constexpr int kEveryDepth = 0;
// A palette of 3 to 128 colours is padded to 256 entries before its PNG is written, so the
// page gets an 8-bit indexed picture.
constexpr const wchar_t* kPadPalette = L"reduce colors=256 Pad=1";

using PipeObjHolder = oxsdk::HostHolder<PipeObj, &OxSDK_PipeObjSuite::Dispose>;
using ContextHolder = oxsdk::HostHolder<PipeContext, &OxSDK_PipeContextSuite::Dispose>;

std::wstring Wide(const std::string& text)
{
    std::wstring wide;
    for (unsigned char c : text)
        wide += c < 0x80 ? static_cast<wchar_t>(c) : L'?';
    return wide;
}

// The selected rasters in the iterator's order; the iterator goes on every way out.
class SelectedFrames {
public:
    SelectedFrames() = default;
    ~SelectedFrames() { release(); }
    SelectedFrames(const SelectedFrames&) = delete;
    SelectedFrames& operator=(const SelectedFrames&) = delete;

    int open(PipeContext* context)
    {
        return oxsdk::CallForCode(&OxSDK_PipeIterSuite::New, &m_iter, context, 0, kIterateRasters);
    }
    // The next raster; null at the end (*code 0) or after a failure.
    Raster* next(int* code)
    {
        PipeObj* object = nullptr;
        *code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::Next, m_iter, nullptr, &object);
        return *code == kErrNone && object ? oxsdk::AsRaster(object) : nullptr;
    }
    void release()
    {
        if (PipeIter* iter = std::exchange(m_iter, nullptr))
            oxsdk::CallForValue(&OxSDK_PipeIterSuite::Dispose, 0, iter, 0);
    }

private:
    PipeIter* m_iter = nullptr;
};

// A temporary virtual file, removed on every way out (a failed save may have left it).
class TemporaryFile {
public:
    explicit TemporaryFile(const wchar_t* suffix) : m_name(oxsdk::MakeTempName(suffix)) {}
    ~TemporaryFile() { oxsdk::DeleteVirtualFile(m_name.c_str()); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const wchar_t* name() const { return m_name.c_str(); }

private:
    std::wstring m_name;
};

// What the writer reads of one frame.
struct Frame {
    Raster* raster = nullptr;
    RasterInfo info{};
    int width = 0, height = 0;
    bool cmyk = false;
    bool gray = false;
    bool transparent = false;
    int paletteColours = 0;
    // The colour the transparent parts of a PNG page show; black paints nothing.
    uint8_t back[3] = {};
};

// A colour value's bytes: blue, green, red from the lowest.
void ValueToRgb(uint64_t value, uint8_t* rgb)
{
    rgb[0] = static_cast<uint8_t>(value >> 16);
    rgb[1] = static_cast<uint8_t>(value >> 8);
    rgb[2] = static_cast<uint8_t>(value);
}

void ReadBackColour(Frame* frame, const ImagePalInfo& palette, int backIndex, int colourModel)
{
    if (frame->info.rasterType == kRasterTypePal8 && palette.entries && backIndex < palette.count) {
        // Palette entries are red, green, blue.
        for (int i = 0; i < 3; ++i)
            frame->back[i] = palette.entries[3 * backIndex + i];
    } else if (colourModel == kColorModelGray) {
        frame->back[0] = frame->back[1] = frame->back[2] = static_cast<uint8_t>(frame->info.backColor);
    } else {
        ValueToRgb(frame->info.backColor, frame->back);
    }
}

int ReadFrame(Raster* raster, Frame* frame)
{
    frame->raster = raster;
    frame->info.size = sizeof(RasterInfo);
    int code = oxsdk::CallForCode(&OxSDK_RasterSuite::GetInfo, raster, &frame->info);
    if (code != kErrNone)
        return code;
    frame->width = frame->info.right - frame->info.left;
    frame->height = frame->info.bottom - frame->info.top;
    const RasterTypeInfo* type = frame->info.typeInfo;
    const int colourModel = type ? type->colorModel : kColorModelNone;
    int transparentBack = 0;
    const int backIndex = oxsdk::CallForValue(&OxSDK_RasterSuite::GetBackIndex, uint8_t(0), raster, &transparentBack);
    frame->cmyk = colourModel == kColorModelCMYK;
    frame->gray = oxsdk::CallForValue(&OxSDK_RasterSuite::IsGray, uint8_t(0), raster) != 0;
    frame->transparent =
        transparentBack || (type && type->alphaByte >= 0) || frame->info.rasterType == kRasterTypeRGBA16;
    ImagePalInfo palette{};
    palette.size = sizeof palette;
    if (frame->info.palette &&
        oxsdk::CallForCode(&OxSDK_ImagePalSuite::GetInfo, frame->info.palette, &palette) == kErrNone &&
        frame->info.rasterType == kRasterTypePal8)
        frame->paletteColours = palette.count;
    ReadBackColour(frame, palette, backIndex, colourModel);
    return kErrNone;
}

const wchar_t* SavedName(PipeContext* context)
{
    const wchar_t* name = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetText, nullptr, context->params, L"Name");
    return name ? name : L"";
}

int PageTooSmallOrLarge(PipeContext* context, const Frame& frame, const PageSize& page)
{
    wchar_t message[512];
    std::swprintf(message, 512,
                  L"PDF pages are %g to %g points a side: the %d x %d frame at %g x %g dpi would make a page of "
                  L"%g x %g points",
                  kMinPageSide, kMaxPageSide, frame.width, frame.height, double(page.xDpi), double(page.yDpi),
                  page.width, page.height);
    return oxsdk::SetContextError(context, kErrUnknownException, message);
}

int TooBigForLibHaru(PipeContext* context, const Frame& frame)
{
    wchar_t message[256];
    std::swprintf(message, 256,
                  L"The %d x %d frame does not fit in a PDF made by libHaru, which keeps at most 4 GiB in a picture "
                  L"or a document",
                  frame.width, frame.height);
    return oxsdk::SetContextError(context, kErrUnsupportedFeatures, message);
}

int HaruFailure(PipeContext* context, const PdfDocument& document)
{
    const HaruError& error = document.error();
    oxsdk::LogErrorf(L"LibHaru error: error_no=0x%04x, detail_no=%u", static_cast<unsigned>(error.errorNo),
                     static_cast<unsigned>(error.detailNo));
    wchar_t message[256];
    std::swprintf(message, 256, L"The PDF library failed on %ls: error 0x%04x, detail %u", SavedName(context),
                  static_cast<unsigned>(error.errorNo), static_cast<unsigned>(error.detailNo));
    return oxsdk::SetContextError(context, HaruErrorCode(error), message);
}

// The frame to save: a PNG frame with a palette that needs 2 to 7 bits gets a padded copy.
int ObjectToSave(const Frame& frame, bool jpeg, PipeObjHolder& padded, PipeObj** object)
{
    *object = oxsdk::AsPipeObj(frame.raster);
    if (jpeg || frame.paletteColours <= 0)
        return kErrNone;
    const int bits = oxsdk::CallForValue(&OxSDK_FXFSuite::BitsForColors, 0, frame.paletteColours, kEveryDepth);
    if (bits < 2 || bits > 7)
        return kErrNone;
    int code = oxsdk::CallForCode(&OxSDK_RasterSuite::Copy, *object, &padded);
    if (code == kErrNone)
        code = oxsdk::ExecutePipeCommand(&padded, kPadPalette);
    *object = padded.get();
    return code;
}

// The engine's save of the frame as the temporary JPEG or PNG, with the context's JPEG
// and PNG parameters; its code and message are the write's.
int SaveFrame(PipeContext* context, const Frame& frame, bool jpeg, const wchar_t* temporary)
{
    PipeObjHolder padded;
    PipeObj* object = nullptr;
    int code = ObjectToSave(frame, jpeg, padded, &object);
    if (code != kErrNone)
        return code;
    ContextHolder save(oxsdk::CallForValue(&OxSDK_PipeContextSuite::Clone, nullptr, context));
    if (!save)
        return kErrInsufficientMemory;
    PipeContext* copy = save.get();
    const wchar_t* space = frame.gray ? L"Gray" : frame.cmyk ? L"Ycck" : L"Yuv";
    // libHaru inflates a PNG and deflates its pixels again, so unless a level is asked for
    // the temporary is stored, not compressed: the document comes out the same, sooner.
    // libHaru 2.3 refuses interlaced PNGs (and frees twice after an interlaced one with
    // alpha); a PDF picture is never interlaced, so the temporary is not either.
    const bool stored =
        !jpeg && !oxsdk::CallForValue(&OxSDK_PipeCmdSuite::HasParam, uint8_t(0), copy->params, L"CompressionLevel");
    const std::pair<const wchar_t*, const wchar_t*> settings[] = {{L"Type", jpeg ? L"jpeg" : L"png"},
                                                                  {L"Name", temporary},
                                                                  {L"AddExt", L"false"},
                                                                  {L"ColorSpace", space},
                                                                  {L"CompressionLevel", stored ? L"0" : nullptr},
                                                                  {L"Interlaced", jpeg ? nullptr : L"false"}};
    for (const auto& [name, value] : settings) {
        if (value && (code = oxsdk::CallForCode(&OxSDK_PipeCmdSuite::SetText, copy->params, name, value)) != kErrNone)
            return code;
    }
    // The frame is lent: the clone must not keep it.
    copy->target = object;
    code = oxsdk::CallForCode(&OxSDK_PipeSuite::Save, copy);
    copy->target = nullptr;
    if (code != kErrNone && copy->errorMessage)
        oxsdk::SetContextError(context, code, copy->errorMessage);
    return code;
}

// The bytes as the temporary file; its code.
int WriteTemporary(PipeContext* context, const wchar_t* name, const std::vector<uint8_t>& bytes)
{
    PiffHandle* file = nullptr;
    int code = oxsdk::CallForCode(&OxSDK_PiffSuite::MakeParentDirs, name);
    if (code == kErrNone)
        code = oxsdk::CallForCode(&OxSDK_PiffSuite::Open, &file, name, L"wb");
    if (code == kErrNone) {
        const size_t written = oxsdk::WriteVirtualFile(bytes.data(), bytes.size(), file);
        code = oxsdk::CallForCode(&OxSDK_PiffSuite::Close, file);
        if (code == kErrNone && written != bytes.size())
            code = kErrDiskFull;
    }
    return code == kErrNone ? code : oxsdk::SetContextError(context, code, L"PDF: the picture's file was not written");
}

// libHaru holds every page's picture in memory until the document is saved: a JPEG as its
// file, a PNG's pixels uncompressed (the colours, the alpha apart), which is what its stored
// temporary takes. No picture, and not all of them together, may reach its 32-bit counts.
bool FitsLibHaru(const Frame& frame, bool jpeg, uint64_t documentBytes)
{
    const uint64_t colours = uint64_t(uint32_t(frame.width)) * uint64_t(uint32_t(frame.height)) * 3;
    return (jpeg || colours < kMaxStreamBytes) && documentBytes < kMaxStreamBytes;
}

int AddFrame(PipeContext* context, PdfDocument& document, Raster* raster, bool jpegWanted, uint64_t& documentBytes)
{
    Frame frame;
    int code = ReadFrame(raster, &frame);
    if (code != kErrNone)
        return code;
    // A page libHaru would refuse is refused before the frame is coded.
    const PageSize page = PageFor(frame.width, frame.height, frame.info.xDpi, frame.info.yDpi);
    if (!PageFits(page))
        return PageTooSmallOrLarge(context, frame, page);
    const bool jpeg = frame.cmyk || jpegWanted;
    if (!FitsLibHaru(frame, jpeg, documentBytes))
        return TooBigForLibHaru(context, frame);
    TemporaryFile temporary(jpeg ? L".jpg" : L".png");
    // A JPEG load whose pixels are unchanged goes in as its file, with no loss of another
    // coding, unless a quality of its own was asked for.
    const std::shared_ptr<const std::vector<uint8_t>> source =
        jpegWanted && !frame.cmyk &&
                !oxsdk::CallForValue(&OxSDK_PipeCmdSuite::HasParam, uint8_t(0), context->params, L"Quality")
            ? oxsdk::UnchangedJpegSource(raster)
            : nullptr;
    if (source) {
        if ((code = WriteTemporary(context, temporary.name(), *source)) != kErrNone)
            return code;
    } else if ((code = SaveFrame(context, frame, jpeg, temporary.name())) != kErrNone) {
        return code;
    }
    documentBytes += uint64_t(oxsdk::CallForValue(&OxSDK_PiffSuite::GetSize, int64_t(0), temporary.name()));
    if (!FitsLibHaru(frame, jpeg, documentBytes))
        return TooBigForLibHaru(context, frame);
    oxsdk::HostMemory native(oxsdk::CallForValue(&OxSDK_PiffSuite::GetNativePath, nullptr, temporary.name()));
    if (!native)
        return oxsdk::SetContextError(
            context, kErrCantOpenFile,
            (std::wstring(L"The PDF writer's temporary file is not a native file: ") + temporary.name()).c_str());
    const wchar_t* nativePath = native.as<wchar_t>();
    const std::string path = oxsdk::ToUtf8(nativePath ? nativePath : L"");
    PicturePage picture;
    picture.path = path.c_str();
    picture.kind = jpeg ? PictureKind::Jpeg : PictureKind::Png;
    picture.xDpi = frame.info.xDpi;
    picture.yDpi = frame.info.yDpi;
    const bool paintBack = !jpeg && frame.transparent && (frame.back[0] | frame.back[1] | frame.back[2]) != 0;
    picture.background = paintBack ? frame.back : nullptr;
    return document.AddPage(picture) ? kErrNone : HaruFailure(context, document);
}

// The document replaces the file only once all of it is written: a failed write or close
// leaves the old file as it was.
int WriteDocument(PipeContext* context, const std::vector<uint8_t>& bytes, const wchar_t* nativePath)
{
    PiffHandle* file = nullptr;
    int code = oxsdk::OpenNativeFileForWrite(&file, nativePath);
    if (code == kErrNone) {
        const size_t written = oxsdk::WriteVirtualFile(bytes.data(), bytes.size(), file);
        code = oxsdk::CallForCode(&OxSDK_PiffSuite::Close, file);
        if (code == kErrNone && written != bytes.size())
            code = kErrDiskFull;
    }
    if (code == kErrNone)
        return code;
    wchar_t message[256];
    std::swprintf(message, 256, L"Failed to save %ls. Error is %d", SavedName(context), code);
    return oxsdk::SetContextError(context, code, message);
}

int WriteFrames(PipeContext* context, const wchar_t* nativePath)
{
    const HaruLibrary& haru = Haru();
    if (!haru.loaded())
        return oxsdk::SetContextError(context, kErrUnsupportedFeatures, Wide("PDF: " + haru.failure()).c_str());
    const bool jpegWanted =
        oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t(0), context->params, L"JPEGCompression") != 0;
    PdfDocument document(haru);
    if (!document.Create())
        return HaruFailure(context, document);
    SelectedFrames frames;
    int code = frames.open(context);
    int pages = 0;
    uint64_t documentBytes = 0;
    for (Raster* raster; code == kErrNone && (raster = frames.next(&code)) != nullptr; ++pages)
        code = AddFrame(context, document, raster, jpegWanted, documentBytes);
    frames.release();
    if (code != kErrNone)
        return code;
    if (pages == 0)
        return kErrNoMedia;
    std::vector<uint8_t> bytes;
    if (!document.Finish(&bytes))
        return HaruFailure(context, document);
    return WriteDocument(context, bytes, nativePath);
}

} // namespace

int PdfWrite(PipeContext* context, const wchar_t* nativePath)
{
    // No exception leaves the device.
    try {
        return WriteFrames(context, nativePath);
    } catch (const std::bad_alloc&) {
        return kErrInsufficientMemory;
    } catch (...) {
        return kErrUnknownException;
    }
}

} // namespace pagewright
