/*
 * Probes, describes and loads layered documents. Sections are taken in file order: header, colour
 * mode data, image resources, layer section, merged image; what they yield gathers in a
 * PsdReadState that lives for one call. Read then fills a media with layers or replaces it with
 * one merged raster, while PsdInfo stops before the pixels and fills a dictionary. Helpers report
 * failure by throwing an int code, which AtEdge turns into a return value. The header has to be
 * checked before its sizes are used, and the raster type chosen before the palette is read.
 */
#include "pipeDevices/Layerdeck/PsdReader.h"

#include "pipeDevices/Layerdeck/PsdChannels.h"
#include "pipeDevices/Layerdeck/PsdLayers.h"
#include "pipeDevices/Layerdeck/PsdReadState.h"
#include "pipeDevices/Layerdeck/PsdStream.h"
#include "sdk/glue/LoadSize.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace layerdeck {

namespace {

// The largest sides each version can hold; other readers refuse larger files too.
constexpr uint32_t kMaxSidePsd = 30000;
constexpr uint32_t kMaxSidePsb = 300000;
constexpr uint16_t kMaxChannels = 56;
constexpr int kDefaultLoadMax = 8192;
constexpr uint32_t kResourceSignature = 0x3842494D; // "8BIM"
constexpr uint16_t kResolutionResource = 1005;
constexpr uint16_t kProfileResource = 1039;
// 256 entries of three colours, one byte each.
constexpr uint32_t kPaletteBytes = 768;

constexpr const wchar_t* kVisibleOnlyClash = L"VisibleOnly may only be specified when loading layers";
constexpr const wchar_t* kSizeLimitClash = L"MaxWidth and/or MaxHeight may not be specified when loading layers";

// The plug-in's copy of the raster types' names.
const wchar_t* RasterTypeName(RasterType type)
{
    // PsdModeToRasterType sets no types but these six, so the default stands for Gray-8 itself.
    switch (type) {
    case kRasterTypeRGB24:
        return L"RGB-24";
    case kRasterTypeRGBA32:
        return L"RGBA-32";
    case kRasterTypeCMYK32:
        return L"CMYK-32";
    case kRasterTypeCMYKA40:
        return L"CMYKA-40";
    case kRasterTypePal8:
        return L"Pal-8";
    default:
        return L"Gray-8";
    }
}

// The int parameter matters: an enum code thrown as it is would miss the catch (int) in AtEdge.
[[noreturn]] void Fail(int code) { throw code; }

// ---- Parameters ----------------------------------------------------------------------

struct Limits {
    int width = 0, height = 0;
};

const wchar_t* Text(PipeContext* context, const wchar_t* name)
{
    const wchar_t* text = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetText, nullptr, context->params, name);
    return text ? text : L"";
}

int LoadMaxProperty(const wchar_t* key, const wchar_t* fallbackKey)
{
    // The plug-in's own key wins over the general one, and 8192 applies when neither is set.
    const int fallback = oxsdk::CallForValue(&OxSDK_PropertiesSuite::GetInt, kDefaultLoadMax,
                                             static_cast<OxSDK_PropertyTable*>(nullptr), fallbackKey, kDefaultLoadMax);
    return oxsdk::CallForValue(&OxSDK_PropertiesSuite::GetInt, fallback, static_cast<OxSDK_PropertyTable*>(nullptr),
                               key, fallback);
}

