/*
 * Saves a picture or a media as a layered document. PsdWrite runs a Writer, which gathers the
 * rasters, lets the first one decide the document's mode, and then puts out header, resources,
 * layers where they are needed, and the merged image. Lengths and row counts known only later go
 * out as placeholders and are patched, so the host file has to be seekable. ChannelPacker reads
 * pixels in bands and PackRow compresses them, with PsdOut as the single way to the file. Failures
 * travel as thrown int codes, which PsdWrite turns into its return value.
 */
#include "pipeDevices/Layerdeck/PsdWriter.h"

#include "pipeDevices/Layerdeck/PsdLayers.h"
#include "pipeDevices/Layerdeck/PsdProfile.h"
#include "pipeDevices/Layerdeck/PsdReadState.h"
#include "sdk/OxSDK_EngineSuites.h"
#include "sdk/OxSDK_MetadataLoader.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace layerdeck {

namespace {

// The int parameter matters: PsdWrite catches int, and an enumerator thrown as it is would not
// match that handler.
[[noreturn]] void Fail(int code) { throw code; }

void Check(int code)
{
    if (code != kErrNone)
        Fail(code);
}

// Version 1 files hold sides up to 30000 and at most 32767 layers; the writer makes no
// large-document files, and readers refuse version 1 files past those.
constexpr int kMaxSide = 30000;
// The count is stored as a signed 16-bit number and may be negated, so 32767 fits with either
// sign.
constexpr size_t kMaxLayers = 32767;
// Compared with the running sum after each layer, so an oversized document stops at the layer that
// passes the limit.
constexpr uint64_t kMaxLayerData = uint64_t(1) << 32;
constexpr uint64_t kMaxMergedData = uint64_t(1) << 28;
constexpr uint32_t kResourceSignature = 0x3842494D; // "8BIM"
constexpr int kSegRead = 1;

// A big-endian writer over the host file: a buffer in front of the Piff suite, flushed
// before any seek. Every failure throws 5 (Disk Full).
class PsdOut {
public:
    explicit PsdOut(PiffHandle* file) : m_piff(oxsdk::SuiteRecord<OxSDK_PiffSuite>()), m_file(file)
    {
        if (!m_piff)
            Fail(kErrInterfaceNotAvailable);
        // The file offset at which the buffer's first byte will land. It starts at the handle's
        // current position, so offsets taken from tell() can be given to Seek unchanged.
        m_base = m_piff->Tell(m_file);
    }
    ~PsdOut()
    {
        // Both normal ends of Writer::run finish with a patch, which flushes and reports its
        // failure, so bytes are left here just after an error. That error is already on its way,
        // and an exception leaving a destructor would end the program.
        try {
            flush();
        } catch (int) {
        }
    }

    void bytes(const void* data, size_t count)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        if (count >= kDirect) {
            // Packed channels go straight to the file rather than through the buffer.
            flush();
            const size_t written = m_piff->Write(p, 1, count, m_file);
            // Advanced by what was really written, before the check, so that m_base agrees with
            // the file even after a short write.
            m_base += int64_t(written);
            if (written != count)
                Fail(kErrDiskFull);
            return;
        }
        m_buffer.insert(m_buffer.end(), p, p + count);
        if (m_buffer.size() >= (1u << 20))
            flush();
    }
    void u8(uint8_t v) { m_buffer.push_back(v); }
    void u16(uint16_t v)
    {
        const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        bytes(b, 2);
    }
    void u32(uint32_t v)
    {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        bytes(b, 4);
    }
    // Counts the bytes still in the buffer, so a position can be noted for a later patch without a
    // flush.
    int64_t tell() const { return m_base + int64_t(m_buffer.size()); }
    // Writes over bytes already written, then goes back to the end.
    void patch(int64_t at, const void* data, size_t count)
    {
        // The bytes to be replaced may still be in the buffer; after the flush they are in the
        // file and m_base is its end, the place to return to.
        flush();
        if (m_piff->Seek(m_file, at, 0) != kErrNone || m_piff->Write(data, 1, count, m_file) != count ||
            m_piff->Seek(m_file, m_base, 0) != kErrNone)
            Fail(kErrDiskFull);
    }
    void patch32(int64_t at, uint32_t v)
    {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        patch(at, b, 4);
    }
    void flush()
    {
        if (m_buffer.empty())
            return;
        const size_t count = m_buffer.size();
        const size_t written = m_piff->Write(m_buffer.data(), 1, count, m_file);
        // Emptied before the check: if Fail throws, the destructor's flush finds nothing and does
        // not write the same bytes twice.
        m_buffer.clear();
        m_base += int64_t(written);
        if (written != count)
            Fail(kErrDiskFull);
    }

private:
    static constexpr size_t kDirect = size_t(1) << 16;
    const OxSDK_PiffSuite* m_piff;
    PiffHandle* m_file;
    std::vector<uint8_t> m_buffer;
    int64_t m_base = 0;
};

// One raster and what its record will say. collect sets the raster, run fills in the properties,
// layerChannels the lengths, and layerRecords reads them all, so the steps have to keep that
// order. The raster is borrowed and not disposed of here.
struct Layer {
    Raster* raster = nullptr;
    RasterInfo info{};
    std::string name; // UTF-8, at most 255 bytes
    uint32_t key = 0;
    uint8_t opacity = 255, flags = 8;
    int channels = 0;
    std::vector<uint32_t> lengths;

