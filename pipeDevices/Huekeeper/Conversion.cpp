/*
 * Converts media, single rasters and packed colour values from one ICC profile to another.
 * CorrectMediaInPlace picks the profiles, builds a main transform and walks the rasters of the
 * target, while OxSDK_HuekeeperConvertRaster does the like for one raster outside a command.
 * Pixels go through ConvertRowBands, in place or into a new raster, and a Pal-8 raster that keeps
 * its colour space has only its palette converted. Fore and back colours go through
 * TranslateColorValues. Failures travel as exceptions up to those two entry points, which turn
 * them into codes.
 */
#include "pipeDevices/Huekeeper/Conversion.h"

#include "pipeDevices/Huekeeper/HuekeeperFailure.h"
#include "pipeDevices/Huekeeper/Profiles.h"
#include "pipeDevices/Huekeeper/Settings.h"
#include "sdk/glue/HostCalls.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace huekeeper {

namespace {

constexpr int kSegmentRead = 1;
constexpr int kSegmentWrite = 2;
constexpr int kSegmentReadWrite = 3;
constexpr int kIterateRasters = 2;

// The Raster suite with every slot the conversion uses (NewLike, the colour setters and the
// alpha offset are of version 3).
const OxSDK_RasterSuite& Rasters(const wchar_t* failure)
{
    // The caller supplies the message, so that a missing suite is reported in terms of what was
    // being attempted. It is an argument of "%ls" and not the format itself.
    const OxSDK_RasterSuite* suite = oxsdk::SuiteRecord<OxSDK_RasterSuite>();
    if (!suite)
        throw Failure(L"%ls", failure);
    return *suite;
}

// Releases the one reference the holder owns. A handle from OxSDK_HuekeeperPeekEmbeddedProfile is
// only borrowed and is retained before it goes in.
struct ReleasedProfile {
    void operator()(ProfileHandle* handle) const { OxSDK_HuekeeperReleaseProfile(handle); }
};
using HeldProfile = std::unique_ptr<ProfileHandle, ReleasedProfile>;

// The row format of a working raster type, and the colour space code it holds.
struct RowFormat {
    icc::PixelFormat format;
    int code;
};

bool RowFormatOf(int rasterType, RowFormat* out)
{
    switch (rasterType) {
    // RGB-24 rows take four bytes a pixel like RGBA-32, which is why one format serves both.
    case kRasterTypeRGB24:
    case kRasterTypeRGBA32:
        *out = {icc::PixelFormat::kBgra8, kColorSpaceRGB};
        return true;
    case kRasterTypeCMYK32:
        *out = {icc::PixelFormat::kKymc8, kColorSpaceCMYK};
        return true;
    case kRasterTypeGray8:
        *out = {icc::PixelFormat::kGray8, kColorSpaceGray};
        return true;
    // Pal-8 and CMYKA-40 end up here: they have no row format of their own, so callers convert the
    // palette or read through another type.
    default:
        return false;
    }
}

// The type a raster is read and written in: the packed RGB types through RGB-24, CMYKA-40
// through CMYK-32 (its alpha is copied apart); anything else outside the table is refused.
int WorkingType(int rasterType)
{
    switch (rasterType) {
    case kRasterTypeRGB15:
    case kRasterTypeRGB16:
    case kRasterTypeRGBA16:
        return kRasterTypeRGB24;
    case kRasterTypeCMYKA40:
        return kRasterTypeCMYK32;
    // Pal-8 comes back as itself, so a caller must deal with it before asking RowTransform, which
    // refuses it.
    default:
        return rasterType;
    }
}

// The transform bound to the two working types; a row whose colour space the profile does
// not hold is refused as the platform refuses it.
const icc::Transform& RowTransform(TransformRecord& transform, int sourceType, int destType)
{
    RowFormat source{}, dest{};
    if (!RowFormatOf(sourceType, &source))
        throw Failure(L"Huekeeper: failed to match raster because the source raster format is invalid");
    if (!RowFormatOf(destType, &dest))
        throw Failure(L"Huekeeper: failed to match raster because the destination raster format is invalid");
    // Compared by colour space code, so CMYK rows with an RGB profile stop here, before the
    // callers write a pixel.
    if (source.code != ColorCodeOfType(transform.sourceColorType()) ||
        dest.code != ColorCodeOfType(transform.destColorType()))
        throw Failure(L"Huekeeper: raster colorspace is not compatible with source profile.");
    const icc::Transform* rows = transform.forFormats(source.format, dest.format);
    if (!rows)
        throw Failure(L"Huekeeper: failed to match raster. Error is %ld", icc::LastError());
    return *rows;
}

int ModelCode(const OxSDK_RasterSuite& suite, Raster* raster) { return suite.GetColorModel(raster); }

// A raster or segment the engine was asked for: its failure's message, with the engine's
// code when that is a raster limit.
template <class Holder>
void Require(int code, const Holder& made, const wchar_t* message)
{
    // A success code with an empty holder is a failure too, so callers may use the object without
    // another test.
    if (code != kErrNone || !made.get())
        throw Failure::WithEngineCode(code, message);
}

// Rows go through the transform a band at a time, one call over the band's whole window;
// a big raster is split among a few threads, each with segments of its own over rows no other
// thread touches (transforms are shared read-only).
constexpr size_t kBandBytes = size_t{4} << 20;
// 1048576 pixels, such as 1024 × 1024; a smaller raster stays on the calling thread.
constexpr uint64_t kThreadedPixels = uint64_t{1} << 20;
constexpr unsigned kMaxThreads = 4;

RasterInfo InfoOf(const OxSDK_RasterSuite& suite, Raster* raster);

// The source's rows converted into dest, or in place when dest is null.
void ConvertRowBands(const OxSDK_RasterSuite& suite, const icc::Transform& rows, Raster* source, int readType,
                     Raster* dest, int writeType)
{
    const RasterInfo from = InfoOf(suite, source);
    const RasterInfo to = dest ? InfoOf(suite, dest) : from;
    const int width = from.right - from.left, height = from.bottom - from.top;
    // An empty raster is done at once; the band division below would otherwise meet a width of 0.
    if (width <= 0 || height <= 0)
        return;
    if (to.right - to.left != width || to.bottom - to.top != height)
        throw Failure(L"Huekeeper: Source and destination rasters are different size.");
    // Four bytes a pixel are assumed. A width of 10000 gives 4194304 / 40000 = 104 rows, a width
    // of 4000 gives 262 and is held to 256, and a row larger than the whole band still gets 1.
    const int bandRows = static_cast<int>(std::clamp<size_t>(kBandBytes / (size_t(width) * 4), 1, 256));
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into 1.
    const unsigned threads =
        pixels < kThreadedPixels ? 1u : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    // Rounded up so that the chunks cover all rows: 1000 rows over 3 threads give 334, and the
    // last thread takes the remaining 332.
    const int chunk = (height + int(threads) - 1) / int(threads);

    // Converts the rows from first up to but not including last, counted from the raster's top.
    // Each call makes its own segments, so parallel calls share only the rasters, the suite and
    // the transform.
    auto convert = [&](int first, int last) {
        oxsdk::RasterSegHolder in, out;
        if (!dest) {
            // In place, a single segment serves both sides, and the transform writes over the rows
            // it reads.
            Require(suite.SegNew(source, kSegmentReadWrite, readType, &in), in,
                    L"Huekeeper: Failed to create raster segment");
        } else {
            Require(suite.SegNew(source, kSegmentRead, readType, &in), in,
                    L"Huekeeper: Failed to create source raster segment");
            Require(suite.SegNew(dest, kSegmentWrite, writeType, &out), out,
                    L"Huekeeper: Failed to create destination raster segment");
        }
        for (int top = first; top < last; top += bandRows) {
            const int lines = std::min(last - top, bandRows);
            // Rectangles are in raster coordinates, whose origin need not be 0, hence from.top
            // here and to.top for the output.
            const RasterRect inRect{from.left, from.top + top, from.right, from.top + top + lines};
            RasterSegInfo inInfo{}, outInfo{};
            inInfo.size = outInfo.size = sizeof inInfo;
            uint8_t* inRows = nullptr;
            uint8_t* outRows = nullptr;
            const int got = suite.SegGetRect(in.get(), &inRect, &inInfo, &inRows);
            if (got != kErrNone || !inRows)
                throw Failure::WithEngineCode(got, dest ? L"Huekeeper: Failed to create source raster segment"
                                                        : L"Huekeeper: Failed to create raster segment");
            if (dest) {
                const RasterRect outRect{to.left, to.top + top, to.right, to.top + top + lines};
                const int put = suite.SegGetRect(out.get(), &outRect, &outInfo, &outRows);
                if (put != kErrNone || !outRows)
                    throw Failure::WithEngineCode(put, L"Huekeeper: Failed to create destination raster segment");
            }
            // The row steps come from the segments, since a row can take more bytes than its
            // pixels do.
            rows.Rows(inRows, static_cast<size_t>(inInfo.rowStep), dest ? outRows : inRows,
                      static_cast<size_t>(dest ? outInfo.rowStep : inInfo.rowStep), static_cast<uint32_t>(width),
                      static_cast<uint32_t>(lines));
        }
        // Handing a writing segment back puts its last window into the raster.
        suite.SegDispose(dest ? out.release() : in.release());
    };

    // On the calling thread a failure simply propagates, without the hand-over that the workers
    // need.
    if (threads == 1) {
        convert(0, height);
        return;
    }
    std::vector<std::thread> workers;
    // One slot per thread, allocated up front, so the workers can store failures without a lock.
    std::vector<std::exception_ptr> failures(threads);
    for (unsigned t = 0; t < threads; ++t) {
        const int first = int(t) * chunk, last = std::min(height, first + chunk);
        // Rounding up can leave the last threads without rows: 5 rows over 4 threads give chunks
        // of 2, starting at 0, 2 and 4, and the fourth would start at 6.
        if (first >= last)
            break;
        // t, first and last are copied because the loop moves on while the worker runs.
        workers.emplace_back([&, t, first, last] {
            try {
                convert(first, last);
            } catch (...) {
                // An exception that left the thread function would end the process, so it is kept
                // for the calling thread.
                failures[t] = std::current_exception();
            }
        });
    }
    // The workers are joined before anything is rethrown, because they use this function's locals
    // by reference.
    for (std::thread& worker : workers)
        worker.join();
    // Slots are in row order, so the failure from the topmost chunk is the one reported.
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

// A Pal-8 raster keeps its pixel indexes; only the colours they point to are converted, in the
// palette's own memory.
void ConvertPalette(TransformRecord& transform, Raster* raster)
{
    const OxSDK_ImagePalSuite* palettes = oxsdk::SuiteRecord<OxSDK_ImagePalSuite>();
    const OxSDK_RasterSuite& suite = Rasters(L"Huekeeper: Failed to create raster segment");
    ImagePal* palette = suite.GetPalette(raster);
    if (!palettes || !palette)
        throw Failure(L"Huekeeper: Failed to create raster segment");
    const int count = palettes->GetCount(palette);
    uint8_t* entries = palettes->GetEntries(palette);
    // An empty palette has nothing to convert and is no error, whatever colour spaces the
    // transform joins.
    if (count <= 0 || !entries)
        return;
    if (ColorCodeOfType(transform.sourceColorType()) != kColorSpaceRGB ||
        ColorCodeOfType(transform.destColorType()) != kColorSpaceRGB)
        throw Failure(L"Huekeeper: raster colorspace is not compatible with source profile.");
    const icc::Transform* rows = transform.forFormats(icc::PixelFormat::kRgb8, icc::PixelFormat::kRgb8);
    if (!rows)
        throw Failure(L"Huekeeper: failed to match raster. Error is %ld", icc::LastError());
    // The palette is treated as one row of count pixels at three bytes each, so 256 entries make a
    // row of 768 bytes.
    const size_t stride = size_t{3} * static_cast<size_t>(count);
    rows->Rows(entries, stride, entries, stride, static_cast<uint32_t>(count), 1);
}

// The fore and back colours of info converted and set on the target.
void ConvertInfoColors(TransformRecord& transform, const OxSDK_RasterSuite& suite, Raster* target, uint64_t fore,
                       uint64_t back, bool gray)
{
    // Both colours go through in one call. gray tells TranslateColorValues to take an RGB source
    // colour from the low byte alone.
    uint64_t values[2] = {fore, back};
    TranslateColorValues(transform, values, gray);
    suite.SetForeColor(target, values[0]);
    suite.SetBackColor(target, values[1]);
}

RasterInfo InfoOf(const OxSDK_RasterSuite& suite, Raster* raster)
{
    RasterInfo info{};
    info.size = sizeof info;
    const int code = suite.GetInfo(raster, &info);
    if (code != kErrNone)
        throw Failure(L"Huekeeper: failed to match raster. Error is %ld", static_cast<long>(code));
    return info;
}

} // namespace

// Unpacks the values into 16-bit channel words, converts them in one call and packs the high bytes
// again over the input. The colour spaces come from the transform, and anything other than RGB,
// CMYK or gray is refused before a value changes.
void TranslateColorValues(TransformRecord& transform, std::span<uint64_t> values, bool grayFromLowByte)
{
    const int source = ColorCodeOfType(transform.sourceColorType());
    const int dest = ColorCodeOfType(transform.destColorType());
    if (source != kColorSpaceRGB && source != kColorSpaceCMYK && source != kColorSpaceGray)
        throw Failure(L"Invalid source profile colorspace colorFromImage/colorToImage");
    if (dest != kColorSpaceRGB && dest != kColorSpaceCMYK && dest != kColorSpaceGray)
        throw Failure(L"Invalid destination profile colorspace colorFromImage/colorToImage");
    const icc::Transform& colors = transform.colors();
    const size_t in = colors.inputChannels(), out = colors.outputChannels();
    std::vector<uint16_t> words(values.size() * in), converted(values.size() * out);
    for (size_t i = 0; i < values.size(); ++i) {
        const uint64_t v = values[i];
        // Multiplying by 257 spreads a byte over the 16-bit range, so 255 becomes 65535. 128
        // becomes 0x8080, and the high byte taken later gives 128 again.
        auto byte = [v](int n) { return static_cast<uint16_t>(((v >> (8 * n)) & 0xFF) * 257); };
        uint16_t* w = &words[i * in];
        if (source == kColorSpaceCMYK && in >= 4) {
            w[0] = byte(3), w[1] = byte(2), w[2] = byte(1), w[3] = byte(0);
        } else if (source == kColorSpaceRGB && in >= 3) {
            // For a Gray-8 raster the level is taken from the low byte, and with an RGB source
            // profile it fills all three channels: 0x40 is read as red, green and blue 0x40.
            w[0] = byte(grayFromLowByte ? 0 : 2), w[1] = byte(grayFromLowByte ? 0 : 1), w[2] = byte(0);
        } else if (in >= 1) {
            w[0] = byte(0);
        }
    }
    colors.Colors(words.data(), converted.data(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const uint16_t* w = &converted[i * out];
        auto high = [](uint16_t word) { return static_cast<uint64_t>(word >> 8); };
        // Packing uses the same byte order as unpacking, with cyan or red highest. A gray result
        // is repeated in three bytes, so 0x80 becomes 0x808080.
        uint64_t v = 0;
        if (dest == kColorSpaceCMYK && out >= 4)
            v = high(w[0]) << 24 | high(w[1]) << 16 | high(w[2]) << 8 | high(w[3]);
        else if (dest == kColorSpaceRGB && out >= 3)
            v = high(w[0]) << 16 | high(w[1]) << 8 | high(w[2]);
        else if (out >= 1)
            v = high(w[0]) << 16 | high(w[0]) << 8 | high(w[0]);
        values[i] = v;
    }
}

// Returns a new raster that the caller owns. The type is settled first, then rows, fore and back
// colours and alpha follow in that order, and a throw on the way frees the unfinished raster
// through its holder.
Raster* ConvertRasterToNew(TransformRecord& transform, Raster* source)
{
    const OxSDK_RasterSuite& suite = Rasters(L"Huekeeper: Failed to create destination raster");
    const int sourceType = suite.GetType(source);
    const int model = ModelCode(suite, source);
    const int alphaOffset = suite.GetAlphaOffset(source);
    const bool hasAlpha = alphaOffset >= 0;
    const int sourceCode = ColorCodeOfType(transform.sourceColorType());
    const int destCode = ColorCodeOfType(transform.destColorType());

    int newType = 0;
    // For RGB and CMYK a raster already in the destination model keeps its type, apart from Pal-8;
    // otherwise alpha decides. A CMYK raster going to RGB becomes RGBA-32 with alpha and RGB-24
    // without.
    if (destCode == kColorSpaceRGB)
        newType = model == kColorModelRGB && sourceType != kRasterTypePal8 ? sourceType
                  : hasAlpha                                               ? kRasterTypeRGBA32
                                                                           : kRasterTypeRGB24;
    else if (destCode == kColorSpaceCMYK)
        newType = model == kColorModelCMYK                      ? sourceType
                  : hasAlpha || sourceType == kRasterTypeRGBA16 ? kRasterTypeCMYKA40
                                                                : kRasterTypeCMYK32;
    else if (destCode == kColorSpaceGray)
        newType = kRasterTypeGray8;
    else
        throw Failure(L"Huekeeper: Unsupported source or destination color space");
    // The packed RGB types are written through RGB-24 too, and a new raster never stays Pal-8.
    if (newType == kRasterTypeRGB15 || newType == kRasterTypeRGB16 || newType == kRasterTypeRGBA16)
        newType = kRasterTypeRGB24;

    int readType = WorkingType(sourceType);
    // A palette index means nothing to a transform, and a gray level needs three channels under an
    // RGB profile, so the segment is asked to deliver both as RGB-24.
    if (sourceType == kRasterTypePal8 || (sourceType == kRasterTypeGray8 && sourceCode != kColorSpaceGray))
        readType = kRasterTypeRGB24;
    const int writeType = WorkingType(newType);
    // Bound before the new raster is made, so a pair of types that cannot be converted fails
    // without that allocation.
    const icc::Transform& rows = RowTransform(transform, readType, writeType);

    oxsdk::RasterHolder made;
    Require(suite.NewLike(source, newType, &made), made, L"Huekeeper: Failed to create destination raster");
    ConvertRowBands(suite, rows, source, readType, made.get(), writeType);

    const RasterInfo info = InfoOf(suite, source);
    uint64_t fore = info.foreColor, back = info.backColor;
    // The fore and back colours of a Pal-8 raster are palette indexes and have to become RGB
    // values before they can be converted.
    if (sourceType == kRasterTypePal8) {
        const OxSDK_ImagePalSuite* palettes = oxsdk::SuiteRecord<OxSDK_ImagePalSuite>();
        ImagePal* palette = suite.GetPalette(source);
        const int count = palettes && palette ? palettes->GetCount(palette) : 0;
        const uint8_t* entries = palettes && palette ? palettes->GetEntries(palette) : nullptr;
        auto colourOf = [&](uint64_t index, const wchar_t* message) {
            // An index equal to count is already outside. Entry 2, for example, is read from bytes
            // 6 to 8.
            if (!entries || index >= static_cast<uint64_t>(count))
                throw Failure(L"%ls", message);
            const uint8_t* e = entries + 3 * index;
            return uint64_t{e[0]} << 16 | uint64_t{e[1]} << 8 | e[2];
        };
        fore = colourOf(fore, L"Internal error: image ForeColor index is greater than palette size.");
        back = colourOf(back, L"Internal error: image BackColor index is greater than palette size.");
    }
    ConvertInfoColors(transform, suite, made.get(), fore, back, sourceType == kRasterTypeGray8);

    // Alpha is copied apart from the rows, by way of a Gray-8 raster whose single channel is at
    // offset 0.
    if (hasAlpha) {
        oxsdk::RasterHolder alpha;
        const int width = info.right - info.left, height = info.bottom - info.top;
        Require(suite.New(width, height, kRasterTypeGray8, &alpha), alpha,
                L"Huekeeper: Failed to allocate alpha channel");
        const int newAlpha = suite.GetAlphaOffset(made.get());
        // A new raster without alpha has a negative offset here, and the channel is then dropped.
        if (newAlpha >= 0) {
            suite.CopyChannel(alpha.get(), source, 0, alphaOffset);
            suite.CopyChannel(made.get(), alpha.get(), newAlpha, 0);
        }
    }
    return made.release();
}

// Returns the given raster when it was converted in place, otherwise a new one. Callers compare
// the pointers to learn which, and a new raster is theirs to place or to delete.
Raster* ConvertRasterThrough(TransformRecord& transform, Raster* raster)
{
    const OxSDK_RasterSuite& suite = Rasters(L"Huekeeper: Failed to create raster segment");
    const int type = suite.GetType(raster);
    const int model = ModelCode(suite, raster);
    const int sourceCode = ColorCodeOfType(transform.sourceColorType());
    const int destCode = ColorCodeOfType(transform.destColorType());
    // Either both are CMYK or neither is. A finer difference, such as gray against RGB, is not
    // caught by this test and is left to the steps below.
    if ((model == kColorModelCMYK) != (sourceCode == kColorSpaceCMYK))
        throw Failure(L"Source profile colorspace does not match raster colorspace.");
    // CMYKA-40 needs its alpha copied apart, and a change of colour space needs another raster
    // type, so both get a new raster.
    if (type == kRasterTypeCMYKA40 || destCode != sourceCode)
        return ConvertRasterToNew(transform, raster);
    // Fore and back colours are indexes into the palette here, so they follow it and are not
    // converted themselves.
    if (type == kRasterTypePal8) {
        ConvertPalette(transform, raster);
        return raster;
    }
    const int working = WorkingType(type);
    const icc::Transform& rows = RowTransform(transform, working, working);
    ConvertRowBands(suite, rows, raster, working, nullptr, working);
    const RasterInfo info = InfoOf(suite, raster);
    ConvertInfoColors(transform, suite, raster, info.foreColor, info.backColor, type == kRasterTypeGray8);
    return raster;
}

namespace {

// RGB-24 to CMYK-32 in the raster's own buffer: both are four bytes a pixel, so a big picture
// needs no second buffer beside it. The buffer is the raster's alone (copies of it share
// pages copy-on-write), so no other frame or copy sees the rewrite. False when the host
// cannot relabel the raster: the caller then converts into a new one.
bool ConvertRasterRetyped(TransformRecord& transform, Raster* raster)
{
    const OxSDK_RasterSuite& suite = Rasters(L"Huekeeper: Failed to create raster segment");
    // Looked up on its own because a host may lack this slot; the raster is then untouched and the
    // caller takes the other route.
    const auto retype = oxsdk::SuiteFunction(&OxSDK_RasterSuite::Retype);
    // Only plain RGB-24 qualifies: CMYK fills all four bytes of a pixel, which leaves no room for
    // alpha.
    if (!retype || suite.GetType(raster) != kRasterTypeRGB24 || suite.GetAlphaOffset(raster) >= 0 ||
        suite.GetPalette(raster) || ColorCodeOfType(transform.sourceColorType()) != kColorSpaceRGB ||
        ColorCodeOfType(transform.destColorType()) != kColorSpaceCMYK)
        return false;
    // The transform and the RGB fore and back colours are fetched before the relabelling, so a
    // failure in either leaves the raster as it was.
    const icc::Transform& rows = RowTransform(transform, kRasterTypeRGB24, kRasterTypeCMYK32);
    const RasterInfo info = InfoOf(suite, raster);
    // Relabelled first: a refusal (the pixel limit) leaves the pixels as they were. The rows
    // then go through a transform that reads each pixel before it writes the same four bytes.
    const int code = retype(raster, kRasterTypeCMYK32);
    // This one code sends the caller to ConvertRasterThrough; any other failure is thrown.
    if (code == kErrWrongRasterType)
        return false;
    if (code != kErrNone)
        throw Failure::WithEngineCode(code, L"Huekeeper: Failed to create destination raster");
    // Both segment types match the new CMYK-32 label, while the transform still takes the bytes it
    // reads as RGB pixels and writes CMYK over them.
    ConvertRowBands(suite, rows, raster, kRasterTypeCMYK32, nullptr, kRasterTypeCMYK32);
    ConvertInfoColors(transform, suite, raster, info.foreColor, info.backColor, false);
    return true;
}

// A raster of the picture converted: in its own buffer where it can be, else as
// ConvertRasterThrough converts it.
Raster* CorrectRaster(TransformRecord& transform, Raster* raster)
{
    return ConvertRasterRetyped(transform, raster) ? raster : ConvertRasterThrough(transform, raster);
}

} // namespace

// Returns a reference the caller must release. The embedded profile comes first unless
// OverrideEmbedded is set, and a null context counts as not set. Otherwise the raster's model
// picks the colour space passed on with the SourceProfile parameter.
ProfileHandle* ChooseSourceProfile(PipeContext* context, Raster* raster)
{
    const bool override = context && oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t{0}, context->params,
                                                         L"OverrideEmbedded") != 0;
    if (!override) {
        if (ProfileHandle* embedded = OxSDK_HuekeeperPeekEmbeddedProfile(oxsdk::AsPipeObj(raster)))
            return OxSDK_HuekeeperRetainProfile(embedded);
    }
    const OxSDK_RasterSuite& suite = Rasters(L"Huekeeper: Failed to create raster segment");
    const int model = ModelCode(suite, raster);
    return ProfileFromParameter(context, L"SourceProfile", model == kColorModelRGB ? kColorSpaceRGB : kColorSpaceCMYK);
}

// Returns a reference the caller must release. An embedded profile is considered only when an
// object is given, and colourSpace is checked only against the profile from DestProfile.
// ColorToImage, which passes an object, asks for 0.
ProfileHandle* ChooseDestinationProfile(PipeContext* context, PipeObj* object, int colourSpace)
{
    const bool override = context && oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t{0}, context->params,
                                                         L"OverrideEmbedded") != 0;
    if (object && !override) {
        if (ProfileHandle* embedded = OxSDK_HuekeeperPeekEmbeddedProfile(object)) {
            HeldProfile copy(OxSDK_HuekeeperRetainProfile(embedded));
            // Tested once the handle is in its holder, so that the throw releases it. An input
            // profile describes a capture device and is refused as a destination.
            if (ProfileClass(copy.get()) == kProfileClassInput)
                throw Failure(L"An Input class profile may not be used as the destProfile parameter");
            return copy.release();
        }
    }
    HeldProfile profile(ProfileFromParameter(context, L"DestProfile", colourSpace));
    // 0 means that any colour space will do.
    if (colourSpace != 0 && ProfileColorSpace(profile.get()) != colourSpace)
        throw Failure(L"Specified destination profile does not convert to the required colorspace");
    if (ProfileClass(profile.get()) == kProfileClassInput)
        throw Failure(L"An Input class profile may not be used as the destProfile parameter");
    return profile.release();
}