// The parameter steps of a read, in their order; the two clashes answer 34 with their
// message in the context.
Limits ReadParameters(PipeContext* context, PsdReadState& state)
{
    ParamSet* params = context->params;
    const wchar_t* selection = Text(context, L"Layers");
    if (!*selection)
        selection = Text(context, L"Tracks");
    state.selectionGiven = *selection != 0;
    state.selection = selection;
    const bool collapsedParam = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t(1), params, L"Collapsed");
    // A selection switches to layers mode even when Collapsed is true or left at its default.
    state.collapsed = collapsedParam && !state.selectionGiven;
    bool widthGiven = false, heightGiven = false;
    Limits limits;
    limits.width = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetIntEx, 0, params, L"MaxWidth", &widthGiven);
    limits.height = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetIntEx, 0, params, L"MaxHeight", &heightGiven);
    // A zero counts as given but sets no limit. With MaxWidth=0 alone this stays false, and below
    // the width remains unlimited while the height takes its property. With MaxWidth=500 alone it
    // is true, the properties are not consulted and the height remains unlimited.
    state.sizeLimitInForce = (widthGiven && limits.width != 0) || (heightGiven && limits.height != 0);
    const bool visibleOnly = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t(0), params, L"VisibleOnly");
    state.visibleOnly = visibleOnly;
    bool alphaGiven = false;
    const int alpha = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetIntEx, 0, params, L"PreviewAlpha", &alphaGiven);
    state.previewAlphaGiven = alphaGiven;
    state.previewAlpha = alphaGiven ? alpha : 0;
    // Kept apart because previewAlpha can change later in the read, while Complete still needs to
    // know what the caller passed.
    state.previewAlphaParam = state.previewAlpha;
    state.opaqueBackground = state.previewAlpha == 0;
    if (state.collapsed) {
        if (visibleOnly)
            Fail(oxsdk::SetContextError(context, kErrParametersClash, kVisibleOnlyClash));
        if (!state.sizeLimitInForce) {
            if (!widthGiven)
                limits.width = LoadMaxProperty(L"global.LayerdeckLoadMaxWidth", L"global.MediaLoadMaxWidth");
            if (!heightGiven)
                limits.height = LoadMaxProperty(L"global.LayerdeckLoadMaxHeight", L"global.MediaLoadMaxHeight");
            state.sizeLimitInForce = limits.width != 0 || limits.height != 0;
        }
    } else if (state.sizeLimitInForce) {
        // Layers keep their file size, so an explicit limit is refused here; the property defaults
        // above apply to the merged image alone.
        Fail(oxsdk::SetContextError(context, kErrParametersClash, kSizeLimitClash));
    }
    return limits;
}

// ---- Header and sections ---------------------------------------------------------------

int ColorChannelsOf(uint16_t mode)
{
    switch (mode) {
    case kModeRgb:
        return 3;
    case kModeCmyk:
        return 4;
    default:
        // The remaining modes take their colour from a single channel; further channels count as
        // lying beyond the colours.
        return 1;
    }
}

bool SupportedMode(uint16_t mode) { return mode <= kModeCmyk || mode == kModeMultichannel || mode == kModeDuotone; }

// Everything later steps divide by or size buffers from is checked here, first.
void CheckHeader(const PsdHeader& h)
{
    // Tested first, so that a file of another kind is reported as the wrong type and not as
    // damaged.
    if (h.signature != kPsdSignature)
        Fail(kErrFileTypeWrong);
    if (h.version != kPsdVersion && h.version != kPsbVersion)
        Fail(kErrUnsupportedFeatures);
    const uint32_t maxSide = h.version == kPsbVersion ? kMaxSidePsb : kMaxSidePsd;
    if (h.width == 0 || h.height == 0 || h.width > maxSide || h.height > maxSide)
        Fail(kErrFileMangled);
    const bool depthKnown = h.depth == 1 || h.depth == 8 || h.depth == 16 || h.depth == 32;
    // One-bit depth and bitmap mode are accepted only together: depth 1 with RGB fails, and so
    // does depth 8 with bitmap. Lab is a named mode but not a supported one.
    if (!depthKnown || (h.depth == 1) != (h.mode == kModeBitmap) || !SupportedMode(h.mode))
        Fail(kErrUnsupportedFeatures);
    // The colour channels must all be there, so a CMYK file with three channels is refused before
    // a decoder looks for the fourth.
    if (h.channels == 0 || h.channels > kMaxChannels || h.channels < ColorChannelsOf(h.mode))
        Fail(kErrFileMangled);
}