    // The length byte and the name together, rounded up to a multiple of 4: a name of 5 bytes
    // takes 8, an empty one 4. run reserves space by this and layerRecords fills it, so both must
    // use the same sum.
    size_t paddedName() const { return (name.size() + 1 + 3) / 4 * 4; }
};

// UTF-8 cut to 255 bytes without splitting a character.
std::string LayerName(PipeObj* raster)
{
    const wchar_t* name = oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetName, nullptr, raster);
    std::string utf8 = name ? oxsdk::ToUtf8(name) : std::string();
    if (utf8.size() > 255) {
        // Steps back while the first byte to be dropped is a continuation byte. A three-byte
        // character at 254 to 256 moves the cut from 255 to 254, so it goes as a whole.
        size_t end = 255;
        while (end > 0 && (uint8_t(utf8[end]) & 0xC0) == 0x80)
            --end;
        utf8.resize(end);
    }
    return utf8;
}

class Writer {
public:
    Writer(PipeContext* context, PiffHandle* file) : m_context(context), m_out(file) {}

    void run();

private:
    void collect();
    void documentMode(int type);
    void header();
    void resources();
    void resource(uint16_t id, const void* data, uint32_t size);
    void profile();
    void metadata();
    uint64_t layerChannels(Layer& layer);
    void layerRecords(int64_t at);
    uint64_t composite(Raster* raster);
    bool writesLayers() const;
    bool isMedia() const
    {
        return oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetType, uint16_t(0), static_cast<const PipeObj*>(m_object)) ==
               kPipeObjMedia;
    }
    Raster* collapsedInto(oxsdk::HostHolder<PipeObj, &OxSDK_PipeObjSuite::Dispose>& merged);
    Raster* collapsedCopy(oxsdk::HostHolder<PipeObj, &OxSDK_PipeObjSuite::Dispose>& copy);

    PipeContext* m_context;
    PsdOut m_out;
    PipeObj* m_object = nullptr;
    int m_width = 0, m_height = 0;
    // Makes the layer count negative and gives the first layer an alpha channel too.
    bool m_transparent = false;
    std::vector<Layer> m_layers;
    // The document.
    uint16_t m_mode = kModeRgb;
    int m_headerChannels = 3, m_colorChannels = 3;
    // Set when the first raster's own type has alpha. Without it the merged image has no alpha
    // channel, though layers may still get one in run.
    bool m_alpha = false;
    uint8_t m_map[5] = {2, 1, 0, 3, 4};
    RasterType m_firstType = kRasterTypeRGB24;
};

// Lists the rasters the context's iterator yields, in its order. The end is a null object with a
// success code; an empty list is refused, so the later steps can rely on m_layers[0].
void Writer::collect()
{
    PipeIter* iter = nullptr;
    int code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::New, &iter, m_context, 0, int(kPipeObjRaster));
    while (code == kErrNone) {
        PipeObj* next = nullptr;
        code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::Next, iter, nullptr, &next);
        if (code != kErrNone || !next)
            break;
        Layer layer;
        layer.raster = oxsdk::AsRaster(next);
        m_layers.push_back(layer);
    }
    // Disposed of before the code is looked at, because Check throws and the iterator has no
    // holder.
    if (iter)
        oxsdk::CallForValue(&OxSDK_PipeIterSuite::Dispose, 0, iter, 0);
    Check(code);
    if (m_layers.empty())
        Fail(kErrNoMedia);
}

// The first raster's type settles mode and channel counts for the whole document. Types with fewer
// than 8 bits a channel share the RGB cases because SegmentType later has them read as 24 or 32
// bits. A type not listed is refused while nothing has been written yet.
void Writer::documentMode(int type)
{
    m_firstType = RasterType(type);
    switch (type) {
    case kRasterTypeRGBA32:
    case kRasterTypeRGBA16:
        m_mode = kModeRgb, m_headerChannels = 4, m_colorChannels = 3, m_alpha = true;
        break;
    case kRasterTypeRGB24:
    case kRasterTypeRGB15:
    case kRasterTypeRGB16:
        m_mode = kModeRgb, m_headerChannels = 3, m_colorChannels = 3;
        break;
    case kRasterTypeCMYK32:
        m_mode = kModeCmyk, m_headerChannels = 4, m_colorChannels = 4;
        break;
    case kRasterTypeCMYKA40:
        m_mode = kModeCmyk, m_headerChannels = 5, m_colorChannels = 4, m_alpha = true;
        break;
    case kRasterTypePal8:
        m_mode = kModeIndexed, m_headerChannels = 1, m_colorChannels = 1;
        break;
    case kRasterTypeGray8:
        m_mode = kModeGrayscale, m_headerChannels = 1, m_colorChannels = 1;
        break;
    default:
        Fail(kErrUnsupportedFeatures);
    }
    // Entry c is the byte of a pixel that holds channel c of the file: red, channel 0, is at byte
    // 2. The alpha entry, 3 for RGB and 4 for CMYK, is needed even when the first raster has none,
    // as layers can have more channels than the header.
    static constexpr uint8_t kRgb[5] = {2, 1, 0, 3, 4};
    static constexpr uint8_t kCmyk[5] = {3, 2, 1, 0, 4};
    static constexpr uint8_t kSingle[5] = {0, 0, 0, 0, 0};
    std::memcpy(m_map, m_mode == kModeCmyk ? kCmyk : m_mode == kModeRgb ? kRgb : kSingle, 5);
}