namespace {

struct ConversionParams {
    uint32_t intent;
    // 0.5 when BlackPointCorrection is set, otherwise 0; passed on to CreateTransform.
    double amount;
    bool override;
};

// Without a context the result is the default intent, no black point amount and no override.
ConversionParams ReadConversionParams(PipeContext* context)
{
    ConversionParams params{static_cast<uint32_t>(DefaultIntent()), 0, false};
    if (!context)
        return params;
    const int intent = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, DefaultIntent(), context->params, L"Intent");
    // Tested while still signed, since -1 cast to uint32_t would become 4294967295.
    if (intent < 0 || intent >= static_cast<int>(icc::kIntentCount))
        throw Failure(L"Huekeeper: Invalid rendering intent %d", intent);
    params.intent = static_cast<uint32_t>(intent);
    params.amount =
        oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t{0}, context->params, L"BlackPointCorrection") != 0
            ? 0.5
            : 0;
    params.override =
        oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t{0}, context->params, L"OverrideEmbedded") != 0;
    return params;
}

bool IsCmykModel(int model) { return model == kColorModelCMYK; }

// Format writers embed the bytes of the "iccprofile" attachment (the profile a loaded file
// carried). Once the pixels are converted those bytes are the destination's, or gone from a
// layer, so no saved file names the profile its pixels have left.
constexpr const wchar_t* kCarriedBytes = L"iccprofile";