void ReadHeader(PsdStream& in, PsdReadState& state)
{
    // The record includes the length word of the colour mode data, which leaves the stream at the
    // first byte of that data.
    in.record(&state.header, kPsdHeaderLayout);
    CheckHeader(state.header);
    state.colorChannels = ColorChannelsOf(state.header.mode);
}

// The type the colour mode gives; the alpha variant when the preview alpha asks for one
// and the file has a channel beyond the colours.
void PsdModeToRasterType(PsdReadState& state)
{
    const PsdHeader& h = state.header;
    // An RGB file with four channels and preview alpha 1 becomes RGBA-32; with three channels it
    // stays RGB-24. Gray and palette types have no alpha variant here. Read calls this a second
    // time when it changes previewAlpha, which works because only the type and the channel map are
    // set.
    const bool alpha = state.previewAlpha != 0 && h.channels > state.colorChannels;
    // Pixels hold blue first: file channel 0, red, goes to byte 2 and channel 2, blue, to byte 0.
    // The alpha keeps byte 3.
    static constexpr uint8_t kRgbMap[5] = {2, 1, 0, 3, 4};
    // The four inks are stored in reverse, black in byte 0 and cyan in byte 3, with the alpha
    // behind them in byte 4.
    static constexpr uint8_t kCmykMap[5] = {3, 2, 1, 0, 4};
    switch (h.mode) {
    case kModeBitmap:
        state.rasterType = kRasterTypePal8;
        break;
    case kModeIndexed:
    case kModeDuotone:
        // Colour data of another length is no 256-entry palette, so the indices or duotone values
        // are shown as gray.
        state.rasterType = h.colorModeDataLength == kPaletteBytes ? kRasterTypePal8 : kRasterTypeGray8;
        break;
    case kModeRgb:
        state.rasterType = alpha ? kRasterTypeRGBA32 : kRasterTypeRGB24;
        std::memcpy(state.channelMap, kRgbMap, 5);
        break;
    case kModeCmyk:
        state.rasterType = alpha ? kRasterTypeCMYKA40 : kRasterTypeCMYK32;
        std::memcpy(state.channelMap, kCmykMap, 5);
        break;
    case kModeGrayscale:
    case kModeMultichannel:
        state.rasterType = kRasterTypeGray8;
        break;
    default:
        Fail(kErrUnsupportedFeatures);
    }
}

void NewPalette(PsdReadState& state, int count, const uint8_t* rgb)
{
    // The holder in the state owns the palette until MakeComposite passes it to the raster, so a
    // failure in between still releases it.
    int code = oxsdk::CallForCode(&OxSDK_ImagePalSuite::New, count, &state.palette.reset());
    if (code != kErrNone)
        Fail(code);
    if (uint8_t* entries = oxsdk::CallForValue(&OxSDK_ImagePalSuite::GetEntries, nullptr, state.palette.get()))
        std::memcpy(entries, rgb, size_t(3 * count));
}

void PsdReadColorModeData(PsdStream& in, PsdReadState& state)
{
    const uint32_t length = state.header.colorModeDataLength;
    if (state.header.mode == kModeBitmap) {
        in.skip(length);
        // Index 0 is white and index 1 black, so a set bit in a bitmap file is a black pixel.
        static constexpr uint8_t kWhiteBlack[6] = {255, 255, 255, 0, 0, 0};
        NewPalette(state, 2, kWhiteBlack);
        return;
    }
    // The length alone is not enough: an RGB file may carry 768 bytes here too, but its raster
    // takes no palette. Skipping keeps the stream in step for the image resources.
    if (length != kPaletteBytes || state.rasterType != kRasterTypePal8) {
        in.skip(length);
        return;
    }
    uint8_t planes[kPaletteBytes], rgb[kPaletteBytes];
    in.bytes(planes, kPaletteBytes);
    // The file stores all reds, then all greens, then all blues. Entry 5 is gathered from bytes 5,
    // 261 and 517 and lands in rgb[15] to rgb[17].
    for (int i = 0; i < 256; ++i)
        for (int plane = 0; plane < 3; ++plane)
            rgb[3 * i + plane] = planes[256 * plane + i];
    NewPalette(state, 256, rgb);
}