void Writer::header()
{
    m_out.bytes("8BPS", 4);
    m_out.u16(kPsdVersion);
    m_out.bytes("\0\0\0\0\0\0", 6);
    m_out.u16(uint16_t(m_headerChannels));
    m_out.u32(uint32_t(m_height));
    m_out.u32(uint32_t(m_width));
    m_out.u16(8);
    m_out.u16(m_mode);
    // Modes other than indexed have no colour data, which is written as a zero length.
    if (m_mode != kModeIndexed) {
        m_out.u32(0);
        return;
    }
    m_out.u32(768);
    // The file keeps three tables of 256 where the host has triples: entry 5 goes from bytes 15,
    // 16 and 17 to places 5, 261 and 517. Without a palette, or past its last entry, the tables
    // stay zero.
    uint8_t planes[768] = {};
    ImagePal* palette = oxsdk::CallForValue(&OxSDK_RasterSuite::GetPalette, nullptr, m_layers[0].raster);
    ImagePalInfo info{};
    info.size = sizeof info;
    if (palette && oxsdk::CallForCode(&OxSDK_ImagePalSuite::GetInfo, palette, &info) == kErrNone && info.entries)
        for (int i = 0; i < info.count && i < 256; ++i)
            for (int plane = 0; plane < 3; ++plane)
                planes[256 * plane + i] = info.entries[3 * i + plane];
    m_out.bytes(planes, sizeof planes);
}

// Writes one complete resource block; resources must already have opened the section, whose length
// it patches at the end.
void Writer::resource(uint16_t id, const void* data, uint32_t size)
{
    m_out.u32(kResourceSignature);
    m_out.u16(id);
    m_out.u16(0); // the empty name and its pad byte
    m_out.u32(size);
    m_out.bytes(data, size);
    // The pad byte is not part of the stored size: 5 bytes of data are announced as 5 and take 6.
    if (size & 1)
        m_out.u8(0);
}

// Whether the parameter is present and what it says are passed on separately, so a missing
// parameter can be told from a false one. Gray and indexed documents ask with the RGB model, and
// an empty answer leaves the resource out.
void Writer::profile()
{
    ParamSet* params = m_context->params;
    const bool given = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::HasParam, uint8_t(0), params, L"embedICCProfile");
    const bool wanted =
        given && oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t(0), params, L"embedICCProfile");
    const std::vector<uint8_t> bytes =
        PsdProfileToEmbed(m_object, given, wanted, m_mode == kModeCmyk ? kColorModelCMYK : kColorModelRGB);
    if (!bytes.empty())
        resource(1039, bytes.data(), uint32_t(bytes.size()));
}

void Writer::metadata()
{
    // Metadata is saved unless the parameter is present and false; a missing one means yes.
    if (oxsdk::CallForValue(&OxSDK_PipeCmdSuite::HasParam, uint8_t(0), m_context->params, L"SaveMetadata") &&
        !oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t(1), m_context->params, L"SaveMetadata"))
        return;
    // An attachment that is missing and one that is an empty string both come back as null, so
    // neither produces a block.
    auto text = [&](const wchar_t* kind) -> const wchar_t* {
        auto* item = static_cast<const wchar_t*>(oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetAttachment, nullptr,
                                                                     static_cast<const PipeObj*>(m_object), kind));
        return item && *item ? item : nullptr;
    };
    struct Block {
        const wchar_t* kind;
        uint16_t id;
    };
    for (const Block block : {Block{L"IPTC", 1028}, Block{L"Exif", 1058}}) {
        const wchar_t* document = text(block.kind);
        if (!document)
            continue;
        MetadataLoaderRecord* loader =
            oxsdk::CallForValue(&OxSDK_MetadataLoaderSuite::Find, nullptr, block.kind, L"Layerdeck");
        // A kind that no loader can encode is skipped and the save goes on, while a loader that
        // tries and fails ends the save below. The size is tested before encode is touched, since
        // a shorter record might not reach that far.
        if (!loader || loader->size < sizeof(MetadataLoaderRecord) || !loader->encode)
            continue;
        ExifImageInfo facts{};
        facts.size = 36;
        facts.pixelWidth = uint32_t(m_layers[0].info.right - m_layers[0].info.left);
        facts.pixelHeight = uint32_t(m_layers[0].info.bottom - m_layers[0].info.top);
        facts.xResolution = m_layers[0].info.xDpi;
        facts.yResolution = m_layers[0].info.yDpi;
        const int model = oxsdk::CallForValue(&OxSDK_RasterSuite::GetColorModel, 0, m_layers[0].raster);
        facts.componentsConfiguration = model == kColorModelRGB ? 2 : 0;
        facts.colorSpace = uint32_t(model);
        facts.littleEndian = 1;
        void* data = nullptr;
        int size = 0;
        wchar_t* error = nullptr;
        // Just the Exif encoder gets the picture's facts; they describe the first raster, not the
        // whole media.
        const int code = loader->encode(document, block.id == 1058 ? &facts : nullptr, &data, &size, &error);
        if (code != kErrNone) {
            // The message has to reach the context before it is freed, and both must happen before
            // Fail leaves the function. A code of -1 is reported as kErrOther.
            oxsdk::SetContextError(m_context, code == -1 ? int(kErrOther) : code, error);
            oxsdk::FreeHostMemory(error);
            Fail(code == -1 ? int(kErrOther) : code);
        }
        oxsdk::FreeHostMemory(error);
        // The block belongs to the loader and goes back through its own function. As a destructor
        // does it, the block is also released when resource throws on a full disk.
        struct Release {
            MetadataLoaderRecord* loader;
            void* data;
            ~Release()
            {
                if (data && loader->freeBlock)
                    loader->freeBlock(data);
            }
        } release{loader, data};
        if (data && size > 0)
            resource(block.id, data, uint32_t(size));
    }
    // XMP needs no loader: the attached text is stored as UTF-8.
    if (const wchar_t* xmp = text(L"XMP")) {
        const std::string utf8 = oxsdk::ToUtf8(xmp);
        resource(1060, utf8.data(), uint32_t(utf8.size()));
    }
}