// Attaches a block made of a 4-byte length and the profile's bytes, so a 3000-byte profile takes
// 3004. Nothing is returned: a failure here does not change the result of the correction.
void CarryProfileBytes(PipeObj* object, ProfileHandle* profile)
{
    const uint32_t size = OxSDK_HuekeeperGetProfileSize(profile);
    auto free = oxsdk::SuiteFunction(&OxSDK_UtilSuite::Free);
    // The last test keeps size + 4 within 32 bits. Without the host's Free the block could not be
    // released, so none is made.
    if (!free || size == 0 || size > UINT32_MAX - 4)
        return;
    // Taken from the host's allocator because the host's Free is registered to release the
    // attachment.
    auto* block = static_cast<uint8_t*>(oxsdk::CallForValue(&OxSDK_UtilSuite::Malloc, nullptr, size_t{size} + 4));
    if (!block)
        return;
    std::memcpy(block, &size, 4);
    // Until SetAttachment succeeds the block belongs to this function, which frees it on either
    // failure; afterwards it belongs to the attachment.
    if (OxSDK_HuekeeperGetProfileData(profile, block + 4, size) != 0 ||
        oxsdk::CallForCode(&OxSDK_PipeObjSuite::SetAttachment, object, kCarriedBytes, static_cast<void*>(block),
                           AttachmentCopyFunction(nullptr), free) != kErrNone)
        free(block);
}