// 16.16 fixed point: a signed integer part and an unsigned fraction.
float Fixed(uint32_t value) { return float(int16_t(value >> 16)) + float(value & 0xFFFF) / 65536.0f; }

void ReadResolution(PsdStream& in, PsdReadState& state, uint32_t size)
{
    struct {
        uint32_t x;
        uint16_t xUnit, widthUnit;
        uint32_t y;
        uint16_t yUnit, heightUnit;
    } record{};
    static_assert(sizeof record == 16, "natural layout of \"422422\"");
    // A block too short for the record leaves the 72 dpi defaults standing; the caller seeks past
    // it.
    if (size < sizeof record)
        return;
    in.record(&record, L"422422");
    // 0x00480000 gives 72.0 and 0x00488000 gives 72.5.
    state.xDpi = Fixed(record.x);
    state.yDpi = Fixed(record.y);
    // One unit is kept for both axes, the horizontal one.
    state.resolutionUnit = record.xUnit;
}

void ReadProfile(PsdStream& in, PsdReadState& state, uint32_t size)
{
    // The caller has already checked size against the section's end, so a false length fails
    // before this allocation. The raw bytes are kept beside the opened profile because Complete
    // attaches them even when no colour device took them.
    state.profileBytes.resize(size);
    in.bytes(state.profileBytes.data(), size);
    state.colorProfile.open(state.profileBytes);
}

void PsdReadImageResources(PsdStream& in, PsdReadState& state, uint64_t length)
{
    const int64_t end = in.tell() + int64_t(length);
    // A block is at least its signature, id, empty name and size: 12 bytes.
    while (end - in.tell() >= 12) {
        const uint32_t signature = in.u32();
        const uint16_t id = in.u16();
        const uint8_t nameLength = in.u8();
        in.need(nameLength | 1u, end);
        // The length byte is already consumed, so an odd count must follow to make the total even:
        // an empty name leaves 1 byte, a name of 3 leaves 3, a name of 4 leaves 5.
        in.skip(nameLength | 1u); // the name with its length byte padded to an even size
        in.need(4, end);
        const uint32_t size = in.u32();
        // Widened first, so that rounding up 0xFFFFFFFF does not wrap to zero.
        const uint64_t padded = uint64_t(size) + (size & 1);
        // The check uses the unpadded size, so a last block without its padding byte is still
        // accepted; next then reaches end and the loop stops.
        in.need(size, end);
        const int64_t dataStart = in.tell();
        if (signature == kResourceSignature && id == kResolutionResource)
            ReadResolution(in, state, size);
        else if (signature == kResourceSignature && id == kProfileResource)
            ReadProfile(in, state, size);
        // Counted from the start of the data and not from the current position, since a handler
        // may have read all, part or none of the block.
        const int64_t next = dataStart + int64_t(padded);
        if (next >= end)
            break;
        in.seek(next);
    }
}

void ReadImageResourceSection(PsdStream& in, PsdReadState& state)
{
    // This length has 32 bits in both versions, unlike the lengths of the layer section.
    const uint64_t length = in.u32();
    in.need(length);
    const int64_t start = in.tell();
    if (length)
        PsdReadImageResources(in, state, length);
    // Sets the position whatever the block loop left behind, including a tail too short to be a
    // block.
    in.seek(start + int64_t(length));
}

uint64_t PsdReadLength(PsdStream& in, const PsdReadState& state) { return in.length(state.psb()); }