void Writer::resources()
{
    const int64_t start = m_out.tell();
    m_out.u32(0);
    // These values stand if the call does not fill in a resolution.
    float x = 72, y = 72;
    oxsdk::CallVoid(&OxSDK_RasterSuite::GetResolution, m_layers[0].raster, &x, &y);
    // Fixed point with 16 fraction bits: 72 becomes 72 * 65536 = 0x00480000.
    auto fixed = [](float dpi) { return uint32_t(int64_t(double(dpi) * 65536.0)); };
    uint8_t record[16];
    const uint32_t xr = fixed(x), yr = fixed(y);
    const uint8_t bytes[16] = {uint8_t(xr >> 24), uint8_t(xr >> 16), uint8_t(xr >> 8), uint8_t(xr), 0, 1, 0, 1,
                               uint8_t(yr >> 24), uint8_t(yr >> 16), uint8_t(yr >> 8), uint8_t(yr), 0, 1, 0, 1};
    std::memcpy(record, bytes, 16);
    resource(1005, record, 16);
    profile();
    metadata();
    // The length does not count its own four bytes, hence the 4 taken off.
    m_out.patch32(start, uint32_t(m_out.tell() - start - 4));
}

// One row in PackBits: runs of three or more equal bytes as repeats, the rest as literals of
// at most 128 bytes. At most n + (n + 127) / 128 bytes.
size_t PackRow(const uint8_t* s, size_t n, uint8_t* d)
{
    // The bytes 7 7 7 1 2 become 254 7, a repeat of three, and then 1 1 2, a literal of two.
    uint8_t* o = d;
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && s[i + run] == s[i])
            ++run;
        // The header of a repeat is 257 - run, from 254 for 3 down to 129 for 128. A pair stays in
        // the literal: as a repeat it would take two bytes as well, and could cost another header
        // by splitting the literal.
        if (run >= 3) {
            *o++ = uint8_t(257 - run);
            *o++ = s[i];
            i += run;
            continue;
        }
        // No run of three starts at i, or the branch above would have taken it. The search below
        // therefore moves on by at least one byte, and the literal's header, its length less one,
        // stays within 0 to 127.
        const size_t start = i, limit = std::min(n, start + 128);
        while (i < limit) {
#if defined(__SSE2__)
            // The third load reaches s[i + 17], so 18 bytes must be left in the row; the second
            // test keeps the literal within its 128 bytes.
            if (i + 18 <= n && i + 16 <= limit) {
                // Sixteen starts at a time, as below.
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
                const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 2));
                const unsigned equal =
                    unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(a, c))));
                if (equal) {
                    // Bit k is set when a run of three starts at i + k, so the lowest set bit ends
                    // the literal right where the run begins.
                    i += size_t(std::countr_zero(equal));
                    break;
                }
                i += 16;
                continue;
            }
#endif
            if (std::endian::native == std::endian::little && i + 10 <= n && i + 8 <= limit) {
                // Eight starts at a time: a zero byte of x is a byte equal to the next two,
                // and the lowest flagged byte is the first such one.
                uint64_t a, b, c;
                std::memcpy(&a, s + i, 8);
                std::memcpy(&b, s + i + 1, 8);
                std::memcpy(&c, s + i + 2, 8);
                const uint64_t x = (a ^ b) | (a ^ c);
                // A borrow can also flag a byte of 1 that lies above a true zero, but nothing
                // below the first zero. Just the lowest flag is used, and it is the first byte in
                // memory only on a little-endian machine, hence the test above.
                const uint64_t zero = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
                if (zero) {
                    // The flag is the top bit of its byte: bit 23 divided by 8 gives byte 2.
                    i += size_t(std::countr_zero(zero)) / 8;
                    break;
                }
                i += 8;
                continue;
            }
            // Takes over near the end of the row or of the 128 bytes, where the wide steps would
            // read or run too far.
            if (i + 2 < n && s[i] == s[i + 1] && s[i] == s[i + 2])
                break;
            ++i;
        }
        *o++ = uint8_t(i - start - 1);
        std::memcpy(o, s + start, i - start);
        o += i - start;
    }
    return size_t(o - d);
}

constexpr int kBandRows = 64;

// One channel's row out of interleaved pixels; CMYK inks are inverted. Bpp is fixed per
// call so the loop needs no stride arithmetic at run time.
template <size_t Bpp>
void SplitRow(const uint8_t* p, size_t w, uint8_t flip, uint8_t* d)
{
    for (size_t x = 0; x < w; ++x)
        d[x] = p[x * Bpp] ^ flip;
}