void DropCarriedBytes(Raster* raster)
{
    oxsdk::CallForCode(&OxSDK_PipeObjSuite::SetAttachment, oxsdk::AsPipeObj(raster), kCarriedBytes, nullptr, nullptr,
                       nullptr);
}

// Ends the iteration whatever happens to the conversion.
struct IterationHolder {
    PipeIter* iter = nullptr;
    ~IterationHolder()
    {
        // iter stays null when the iteration could not be created, and there is nothing to end.
        if (iter)
            oxsdk::CallForValue(&OxSDK_PipeIterSuite::Dispose, 0, iter, 0);
    }
};

// Sends each raster through the transform that fits it: one from its own embedded profile when
// that differs from source, otherwise main. main is null when source and destination are equal,
// and then only rasters with a differing profile of their own are touched.
int CorrectRasters(PipeContext* context, const ConversionParams& params, const ProfileHandle* source,
                   const ProfileHandle* destination, TransformRecord* main)
{
    const OxSDK_RasterSuite& suite = Rasters(L"Huekeeper: Failed to create raster segment");
    PipeObj* object = context->target;
    // When the target is itself a raster, CorrectMediaInPlace has already considered its embedded
    // profile as the source, so it is not read again as a layer's own.
    const bool objectIsRaster =
        oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetType, uint16_t{0}, object) == kPipeObjRaster;
    IterationHolder iteration;
    int code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::New, &iteration.iter, context, 0, kIterateRasters);
    if (code != kErrNone)
        return code;
    bool first = true;
    for (;;) {
        PipeObj* next = nullptr;
        code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::Next, iteration.iter, nullptr, &next);
        // Ends on an error or when no raster is left; code tells the two apart for the caller.
        if (code != kErrNone || !next)
            break;
        Raster* raster = oxsdk::AsRaster(next);
        Raster* converted = raster;
        const bool isFirst = first;
        first = false;
        ProfileHandle* own = !params.override && !objectIsRaster ? OxSDK_HuekeeperPeekEmbeddedProfile(next) : nullptr;
        if (own && !ProfilesEqual(own, source)) {
            // The layer's pixels are already in the destination space, so only its own profile is
            // removed; the target is given the destination profile afterwards.
            if (ProfilesEqual(own, destination)) {
                oxsdk::CallForCode(&OxSDK_PipeObjSuite::SetAttachment, next, L"colorprofile", nullptr, nullptr,
                                   nullptr);
                continue;
            }
            TransformHandle layer = CreateTransform(own, destination, params.intent, params.amount);
            converted = CorrectRaster(*layer, raster);
            DropCarriedBytes(converted);
        } else if (main) {
            // The first raster is tried in any case, so a source profile that does not fit it
            // raises an error. A later one of the other kind is passed over: with an RGB source
            // profile, a CMYK second layer keeps its pixels.
            const bool agrees = IsCmykModel(suite.GetColorModel(raster)) ==
                                (ColorCodeOfType(main->sourceColorType()) == kColorSpaceCMYK);
            if (isFirst || agrees) {
                converted = CorrectRaster(*main, raster);
                DropCarriedBytes(converted);
            }
        }
        // A different pointer means a new raster, which has to take the old one's place in the
        // media; one converted in place is there already.
        if (converted != raster) {
            PipeObj* replacement = oxsdk::AsPipeObj(converted);
            code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::Replace, iteration.iter, &replacement);
            if (code != kErrNone)
                return code;
        }
    }
    return code;
}

} // namespace