// The layer and mask section's lengths and the layer count; true when the section holds
// layer info. The stream is left at the section's end; with readRecords, behind the layer
// records instead, at the first layer's channel data.
bool ReadLayerSection(PsdStream& in, PsdReadState& state, bool readRecords)
{
    const uint64_t length = PsdReadLength(in, state);
    in.need(length);
    const int64_t end = in.tell() + int64_t(length);
    state.layerAndMaskEnd = end;
    bool layerInfo = false;
    if (length) {
        // The inner length field must itself fit in the section before it is read: 8 bytes in the
        // large version, otherwise 4.
        in.need(state.psb() ? 8 : 4, end);
        const uint64_t infoLength = PsdReadLength(in, state);
        in.need(infoLength, end);
        // Anything shorter cannot hold the 16-bit layer count and is treated as no layer info.
        if (infoLength >= 2) {
            int count = in.i16();
            // The sign is a flag on top of the count: -3 means three layers and a merged image
            // whose background is not opaque.
            if (count < 0) {
                state.opaqueBackground = false;
                count = -count;
            }
            state.declaredLayers = count;
            layerInfo = true;
            if (readRecords) {
                // The end is measured from before the count word, which is already read. With
                // layer info at 1000 and length 500, tell() is 1002 and the end comes to 1500.
                PsdReadLayerRecords(in, state, in.tell() - 2 + int64_t(infoLength), count);
                // Leaves without the seek below, because PsdLoadLayers continues from the channel
                // data.
                return true;
            }
        }
    }
    in.seek(end);
    return layerInfo;
}

void ReadSectionsBeforePixels(PsdStream& in, PsdReadState& state, bool* layerInfo, bool* layerSection,
                              bool readRecords = false)
{
    // Comes before the colour mode data, which builds a 256-entry palette only if the type is
    // already Pal-8.
    PsdModeToRasterType(state);
    PsdReadColorModeData(in, state);
    ReadImageResourceSection(in, state);
    // Used to tell an empty section from one with content, with or without layer info. In a
    // version 1 file a section at 2000 with length 0 ends at 2004, which is just its length field,
    // so layerSection is false.
    const int64_t sectionStart = in.tell();
    *layerInfo = ReadLayerSection(in, state, readRecords);
    *layerSection = state.layerAndMaskEnd > sectionStart + (state.psb() ? 8 : 4);
}

// ---- The merged image -----------------------------------------------------------------

void TargetSize(PsdReadState& state, const Limits& limits)
{
    const bool limited = state.sizeLimitInForce;
    // A limit of 0 leaves that side free, so without limits the target is the file's own size.
    const oxsdk::LoadSize size = oxsdk::LimitLoadSize(state.header.width, state.header.height,
                                                      limited ? limits.width : 0, limited ? limits.height : 0);
    state.targetWidth = size.width;
    state.targetHeight = size.height;
}

void Check(int code)
{
    if (code != kErrNone)
        Fail(code);
}

void MakeComposite(PsdReadState& state, oxsdk::RasterHolder& raster)
{
    RasterInfo info{};
    info.size = sizeof info;
    info.rasterType = state.rasterType;
    info.right = state.targetWidth;
    info.bottom = state.targetHeight;
    info.xDpi = state.xDpi;
    info.yDpi = state.yDpi;
    info.handleX = L"";
    info.handleY = L"";
    info.blend = L"";
    Check(oxsdk::CallForCode(&OxSDK_RasterSuite::NewFromInfo, &info, &raster));
    Raster* r = raster.get();
    // Ownership moves to the raster here, and the state's holder is left empty.
    if (state.palette)
        oxsdk::CallVoid(&OxSDK_RasterSuite::SetPalette, r, state.palette.release());
    oxsdk::CallVoid(&OxSDK_RasterSuite::SetResolution, r, state.xDpi, state.yDpi);
    oxsdk::CallForCode(&OxSDK_RasterSuite::SetBlend, r, L"Normal");
    oxsdk::CallForCode(&OxSDK_RasterSuite::SetHandle, r, L"Left", L"Top");
    oxsdk::CallForValue(&OxSDK_RasterSuite::SetOpacity, 0, r, uint8_t(255));
    oxsdk::CallVoid(&OxSDK_RasterSuite::SetOrigin, r, 0, 0);
}