// Turns the run-time pixel size into one of the fixed versions; other sizes take the slower loop
// with the same result.
void SplitRowAny(const uint8_t* p, size_t w, size_t bpp, uint8_t flip, uint8_t* d)
{
    switch (bpp) {
    case 1:
        return SplitRow<1>(p, w, flip, d);
    case 3:
        return SplitRow<3>(p, w, flip, d);
    case 4:
        return SplitRow<4>(p, w, flip, d);
    case 5:
        return SplitRow<5>(p, w, flip, d);
    default:
        for (size_t x = 0; x < w; ++x)
            d[x] = p[x * bpp] ^ flip;
    }
}

// A raster's channels packed one at a time, each a band of rows at a time into a small
// buffer that goes straight to the file: no buffer the size of a channel is ever made
// (for a large picture, first touching one cost more than the packing). The pixels are
// read in place, in the type the document's channels need.
class ChannelPacker {
public:
    // The band has room for 64 rows at their worst. m_width + m_width / 128 + 1 is never less than
    // PackRow's bound: for 129 both are 131, for 128 it is 130 against 129. PackRow checks nothing
    // itself, so the two must be changed together.
    ChannelPacker(Raster* raster, const RasterInfo& info, int type)
        : m_info(info), m_width(size_t(info.right - info.left)), m_height(info.bottom - info.top), m_row(m_width),
          m_band(size_t(kBandRows) * (m_width + m_width / 128 + 1))
    {
        Check(oxsdk::CallForCode(&OxSDK_RasterSuite::SegNew, raster, kSegRead, type, &m_segment));
    }

    // The channel at byte of each pixel, inverted for an ink; each row's packed size goes
    // to counts (big-endian, two bytes a row) and the packed bytes to write. Answers how
    // many bytes were written.
    template <class Write>
    uint64_t pack(int byte, bool ink, uint8_t* counts, Write&& write)
    {
        uint64_t total = 0;
        // Each channel goes over the pixels again from the top, which is the price of holding just
        // one band of packed rows.
        for (int y0 = 0; y0 < m_height; y0 += kBandRows) {
            const int y1 = std::min(m_height, y0 + kBandRows);
            RasterSegInfo seg{};
            seg.size = sizeof seg;
            uint8_t* first = nullptr;
            // Segment rectangles are in the raster's own coordinates, so a layer that starts at
            // top 40 asks for rows 40 to 103 first.
            const RasterRect rect{m_info.left, m_info.top + y0, m_info.right, m_info.top + y1};
            Check(oxsdk::CallForCode(&OxSDK_RasterSuite::SegGetRect, m_segment.get(), &rect, &seg, &first));
            if (!first)
                Fail(kErrInsufficientMemory);
            // The pixel size comes from the segment's type and not the raster's, because the
            // constructor may have asked for a different one.
            const size_t bpp = seg.typeInfo ? size_t(seg.typeInfo->bytesPerPixel) : 1;
            size_t at = 0;
            for (int y = y0; y < y1; ++y) {
                SplitRowAny(first + ptrdiff_t(seg.rowStep) * (y - y0) + byte, m_width, bpp, ink ? 0xFF : 0,
                            m_row.data());
                const size_t count = PackRow(m_row.data(), m_width, m_band.data() + at);
                // A row's packed size has two bytes in the file. A side of 30000 packs to at most
                // 30235, but a layer may be wider than the document, and its width is not checked
                // elsewhere.
                if (count > 0xFFFF)
                    Fail(kErrUnsupportedFeatures);
                counts[2 * size_t(y)] = uint8_t(count >> 8);
                counts[2 * size_t(y) + 1] = uint8_t(count);
                at += count;
            }
            write(m_band.data(), at);
            total += at;
        }
        return total;
    }

private:
    RasterInfo m_info;
    // Has to stay declared before m_row and m_band: members are initialised in order of
    // declaration, and both sizes are computed from it.
    size_t m_width;
    int m_height;
    oxsdk::RasterSegHolder m_segment;
    std::vector<uint8_t> m_row, m_band;
};

// Chooses the pixel type in which a raster is read, so that the byte positions in m_map hold
// whatever its own type is. An RGB layer written with four channels is read as RGBA32, which
// provides the alpha byte. Indexed documents get ownType back.
int SegmentType(uint16_t mode, int channels, int ownType)
{
    if (mode == kModeCmyk)
        return channels == 5 ? kRasterTypeCMYKA40 : kRasterTypeCMYK32;
    if (mode == kModeRgb)
        return channels == 4 ? kRasterTypeRGBA32 : kRasterTypeRGB24;
    return mode == kModeGrayscale ? int(kRasterTypeGray8) : ownType;
}

// Writes the pixel data of one layer, channel after channel, and notes each length for
// layerRecords. A channel is the compression code, the packed size of each row, and then the rows.
// Returns the bytes written for the whole layer.
uint64_t Writer::layerChannels(Layer& layer)
{
    const int w = layer.info.right - layer.info.left, h = layer.info.bottom - layer.info.top;
    // 2 is the right length for an empty layer, whose channels consist of the compression code
    // alone; otherwise the loop below replaces it.
    layer.lengths.assign(size_t(layer.channels), 2);
    if (w <= 0 || h <= 0) {
        for (int c = 0; c < layer.channels; ++c)
            m_out.u16(1);
        return uint64_t(layer.channels) * 2;
    }
    ChannelPacker packer(layer.raster, layer.info, SegmentType(m_mode, layer.channels, 0));
    // Inks come first in the channel order, so c < inks inverts the four colours and leaves a CMYK
    // layer's alpha as it is.
    const int inks = m_mode == kModeCmyk ? m_colorChannels : 0;
    // Each channel's row counts come before its rows: written once they are known.
    std::vector<uint8_t> counts(2 * size_t(h), 0);
    uint64_t total = 0;
    for (int c = 0; c < layer.channels; ++c) {
        m_out.u16(1);
        const int64_t countsAt = m_out.tell();
        // Just holds the place, with zeros or the previous channel's counts; the patch below puts
        // in the right ones.
        m_out.bytes(counts.data(), counts.size());
        const uint64_t size = packer.pack(m_map[c], c < inks, counts.data(),
                                          [&](const uint8_t* data, size_t count) { m_out.bytes(data, count); });
        m_out.patch(countsAt, counts.data(), counts.size());
        // Two bytes of code, two per row, and the rows: 100 rows packed to 5000 bytes give 5202.
        const uint64_t length = 2 + 2 * uint64_t(h) + size;
        if (length > UINT32_MAX)
            Fail(kErrUnsupportedFeatures);
        layer.lengths[size_t(c)] = uint32_t(length);
        total += length;
    }
    return total;
}

