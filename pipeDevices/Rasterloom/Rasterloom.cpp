// The device: the file formats "JPEG", "PNG" and "TIFF" (read and written), each a
// descriptor over the codecs, with the parameters saves and loads pass to them.
#include "pipeDevices/Metadata/MetadataEdge.h"
#include "pipeDevices/Rasterloom/Codec.h"
#include "pipeDevices/Rasterloom/DeviceIO.h"
#include "pipeDevices/Rasterloom/SavedMetadata.h"
#include "pipeDevices/Rasterloom/TiffWriter.h"
#include "sdk/OxSDK_FileFormat.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/JpegSource.h"
#include "sdk/glue/LoadSize.h"
#include "sdk/glue/MemStream.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rasterloom {
namespace {

// ---- Parameters -----------------------------------------------------------------------

constexpr ParamEnumItem kColorSpaces[] = {
    {RlJpegStd, L"Std"},   {RlJpegGray, L"Gray"}, {RlJpegRgb, L"Rgb"}, {RlJpegYuv, L"Yuv"},
    {RlJpegCmyk, L"Cmyk"}, {RlJpegYcck, L"Ycck"}, {0, nullptr},
};

constexpr double kLargestInt = 2147483647.0;
constexpr int kIterateRasters = 2;

// clang-format off
constexpr ParamTableEntry kNoParams[] = {
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// A limit of the loaded size, proportions kept: a thumbnail decodes only what it needs.
constexpr ParamTableEntry kJpegReading[] = {
    {kParamTypeInt, L"MaxWidth", 0, 0, kLargestInt, nullptr, nullptr, 0},
    {kParamTypeInt, L"MaxHeight", 0, 0, kLargestInt, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
constexpr ParamTableEntry kJpegWriting[] = {
    {kParamTypeBool, L"embedICCProfile", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Quality", 85, 0, 100, nullptr, nullptr, 0},
    {kParamTypeBool, L"Progressive", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Baseline", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"DontOptimize", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"HighDetail", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnum, L"ColorSpace", 0, 0, 0, kColorSpaces, nullptr, 0},
    // Passed on by savers of other formats; it changes nothing here.
    {kParamTypeBool, L"LayerdeckEPSCMYK", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
constexpr ParamTableEntry kPngWriting[] = {
    {kParamTypeBool, L"embedICCProfile", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Interlaced", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"CompressionLevel", -1, -1, 9, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
constexpr ParamTableEntry kTiffWriting[] = {
    {kParamTypeBool, L"embedICCProfile", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// Pages numbered from 1: "Frames" before "Frame" before "pages" ("1-3,6"); "dpi" is the
// resolution of pages that carry none; "Width" and "Height" the size every page is brought to.
constexpr ParamTableEntry kTiffReading[] = {
    {kParamTypeIntList, L"Frame", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeIntList, L"Frames", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeIntList, L"pages", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"dpi", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Width", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Height", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// clang-format on

// Sub-indexes of the formats, in the order of their descriptors.
enum : uint16_t { kJpeg = 0, kPng = 1, kTiff = 2 };

const ParamTableEntry* const kReadingTables[] = {kJpegReading, kNoParams, kTiffReading};
const ParamTableEntry* const kWritingTables[] = {kJpegWriting, kPngWriting, kTiffWriting};
const oxsdk::ParamTables kTables = {nullptr, 0, kReadingTables, kWritingTables, 3};

int JpegDeclare(PipeContext* context, bool reading) { return oxsdk::DeclareFormatParams(kJpeg, context, reading); }
int PngDeclare(PipeContext* context, bool reading) { return oxsdk::DeclareFormatParams(kPng, context, reading); }
int TiffDeclare(PipeContext* context, bool reading) { return oxsdk::DeclareFormatParams(kTiff, context, reading); }

int IntParam(PipeContext* context, const wchar_t* name, int fallback)
{
    bool present = false;
    int value = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetIntEx, 0, context->params, name, &present);
    return present ? value : fallback;
}

bool BoolParam(PipeContext* context, const wchar_t* name)
{
    return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t(0), context->params, name) != 0;
}

const IntListValue* ListParam(PipeContext* context, const wchar_t* name)
{
    return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetIntList, static_cast<const IntListValue*>(nullptr),
                               context->params, name);
}

// ---- Results ----------------------------------------------------------------------------

std::wstring Wide(const char* text)
{
    std::wstring wide;
    for (const char* p = text; *p; ++p)
        wide += static_cast<unsigned char>(*p) < 0x80 ? static_cast<wchar_t>(*p) : L'?';
    return wide;
}

int Failed(PipeContext* context, int code, const RlError& error)
{
    return oxsdk::SetContextError(context, code, error.message[0] ? Wide(error.message).c_str() : nullptr);
}

// Puts the decoded frames in the context, or reports why there are none.
int Deliver(PipeContext* context, FrameCollector& frames, int code, const RlError& error)
{
    if (code != kErrNone)
        return Failed(context, code, error);
    PipeObj* object = frames.takeObject(&code);
    if (!object)
        return code;
    if (context->target)
        oxsdk::DisposePipeObject(&context->target);
    context->target = object;
    return kErrNone;
}

// ---- Reading ------------------------------------------------------------------------------

// A target that keeps the first frame's header and stops the decoder there.
constexpr int kHeaderRead = -1000;

struct HeaderOnly {
    RlFrameFacts facts{};
    RlTarget target{this, Begin, End, nullptr};

    static int Begin(void* user, const RlFrameFacts* facts, uint8_t**, ptrdiff_t*)
    {
        auto* self = static_cast<HeaderOnly*>(user);
        self->facts = *facts;
        self->facts.icc = nullptr;
        return kHeaderRead;
    }
    static int End(void*) { return kErrNone; }
};

using Decoder = int (*)(const RlSource*, const RlTarget*, const RlLimits*, RlError*);

int ReadWith(Decoder decode, PipeContext* context, PiffHandle* file)
{
    RlSource source = PiffSource(file);
    RlLimits limits = DefaultLimits();
    FrameCollector frames;
    RlError error{};
    int code = decode(&source, frames.target(), &limits, &error);
    return Deliver(context, frames, code, error);
}

// Brings the loaded frame to the given size with the given resampling, unless it has it.
int ScaleTo(PipeContext* context, int width, int height, const wchar_t* algorithm)
{
    int current = 0, currentHeight = 0;
    oxsdk::CallForValue(&OxSDK_RasterSuite::GetSize, 0, context->target, &current, &currentHeight);
    if (current == width && currentHeight == height)
        return kErrNone;
    wchar_t command[96];
    std::swprintf(command, 96, L"scale Xs=%d Ys=%d%ls", width, height, algorithm);
    return oxsdk::ExecutePipeCommand(&context->target, command);
}

// A file read into memory as a codec source.
struct HeldBytes {
    const std::vector<uint8_t>* bytes;
    size_t at = 0;

    static size_t Read(void* user, void* into, size_t count)
    {
        auto* self = static_cast<HeldBytes*>(user);
        count = std::min(count, self->bytes->size() - self->at);
        std::memcpy(into, self->bytes->data() + self->at, count);
        self->at += count;
        return count;
    }
    static int Seek(void* user, int64_t offset)
    {
        auto* self = static_cast<HeldBytes*>(user);
        if (offset < 0 || uint64_t(offset) > self->bytes->size())
            return -1;
        self->at = size_t(offset);
        return 0;
    }
    static int64_t Tell(void* user) { return int64_t(static_cast<HeldBytes*>(user)->at); }
    static int64_t Size(void* user) { return int64_t(static_cast<HeldBytes*>(user)->bytes->size()); }
    RlSource source() { return RlSource{this, Read, Seek, Tell, Size}; }
};

// The rest of the file, when it is small enough to keep beside its picture; empty when it
// is not, or cannot be read whole (the file is then where it was).
std::vector<uint8_t> KeepableRest(PiffHandle* file)
{
    RlSource source = PiffSource(file);
    const int64_t start = source.tell(source.user), end = source.size(source.user);
    std::vector<uint8_t> bytes;
    if (start < 0 || end <= start || uint64_t(end - start) > oxsdk::kJpegSourceLimit)
        return bytes;
    bytes.resize(size_t(end - start));
    if (source.read(source.user, bytes.data(), bytes.size()) != bytes.size()) {
        bytes.clear();
        source.seek(source.user, start);
    }
    return bytes;
}

// A checked frame's pixels, decoded from its kept file when the host first wants them; the
// digest of the rows goes to the kept file as they come. The decode is made ready at the
// load, every buffer it takes allocated, so lack of memory refuses the load as it refuses
// a decode there, and the fill itself has nothing left to allocate.
struct DeferredJpeg {
    std::shared_ptr<oxsdk::KeptJpeg> kept;
    HeldBytes held{nullptr};
    RlJpegPrepared* prepared = nullptr;
    std::optional<oxsdk::PixelDigest> digest;

    ~DeferredJpeg() { RlJpegDiscard(prepared); }

    static void Rows(void* user, const uint8_t* firstRow, ptrdiff_t rowStep, int32_t count)
    {
        auto* self = static_cast<DeferredJpeg*>(user);
        for (int32_t i = 0; i < count; ++i)
            self->digest->addRow(firstRow + rowStep * i);
    }
    static int Fill(void* user, uint8_t* firstRow, ptrdiff_t rowStep)
    {
        auto* self = static_cast<DeferredJpeg*>(user);
        RlTarget target{self, nullptr, nullptr, Rows};
        RlError error{};
        const int code = RlJpegFinish(self->prepared, &target, firstRow, rowStep, &error);
        RlJpegDiscard(self->prepared);
        self->prepared = nullptr;
        if (code == kErrNone) {
            self->kept->digest.store(self->digest->value());
            self->kept->known.store(true);
        }
        return code;
    }
    static void Release(void* user) { delete static_cast<DeferredJpeg*>(user); }
};

// The frame of a checked load left for the host to fill from the kept file on first use.
// False when it cannot be deferred: the host refuses, or the decode cannot be made ready
// (the caller then decodes the frame now, which fails as a decode at the load does).
bool DeferPixels(Raster* raster, std::vector<uint8_t>& bytes)
{
    RasterInfo info{};
    info.size = sizeof info;
    if (oxsdk::CallForCode(&OxSDK_RasterSuite::GetInfo, raster, &info) != kErrNone || !info.typeInfo)
        return false;
    const int width = info.right - info.left, height = info.bottom - info.top;
    std::shared_ptr<oxsdk::KeptJpeg> kept = oxsdk::AttachPendingJpegSource(raster, bytes);
    if (!kept)
        return false;
    auto deferred = std::make_unique<DeferredJpeg>();
    deferred->kept = kept;
    deferred->held.bytes = kept->bytes.get();
    RlSource source = deferred->held.source();
    const RlLimits limits = DefaultLimits();
    RlError error{};
    int32_t preparedWidth = 0, preparedHeight = 0;
    if (RlJpegPrepare(&source, &limits, &deferred->prepared, &preparedWidth, &preparedHeight, &error) != kErrNone ||
        preparedWidth != width || preparedHeight != height)
        return false;
    deferred->digest.emplace(width, height, info.rasterType, size_t(width) * size_t(info.typeInfo->bytesPerPixel));
    kept->fillUser = deferred.get();
    const RasterPixelFill fill{deferred.get(), DeferredJpeg::Fill, DeferredJpeg::Release};
    // The host takes the fill, also when it refuses it.
    const int code = oxsdk::CallForCode(&OxSDK_PixelFillSuite::Defer, raster, &fill);
    deferred.release();
    return code == kErrNone;
}

// A whole picture is read from the bytes it keeps beside it (sdk/glue/JpegSource.h), so a
// writer that can take the file as it is does so while the pixels are unchanged: read once,
// the kept file is the one the pixels came from even when the file changes meanwhile. A
// file that can stand for its pixels is only checked now (every coded segment read, no
// pixels made) and decoded when its pixels are first wanted: a frame passed on unchanged,
// to a PDF, is never decoded.
int JpegReadWhole(PipeContext* context, PiffHandle* file)
{
    std::vector<uint8_t> bytes = KeepableRest(file);
    HeldBytes held{&bytes};
    RlSource source = bytes.empty() ? PiffSource(file) : held.source();
    RlLimits limits = DefaultLimits();
    RlError error{};
    int width = 0, height = 0, components = 0;
    const bool deferrable = !bytes.empty() &&
                            oxsdk::PassableJpeg(bytes.data(), bytes.size(), &width, &height, &components) &&
                            oxsdk::SuiteRecord<OxSDK_PixelFillSuite>();
    if (deferrable) {
        FrameCollector frames;
        int code = RlJpegCheck(&source, frames.target(), &limits, &error);
        // The check holds every coefficient beside the frame, which the raster limits count;
        // a decode holds only the frame and a few rows, so a refusal of their memory has the
        // decode answer instead.
        const bool checkTooBig =
            code == kErrRasterMemoryLimit || code == kErrRasterPixelLimit || code == kErrInsufficientMemory;
        if (code != kRlNotChecked && !checkTooBig) {
            code = Deliver(context, frames, code, error);
            if (code != kErrNone)
                return code;
            if (oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetType, uint16_t(0), context->target) == kPipeObjRaster &&
                DeferPixels(reinterpret_cast<Raster*>(context->target), bytes))
                return kErrNone;
            // Not deferred after all: the frame is decoded now, from the start.
            oxsdk::DisposePipeObject(&context->target);
        }
        held.at = 0;
        error = RlError{};
    }
    FrameCollector frames;
    frames.takeDigests(); // while the rows are in the cache, not in a pass of their own
    const int code = Deliver(context, frames, RlJpegDecode(&source, frames.target(), &limits, &error), error);
    if (code == kErrNone && !bytes.empty() &&
        oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetType, uint16_t(0), context->target) == kPipeObjRaster)
        oxsdk::AttachJpegSource(reinterpret_cast<Raster*>(context->target), std::move(bytes), frames.lastDigest());
    return code;
}

// With a size limit the header is read first, the frame decoded already reduced in the DCT
// to the nearest eighth at or above the limit, and only that brought to the limit.
int JpegRead(PipeContext* context, PiffHandle* file)
{
    const int maxWidth = IntParam(context, L"MaxWidth", 0), maxHeight = IntParam(context, L"MaxHeight", 0);
    if (maxWidth <= 0 && maxHeight <= 0)
        return JpegReadWhole(context, file);
    RlSource source = PiffSource(file);
    const int64_t start = source.tell(source.user);
    RlLimits limits = DefaultLimits();
    RlError error{};
    HeaderOnly header;
    int code = RlJpegDecode(&source, &header.target, &limits, &error);
    if (code != kHeaderRead)
        return Failed(context, code == kErrNone ? static_cast<int>(kErrFileMangled) : code, error);
    const oxsdk::LoadSize size = oxsdk::LimitLoadSize(header.facts.width, header.facts.height, maxWidth, maxHeight);
    if (source.seek(source.user, start) != 0)
        return oxsdk::SetContextError(context, kErrFileFunctionNotSupported,
                                      L"JPEG: the file cannot be read again after its header");
    FrameCollector frames;
    code = RlJpegDecodeReduced(&source, frames.target(), &limits, size.width, size.height, &error);
    code = Deliver(context, frames, code, error);
    return code != kErrNone ? code : ScaleTo(context, size.width, size.height, L" Alg=Best");
}

int PngRead(PipeContext* context, PiffHandle* file) { return ReadWith(RlPngDecode, context, file); }

// The first page list given: "Frames", "Frame", then "pages".
const IntListValue* TiffPages(PipeContext* context)
{
    for (const wchar_t* name : {L"Frames", L"Frame", L"pages"}) {
        if (const IntListValue* list = ListParam(context, name))
            return list;
    }
    return nullptr;
}

// Brings the loaded pages to the asked size, when one is asked.
int FitToAskedSize(PipeContext* context)
{
    const int width = IntParam(context, L"Width", 0), height = IntParam(context, L"Height", 0);
    if (width <= 0 || height <= 0)
        return kErrNone;
    return ScaleTo(context, width, height, L"");
}

// A page a TIFF load left to be decoded when its pixels are first wanted, from the file's
// bytes the load's pages keep in memory together.
struct DeferredTiffPage {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    uint64_t directory = 0;
    float fallbackDpi = 0;
    int32_t width = 0, height = 0;
    RlPixels pixels = RlPixelsBgrx;
    uint8_t* firstRow = nullptr;
    ptrdiff_t rowStep = 0;
    int32_t paletteCount = 0;

    // The page must be the one the load made the raster for.
    static int Begin(void* user, const RlFrameFacts* facts, uint8_t** firstRow, ptrdiff_t* rowStep)
    {
        auto* self = static_cast<DeferredTiffPage*>(user);
        if (facts->width != self->width || facts->height != self->height || facts->pixels != self->pixels)
            return kErrFileMangled;
        self->paletteCount = facts->pixels == RlPixelsPal8 ? facts->paletteCount : 0;
        *firstRow = self->firstRow;
        *rowStep = self->rowStep;
        return kErrNone;
    }
    static int End(void* user)
    {
        auto* self = static_cast<DeferredTiffPage*>(user);
        if (self->paletteCount > 0)
            ClampIndexes(self->firstRow, self->rowStep, self->width, self->height, self->paletteCount);
        return kErrNone;
    }
    static int Fill(void* user, uint8_t* firstRow, ptrdiff_t rowStep)
    {
        auto* self = static_cast<DeferredTiffPage*>(user);
        self->firstRow = firstRow;
        self->rowStep = rowStep;
        HeldBytes held{self->bytes.get()};
        const RlSource source = held.source();
        RlLimits limits = DefaultLimits();
        limits.pastTimeLimit = nullptr;
        RlTiffOptions options{};
        options.fallbackDpi = self->fallbackDpi;
        const RlTarget target{self, Begin, End, nullptr};
        RlError error{};
        const int code = RlTiffDecodePage(&source, self->directory, &target, &options, &limits, &error);
        if (code != kErrNone)
            oxsdk::LogErrorf(L"TIFF: a page of %dx%d could not be decoded when first wanted (code %d): %ls",
                             self->width, self->height, code, Wide(error.message).c_str());
        return code;
    }
    static void Release(void* user) { delete static_cast<DeferredTiffPage*>(user); }
};

// What a TIFF load's pages need from the device: the rasters' memory checked at once, and
// the pages after the first left to be decoded when first wanted.
struct TiffLoad {
    FrameCollector* frames;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    float fallbackDpi;

    static int CheckMemory(void*, uint64_t bytes)
    {
        const int code = oxsdk::CallForCode(&OxSDK_RasterSuite::CheckMemory, bytes);
        return code == kErrRasterMemoryLimit ? code : static_cast<int>(kErrNone);
    }
    static int Leave(void* user, uint64_t directory, const RlFrameFacts* facts)
    {
        auto* self = static_cast<TiffLoad*>(user);
        auto page = std::make_unique<DeferredTiffPage>();
        page->bytes = self->bytes;
        page->directory = directory;
        page->fallbackDpi = self->fallbackDpi;
        page->width = facts->width;
        page->height = facts->height;
        page->pixels = facts->pixels;
        self->frames->fillNextLater(RasterPixelFill{page.release(), DeferredTiffPage::Fill, DeferredTiffPage::Release});
        return kErrNone;
    }
    static void Note(void*, const char* message) { oxsdk::LogWarningf(L"%ls", Wide(message).c_str()); }
};

// A file of pages decodes its first page at the load and leaves the others packed in the
// file's bytes, kept in memory, until their pixels are first wanted: a script that loads
// many pages and reads a few holds only the file and what it reads. A file too large to
// keep, or a host that cannot fill pixels later, decodes every page at the load.
int TiffRead(PipeContext* context, PiffHandle* file)
{
    RlTiffOptions options{};
    if (const IntListValue* pages = TiffPages(context)) {
        options.pages = pages->values;
        options.pageCount = pages->count;
    }
    options.fallbackDpi = static_cast<float>(IntParam(context, L"dpi", 0));
    FrameCollector frames;
    TiffLoad load{&frames, nullptr, options.fallbackDpi};
    options.checkMemory = TiffLoad::CheckMemory;
    options.note = TiffLoad::Note;
    options.user = &load;
    RlSource source = PiffSource(file);
    std::vector<uint8_t> bytes;
    if (source.tell(source.user) == 0 && oxsdk::SuiteRecord<OxSDK_PixelFillSuite>())
        bytes = KeepableRest(file);
    HeldBytes held{nullptr};
    if (!bytes.empty()) {
        load.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        held.bytes = load.bytes.get();
        source = held.source();
        options.leave = TiffLoad::Leave;
    }
    RlLimits limits = DefaultLimits();
    RlError error{};
    int code = RlTiffDecode(&source, frames.target(), &options, &limits, &error);
    code = Deliver(context, frames, code, error);
    return code != kErrNone ? code : FitToAskedSize(context);
}

// ---- Writing ------------------------------------------------------------------------------

// The frame to save with the profile it embeds; 0, or the code why there is none. Without
// "embedICCProfile" a JPEG embeds as the colour device's default for the colour model says,
// a PNG the profile it has.
int OpenFrame(PipeContext* context, RasterImage& frame, RlImage* image, std::vector<uint8_t>& profile,
              bool embedWhenNotGiven)
{
    Raster* raster = RasterToSave(context);
    if (!raster)
        return kErrNoMedia;
    int code = frame.open(raster);
    if (code != kErrNone)
        return code;
    *image = frame.image();
    const EmbedChoice choice{
        oxsdk::CallForValue(&OxSDK_PipeCmdSuite::HasParam, uint8_t(0), context->params, L"embedICCProfile") != 0,
        BoolParam(context, L"embedICCProfile"), embedWhenNotGiven};
    profile = ProfileToEmbed(context->target, raster, choice);
    image->icc = profile.empty() ? nullptr : profile.data();
    image->iccSize = static_cast<uint32_t>(profile.size());
    return kErrNone;
}

int JpegWrite(PipeContext* context, PiffHandle* file)
{
    RasterImage frame;
    RlImage image{};
    std::vector<uint8_t> profile;
    int code = OpenFrame(context, frame, &image, profile, false);
    if (code != kErrNone)
        return code;
    SavedMetadata metadata;
    if ((code = MetadataToSave(context, RasterToSave(context), L"JPEG", metadata)) != kErrNone)
        return code;
    const JpegMetadataSegments segments(metadata);
    RlJpegOptions options{};
    options.quality = IntParam(context, L"Quality", 85);
    options.progressive = BoolParam(context, L"Progressive");
    options.baseline = BoolParam(context, L"Baseline");
    options.optimize = !BoolParam(context, L"DontOptimize");
    options.highDetail = BoolParam(context, L"HighDetail");
    options.embedIcc = image.icc != nullptr;
    options.colorSpace = static_cast<RlJpegColorSpace>(IntParam(context, L"ColorSpace", RlJpegStd));
    options.segments = segments.data();
    options.segmentCount = segments.count();
    RlSink sink = PiffSink(file);
    RlError error{};
    code = RlJpegEncode(&sink, &image, &options, &error);
    return code != kErrNone ? Failed(context, code, error) : code;
}

int PngWrite(PipeContext* context, PiffHandle* file)
{
    RasterImage frame;
    RlImage image{};
    std::vector<uint8_t> profile;
    int code = OpenFrame(context, frame, &image, profile, true);
    if (code != kErrNone)
        return code;
    SavedMetadata metadata;
    if ((code = MetadataToSave(context, RasterToSave(context), L"PNG", metadata)) != kErrNone)
        return code;
    RlPngOptions options{};
    options.interlaced = BoolParam(context, L"Interlaced");
    options.compressionLevel = IntParam(context, L"CompressionLevel", -1);
    // PNG has no IPTC chunk; Exif goes in eXIf, XMP in its iTXt.
    options.exif = metadata.exif.empty() ? nullptr : metadata.exif.data();
    options.exifSize = uint32_t(metadata.exif.size());
    options.xmp = metadata.xmp.empty() ? nullptr : metadata.xmp.c_str();
    RlSink sink = PiffSink(file);
    RlError error{};
    code = RlPngEncode(&sink, &image, &options, &error);
    return code != kErrNone ? Failed(context, code, error) : code;
}

// Every frame the save picks is a page; the metadata device's TIFF writer then rewrites the
// file with the object's Exif, IPTC and XMP, as a metadata save of the file would.
int TiffWrite(PipeContext* context, PiffHandle* file)
{
    std::vector<Raster*> rasters;
    if (oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetType, uint16_t(0), context->target) == kPipeObjRaster) {
        rasters.push_back(oxsdk::AsRaster(context->target));
    } else {
        PipeIter* iter = nullptr;
        int code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::New, &iter, context, 0, kIterateRasters);
        while (code == kErrNone) {
            PipeObj* found = nullptr;
            code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::Next, iter, nullptr, &found);
            if (code != kErrNone || !found)
                break;
            rasters.push_back(oxsdk::AsRaster(found));
        }
        if (iter)
            oxsdk::CallForValue(&OxSDK_PipeIterSuite::Dispose, code, iter, code);
        if (code != kErrNone)
            return code;
    }
    if (rasters.empty())
        return kErrNoMedia;
    const EmbedChoice choice{
        oxsdk::CallForValue(&OxSDK_PipeCmdSuite::HasParam, uint8_t(0), context->params, L"embedICCProfile") != 0,
        BoolParam(context, L"embedICCProfile"), true};
    TiffPageWriter pages;
    RlError error{};
    // The document describes the first page.
    TiffPageWriter::Chromaticities colour, noColour;
    colour.whitePoint = ExifRationals(context, rasters.front(), L"WhitePoint");
    colour.primaries = ExifRationals(context, rasters.front(), L"PrimaryChromaticities");
    for (size_t i = 0; i < rasters.size(); ++i) {
        RasterImage frame;
        int code = frame.open(rasters[i]);
        if (code != kErrNone)
            return code;
        RlImage image = frame.image();
        const std::vector<uint8_t> profile = ProfileToEmbed(context->target, rasters[i], choice);
        image.icc = profile.empty() ? nullptr : profile.data();
        image.iccSize = uint32_t(profile.size());
        if ((code = pages.add(image, int32_t(i), int32_t(rasters.size()), i == 0 ? colour : noColour, &error)) !=
            kErrNone)
            return Failed(context, code, error);
    }
    std::vector<uint8_t> bytes;
    if (int code = pages.finish(bytes, &error))
        return Failed(context, code, error);

    SavedMetadata metadata;
    if (int code = MetadataToSave(context, rasters.front(), L"TIFF", metadata))
        return code;
    // A kind the object lacks is "kept": the new file has none of it.
    MetadataSaveEntry entries[kMetadataEntryCount] = {};
    auto entry = [](MetadataSaveEntry& e, const void* data, size_t size) {
        e.data = size > 0 ? const_cast<void*>(data) : nullptr;
        e.length = int32_t(size);
        e.keep = 1;
    };
    if (metadata.exif.size() > INT32_MAX || metadata.iptc.size() > INT32_MAX || metadata.xmp.size() > INT32_MAX)
        return oxsdk::SetContextError(context, kErrParameterTooBig, L"TIFF: a metadata block is larger than 2 GB");
    entry(entries[0], metadata.exif.data(), metadata.exif.size());
    entry(entries[1], metadata.iptc.data(), metadata.iptc.size());
    entry(entries[2], metadata.xmp.data(), metadata.xmp.size());
    // The rewrite seeks back to patch offsets, which not every host file takes: it writes into
    // memory, and the file gets the result in order.
    Util::MemStream merged;
    wchar_t* message = nullptr;
    int code = kErrNone;
    {
        Util::MemStream written(bytes.data(), bytes.size());
        code = exif::WriteTiffStreams(written, merged, entries, &message);
    }
    if (code != kErrNone) {
        const int result = oxsdk::SetContextError(context, code == -1 ? int(kErrOther) : code, message);
        oxsdk::FreeHostMemory(message);
        return result;
    }
    std::vector<uint8_t>().swap(bytes);
    const std::vector<uint8_t> fileBytes = merged.TakeBytes();
    RlSink sink = PiffSink(file);
    if (sink.write(sink.user, fileBytes.data(), fileBytes.size()) != fileBytes.size())
        return oxsdk::SetContextError(context, kErrDiskFull, L"TIFF: the file could not be written");
    return kErrNone;
}

// ---- Probes and information -------------------------------------------------------------

using Signature = int (*)(const uint8_t*, size_t);

int ProbeWith(Signature matches, PiffHandle* file, int* score)
{
    uint8_t head[8] = {};
    const int64_t start = oxsdk::CallForValue(&OxSDK_PiffSuite::Tell, int64_t(0), file);
    const size_t got = oxsdk::CallForValue(&OxSDK_PiffSuite::Read, size_t(0), head, size_t(1), sizeof head, file);
    oxsdk::CallForCode(&OxSDK_PiffSuite::Seek, file, start, 0);
    if (!matches(head, got))
        return kErrFileTypeWrong;
    if (score)
        *score = FileFormatScoreCertain;
    return kErrNone;
}

int JpegProbe(PipeContext*, PiffHandle* file, int* score) { return ProbeWith(RlJpegProbe, file, score); }
int PngProbe(PipeContext*, PiffHandle* file, int* score) { return ProbeWith(RlPngProbe, file, score); }
int TiffProbe(PipeContext*, PiffHandle* file, int* score) { return ProbeWith(RlTiffProbe, file, score); }

void SetInt(StringDict* out, const wchar_t* key, int value)
{
    oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetInt, out, key, value);
}

int Describe(const HeaderOnly& header, int code, const RlError& error, PipeContext* context, StringDict* out)
{
    if (code != kHeaderRead)
        return Failed(context, code == kErrNone ? static_cast<int>(kErrFileMangled) : code, error);
    SetInt(out, L"Width", header.facts.width);
    SetInt(out, L"Height", header.facts.height);
    if (header.facts.xDpi > 0) {
        oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetDouble, out, L"XDpi", double(header.facts.xDpi));
        oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetDouble, out, L"YDpi", double(header.facts.yDpi));
    }
    return kErrNone;
}

int InfoWith(Decoder decode, PipeContext* context, PiffHandle* file, StringDict* out)
{
    RlSource source = PiffSource(file);
    RlLimits limits = DefaultLimits();
    HeaderOnly header;
    RlError error{};
    int code = decode(&source, &header.target, &limits, &error);
    return Describe(header, code, error, context, out);
}

int JpegInfo(PipeContext* context, PiffHandle* file, StringDict* out)
{
    return InfoWith(RlJpegDecode, context, file, out);
}
int PngInfo(PipeContext* context, PiffHandle* file, StringDict* out)
{
    return InfoWith(RlPngDecode, context, file, out);
}

int TiffInfo(PipeContext* context, PiffHandle* file, StringDict* out)
{
    RlSource source = PiffSource(file);
    RlLimits limits = DefaultLimits();
    RlError error{};
    int pages = RlTiffPageCount(&source, &limits, &error);
    if (pages < 0)
        return Failed(context, error.code, error);
    HeaderOnly header;
    const int32_t first = 1;
    RlTiffOptions options{};
    options.pages = &first;
    options.pageCount = 1;
    source.seek(source.user, 0);
    int code = RlTiffDecode(&source, &header.target, &options, &limits, &error);
    code = Describe(header, code, error, context, out);
    if (code == kErrNone)
        SetInt(out, L"Frames", pages);
    return code;
}

// ---- Descriptors --------------------------------------------------------------------------

// Writable: the engine rewrites the flags when the format configuration is applied.
FileFormatDescriptor g_jpeg = {FILE_FORMAT_DESCRIPTOR_SIZE,
                               1,
                               FileFormatCmykSave,
                               L"JPEG",
                               L"JPEG",
                               L".jpg,.jpeg,.jpe",
                               JpegRead,
                               JpegWrite,
                               JpegProbe,
                               JpegDeclare,
                               nullptr,
                               nullptr,
                               nullptr,
                               L"image/jpeg",
                               JpegInfo,
                               nullptr};
FileFormatDescriptor g_png = {FILE_FORMAT_DESCRIPTOR_SIZE,
                              1,
                              FileFormatKeepsAlpha,
                              L"PNG",
                              L"PNG",
                              L".png",
                              PngRead,
                              PngWrite,
                              PngProbe,
                              PngDeclare,
                              nullptr,
                              nullptr,
                              nullptr,
                              L"image/png",
                              PngInfo,
                              nullptr};
FileFormatDescriptor g_tiff = {FILE_FORMAT_DESCRIPTOR_SIZE,
                               1,
                               FileFormatCmykSave | FileFormatKeepsAlpha | FileFormatAllFrames,
                               L"TIFF",
                               L"TIFF",
                               L".tif,.tiff",
                               TiffRead,
                               TiffWrite,
                               TiffProbe,
                               TiffDeclare,
                               nullptr,
                               nullptr,
                               nullptr,
                               L"image/tiff",
                               TiffInfo,
                               nullptr};
FileFormatDescriptor* const kFormats[] = {&g_jpeg, &g_png, &g_tiff, nullptr};

void SetTables() { oxsdk::SetParamTables(&kTables); }

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"1.0", L"JPEG, PNG and TIFF files", L"Velumi"};
    device.everyApplication = true;
    device.formats = kFormats;
    device.loadAlways = SetTables;
    return device;
}();

} // namespace
} // namespace rasterloom

OXSDK_DEVICE_ENTRYPOINT(rasterloom::kDevice)