int CorrectMediaInPlace(PipeContext* context, int colourSpace)
{
    if (!context || !context->target)
        return kErrNoMedia;
    try {
        const ConversionParams params = ReadConversionParams(context);
        // The null object keeps the media's embedded profile out of the destination choice, since
        // it serves as the source below.
        HeldProfile destination(ChooseDestinationProfile(context, nullptr, colourSpace));
        HeldProfile source;
        if (!params.override) {
            if (ProfileHandle* embedded = OxSDK_HuekeeperPeekEmbeddedProfile(context->target))
                source.reset(OxSDK_HuekeeperRetainProfile(embedded));
        }
        // SourceProfile is consulted only when the override is set or nothing is embedded.
        if (!source)
            source.reset(ProfileFromParameter(context, L"SourceProfile", 0));
        TransformHandle main;
        // main stays null for equal profiles, which CorrectRasters takes as nothing to do for
        // rasters that share the source.
        if (!ProfilesEqual(destination.get(), source.get()))
            main = CreateTransform(source.get(), destination.get(), params.intent, params.amount);
        int code = CorrectRasters(context, params, source.get(), destination.get(), main.get());
        // The target is labelled with the destination only after the raster pass has succeeded,
        // and the carried bytes are replaced only after that.
        if (code == kErrNone)
            code = OxSDK_HuekeeperSetEmbeddedProfile(context->target, destination.get());
        if (code == kErrNone)
            CarryProfileBytes(context->target, destination.get());
        return code;
    } catch (...) {
        const std::exception_ptr thrown = std::current_exception();
        return oxsdk::SetContextError(context, FailureCode(thrown), FailureText(thrown).c_str());
    }
}

} // namespace huekeeper