// Fills the space run reserved at offset at, once the channel lengths are known. The records must
// come out exactly as long as that space, since the channel data follows directly; a field added
// here has to be added to recordSpace too.
void Writer::layerRecords(int64_t at)
{
    std::vector<uint8_t> records;
    auto u8 = [&](uint8_t v) { records.push_back(v); };
    auto u16 = [&](uint16_t v) { u8(uint8_t(v >> 8)), u8(uint8_t(v)); };
    auto u32 = [&](uint32_t v) { u16(uint16_t(v >> 16)), u16(uint16_t(v)); };
    const int count = int(m_layers.size());
    // Three layers of a transparent document are written as -3, which is 0xFFFD.
    u16(uint16_t(int16_t(m_transparent ? -count : count)));
    for (const Layer& layer : m_layers) {
        u32(uint32_t(layer.info.top));
        u32(uint32_t(layer.info.left));
        u32(uint32_t(layer.info.bottom));
        u32(uint32_t(layer.info.right));
        u16(uint16_t(layer.channels));
        for (int c = 0; c < layer.channels; ++c) {
            // The channel after the colours is the transparency, with id -1: an RGB layer with
            // alpha has 0, 1, 2 and -1.
            u16(uint16_t(int16_t(c == m_colorChannels ? -1 : c)));
            u32(layer.lengths[size_t(c)]);
        }
        u32(kResourceSignature);
        u32(layer.key);
        u8(layer.opacity);
        u8(0);
        u8(layer.flags);
        u8(0);
        // The length of what follows in this record: the padded name and the two zero lengths of
        // four bytes.
        u32(uint32_t(layer.paddedName() + 8));
        u32(0); // no mask
        u32(0); // no blending ranges
        const size_t start = records.size();
        // One byte is enough because LayerName cuts names to 255 bytes.
        u8(uint8_t(layer.name.size()));
        records.insert(records.end(), layer.name.begin(), layer.name.end());
        records.resize(start + layer.paddedName(), 0);
    }
    m_out.patch(at, records.data(), records.size());
}

// Writes the merged image. Unlike a layer it has one compression code for all channels, and no
// length is stored, so the size is just returned for the caller to check. It has the header's
// channels even where layers carry one more.
uint64_t Writer::composite(Raster* raster)
{
    RasterInfo info{};
    info.size = sizeof info;
    Check(oxsdk::CallForCode(&OxSDK_RasterSuite::GetInfo, raster, &info));
    const int w = info.right - info.left, h = info.bottom - info.top;
    // The header has already promised these dimensions and readers take the row count from there,
    // so a raster of another size cannot be used.
    if (w != m_width || h != m_height)
        Fail(kErrUnsupportedFeatures);
    ChannelPacker packer(raster, info, SegmentType(m_mode, m_headerChannels, 0));
    const int inks = m_mode == kModeCmyk ? m_colorChannels : 0;
    // Every channel's row counts come before the first channel's rows.
    std::vector<uint8_t> counts(2 * size_t(h) * size_t(m_headerChannels), 0);
    m_out.u16(1);
    const int64_t countsAt = m_out.tell();
    m_out.bytes(counts.data(), counts.size());
    uint64_t total = 2 + counts.size();
    for (int c = 0; c < m_headerChannels; ++c)
        total += packer.pack(m_map[c], c < inks, counts.data() + 2 * size_t(h) * size_t(c),
                             [&](const uint8_t* data, size_t count) { m_out.bytes(data, count); });
    m_out.patch(countsAt, counts.data(), counts.size());
    return total;
}

// A media keeps its layers when it has several, carries transparency, its layer is not
// opaque, or its one layer does not cover it exactly. A picture with alpha is written as
// one layer too: only a negative layer count makes readers take the merged image's extra
// channel for its transparency rather than a spare channel.
bool Writer::writesLayers() const
{
    if (!isMedia())
        return m_alpha;
    const RasterInfo& first = m_layers[0].info;
    const bool covers = first.left == 0 && first.top == 0 && first.right == m_width && first.bottom == m_height;
    return m_layers.size() > 1 || m_transparent || m_layers[0].opacity != 255 || !covers;
}

// A blend the file cannot name is written as Normal, and the merged image shows it so.
bool RenamedBlend(Raster* layer)
{
    // Catches a name that maps to the key of Normal without being Normal in any letter case. A
    // layer with no name for its blend does not count as renamed.
    const wchar_t* blend = oxsdk::CallForValue(&OxSDK_RasterSuite::GetBlend, nullptr, layer);
    return blend && *blend && PsdBlendKey(blend) == PsdBlendKey(L"Normal") && wcscasecmp(blend, L"Normal") != 0;
}