// The merged image into a new raster that replaces the context's object.
void ReadMergedImage(PsdStream& in, PsdReadState& state, PipeContext* context)
{
    // The merged image opens with this word, so the stream must stand exactly at the end of the
    // layer section.
    const uint16_t compression = in.u16();
    oxsdk::RasterHolder composite;
    MakeComposite(state, composite);
    const int k = state.previewAlpha;
    oxsdk::RasterHolder plane;
    PsdChannelRange range;
    range.count = state.header.channels;
    // Preview alpha 1 is the first channel after the colours, which the channel map already sends
    // to the alpha byte. A higher number needs a plane of its own: 2 in an RGB file requires five
    // channels and picks channel 3 + 2 - 1 = 4.
    if (k > 1 && state.header.channels >= k + state.colorChannels) {
        Check(oxsdk::CallForCode(&OxSDK_RasterSuite::New, state.targetWidth, state.targetHeight, int(kRasterTypeAlpha8),
                                 &plane));
        range.alphaPlane = plane.get();
        range.alphaPlaneChannel = state.colorChannels + k - 1;
    }
    Check(compression == 0 ? PsdDecodeChannelsRaw(state, composite.get(), range)
                           : PsdDecodeChannelsRle(state, composite.get(), range));
    if (plane) {
        // The picked plane is copied in after decoding, replacing whatever the alpha byte holds;
        // when no alpha offset is reported it is dropped.
        const int alphaByte = oxsdk::CallForValue(&OxSDK_RasterSuite::GetAlphaOffset, -1, composite.get());
        if (alphaByte >= 0)
            Check(oxsdk::CallForCode(&OxSDK_RasterSuite::CopyChannel, composite.get(), plane.get(), alphaByte, 0));
    }
    // The media made by Read is replaced only after decoding has succeeded, and release() passes
    // the raster to the context so that the holder does not dispose of it as well.
    oxsdk::CallForCode(&OxSDK_PipeObjSuite::DisposeAndClear, &context->target);
    context->target = oxsdk::AsPipeObj(composite.release());
}

void Complete(PsdReadState& state, PipeContext* context)
{
    PipeObj* result = context->target;
    // previewAlphaParam is tested too, because the layer steps may have used previewAlpha up by
    // now.
    if (!state.opaqueBackground || state.previewAlpha != 0 || state.previewAlphaParam != 0)
        oxsdk::CallVoid(&OxSDK_PipeObjSuite::SetFlags, result, kPipeObjFlattenAlpha);
    AttachProfileBytes(result, state.profileBytes);
    // An attach failure fails the whole read, although the result is already in the context.
    if (state.colorProfile)
        Check(state.colorProfile.attachTo(result));
}

void Read(PipeContext* context, PsdStream& in, PsdReadState& state)
{
    const Limits limits = ReadParameters(context, state);
    // The parameters come first so that a clash leaves the context's old object in place; from
    // here on it is gone, whatever the file turns out to be.
    oxsdk::CallForCode(&OxSDK_PipeObjSuite::DisposeAndClear, &context->target);
    context->target = nullptr;
    ReadHeader(in, state);
    TargetSize(state, limits);
    Media* media = nullptr;
    // Needed in both modes: PsdLoadLayers adds to the media that is the context's object, and
    // ReadMergedImage later replaces it.
    Check(oxsdk::CallForCode(&OxSDK_MediaSuite::New, &media, state.targetWidth, state.targetHeight));
    context->target = oxsdk::AsPipeObj(media);
    bool layerInfo = false, layerSection = false;
    ReadSectionsBeforePixels(in, state, &layerInfo, &layerSection, !state.collapsed);
    // Without layer info, a request for layers falls through to the merged image; the stream
    // already stands at the section's end in that case.
    if (!state.collapsed && layerInfo) {
        // Layers mode: the layers are the result; an empty layer info leaves the empty media.
        PsdLoadLayers(in, state, context, state.selection, state.visibleOnly);
        Complete(state, context);
        return;
    }
    // The caller's PreviewAlpha is left alone if given. Otherwise a negative layer count turns the
    // alpha on: an RGB file with four channels goes from RGB-24 to RGBA-32. The type must be
    // worked out again before MakeComposite uses it.
    if (layerSection && !state.previewAlphaGiven) {
        state.previewAlpha = state.opaqueBackground ? 0 : 1;
        PsdModeToRasterType(state);
    }
    ReadMergedImage(in, state, context);
    Complete(state, context);
}