// Gives the caller a raster of its own in *out and leaves the pixels of source as they are. On
// failure *out is null, and the code comes back after the message is logged.
int OxSDK_HuekeeperConvertRaster(ParamSet* params, Raster* source, Raster** out, int colourSpace)
{
    using namespace huekeeper;
    if (out)
        *out = nullptr;
    try {
        if (!source || !out)
            throw Failure(L"Huekeeper: Failed to create destination raster");
        // A given set is read as a command's parameters are: a context that only carries it.
        PipeContext carrier{};
        carrier.size = sizeof carrier;
        carrier.params = params;
        // A null set gives a null context, so the defaults of ReadConversionParams apply.
        PipeContext* context = params ? &carrier : nullptr;
        const ConversionParams conversion = ReadConversionParams(context);
        HeldProfile destination(ChooseDestinationProfile(context, nullptr, colourSpace));
        HeldProfile sourceProfile(ChooseSourceProfile(context, source));
        TransformHandle transform =
            CreateTransform(sourceProfile.get(), destination.get(), conversion.intent, conversion.amount);
        const OxSDK_RasterSuite& suite = Rasters(L"Huekeeper: Failed to create destination raster");
        // The caller deletes *out: a conversion that keeps the colour space works on a copy,
        // so the source is never handed back to be freed twice.
        const bool inPlace =
            suite.GetType(source) != kRasterTypeCMYKA40 && transform->destColorType() == transform->sourceColorType();
        oxsdk::RasterHolder copy;
        // A CMYKA-40 source or a change of colour space yields a new raster anyway, so only the
        // remaining case pays for a clone.
        if (inPlace)
            Require(suite.Clone(source, &copy), copy, L"Huekeeper: Failed to create destination raster");
        Raster* converted = ConvertRasterThrough(*transform, inPlace ? copy.get() : source);
        // The copy was converted in place and is now the result, so its holder must let go of it
        // before going out of scope.
        if (converted == copy.get())
            copy.release();
        *out = converted;
        return 0;
    } catch (...) {
        // Logged as every slot's failure; a raster limit keeps its code.
        const std::exception_ptr thrown = std::current_exception();
        LogFailure(FailureText(thrown));
        return FailureCode(thrown);
    }
}

int OxSDK_HuekeeperCorrectMedia(PipeContext* context) { return huekeeper::CorrectMediaInPlace(context, 0); }

// A DestProfile in another colour space than colourSpace ends in an error on the context; 0
// accepts any, as in OxSDK_HuekeeperCorrectMedia.
int OxSDK_HuekeeperCorrectMediaTo(PipeContext* context, int colourSpace)
{
    return huekeeper::CorrectMediaInPlace(context, colourSpace);
}