// The merged image drawn straight into a raster of the media's size, leaving the media
// as it is: no copy of every layer. Null when the host cannot take the raster or when
// collapse would pick its type or draw otherwise (mixed types, a palette, a blend
// written as Normal); the copy then takes over.
Raster* Writer::collapsedInto(oxsdk::HostHolder<PipeObj, &OxSDK_PipeObjSuite::Dispose>& merged)
{
    const SuiteHeader* pipe = oxsdk::GetHostSuite(L"Pipe");
    if (!pipe || pipe->version < 3 || m_mode == kModeIndexed)
        return nullptr;
    // One layer that does not fit is enough to give up this way; nothing has been created yet, so
    // returning null needs no clean-up.
    const int count = oxsdk::CallForValue(&OxSDK_MediaSuite::GetLayerCount, 0, static_cast<const PipeObj*>(m_object));
    for (int i = 0; i < count; ++i) {
        PipeObj* layer = nullptr;
        oxsdk::CallForValue(&OxSDK_MediaSuite::GetLayer, 0, m_object, i, &layer);
        if (!layer ||
            oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetType, uint16_t(0), static_cast<const PipeObj*>(layer)) !=
                kPipeObjRaster ||
            oxsdk::CallForValue(&OxSDK_RasterSuite::GetType, 0, oxsdk::AsRaster(layer)) != int(m_firstType) ||
            RenamedBlend(oxsdk::AsRaster(layer)))
            return nullptr;
    }
    Raster* made = nullptr;
    Check(oxsdk::CallForCode(&OxSDK_RasterSuite::New, m_width, m_height, int(m_firstType), &made));
    merged.reset();
    *&merged = oxsdk::AsPipeObj(made);
    struct ContextHolder {
        PipeContext* context;
        ~ContextHolder()
        {
            if (context) {
                // Both objects are taken out first, because they belong to the save and to merged,
                // not to this context.
                context->target = nullptr;
                context->secondObject = nullptr;
                oxsdk::CallVoid(&OxSDK_PipeContextSuite::Dispose, context);
            }
        }
    } run{oxsdk::CallForValue(&OxSDK_PipeContextSuite::New, static_cast<PipeContext*>(nullptr))};
    if (!run.context)
        Fail(kErrInsufficientMemory);
    Check(oxsdk::CallForCode(&OxSDK_PipeCmdSuite::SetName, run.context->params, L"collapse"));
    Check(oxsdk::CallForCode(&OxSDK_PipeCmdSuite::SetBool, run.context->params, L"LikePS", 1));
    run.context->target = m_object;
    run.context->secondObject = merged.get();
    // The code is kept until the pointers below are sorted out, so that merged owns the right
    // object even when the command failed.
    const int code = oxsdk::CallForCode(&OxSDK_PipeSuite::ExecuteContext, run.context);
    // A deferred layer command may have put its own result in the raster's place.
    if (run.context->secondObject != merged.get()) {
        (void)merged.release();
        *&merged = run.context->secondObject;
    }
    if (run.context->target != m_object)
        Fail(kErrUnknownException); // the media is the save's, never the collapse's
    Check(code);
    if (!merged || oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetType, uint16_t(0),
                                       static_cast<const PipeObj*>(merged.get())) != kPipeObjRaster)
        Fail(kErrNoMedia);
    return oxsdk::AsRaster(merged.get());
}

// Collapses a copy of the media, so neither the renamed blends nor the collapse touch the
// original. The raster returned may belong to the copy, and the caller has to keep the holder
// until it has been written.
Raster* Writer::collapsedCopy(oxsdk::HostHolder<PipeObj, &OxSDK_PipeObjSuite::Dispose>& copy)
{
    Check(oxsdk::CallForCode(&OxSDK_PipeObjSuite::Copy, &copy.reset(), static_cast<const PipeObj*>(m_object)));
    const int count = oxsdk::CallForValue(&OxSDK_MediaSuite::GetLayerCount, 0, static_cast<const PipeObj*>(copy.get()));
    for (int i = 0; i < count; ++i) {
        PipeObj* layer = nullptr;
        oxsdk::CallForValue(&OxSDK_MediaSuite::GetLayer, 0, copy.get(), i, &layer);
        if (layer && RenamedBlend(oxsdk::AsRaster(layer)))
            oxsdk::CallForCode(&OxSDK_RasterSuite::SetBlend, oxsdk::AsRaster(layer), L"Normal");
    }
    // The command may put another object in place of the one it is given, so the holder lets go
    // first and takes over whatever comes back before Check can throw.
    PipeObj* held = copy.release();
    const int code = oxsdk::ExecutePipeCommand(&held, L"collapse likeps");
    *&copy = held;
    Check(code);
    PipeObj* result = copy.get();
    // If the result is still a media, its first layer is the picture.
    if (oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetType, uint16_t(0), static_cast<const PipeObj*>(result)) ==
        kPipeObjMedia) {
        PipeObj* layer = nullptr;
        oxsdk::CallForValue(&OxSDK_MediaSuite::GetLayer, 0, result, 0, &layer);
        result = layer;
    }
    if (!result)
        Fail(kErrNoMedia);
    return oxsdk::AsRaster(result);
}