// Runs the body and returns its outcome as a code, so that no exception crosses into the host,
// which expects plain return values. Locals of the body are released on the way out.
template <class Body>
int AtEdge(Body&& body)
{
    try {
        body();
        return kErrNone;
    } catch (int code) {
        return code;
    } catch (const std::bad_alloc&) {
        return kErrInsufficientMemory;
    } catch (...) {
        return kErrUnknownException;
    }
}

} // namespace

int PsdProbe(PipeContext*, PiffHandle* file, int* score)
{
    // Written before the file is looked at, so the score means something only together with a
    // return of 0.
    if (score)
        *score = FileFormatScoreCertain;
    PsdHeader header{};
    const int code = AtEdge([&] {
        PsdStream in(file);
        const int64_t start = in.tell();
        const bool whole = oxsdk::CallForValue(&OxSDK_PiffSuite::ReadStructBE, uint8_t(0), static_cast<void*>(&header),
                                               kPsdHeaderLayout, file) != 0;
        // Puts the stream back before the verdict, whether or not the record could be read in
        // full.
        in.seekQuietly(start);
        if (!whole || header.signature != kPsdSignature)
            Fail(kErrFileTypeWrong);
    });
    // Whatever went wrong, the answer is that the file is of another type. Only the signature is
    // tested; an unsupported version or mode shows up in PsdRead.
    return code == kErrNone ? kErrNone : static_cast<int>(kErrFileTypeWrong);
}

int PsdInfo(PipeContext*, PiffHandle* file, StringDict* info)
{
    auto set = [info](const wchar_t* key, int value) {
        oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetInt, info, key, value);
    };
    auto setDouble = [info](const wchar_t* key, double value) {
        oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetDouble, info, key, value);
    };
    // The code is dropped, and the call answers 0 even for a file it cannot read. The sections are
    // all read before the first key is set, so such a file adds no keys.
    AtEdge([&] {
        PsdStream in(file);
        PsdReadState state;
        state.stream = file;
        ReadHeader(in, state);
        bool layerInfo = false, layerSection = false;
        ReadSectionsBeforePixels(in, state, &layerInfo, &layerSection);
        // The declared count is enough here, as the records are not read.
        if (layerInfo)
            set(L"Layers", state.declaredLayers);
        set(L"Width", int(state.header.width));
        set(L"Height", int(state.header.height));
        // No parameters are read in this call, so previewAlpha stays 0 and the name is that of the
        // type without alpha.
        oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySet, info, L"Format", RasterTypeName(state.rasterType));
        setDouble(L"XDpi", state.xDpi);
        setDouble(L"YDpi", state.yDpi);
        set(L"ResolutionUnits", state.resolutionUnit);
        // Unit 2 reports per centimetre: 300 dpi gives 300 / 2.54, about 118.11. For other units
        // the dpi value is passed on unchanged.
        const double perUnit = state.resolutionUnit == 2 ? 2.54 : 1.0;
        setDouble(L"XResolution", state.xDpi / perUnit);
        setDouble(L"YResolution", state.yDpi / perUnit);
        // Empty when no profile was opened or it has no name, and then the key is left out.
        const std::wstring profile = state.colorProfile.name();
        if (!profile.empty())
            oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySet, info, L"Profile", profile.c_str());
    });
    return kErrNone;
}

int PsdRead(PipeContext* context, PiffHandle* file)
{
    // Stream and state live inside the body, so a palette or profile not yet handed over is
    // released on success and on failure.
    return AtEdge([&] {
        PsdStream in(file);
        PsdReadState state;
        state.stream = file;
        Read(context, in, state);
    });
}

} // namespace layerdeck
