/*
 * Reads a document's layers in two passes and turns them into host rasters. PsdReadLayerRecords
 * must run first: it parses the records, works out where each channel's data lies and carries
 * hidden flags down through the groups. PsdLoadLayers then seeks to that data, decodes it with the
 * channel decoders, applies the merged image's alpha and the layer's mask, and adds the raster to
 * the media. PsdReadState carries the offsets and the marks for the document's alpha from one step
 * to the next. Errors leave as thrown int codes, and a raster holder owns its raster until the
 * media has taken it.
 */
#include "pipeDevices/Layerdeck/PsdLayers.h"

#include "pipeDevices/Layerdeck/PsdChannels.h"
#include "pipeDevices/Layerdeck/PsdStream.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

namespace layerdeck {

namespace {

[[noreturn]] void Fail(int code) { throw code; }

// Turns a host call's code into a throw, so the steps after it can rely on its success.
void Check(int code)
{
    if (code != kErrNone)
        Fail(code);
}

// Packs four characters with the first in the highest byte, the order in which the key is read
// from the file: "norm" becomes 0x6E6F726D. Shorter keys such as "hue " are padded, and the blank
// is part of the key.
constexpr uint32_t Key(const char (&k)[5])
{
    return uint32_t(uint8_t(k[0])) << 24 | uint32_t(uint8_t(k[1])) << 16 | uint32_t(uint8_t(k[2])) << 8 | uint8_t(k[3]);
}

struct BlendRow {
    uint32_t key;
    const wchar_t* name;
};

// clang-format off
constexpr BlendRow kBlendKeyTable[] = {
    {Key("norm"), L"Normal"},     {Key("dark"), L"Darken"},       {Key("lite"), L"Lighten"},
    {Key("hue "), L"Hue"},        {Key("sat "), L"Saturation"},   {Key("colr"), L"Color"},
    {Key("lum "), L"Luminosity"}, {Key("mul "), L"Multiply"},     {Key("scrn"), L"Screen"},
    {Key("diss"), L"Dissolve"},   {Key("over"), L"Overlay"},      {Key("hLit"), L"Hardlight"},
    {Key("sLit"), L"Softlight"},  {Key("diff"), L"Difference"},   {Key("smud"), L"Exclusion"},
    {Key("div "), L"Dodge"},      {Key("idiv"), L"Burn"},         {Key("lbrn"), L"LinearBurn"},
    {Key("lddg"), L"LinearDodge"},{Key("vLit"), L"VividLight"},   {Key("lLit"), L"LinearLight"},
    {Key("pLit"), L"PinLight"},   {Key("hMix"), L"HardMix"},      {Key("lgCl"), L"LighterColor"},
    {Key("dkCl"), L"DarkerColor"},
};
// clang-format on
static_assert(std::size(kBlendKeyTable) == 25);

constexpr int kMaskIgnored = 1; // mask flags: not relative to the layer, not applied
constexpr int kMaskDisabled = 2;
constexpr int kMaskInverted = 4;
constexpr uint16_t kZipCompression = 2, kZipPredictedCompression = 3;
constexpr const wchar_t* kZipRefused = L"Layer channels compressed with ZIP are not supported";

bool IsOneOf(const std::string& name, const char* a, const char* b) { return name == a || name == b; }

// A name that is not valid UTF-8 becomes an empty one rather than an error. Callers therefore
// treat it like a layer without a name.
std::wstring DecodedName(const std::string& bytes)
{
    return PsdValidUtf8(bytes) ? oxsdk::FromUtf8(bytes) : std::wstring();
}

// ---- Records ----------------------------------------------------------------------------

int32_t Side(int64_t from, int64_t to)
{
    // Edges in reverse order are damage, while equal edges give a side of 0.
    if (to < from)
        Fail(kErrFileMangled);
    // The subtraction is done in 64 bits: edges of -2147483648 and 2147483647 lie 4294967295
    // apart, more than an int32_t holds.
    if (to - from > INT32_MAX)
        Fail(kErrRasterPixelLimit);
    return int32_t(to - from);
}

// Maps a channel id to its slot in the record's offset and length arrays: colours first, then id
// -1, then id -2. In RGB these are slots 0 to 2, 3 and 4. Any other id gives -1 and gets no slot.
int Slot(const PsdReadState& state, int id)
{
    const int n = state.colorChannels;
    if (id >= 0 && id < n)
        return id;
    if (id == -1)
        return n;
    if (id == -2)
        return n + 1;
    return -1;
}

void ReadMaskData(PsdStream& in, PsdLayerRecord& layer, int64_t extraEnd)
{
    in.need(4, extraEnd);
    const uint32_t length = in.u32();
    in.need(length, extraEnd);
    const int64_t end = in.tell() + length;
    // Four coordinates and two single bytes make 18. A shorter block leaves the record's mask
    // fields as they were, and the seek at the end passes over whatever follows the 18 bytes.
    if (length >= 18) {
        const int32_t top = int32_t(in.u32()), left = int32_t(in.u32());
        const int32_t bottom = int32_t(in.u32()), right = int32_t(in.u32());
        layer.maskDefault = in.u8();
        layer.maskFlags = in.u8();
        layer.maskHeight = Side(top, bottom);
        layer.maskWidth = Side(left, right);
        layer.maskTop = top;
        layer.maskLeft = left;
        // Makes the mask's corner relative to the layer's: a mask top of 120 in a layer with top
        // 100 becomes 20. PsdApplyLayerMask counts its rows and columns from there.
        if (!(layer.maskFlags & kMaskIgnored)) {
            layer.maskTop -= layer.top;
            layer.maskLeft -= layer.left;
        }
        if (layer.maskFlags & kMaskDisabled)
            layer.maskHeight = 0;
    }
    in.seek(end);
}

void ReadExtraData(PsdStream& in, PsdLayerRecord& layer, int64_t infoEnd)
{
    in.need(layer.extraLength, infoEnd);
    // Every inner block is checked against this end, so a wrong length cannot reach into the next
    // record.
    const int64_t extraEnd = in.tell() + layer.extraLength;
    ReadMaskData(in, layer, extraEnd);
    in.need(4, extraEnd);
    const uint32_t ranges = in.u32();
    in.need(ranges, extraEnd);
    in.skip(ranges);
    in.need(1, extraEnd);
    const uint8_t nameLength = in.u8();
    in.need(nameLength, extraEnd);
    layer.name.resize(nameLength);
    in.bytes(layer.name.data(), nameLength);
    // The rest (the name's padding and the additional layer information) is passed over.
    in.seek(extraEnd);
}

// A negative offset marks a channel that the record did not list. RGB needs three colour channels,
// CMYK four and the other modes one; greyscale is let through without the test.
void CheckColourChannels(const PsdReadState& state, const PsdLayerRecord& layer)
{
    const int mode = state.header.mode;
    if (mode == kModeGrayscale)
        return;
    const int needed = mode == kModeRgb ? 3 : mode == kModeCmyk ? 4 : 1;
    for (int c = 0; c < needed; ++c)
        if (layer.offset[c] < 0)
            Fail(kErrUnsupportedFeatures);
}

// Parses one record. The running total is shared by all records, because the channel data of all
// layers follows the last record in one block. With lengths 100, 60 and 60 the offsets are 0, 100
// and 160, and the next layer starts at 220. The offsets become file positions once
// channelDataStart is known.
void ReadRecord(PsdStream& in, PsdReadState& state, PsdLayerRecord& layer, int64_t infoEnd, int64_t& running)
{
    // Four coordinates of four bytes and the two-byte channel count.
    in.need(18, infoEnd);
    const int32_t top = int32_t(in.u32()), left = int32_t(in.u32());
    const int32_t bottom = int32_t(in.u32()), right = int32_t(in.u32());
    layer.top = top;
    layer.left = left;
    layer.height = Side(top, bottom);
    layer.width = Side(left, right);
    layer.channelCount = in.u16();
    // A two-byte id and a length of eight bytes in PSB or four in PSD.
    const int entrySize = state.psb() ? 10 : 6;
    in.need(uint64_t(layer.channelCount) * entrySize, infoEnd);
    const uint64_t room = uint64_t(infoEnd - in.tell());
    for (int i = 0; i < layer.channelCount; ++i) {
        const int16_t id = in.i16();
        const uint64_t length = in.length(state.psb());
        // Channel data lies inside the layer info; a longer channel is damage.
        if (length > room)
            Fail(kErrFileTooShort);
        // Entries past the record's room still count in the offsets, so later layers stay right.
        if (i < kMaxLayerChannelEntries)
            layer.channels[i] = {id, int64_t(length)};
        // If an id occurs twice, the later entry replaces the earlier one, yet both lengths count
        // in the running total.
        if (const int slot = Slot(state, id); slot >= 0) {
            layer.offset[slot] = running;
            layer.length[slot] = int64_t(length);
        }
        running += int64_t(length);
        // Tested after each addition, so the total stays within the room left and cannot overflow
        // over many entries.
        if (uint64_t(running) > room)
            Fail(kErrFileTooShort);
    }
    CheckColourChannels(state, layer);
    in.need(16, infoEnd);
    layer.blendSignature = in.u32();
    layer.blendKey = in.u32();
    layer.opacity = in.u8();
    layer.clipping = in.u8();
    layer.flags = in.u8();
    layer.filler = in.u8();
    layer.extraLength = in.u32();
    // A clipped layer gets the hidden bit as well, so it is treated as hidden from here on.
    if (layer.clipping)
        layer.flags |= 2;
    if (layer.extraLength)
        ReadExtraData(in, layer, infoEnd);
}

// The bottom layer tells whether the document's background is opaque: a layer named
// "Background", not hidden, transparency protected and without an extra channel.
void OpaqueBackgroundTest(PsdReadState& state)
{
    // The loop ends at the first layer that is neither a group marker nor empty. The flag can
    // change only if that is layer 0 and it has a name; otherwise it keeps the value it came with.
    for (size_t i = 0; i < state.layers.size(); ++i) {
        const PsdLayerRecord& layer = state.layers[i];
        if (layer.groupMarker() || layer.empty())
            continue;
        if (i == 0 && !layer.name.empty()) {
            const bool background =
                (layer.flags & 3) == 1 && layer.channelCount == state.colorChannels && layer.name == "Background";
            if (!background)
                state.opaqueBackground = false;
        }
        return;
    }
}

// From the top of the stack down: every layer inside a hidden group is hidden, at any depth.
void NestGroups(PsdReadState& state)
{
    // Counts the groups open around the current layer. Going down the stack, a group's own marker
    // comes before its contents and the closing marker after them.
    int depth = 0;
    int hiddenFrom = -1; // the depth outside the group that hid its layers
    for (size_t i = state.layers.size(); i-- > 0;) {
        PsdLayerRecord& layer = state.layers[i];
        // A clipped marker is handled like an ordinary layer and does not change the depth.
        if (!layer.groupMarker() || layer.clipping) {
            if (hiddenFrom >= 0)
                layer.flags |= 2;
            continue;
        }
        const bool closer = IsOneOf(layer.name, "</Layer group>", "</Layer set>");
        if (closer && !layer.hidden()) {
            // A closing marker with no group open is refused. Groups still open at the bottom of
            // the stack are accepted.
            if (--depth < 0)
                Fail(kErrAdjustmentLayer);
            // Back at the depth where hiding began, so the layers below are no longer affected.
            if (depth == hiddenFrom)
                hiddenFrom = -1;
        } else {
            // Only the outermost hidden group is remembered. If it starts at depth 0, a hidden
            // group inside it leaves hiddenFrom at 0, and hiding lasts until the outer group
            // closes.
            if (hiddenFrom < 0 && layer.hidden())
                hiddenFrom = depth;
            ++depth;
        }
    }
}

// ---- Pixels -----------------------------------------------------------------------------

RasterType AlphaType(const PsdReadState& state)
{
    return state.header.mode == kModeCmyk ? kRasterTypeCMYKA40 : kRasterTypeRGBA32;
}

RasterType OpaqueType(const PsdReadState& state)
{
    return state.header.mode == kModeCmyk ? kRasterTypeCMYK32 : kRasterTypeRGB24;
}

// Only these two modes choose between a raster type with alpha and one without. Layers in other
// modes take the document's raster type.
bool ColourDocument(const PsdReadState& state)
{
    return state.header.mode == kModeRgb || state.header.mode == kModeCmyk;
}

bool ApplicableMask(const PsdReadState& state, const PsdLayerRecord& layer)
{
    return layer.offset[state.colorChannels + 1] >= 0 && !(layer.maskFlags & kMaskIgnored);
}

// A layer with any channel beyond its colours, or a mask to apply, keeps an alpha.
RasterType LayerType(const PsdReadState& state, const PsdLayerRecord& layer)
{
    // An RGB layer with three channels becomes RGB24 and one with four RGBA32. PsdLoadLayer and
    // PsdCreateLayerRaster can still raise the result to the alpha type when the document's extra
    // channel is to be used.
    if (!ColourDocument(state))
        return state.rasterType;
    if (ApplicableMask(state, layer) || layer.channelCount > state.colorChannels)
        return AlphaType(state);
    return OpaqueType(state);
}

// Runs after the pixels are read, since TakeDocumentAlpha may have moved the layer's corner to 0,
// 0. An unknown blend key falls back to "Normal", and a failure to set an attribute does not stop
// the load.
void SetAttributes(Raster* raster, const PsdLayerRecord& layer)
{
    const wchar_t* blend = PsdBlendName(layer.blendKey);
    oxsdk::CallForCode(&OxSDK_RasterSuite::SetBlend, raster, blend ? blend : L"Normal");
    oxsdk::CallForCode(&OxSDK_RasterSuite::SetHandle, raster, L"Left", L"Top");
    oxsdk::CallForValue(&OxSDK_RasterSuite::SetOpacity, 0, raster, layer.opacity);
    oxsdk::CallVoid(&OxSDK_RasterSuite::SetOrigin, raster, layer.left, layer.top);
}

void NewRaster(const PsdReadState& state, const PsdLayerRecord& layer, RasterType type, oxsdk::RasterHolder& out)
{
    RasterInfo info{};
    info.size = sizeof info;
    info.rasterType = type;
    info.left = layer.left;
    info.top = layer.top;
    // The right and bottom edges are computed in 64 bits and capped. The test below then finds the
    // cap: left 2147483000 with width 1000 is capped at 2147483647, which leaves 647 instead of
    // 1000, and the layer is refused.
    info.right = int32_t(int64_t(layer.left) + layer.width > INT32_MAX ? INT32_MAX : layer.left + layer.width);
    info.bottom = int32_t(int64_t(layer.top) + layer.height > INT32_MAX ? INT32_MAX : layer.top + layer.height);
    if (int64_t(info.right) - info.left != layer.width || int64_t(info.bottom) - info.top != layer.height)
        Fail(kErrFileMangled);
    info.xDpi = state.xDpi;
    info.yDpi = state.yDpi;
    info.handleX = L"";
    info.handleY = L"";
    info.blend = L"";
    info.opacity = 255;
    Check(oxsdk::CallForCode(&OxSDK_RasterSuite::NewFromInfo, &info, &out.reset()));
    oxsdk::CallVoid(&OxSDK_RasterSuite::SetResolution, out.get(), state.xDpi, state.yDpi);
}

// Reads the word in front of a channel's data. Zero means raw rows; callers treat any other value
// returned from here as PackBits.
uint16_t ReadCompression(PsdStream& in, PipeContext* context)
{
    const uint16_t compression = in.u16();
    if (compression == kZipCompression || compression == kZipPredictedCompression)
        Fail(oxsdk::SetContextError(context, kErrUnsupportedFeatures, kZipRefused));
    return compression;
}

// Direct access to a raster's pixels. The segment holder sits beside the row pointer so that the
// segment stays open as long as the pointer is used.
struct Rows {
    oxsdk::RasterSegHolder segment;
    uint8_t* first = nullptr;
    ptrdiff_t step = 0;
    int bytesPerPixel = 1;
};

void OpenRows(Raster* raster, int flags, Rows& rows)
{
    RasterInfo info{};
    info.size = sizeof info;
    Check(oxsdk::CallForCode(&OxSDK_RasterSuite::GetInfo, raster, &info));
    rows.bytesPerPixel = info.typeInfo ? info.typeInfo->bytesPerPixel : 1;
    Check(oxsdk::CallForCode(&OxSDK_RasterSuite::SegNew, raster, flags, 0, &rows.segment.reset()));
    RasterSegInfo seg{};
    seg.size = sizeof seg;
    // The segment covers the whole raster, so "first" is its top left pixel and rows are reached
    // by adding "step".
    const RasterRect rect{info.left, info.top, info.right, info.bottom};
    Check(oxsdk::CallForCode(&OxSDK_RasterSuite::SegGetRect, rows.segment.get(), &rect, &seg, &rows.first));
    if (!rows.first)
        Fail(kErrInsufficientMemory);
    rows.step = seg.rowStep;
}

constexpr int kSegRead = 1, kSegWrite = 2;

// The first layer takes the document's size (uncovered area white and opaque) so that the
// merged image's extra channel can become its alpha.
void EnlargeToDocument(PsdReadState& state, PsdLayerRecord& layer, oxsdk::RasterHolder& raster)
{
    const int W = int(state.header.width), H = int(state.header.height);
    // A layer that already covers the document keeps its raster, and its mask needs no shift
    // because the corner is 0, 0.
    if (layer.left == 0 && layer.top == 0 && layer.width == W && layer.height == H)
        return;
    const int type = oxsdk::CallForValue(&OxSDK_RasterSuite::GetType, 0, raster.get());
    oxsdk::RasterHolder large;
    Check(oxsdk::CallForCode(&OxSDK_RasterSuite::New, W, H, type, &large));
    const uint64_t white = ~uint64_t(0);
    Check(oxsdk::CallForCode(&OxSDK_RasterSuite::Fill, large.get(), static_cast<const void*>(&white)));
    // An empty layer has no rows to copy and ends up as the plain fill.
    if (!layer.empty()) {
        Rows from, to;
        OpenRows(raster.get(), kSegRead, from);
        OpenRows(large.get(), kSegRead | kSegWrite, to);
        // The copy is limited to the part of the layer inside the document. With left -20, width
        // 100 and a document 50 wide, columns 0 to 49 are filled from the layer's columns 20 to
        // 69.
        const int64_t x0 = std::max<int64_t>(layer.left, 0),
                      x1 = std::min<int64_t>(int64_t(layer.left) + layer.width, W);
        const int64_t y0 = std::max<int64_t>(layer.top, 0),
                      y1 = std::min<int64_t>(int64_t(layer.top) + layer.height, H);
        // The test of x0 against x1 keeps out a layer that lies wholly beside the document; its
        // negative width would turn into a huge size_t.
        for (int64_t y = y0; y < y1 && x0 < x1; ++y)
            std::memcpy(to.first + to.step * y + x0 * to.bytesPerPixel,
                        from.first + from.step * (y - layer.top) + (x0 - layer.left) * from.bytesPerPixel,
                        size_t(x1 - x0) * size_t(to.bytesPerPixel));
    }
    // The 72 dpi stands if the call leaves the values untouched.
    float x = 72, y = 72;
    oxsdk::CallVoid(&OxSDK_RasterSuite::GetResolution, raster.get(), &x, &y);
    oxsdk::CallVoid(&OxSDK_RasterSuite::SetResolution, large.get(), x, y);
    // The mask was placed relative to the layer's old corner.
    layer.maskTop += layer.top;
    layer.maskLeft += layer.left;
    // The record itself is changed, because the mask step and SetAttributes read the new corner
    // and size from it afterwards.
    layer.left = layer.top = 0;
    layer.width = W;
    layer.height = H;
    // The old raster goes before the caller's holder takes over the new one.
    raster.reset();
    *&raster = large.release();
}

// The merged image's extra channel k becomes the layer's alpha; the media is marked.
void TakeDocumentAlpha(PsdStream& in, PsdReadState& state, PipeContext* context, PsdLayerRecord& layer,
                       oxsdk::RasterHolder& raster)
{
    const int n = state.colorChannels, k = state.previewAlpha;
    // Cleared at once, so only the first layer to get here takes the document's alpha.
    state.previewAlpha = 0;
    EnlargeToDocument(state, layer, raster);
    oxsdk::RasterHolder plane;
    Check(oxsdk::CallForCode(&OxSDK_RasterSuite::New, int(state.header.width), int(state.header.height),
                             int(kRasterTypeAlpha8), &plane));
    if (state.documentChannels() < k + n)
        return;
    // The merged image starts behind the layer section with its own compression word. This moves
    // the stream away from the layer's data, so the mask step has to seek again.
    in.seek(state.layerAndMaskEnd);
    const uint16_t compression = in.u16();
    PsdChannelRange range;
    // In an RGB document k = 1 gives selector -3: the fourth channel is decoded and the others are
    // skipped. It lands in byte 0 of the one-byte plane and is then copied into the raster's
    // alpha.
    range.selector = -(n + k - 1);
    range.count = state.documentChannels();
    range.placement = PsdPlacement::SingleChannel;
    Check(compression == 0 ? PsdDecodeChannelsRaw(state, plane.get(), range)
                           : PsdDecodeChannelsRle(state, plane.get(), range));
    const int alphaByte = oxsdk::CallForValue(&OxSDK_RasterSuite::GetAlphaOffset, -1, raster.get());
    if (alphaByte < 0)
        return;
    Check(oxsdk::CallForCode(&OxSDK_RasterSuite::CopyChannel, raster.get(), plane.get(), alphaByte, 0));
    oxsdk::CallVoid(&OxSDK_PipeObjSuite::SetFlags, context->target, kPipeObjKeepAlpha);
}

// The mask's rows scale the layer's alpha; outside the mask its default colour decides.
// Rows of the mask above or below the layer are passed over without being counted through.
void PsdApplyLayerMask(PsdStream& in, PsdReadState& state, Raster* raster, const PsdLayerRecord& layer,
                       uint16_t compression, int64_t channelEnd)
{
    const int alphaByte = oxsdk::CallForValue(&OxSDK_RasterSuite::GetAlphaOffset, -1, raster);
    // Without an alpha byte there is nothing for the mask to scale.
    if (alphaByte < 0 || layer.empty())
        return;
    const int64_t t = layer.maskTop, l = layer.maskLeft, h = layer.maskHeight, w = layer.maskWidth;
    const int64_t W = layer.width, H = layer.height;
    // The mask's row buffer is one row of its width: sized like a raster's.
    const wchar_t* limitText = oxsdk::GetPropertyString(L"global.MaxRasterPixels");
    // Without the property the limit is 16384 * 16384 pixels. Base 0 also accepts a hexadecimal
    // value, and a limit of 0 or less turns the test off. Both sides fit in 31 bits, so their
    // product cannot overflow 64 bits.
    const long long limit = limitText && *limitText ? std::wcstoll(limitText, nullptr, 0) : 268435456LL;
    if (h > 0 && limit > 0 && (w > limit || h * w > limit))
        Fail(kErrRasterPixelLimit);
    std::vector<uint64_t> counts;
    const bool packed = compression != 0;
    if (h > 0 && w > 0) {
        const int word = state.psb() ? 4 : 2;
        const uint64_t countBytes = packed ? uint64_t(h) * word : 0;
        const uint64_t dataBytes = packed ? 0 : uint64_t(h) * uint64_t(w);
        // Runs before the count table is allocated, so its size is bounded by what the channel
        // holds.
        in.need(countBytes + dataBytes, channelEnd);
        if (packed) {
            counts.resize(size_t(h));
            for (uint64_t& c : counts)
                c = state.psb() ? in.u32() : in.u16();
        } else {
            // Raw rows get a count of w each, so skipTo works the same way for both kinds of data.
            counts.assign(size_t(h), uint64_t(w));
        }
    }
    // A packed row of w bytes takes at least two bytes a 128-byte run, so the row buffers
    // stay within a bounded multiple of what the file holds.
    const uint64_t smallest = packed && w > 0 ? 2 * ((uint64_t(w) + 127) / 128) : 0;
    for (int64_t i = std::max<int64_t>(-t, 0); i < h && i < H - t; ++i) {
        if (counts[size_t(i)] > uint64_t(2 * w) || counts[size_t(i)] < smallest)
            Fail(kErrFileMangled);
    }
    // The unpacker trusts its source: runs that need more than the row's count read on, at
    // most two bytes a pixel, which the buffer holds; they are refused after the unpack.
    std::vector<uint8_t> row(size_t(std::max<int64_t>(w, 0)) + 1), source(packed ? 2 * size_t(w) + 2 : 0);
    Rows alpha;
    OpenRows(raster, kSegRead | kSegWrite, alpha);
    // Any default colour other than 0 leaves the alpha outside the mask unchanged; 0 clears it.
    const bool keepOutside = layer.maskDefault != 0;
    const bool inverted = (layer.maskFlags & kMaskInverted) != 0;
    // Mask rows above the layer are passed over by their counts.
    int64_t next = 0; // the next mask row the stream stands at
    // Moves the stream to the given mask row with a single skip. For a mask that starts 10 rows
    // above the layer, the first call passes over rows 0 to 9; later calls find the stream in
    // place and skip nothing.
    auto skipTo = [&](int64_t index) {
        uint64_t bytes = 0;
        for (; next < index; ++next)
            bytes += counts[size_t(next)];
        in.need(bytes, channelEnd);
        in.skip(bytes);
    };
    // The layer's columns that the mask covers, counted from the layer's left edge.
    const int64_t x0 = std::max<int64_t>(l, 0), x1 = std::min<int64_t>(W, l + w);
    for (int64_t j = 0; j < H; ++j) {
        uint8_t* pixel = alpha.first + alpha.step * j + alphaByte;
        const int bpp = alpha.bytesPerPixel;
        const bool inside = h > 0 && w > 0 && j >= t && j < t + h;
        if (!inside) {
            if (!keepOutside)
                for (int64_t x = 0; x < W; ++x)
                    pixel[x * bpp] = 0;
            continue;
        }
        skipTo(j - t);
        // The increment keeps "next" in step with the stream, which stands behind this row once it
        // has been read.
        const uint64_t count = counts[size_t(next++)];
        if (packed) {
            in.need(count, channelEnd);
            in.bytes(source.data(), size_t(count));
            const uint8_t* from = source.data();
            uint8_t* to = row.data();
            if (oxsdk::CallForCode(&OxSDK_PackbitsSuite::Unpack, &from, &to, int(w)) != kErrNone ||
                uint64_t(from - source.data()) > count)
                Fail(kErrFileMangled);
        } else {
            // The room for all raw rows was checked before the loop.
            in.bytes(row.data(), size_t(w));
        }
        for (int64_t x = 0; x < W; ++x) {
            uint8_t& a = pixel[x * bpp];
            if (x < x0 || x >= x1) {
                if (!keepOutside)
                    a = 0;
                continue;
            }
            const unsigned m = row[size_t(x - l)];
            // The added 1 makes the ends exact: m = 255 keeps the alpha and m = 0 clears it. An
            // alpha of 200 with m = 127 gives 200 * 128 >> 8 = 100. The inverted form mirrors
            // this, so m = 0 keeps the alpha and m = 255 clears it.
            a = uint8_t(inverted ? a * (256 - m) >> 8 : a * (m + 1) >> 8);
        }
    }
}

// Fills the raster in a fixed order: the layer's own channels, then the document's alpha if it is
// still to be taken, then the mask. The mask must come last because it scales the alpha that the
// earlier steps have written.
void PsdReadLayerChannels(PsdStream& in, PsdReadState& state, PipeContext* context, PsdLayerRecord& layer,
                          oxsdk::RasterHolder& raster)
{
    if (layer.groupMarker())
        return;
    const int n = state.colorChannels;
    // Slot n is the layer's transparency, so the loop includes it; the mask's slot is left to the
    // step below. A channel the record did not list is passed over.
    for (int slot = 0; slot <= n && !layer.empty(); ++slot) {
        if (layer.offset[slot] < 0)
            continue;
        in.seek(state.channelDataStart + layer.offset[slot]);
        const uint16_t compression = ReadCompression(in, context);
        PsdChannelRange range;
        // Each channel's data stands alone, so the range holds one channel. The slot serves as its
        // number and leads the decoder to the right byte of the pixel.
        range.selector = slot;
        range.count = 1;
        Check(compression == 0 ? PsdDecodeChannelsRaw(state, raster.get(), range)
                               : PsdDecodeChannelsRle(state, raster.get(), range));
    }
    if (state.documentChannels() > n && state.previewAlpha >= 1)
        TakeDocumentAlpha(in, state, context, layer, raster);
    const int maskSlot = n + 1;
    if (layer.offset[maskSlot] >= 0 && ApplicableMask(state, layer) && !(layer.maskFlags & kMaskDisabled)) {
        const int64_t start = state.channelDataStart + layer.offset[maskSlot];
        in.seek(start);
        // The compression word must lie inside the mask's own channel, whose end also bounds the
        // reads in PsdApplyLayerMask.
        in.need(2, start + layer.length[maskSlot]);
        const uint16_t compression = ReadCompression(in, context);
        PsdApplyLayerMask(in, state, raster.get(), layer, compression, start + layer.length[maskSlot]);
    }
}

void NameAndFlag(Raster* raster, const PsdLayerRecord& layer)
{
    std::wstring name = DecodedName(layer.name);
    // Names are cut to 127 characters.
    if (name.size() > 127)
        name.resize(127);
    oxsdk::CallForValue(&OxSDK_PipeObjSuite::SetName, nullptr, oxsdk::AsPipeObj(raster), name.c_str());
    if (layer.hidden())
        oxsdk::CallVoid(&OxSDK_PipeObjSuite::SetFlags, oxsdk::AsPipeObj(raster), kPipeObjHidden);
}

// The holder lets go only after the media has accepted the raster. If AddLayer fails, the throw
// leaves the raster with the holder, which frees it.
void AddToMedia(PipeContext* context, oxsdk::RasterHolder& raster)
{
    Check(oxsdk::CallForCode(&OxSDK_MediaSuite::AddLayer, &context->target, raster.get()));
    raster.release();
}

// ---- All layers -------------------------------------------------------------------------

void PsdLoadLayer(PsdStream& in, PsdReadState& state, PipeContext* context, size_t index)
{
    PsdLayerRecord& layer = state.layers[index];
    if (layer.empty()) {
        const std::wstring name = DecodedName(layer.name);
        // Old-style set markers carry nothing; the set's layers stay in the main media.
        if (name.empty() || name == L"</Layer set>" || name.rfind(L"Set ", 0) == 0)
            return;
    }
    // An empty layer with any other name still gets a raster and its attributes, but no pixel data
    // is read for it.
    RasterType type = LayerType(state, layer);
    // The bottom layer of a document with exactly one extra channel gets an alpha type here, so
    // that TakeDocumentAlpha finds an alpha byte to fill. An RGB document with four channels is
    // such a case.
    if (ColourDocument(state) && index == 0 && state.documentChannels() == state.colorChannels + 1 &&
        state.previewAlpha != 0)
        type = AlphaType(state);
    oxsdk::RasterHolder raster;
    NewRaster(state, layer, type, raster);
    if (!layer.empty())
        PsdReadLayerChannels(in, state, context, layer, raster);
    SetAttributes(raster.get(), layer);
    NameAndFlag(raster.get(), layer);
    AddToMedia(context, raster);
}

// ---- A selection ------------------------------------------------------------------------

void PsdCreateLayerRaster(PsdStream& in, PsdReadState& state, PipeContext* context, size_t index,
                          oxsdk::RasterHolder& raster)
{
    PsdLayerRecord& layer = state.layers[index];
    RasterType type = LayerType(state, layer);
    const int k = state.previewAlpha, n = state.colorChannels;
    // The first raster built for a selection gets the alpha type, whatever its index, provided the
    // document has the channel asked for. The mark keeps the later ones at their own type.
    if (ColourDocument(state) && !state.firstLayerAlphaDone && k != 0 && state.documentChannels() >= k + n) {
        type = AlphaType(state);
        state.firstLayerAlphaDone = true;
    }
    NewRaster(state, layer, type, raster);
    PsdReadLayerChannels(in, state, context, layer, raster);
    SetAttributes(raster.get(), layer);
    NameAndFlag(raster.get(), layer);
}

void LoadSelection(PsdStream& in, PsdReadState& state, PipeContext* context, const std::wstring& selection,
                   bool visibleOnly)
{
    const size_t count = state.layers.size();
    std::vector<std::wstring> names(count);
    for (size_t i = 0; i < count; ++i)
        names[i] = DecodedName(state.layers[i].name);
    std::vector<const wchar_t*> list(count + 1);
    // One 64-bit word for the count and one for each name pointer, which also gives the list the
    // alignment it needs. The pointers lead into "names", which must stay unchanged during the
    // Select call.
    std::vector<uint64_t> storage(1 + count);
    auto* nameList = reinterpret_cast<NameList*>(storage.data());
    nameList->count = count;
    for (size_t i = 0; i < count; ++i)
        nameList->name[i] = names[i].c_str();
    // The host allocates the list of picked indices, and the holder frees it on every way out.
    oxsdk::HostMemory picked(oxsdk::CallForValue(&OxSDK_PipeSuite::Select, nullptr, selection.c_str(),
                                                 static_cast<const NameList*>(nameList)));
    if (!picked)
        Fail(kErrNoMedia);
    const S32List* chosen = picked.as<S32List>();
    std::vector<bool> wanted(count, false);
    // Indices outside the layer list are ignored, and a repeated index sets the same mark again.
    for (uint64_t i = 0; i < chosen->count; ++i)
        if (chosen->values[i] >= 0 && uint64_t(chosen->values[i]) < count)
            wanted[size_t(chosen->values[i])] = true;
    // Rasters are built in file order, each at most once, and added in the order of the selection.
    // The document's alpha thus goes to the lowest layer built, not to the first one listed.
    std::vector<std::unique_ptr<oxsdk::RasterHolder>> built(count);
    for (size_t i = 0; i < count; ++i) {
        if (!wanted[i] || (visibleOnly && state.layers[i].hidden()))
            continue;
        built[i] = std::make_unique<oxsdk::RasterHolder>();
        PsdCreateLayerRaster(in, state, context, i, *built[i]);
    }
    std::vector<Raster*> added(count, nullptr);
    for (uint64_t i = 0; i < chosen->count; ++i) {
        const int32_t index = chosen->values[i];
        // This also passes over hidden layers that visibleOnly kept from being built.
        if (index < 0 || uint64_t(index) >= count || !built[size_t(index)])
            continue;
        // The holder gives up its raster when the media takes it, so the pointer is noted first
        // and serves as the source for later copies. A selection of 2, 0, 2 adds layer 2, layer 0
        // and then a copy of layer 2.
        if (!added[size_t(index)]) {
            added[size_t(index)] = built[size_t(index)]->get();
            AddToMedia(context, *built[size_t(index)]);
            continue;
        }
        PipeObj* copy = nullptr;
        Check(oxsdk::CallForCode(&OxSDK_RasterSuite::Copy, oxsdk::AsPipeObj(added[size_t(index)]), &copy));
        oxsdk::RasterHolder held(oxsdk::AsRaster(copy));
        AddToMedia(context, held);
    }
}

} // namespace

// Returns null for a key that is not in the table, and the caller chooses the fallback.
const wchar_t* PsdBlendName(uint32_t key)
{
    for (const BlendRow& row : kBlendKeyTable)
        if (row.key == key)
            return row.name;
    return nullptr;
}

// The reverse lookup ignores case. A null or unknown name gives the key of "Normal", so there is
// always a key to write.
uint32_t PsdBlendKey(const wchar_t* name)
{
    if (!name)
        return Key("norm");
    // The engine's second name of "Burn".
    if (wcscasecmp(name, L"ColorBurn") == 0)
        return Key("idiv");
    for (const BlendRow& row : kBlendKeyTable)
        if (wcscasecmp(row.name, name) == 0)
            return row.key;
    return Key("norm");
}

bool PsdValidUtf8(const std::string& bytes)
{
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        const uint8_t c = uint8_t(bytes[i]);
        int follow = 0;
        uint32_t value = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            follow = 1, value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            follow = 2, value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            follow = 3, value = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string is refused before its missing bytes are
        // read.
        if (i + size_t(follow) >= n)
            return false;
        for (int k = 1; k <= follow; ++k) {
            const uint8_t f = uint8_t(bytes[i + size_t(k)]);
            if ((f & 0xC0) != 0x80)
                return false;
            value = value << 6 | (f & 0x3F);
        }
        // The smallest value allowed for each number of following bytes, which refuses overlong
        // forms: C0 80 decodes to 0, below 0x80. Surrogates and values above 0x10FFFF are refused
        // as well.
        static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (value < kSmallest[follow] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += size_t(follow) + 1;
    }
    return true;
}

// Parses all records with the stream at the first one, and leaves it at the start of the channel
// data. The count must be zero or more when it gets here.
void PsdReadLayerRecords(PsdStream& in, PsdReadState& state, int64_t infoEnd, int count)
{
    state.layers.clear();
    // Each record takes at least 34 bytes: more layers than that cannot be in the file.
    if (int64_t(count) * 34 > infoEnd - in.tell())
        Fail(kErrFileTooShort);
    state.layers.resize(size_t(count));
    int64_t running = 0;
    for (PsdLayerRecord& layer : state.layers)
        ReadRecord(in, state, layer, infoEnd, running);
    if (state.header.mode == kModeGrayscale && count > 1)
        Fail(kErrUnsupportedFeatures);
    state.channelDataStart = in.tell();
    // The exact test of the total. Each record could only compare it with the room left at that
    // point, which still included the records after it.
    if (running > infoEnd - state.channelDataStart)
        Fail(kErrFileTooShort);
    state.layerCount = count;
    // The background test reads the hidden bit as the file gives it, so it must run before
    // NestGroups, which sets that bit on layers inside hidden groups.
    OpaqueBackgroundTest(state);
    NestGroups(state);
}

void PsdLoadLayers(PsdStream& in, PsdReadState& state, PipeContext* context, const std::wstring& selection,
                   bool visibleOnly)
{
    // Without a selection the layers are added in file order from the bottom up. With one, a
    // selection that yields no list ends in kErrNoMedia.
    if (!selection.empty()) {
        LoadSelection(in, state, context, selection, visibleOnly);
        return;
    }
    for (size_t i = 0; i < state.layers.size(); ++i) {
        // The hidden bit tested here also covers clipped layers and those inside hidden groups.
        if (visibleOnly && state.layers[i].hidden())
            continue;
        PsdLoadLayer(in, state, context, i);
    }
}

} // namespace layerdeck