// Settles the whole description first, so an unsuitable type or side is refused before a byte is
// written. The data limits can only be checked while writing, and a save that fails on them leaves
// an incomplete file behind.
void Writer::run()
{
    m_object = m_context ? m_context->target : nullptr;
    if (!m_object)
        Fail(kErrNoMedia);
    m_width = oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetWidth, 0, m_object);
    m_height = oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetHeight, 0, m_object);
    m_transparent =
        (oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetFlags, uint16_t(0), static_cast<const PipeObj*>(m_object)) &
         kPipeObjFlattenAlpha) != 0;
    collect();
    if (m_width <= 0 || m_height <= 0 || m_width > kMaxSide || m_height > kMaxSide || m_layers.size() > kMaxLayers)
        Fail(kErrUnsupportedFeatures);
    documentMode(oxsdk::CallForValue(&OxSDK_RasterSuite::GetType, 0, m_layers[0].raster));
    if (m_alpha && !isMedia())
        m_transparent = true; // the picture's alpha is the document's transparency
    // The header has room for one palette, that of the first raster, so the other layers' indexes
    // would have no colours to refer to.
    if (m_mode == kModeIndexed)
        m_layers.resize(1);
    for (size_t i = 0; i < m_layers.size(); ++i) {
        Layer& layer = m_layers[i];
        layer.info.size = sizeof layer.info;
        Check(oxsdk::CallForCode(&OxSDK_RasterSuite::GetInfo, layer.raster, &layer.info));
        layer.name = LayerName(oxsdk::AsPipeObj(layer.raster));
        layer.key = PsdBlendKey(oxsdk::CallForValue(&OxSDK_RasterSuite::GetBlend, nullptr, layer.raster));
        layer.opacity = oxsdk::CallForValue(&OxSDK_RasterSuite::GetOpacity, uint8_t(255), layer.raster);
        const uint16_t flags = oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetFlags, uint16_t(0),
                                                   static_cast<const PipeObj*>(oxsdk::AsPipeObj(layer.raster)));
        // A hidden first layer of an opaque document gets 8 + 1 + 2 = 11; the 1 is given to the
        // same layer that goes without an alpha channel below.
        layer.flags = uint8_t(8 | (i == 0 && !m_transparent ? 1 : 0) | (flags & kPipeObjHidden ? 2 : 0));
        layer.channels = m_headerChannels;
        // Upper layers need transparency even when their type has none. An opaque RGB24 media with
        // three layers gets 3, 4 and 4 channels, while the header still says 3.
        if ((m_mode == kModeRgb || m_mode == kModeCmyk) && !m_alpha && (i > 0 || m_transparent))
            ++layer.channels;
    }
    header();
    resources();
    // Without layers the zero written here is final; otherwise it is patched with the section's
    // length.
    const int64_t sectionAt = m_out.tell();
    m_out.u32(0);
    if (!writesLayers()) {
        if (composite(m_layers[0].raster) > kMaxMergedData)
            Fail(kErrUnsupportedFeatures);
        return;
    }
    m_out.u32(0); // the layer info length
    // The 2 is the layer count. The 42 bytes of a record are 16 for the rectangle, 2 for the
    // channel count, 12 from signature to flags, 4 for the extra length and 8 for two empty
    // lengths. With four channels and the name Ink, a record takes 4 + 24 + 42 = 70.
    size_t recordSpace = 2;
    for (const Layer& layer : m_layers)
        recordSpace += layer.paddedName() + 6 * size_t(layer.channels) + 42;
    const int64_t recordsAt = m_out.tell();
    const std::vector<uint8_t> placeholder(recordSpace, 0xFE);
    m_out.bytes(placeholder.data(), placeholder.size());
    uint64_t channelBytes = 0;
    for (Layer& layer : m_layers) {
        channelBytes += layerChannels(layer);
        if (channelBytes > kMaxLayerData)
            Fail(kErrUnsupportedFeatures);
    }
    // The layer info is padded to an even length; an empty global mask record follows, as
    // other readers expect.
    uint64_t info = recordSpace + channelBytes;
    if (info & 1) {
        m_out.u8(0);
        ++info;
    }
    m_out.u32(0);
    if (info + 8 > UINT32_MAX)
        Fail(kErrUnsupportedFeatures);
    // The section also holds the length field of the layer info and the empty mask record, four
    // bytes each: an info of 1000 makes a section of 1008.
    m_out.patch32(sectionAt, uint32_t(info + 8));
    m_out.patch32(sectionAt + 4, uint32_t(info));
    layerRecords(recordsAt);
    // Owns the collapsed picture until composite has read it. For a single picture it stays empty,
    // as that raster is not the writer's to dispose of.
    oxsdk::HostHolder<PipeObj, &OxSDK_PipeObjSuite::Dispose> held;
    Raster* merged = isMedia() ? collapsedInto(held) : m_layers[0].raster;
    if (!merged)
        merged = collapsedCopy(held);
    if (composite(merged) > kMaxLayerData + 1)
        Fail(kErrUnsupportedFeatures);
}

} // namespace

// Turns exceptions into codes, so none gets out to the caller. The Writer lives inside the try
// block, so PsdOut has made its last flush before the function returns.
int PsdWrite(PipeContext* context, PiffHandle* file)
{
    try {
        Writer writer(context, file);
        writer.run();
        return kErrNone;
    } catch (int code) {
        return code;
    } catch (const std::bad_alloc&) {
        return kErrInsufficientMemory;
    } catch (...) {
        return kErrUnknownException;
    }
}

} // namespace layerdeck
