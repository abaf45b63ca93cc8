#include "pixmill/media/formats/Pcx.h"
#include "pixmill/foundation/WorkDeadline.h"
#include "pixmill/media/formats/FormatSupport.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/PixelLayout.h"
#include "pixmill/media/model/PixelRows.h"
#include "pixmill/media/model/Raster.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>
#include <vector>

namespace vfs = VirtualFileSystem;

FileFormatDescriptor* PcxFormatDescriptor()
{
    // Writable: the registry rewrites the flags word when formats are configured.
    static FileFormatDescriptor descriptor = {
        FILE_FORMAT_DESCRIPTOR_SIZE,
        1,
        0,
        L"PCX",
        L"PCX",
        L".pcx",
        PcxRead,
        PcxWrite,
        PcxProbe,
        PcxDeclare,
        nullptr,
        nullptr,
        nullptr,
        L"image/x-pcx",
        PcxInfo,
        nullptr,
    };
    return &descriptor;
}

namespace {

struct PcxHeader {
    uint8_t manufacturer;
    uint8_t version;
    uint8_t encoding;
    uint8_t bitsPerPixel;
    uint16_t xMin;
    uint16_t yMin;
    uint16_t xMax;
    uint16_t yMax;
    uint16_t xDpi;
    uint16_t yDpi;
    uint8_t palette[48];
    uint8_t reserved;
    uint8_t planes;
    uint16_t bytesPerLine;
    uint16_t paletteInfo;
};
constexpr const wchar_t* kHeaderLayout = L"11112222221111111111111111111111111111111111111111111111111122";
static_assert(sizeof(PcxHeader) == 70, "the record mirrors its layout");
constexpr int64_t kHeaderBytes = 128;
constexpr uint8_t kManufacturer = 10;
constexpr uint8_t kPaletteMarker = 12;
constexpr int64_t kTailPaletteBytes = 769;
constexpr size_t kBlockBytes = 256 * 1024;
constexpr int kMaxRun = 63;
constexpr uint16_t kGreyInfo = 2;
constexpr int kWriteFailed = -1;

int Depth(const PcxHeader& h) { return h.bitsPerPixel * h.planes; }
int32_t Width(const PcxHeader& h) { return static_cast<int32_t>(h.xMax) - h.xMin + 1; }
int32_t Height(const PcxHeader& h) { return static_cast<int32_t>(h.yMax) - h.yMin + 1; }
bool IsRgb(const PcxHeader& h) { return Depth(h) > 9; }
bool IsGreyLayout(const PcxHeader& h) { return h.paletteInfo == kGreyInfo || Depth(h) == 1; }

ErrorCode ReadHeader(PiffHandle* file, PcxHeader* h)
{
    if (vfs::readStruct(h, kHeaderLayout, file, false) != kErrNone)
        return kErrFileTooShort;
    bool versionOk = h->version == 0 || h->version == 2 || h->version == 3 || h->version == 5;
    if (h->manufacturer != kManufacturer || !versionOk || h->bitsPerPixel > 8 || h->planes == 0)
        return kErrFileTypeWrong;
    return kErrNone;
}

// The external layout of a row; depths without a layout (5 to 7, 9, several planes of
// more than one bit below 10, fewer than three colour planes) are refused with 8.
ErrorCode LayoutFor(const PcxHeader& h, wchar_t* layout, size_t room)
{
    int depth = Depth(h);
    wchar_t lead = h.planes > 1 ? L'/' : L' ';
    if (IsRgb(h)) {
        if (h.planes < 3 || h.bitsPerPixel != 8)
            return kErrUnsupportedFeatures;
        std::swprintf(layout, room, L"%lcr%dg%db%d", lead, h.bitsPerPixel, h.bitsPerPixel, h.bitsPerPixel);
        return kErrNone;
    }
    // Three bits come only as three planes of one bit; a packed 3-bit pixel has no layout.
    bool known = depth == 1 || depth == 2 || (depth == 3 && h.planes == 3) || depth == 4 || depth == 8;
    if (!known || (h.planes > 1 && h.bitsPerPixel != 1) || h.bitsPerPixel == 0)
        return kErrUnsupportedFeatures;
    std::swprintf(layout, room, L"%lc%lc%d", lead, IsGreyLayout(h) ? L'w' : L'p', depth);
    return kErrNone;
}

// A byte of 0xC0 or more starts a run; every other byte stands for itself.
constexpr uint8_t kRunMark = 0xC0;

bool RunMarks(const __m128i& bytes, int* marks)
{
    const __m128i mark = _mm_set1_epi8(static_cast<char>(kRunMark));
    *marks = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(bytes, mark), mark));
    return *marks != 0;
}

// Decoded rows are kept in buffers this much longer than the row, so a short run or a
// stretch of literals is stored with whole 16-byte writes that may pass the row's end.
constexpr size_t kRowSlack = 64;

// Copies the bytes that stand for themselves at the start of in (at most limit) to out,
// sixteen at a time; returns how many. Out may be written past them up to limit.
size_t CopyLiterals(const uint8_t* in, size_t limit, uint8_t* out)
{
    size_t n = 0;
    for (int marks = 0; n + 16 <= limit; n += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), bytes);
        if (RunMarks(bytes, &marks))
            return n + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(marks)));
    }
    for (; n < limit && in[n] < kRunMark; ++n)
        out[n] = in[n];
    return n;
}

// Bit k is set when byte k of the 64 at in is 0xC0 or more: a run mark, unless it is the
// value of the mark before it.
uint64_t MarkBits(const uint8_t* in)
{
    uint64_t bits = 0;
    for (int k = 0; k < 4; ++k) {
        int marks = 0;
        RunMarks(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k)), &marks);
        bits |= uint64_t{static_cast<unsigned>(marks)} << (16 * k);
    }
    return bits;
}

// The bulk decoder reads up to this far past the start of its 64-byte step: a stretch
// of literals from the step's middle is copied 32 bytes at once.
constexpr size_t kBulkReach = 96;

void Copy32(const uint8_t* in, uint8_t* out)
{
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
}

// Stores a run of at most 63 bytes as 16 or 64, into room that has them.
void Fill(uint8_t* out, uint8_t value, size_t run)
{
    const __m128i values = _mm_set1_epi8(static_cast<char>(value));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), values);
    if (run > 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), values);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), values);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), values);
    }
}

// In a stretch of bytes of 0xC0 or more, run marks and their values alternate, and a
// stretch that follows a lower byte starts with a mark (a value is never the first byte
// after a literal or a run). Bit k of high is set for such a byte k of a step that starts
// at a token; the result has the marks.
uint64_t MarksOfStretches(uint64_t high)
{
    constexpr uint64_t kEven = 0x5555555555555555u;
    const uint64_t starts = high & ~(high << 1);
    // Adding a stretch's first bit carries through the whole stretch and clears it, so
    // this keeps the stretches that start on an even bit.
    const uint64_t evenStretches = high & ~(high + (starts & kEven));
    return (evenStretches & kEven) | (high & ~evenStretches & ~kEven);
}

// Up to 64 bytes of tokens decoded without a branch on the data: the runs of length 0, 1
// and 2 (most runs of a photograph's rows: a lone byte of 0xC0 or more, or two equal
// neighbours) with one byte compress, in which each mark of one is dropped, a mark of two
// becomes a copy of its value and a run of none loses both bytes; then the first other run
// (or a mark at the last byte, whose value lies past the step) on its own. Stores up to
// 64 bytes past what it decodes, into the row's slack. Returns the bytes used and sets
// *produced; 0, with nothing decided, where the row ends inside them (the caller then goes
// the plain way).
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt"))) size_t
DecodeWideStep(const uint8_t* step, uint8_t* out, size_t room, size_t* produced)
{
    const __m512i bytes = _mm512_loadu_si512(step);
    const uint64_t marks =
        MarksOfStretches(_mm512_cmpge_epu8_mask(bytes, _mm512_set1_epi8(static_cast<char>(kRunMark))));
    const uint64_t one = marks & _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(static_cast<char>(kRunMark | 1)));
    const uint64_t two = marks & _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(static_cast<char>(kRunMark | 2)));
    const uint64_t none = marks & _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(static_cast<char>(kRunMark)));
    const uint64_t other = (marks & ~(one | two | none)) | (marks & (uint64_t{1} << 63));
    size_t used = 64;
    uint64_t keep = ~(one | none | (none << 1));
    if (other != 0) {
        used = static_cast<size_t>(__builtin_ctzll(other));
        keep &= used == 0 ? 0 : ~uint64_t{0} >> (64 - used);
    }
    size_t count = static_cast<size_t>(__builtin_popcountll(keep));
    if (count > room)
        return 0;
    // Byte k takes byte k + 1 where a mark of two stands.
    const __m512i following =
        _mm512_set_epi8(63, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
                        40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                        16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m512i doubled = _mm512_mask_permutexvar_epi8(bytes, two, following, bytes);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, doubled));
    if (used < 64) {
        const size_t run = step[used] & 0x3F;
        if (run > room - count)
            return 0;
        Fill(out + count, step[used + 1], run);
        count += run;
        used += 2;
    }
    *produced = count;
    return used;
}

// Decodes 64-byte steps while kBulkReach bytes are left at *i and the row has room, moving
// *i and *o; stops where a step must go the plain way (the row ends inside it).
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt"))) void
DecodeWideSteps(const uint8_t* in, size_t available, uint8_t* out, size_t count, size_t* i, size_t* o)
{
    while (*o < count && *i + kBulkReach <= available) {
        size_t produced = 0;
        const size_t used = DecodeWideStep(in + *i, out + *o, count - *o, &produced);
        if (used == 0)
            return;
        *i += used;
        *o += produced;
    }
}

bool ProcessorHasWideSteps()
{
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                            __builtin_cpu_supports("bmi2");
    return has;
}

std::atomic<bool> g_wideStepsWanted{true};

// The decoder and the encoder take 64-byte steps: the processor has them and they are wanted.
bool HasWideSteps() { return g_wideStepsWanted.load(std::memory_order_relaxed) && ProcessorHasWideSteps(); }

// Run-length bytes; a run may continue into the next row, and past the file's end the
// decoder reads 0xFF bytes (each pair of them a run of 0xFF). The rows it fills have
// kRowSlack bytes of room past their end.
class PcxDecoder {
public:
    explicit PcxDecoder(PiffHandle* file) : m_source(file, kBlockBytes) {}

    void decode(uint8_t* out, size_t count)
    {
        size_t at = 0;
        while (at < count) {
            if (m_runLeft > 0) {
                size_t take = std::min<size_t>(m_runLeft, count - at);
                std::memset(out + at, m_runValue, take);
                at += take;
                m_runLeft -= static_cast<int>(take);
                continue;
            }
            size_t available = 0;
            const uint8_t* in = m_source.window(&available);
            if (available == 0) {
                std::memset(out + at, 0xFF, count - at);
                return;
            }
            size_t used = decodeBulk(in, available, out, count, &at);
            if (m_runLeft == 0 && at < count)
                used += decodeSpan(in + used, available - used, out, count, &at);
            m_source.take(used);
            if (m_valueAhead) {
                m_valueAhead = false;
                m_source.byte(&m_runValue);
            }
        }
    }

private:
    // Decodes 64 bytes a step while kBulkReach read-ahead bytes are left, so nothing is
    // read without a bound check: the step's run marks are found at once and each
    // stretch of literals and run is then stored whole, relying on the row's slack. The
    // data decides only where the next mark is. Stops at the row's end (keeping what is
    // left of a run) or near the end of the bytes. Returns the bytes used.
    size_t decodeBulk(const uint8_t* in, size_t available, uint8_t* out, size_t count, size_t* at)
    {
        size_t i = 0, o = *at;
        const bool wide = HasWideSteps();
        while (o < count && i + kBulkReach <= available) {
            if (wide) {
                DecodeWideSteps(in, available, out, count, &i, &o);
                if (o == count || i + kBulkReach > available)
                    break;
            }
            const uint8_t* step = in + i;
            const uint64_t marks = MarkBits(step);
            size_t pos = 0;
            while (pos < 64) {
                const uint64_t ahead = marks & (~uint64_t{0} << pos);
                const size_t mark = ahead ? static_cast<size_t>(__builtin_ctzll(ahead)) : 64;
                const size_t literals = mark - pos;
                Copy32(step + pos, out + o);
                if (literals > 32)
                    Copy32(step + pos + 32, out + o + 32);
                if (literals >= count - o) {
                    pos += count - o;
                    o = count;
                    break;
                }
                o += literals;
                if (mark == 64) {
                    pos = 64;
                    break;
                }
                // A mark at the step's last byte takes its value from the next one, and
                // the next step starts after it.
                const size_t run = step[mark] & 0x3F;
                const uint8_t value = step[mark + 1];
                pos = mark + 2;
                Fill(out + o, value, run);
                if (run >= count - o) {
                    m_runLeft = static_cast<int>(run - (count - o));
                    m_runValue = value;
                    o = count;
                    break;
                }
                o += run;
            }
            i += pos;
        }
        *at = o;
        return i;
    }

    // Decodes from the read-ahead bytes until out is full or they run out; a run whose
    // value lies past them leaves the value to be read. Returns the bytes used.
    size_t decodeSpan(const uint8_t* in, size_t available, uint8_t* out, size_t count, size_t* at)
    {
        size_t i = 0;
        while (*at < count && i < available) {
            size_t literals = CopyLiterals(in + i, std::min(available - i, count - *at), out + *at);
            i += literals;
            *at += literals;
            if (*at == count || i == available)
                break;
            const int run = in[i] & 0x3F;
            if (i + 1 == available) {
                m_runLeft = run;
                m_valueAhead = true;
                return i + 1;
            }
            const uint8_t value = in[i + 1];
            i += 2;
            size_t take = std::min<size_t>(static_cast<size_t>(run), count - *at);
            std::memset(out + *at, value, take);
            *at += take;
            m_runLeft = run - static_cast<int>(take);
            m_runValue = value;
        }
        return i;
    }

    FormatByteSource m_source;
    int m_runLeft = 0;
    uint8_t m_runValue = 0;
    bool m_valueAhead = false;
};

ErrorCode ReadPalette(PiffHandle* file, const PcxHeader& h, Raster* raster)
{
    int entries = 1 << Depth(h);
    ImagePal* palette = nullptr;
    ErrorCode code = ImagePalCreate(&palette, entries);
    if (code != kErrNone)
        return code;
    std::unique_ptr<ImagePal, ImagePalDelete> owned(palette);
    uint8_t* rgb = palette->entries;
    if (entries == 2) {
        std::memset(rgb, 0, 3);
        std::memset(rgb + 3, 255, 3);
    } else if (entries == 256) {
        int64_t at = FormatLength(file) - kTailPaletteBytes;
        uint8_t marker = 0;
        if (at < kHeaderBytes || FormatSeek(file, at) != kErrNone || !FormatReadBytes(file, &marker, 1))
            return kErrFileTooShort;
        if (marker != kPaletteMarker)
            return kErrFileMangled;
        if (!FormatReadBytes(file, rgb, 768))
            return kErrFileTooShort;
    } else {
        std::memcpy(rgb, h.palette, static_cast<size_t>(3 * entries));
        bool grey = entries == 4;
        for (int i = 0; i < entries && grey; ++i)
            grey = rgb[3 * i] == rgb[3 * i + 1] && rgb[3 * i + 1] == rgb[3 * i + 2];
        if (grey) {
            static const uint8_t kFour[12] = {0, 0, 0, 0x55, 0xFF, 0xFF, 0xFF, 0x55, 0x55, 0xFF, 0xFF, 0xFF};
            std::memcpy(rgb, kFour, sizeof kFour);
        }
    }
    ImagePalFree(&raster->palette);
    raster->palette = owned.release();
    return kErrNone;
}

// Twenty-four-bit rows go from their planes straight into the raster's pixels, every byte
// of which they write.
ErrorCode ReadRgbRows(PcxDecoder& decoder, const PcxHeader& h, Raster* raster)
{
    const size_t plane = h.bytesPerLine;
    std::vector<uint8_t> line(plane * h.planes + kRowSlack);
    for (int32_t y = 0; y < raster->height; ++y) {
        if (Util::WorkDeadlinePassed())
            return kErrTimeLimit;
        decoder.decode(line.data(), plane * h.planes);
        const uint8_t* red = line.data();
        PixelRowFromPlanes(raster->pixelAddress(0, y), red, red + plane, red + 2 * plane, raster->width);
    }
    return kErrNone;
}

// The other depths go through the layout converter, one plane after another.
ErrorCode ReadLayoutRows(PcxDecoder& decoder, const PcxHeader& h, FXF& fxf, int64_t planeBytes)
{
    const size_t lineBytes = static_cast<size_t>(h.bytesPerLine) * h.planes;
    std::vector<uint8_t> line(lineBytes + kRowSlack);
    uint8_t* row = nullptr;
    while (fxf.nextWriteRow(&row) == 1) {
        if (Util::WorkDeadlinePassed())
            return kErrTimeLimit;
        decoder.decode(line.data(), lineBytes);
        for (int p = 0; p < h.planes; ++p)
            std::memcpy(row + p * planeBytes, line.data() + static_cast<size_t>(p) * h.bytesPerLine,
                        static_cast<size_t>(planeBytes));
    }
    return kErrNone;
}

ErrorCode ReadRaster(PiffHandle* file, Raster** out)
{
    PcxHeader h{};
    ErrorCode code = ReadHeader(file, &h);
    if (code != kErrNone)
        return code;
    wchar_t layout[32];
    if ((code = LayoutFor(h, layout, 32)) != kErrNone)
        return code;
    int32_t width = Width(h), height = Height(h);
    if (width < 1 || height < 1)
        return kErrFileMangled;
    const bool rgb = IsRgb(h);
    int64_t planeBytes = rgb ? width : (static_cast<int64_t>(width) * (h.planes > 1 ? 1 : h.bitsPerPixel) + 7) / 8;
    if (h.bytesPerLine < planeBytes)
        return kErrFileMangled;
    // A pair of bytes repeats at most 63; only the last run may be cut short.
    int64_t decoded = static_cast<int64_t>(h.bytesPerLine) * h.planes * height;
    int64_t remaining = std::max<int64_t>(FormatLength(file) - kHeaderBytes, 0);
    if (decoded > kMaxRun * (remaining / 2 + 1))
        return kErrFileTooShort;

    FXF fxf{};
    Raster* raster = nullptr;
    code = rgb ? RasterCreate(&raster, width, height, kRasterTypeRGB24, kRasterAllocOverwritten)
               : fxf.init(layout, nullptr, width, height, 0, kFXFCreateRaster);
    if (code != kErrNone)
        return code;
    if (!rgb)
        raster = fxf.raster;
    raster->left = h.xMin;
    raster->top = h.yMin;
    if (!(h.xDpi == width && h.yDpi == height && h.xDpi != h.yDpi)) {
        raster->xDpi = h.xDpi;
        raster->yDpi = h.yDpi;
    }
    if (raster->rasterType != kRasterTypeGray8 && raster->rasterType != kRasterTypeRGB24)
        code = ReadPalette(file, h, raster);
    if (code == kErrNone)
        code = FormatSeek(file, kHeaderBytes);
    if (code == kErrNone) {
        PcxDecoder decoder(file);
        code = rgb ? ReadRgbRows(decoder, h, raster) : ReadLayoutRows(decoder, h, fxf, planeBytes);
    }
    if (!rgb) {
        fxf.close(code != kErrNone);
    } else if (code != kErrNone) {
        PipeObj* owned = raster;
        PipeObjDisposeAndClear(&owned);
    }
    if (code == kErrNone)
        *out = raster;
    return code;
}

// ---- Writing ---------------------------------------------------------------------------

struct WriteForm {
    uint8_t bitsPerPixel = 8;
    uint8_t planes = 1;
    uint16_t paletteInfo = 1;
    wchar_t layout[16] = {};
};

ErrorCode ChooseForm(const Raster& raster, RasterType requested, WriteForm* form)
{
    auto take = [&](uint8_t bits, uint8_t planes, uint16_t info, const wchar_t* layout) {
        form->bitsPerPixel = bits;
        form->planes = planes;
        form->paletteInfo = info;
        std::wcsncpy(form->layout, layout, 15);
        return kErrNone;
    };
    uint8_t grey = RasterIsGray(&raster);
    RasterType type = requested ? requested : raster.rasterType;
    if (!requested && grey == 1)
        return take(8, 1, kGreyInfo, L"w8");
    switch (type) {
    case kRasterTypeRGB24:
    case kRasterTypeRGBA32:
    case kRasterTypeRGB15:
    case kRasterTypeRGB16:
    case kRasterTypeRGBA16:
        return take(8, 3, 1, L"/r8g8b8");
    case kRasterTypeGray8:
    case kRasterTypeAlpha8:
        return take(8, 1, kGreyInfo, L"w8");
    case kRasterTypePal8: {
        if (!raster.palette || raster.palette->count <= 0)
            return kErrUnsupportedFeatures;
        int count = raster.palette->count;
        int depth = count <= 2 && grey ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8;
        if (depth == 1)
            return take(1, 1, 1, raster.palette->entries[0] != 0 ? L"p-1" : L"p1");
        if (depth == 8)
            return take(8, 1, 1, L"p8");
        wchar_t layout[8];
        std::swprintf(layout, 8, L"/p%d", depth);
        return take(1, static_cast<uint8_t>(depth), 1, layout);
    }
    default:
        return kErrUnsupportedFeatures;
    }
}

// The encoding is greedy: from each byte, the longest run of its value (at most 63) is one
// pair; a byte alone is written as itself unless it would read as a mark, when it gets a
// run mark of one.

// Encodes the run that starts at line[*at] (of one byte or more, which ends by count) into
// o; returns the end of the output.
uint8_t* EncodeRun(const uint8_t* line, size_t* at, size_t count, uint8_t* o)
{
    const uint8_t value = line[*at];
    size_t run = 1;
    while (*at + run < count && run < kMaxRun && line[*at + run] == value)
        ++run;
    if (run > 1 || value >= kRunMark)
        *o++ = static_cast<uint8_t>(kRunMark | run);
    *o++ = value;
    *at += run;
    return o;
}

// Encodes line[at, count) into o one run at a time; returns the end of the output.
uint8_t* EncodeRuns(const uint8_t* line, size_t at, size_t count, uint8_t* o)
{
    while (at < count)
        o = EncodeRun(line, &at, count, o);
    return o;
}

// For eight lone bytes whose run marks are the bits of the index: the byte shuffle that
// puts a mark of one before each marked byte (source lanes 0-7 are the bytes, 8-15 the
// mark), and how many marks that adds.
struct MarkSpread {
    uint8_t lanes[256][16];
    uint8_t added[256];
};

constexpr MarkSpread MakeMarkSpread()
{
    MarkSpread spread{};
    for (int marks = 0; marks < 256; ++marks) {
        int o = 0;
        for (int k = 0; k < 8; ++k) {
            if (marks >> k & 1)
                spread.lanes[marks][o++] = 8;
            spread.lanes[marks][o++] = static_cast<uint8_t>(k);
        }
        spread.added[marks] = static_cast<uint8_t>(o - 8);
        for (; o < 16; ++o)
            spread.lanes[marks][o] = 0x80;
    }
    return spread;
}

constexpr MarkSpread kMarkSpread = MakeMarkSpread();

// Writes the first `alone` of eight lone bytes (lanes 0-7 of half; the rest the mark of one);
// the 16-byte store may pass the bytes it keeps. Returns the end of the output.
__attribute__((target("ssse3"))) uint8_t* PutLoneBytes(__m128i half, unsigned marks, size_t alone, uint8_t* o)
{
    const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMarkSpread.lanes[marks]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(half, lanes));
    return o + alone + kMarkSpread.added[marks];
}

// Sixteen bytes a step, without a branch on the data: the lone bytes before the first
// pair of equal neighbours go out through the shuffles above, then the run there (if
// any) as one pair. A run reaching the step's last byte is measured on, sixteen bytes at
// a time. Stops within 17 bytes of the end (a step reads one byte ahead) at the start of
// a run; returns where, with *out moved past what was written.
__attribute__((target("ssse3"))) size_t EncodeBulk(const uint8_t* line, size_t count, uint8_t** out)
{
    const __m128i markOne = _mm_set1_epi8(static_cast<char>(kRunMark | 1));
    uint8_t* o = *out;
    size_t i = 0;
    while (i + 17 <= count) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i + 1));
        // Bit k: byte k equals byte k + 1. The extra bit 16 ends the run count below.
        const unsigned repeats = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, next)));
        const unsigned alone = static_cast<unsigned>(__builtin_ctz(repeats | 0x10000));
        int marks = 0;
        RunMarks(bytes, &marks);
        const unsigned loneMarks = static_cast<unsigned>(marks) & ((1u << alone) - 1);
        // Split between the halves with masks: a branch here would fail half the time.
        const int past8 = static_cast<int>(alone) - 8;
        const unsigned highAlone = static_cast<unsigned>(past8 & ~(past8 >> 31));
        o = PutLoneBytes(_mm_unpacklo_epi64(bytes, markOne), loneMarks & 0xFF, alone - highAlone, o);
        o = PutLoneBytes(_mm_unpackhi_epi64(bytes, markOne), loneMarks >> 8, highAlone, o);
        i += alone;
        // Equal neighbours from the first repeat on: the run is one longer.
        const unsigned pairs = static_cast<unsigned>(__builtin_ctz(~(repeats >> alone)));
        size_t run = pairs + 1;
        // One test (bit 15: there is a run and it reaches the last byte), rarely true on
        // noisy rows; two would fail whenever a step has no run.
        const unsigned reachesEnd = (repeats >> 15) & static_cast<unsigned>(alone + pairs == 16);
        if (reachesEnd) {
            const size_t limit = std::min<size_t>(kMaxRun, count - i);
            const __m128i values = _mm_set1_epi8(static_cast<char>(line[i]));
            for (bool open = true; open && run < limit && i + run + 16 <= count;) {
                const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(
                    _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i + run)), values)));
                open = same == 0xFFFF;
                run += open ? 16 : static_cast<size_t>(__builtin_ctz(~same));
            }
            while (run < limit && line[i + run] == line[i])
                ++run;
            run = std::min(run, limit);
        }
        // Written always; kept only when there is a run.
        const size_t hasRun = (alone >> 4) ^ 1;
        o[0] = static_cast<uint8_t>(kRunMark | run);
        o[1] = line[i];
        o += 2 * hasRun;
        i += run & (0 - hasRun);
    }
    *out = o;
    return i;
}

// For each half of a 64-byte step: the lanes that put byte j's mark (from the first
// source) and the byte itself (from the second) at slots 2j and 2j + 1.
struct SlotLanes {
    alignas(64) uint8_t lanes[2][64];
};

constexpr SlotLanes MakeSlotLanes()
{
    SlotLanes slots{};
    for (int half = 0; half < 2; ++half) {
        for (int j = 0; j < 32; ++j) {
            slots.lanes[half][2 * j] = static_cast<uint8_t>(32 * half + j);
            slots.lanes[half][2 * j + 1] = static_cast<uint8_t>(64 + 32 * half + j);
        }
    }
    return slots;
}

constexpr SlotLanes kSlotLanes = MakeSlotLanes();

// Sixty-four bytes a step (reading one more), without a branch on the data, as long as
// their runs are of one or two bytes: each byte gets two output slots, a mark (of two
// before the first byte of a pair, of one before a lone byte of 0xC0 or more) and itself
// (not for a pair's second byte), and a byte compress keeps the slots that are there. Stops
// at a run of three or more, or one that reaches the step's last byte. Stores up to 64
// bytes past what it writes. Returns the bytes encoded, with *out moved past the output.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt"))) size_t EncodeWideStep(const uint8_t* in,
                                                                                                     uint8_t** out)
{
    const __m512i bytes = _mm512_loadu_si512(in);
    const uint64_t repeats = _mm512_cmpeq_epi8_mask(bytes, _mm512_loadu_si512(in + 1));
    const uint64_t high = _mm512_cmpge_epu8_mask(bytes, _mm512_set1_epi8(static_cast<char>(kRunMark)));
    // A run of n bytes is a stretch of n - 1 repeat bits from its first byte.
    const uint64_t runStarts = repeats & ~(repeats << 1);
    uint64_t stop = runStarts & (repeats >> 1);
    if (repeats >> 63) // the run at the end may go on past the step
        stop |= uint64_t{1} << (repeats == ~uint64_t{0} ? 0 : 64 - __builtin_clzll(~repeats));
    const size_t used = stop ? static_cast<size_t>(__builtin_ctzll(stop)) : 64;
    const uint64_t taken = used == 64 ? ~uint64_t{0} : (uint64_t{1} << used) - 1;
    const uint64_t pairs = runStarts & taken;
    const uint64_t lone = taken & ~pairs & ~(pairs << 1);
    const uint64_t marked = pairs | (lone & high);
    const uint64_t kept = taken & ~(pairs << 1);
    const __m512i markBytes = _mm512_mask_blend_epi8(pairs, _mm512_set1_epi8(static_cast<char>(kRunMark | 1)),
                                                     _mm512_set1_epi8(static_cast<char>(kRunMark | 2)));
    uint8_t* o = *out;
    for (int half = 0; half < 2; ++half) {
        const __m512i slots = _mm512_permutex2var_epi8(markBytes, _mm512_load_si512(kSlotLanes.lanes[half]), bytes);
        const uint64_t there =
            _pdep_u64(marked >> (32 * half), 0x5555555555555555u) | _pdep_u64(kept >> (32 * half), 0xAAAAAAAAAAAAAAAAu);
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(there, slots));
        o += __builtin_popcountll(there);
    }
    *out = o;
    return used;
}

// Encodes 64-byte steps while 65 bytes are left at *at, each run of three or more on its
// own; moves *at and returns the end of the output.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt"))) uint8_t*
EncodeWideSteps(const uint8_t* line, size_t count, size_t* at, uint8_t* o)
{
    while (*at + 65 <= count) {
        const size_t used = EncodeWideStep(line + *at, &o);
        *at += used;
        if (used < 64)
            o = EncodeRun(line, at, count, o);
    }
    return o;
}

bool HasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

// Encodes a row (its planes one after another) into out, which has room for twice its
// bytes and kRowSlack more; returns the bytes written.
size_t EncodeLine(const uint8_t* line, size_t count, uint8_t* out)
{
    uint8_t* o = out;
    size_t at = 0;
    if (HasWideSteps())
        o = EncodeWideSteps(line, count, &at, o);
    if (HasSsse3())
        at += EncodeBulk(line + at, count - at, &o);
    return static_cast<size_t>(EncodeRuns(line, at, count, o) - out);
}

uint16_t RoundDpi(float dpi) { return static_cast<uint16_t>(std::clamp(dpi + 0.5f, 0.0f, 65535.0f)); }

ErrorCode WriteRaster(PipeContext* context, PiffHandle* file)
{
    static const int kAllowed[] = {kRasterTypeGray8, kRasterTypeRGB24, 0};
    RasterType requested = 0;
    Raster* raster = nullptr;
    ErrorCode code = FormatSaveTarget(context, kAllowed, true, &requested, &raster);
    WriteForm form;
    if (code == kErrNone)
        code = ChooseForm(*raster, requested, &form);
    if (code != kErrNone)
        return code;
    FXF fxf{};
    if ((code = fxf.init(form.layout, raster, 0, 0, 0, 0)) != kErrNone)
        return code;
    int64_t planeBytes = fxf.rowBytes / form.planes;
    int64_t bytesPerLine = (planeBytes + 1) / 2 * 2;
    // The origin and far edge are 16-bit fields; wrapped, they would give readers another
    // size (or none).
    const int64_t right = int64_t{raster->left} + raster->width - 1, bottom = int64_t{raster->top} + raster->height - 1;
    if (bytesPerLine > 0xFFFF || raster->width > 0xFFFF || raster->height > 0xFFFF || raster->left < 0 ||
        raster->top < 0 || right > 0xFFFF || bottom > 0xFFFF) {
        fxf.close(0);
        return kErrUnsupportedFeatures;
    }

    PcxHeader h{};
    h.manufacturer = kManufacturer;
    h.version = 5;
    h.encoding = 1;
    h.bitsPerPixel = form.bitsPerPixel;
    h.xMin = static_cast<uint16_t>(raster->left);
    h.yMin = static_cast<uint16_t>(raster->top);
    h.xMax = static_cast<uint16_t>(raster->left + raster->width - 1);
    h.yMax = static_cast<uint16_t>(raster->top + raster->height - 1);
    h.xDpi = RoundDpi(raster->xDpi);
    h.yDpi = RoundDpi(raster->yDpi);
    if (form.bitsPerPixel == 1 && form.planes == 1) {
        // One-bit rows are stored so that 1 is white (the layout inverts when it must);
        // readers that take the header's colours then see the same picture.
        std::memset(h.palette + 3, 0xFF, 3);
    } else if (raster->palette && raster->rasterType == kRasterTypePal8) {
        std::memcpy(h.palette, raster->palette->entries, static_cast<size_t>(3 * std::min(raster->palette->count, 16)));
    }
    h.planes = form.planes;
    h.bytesPerLine = static_cast<uint16_t>(bytesPerLine);
    h.paletteInfo = form.paletteInfo;
    const uint8_t filler[kHeaderBytes - sizeof(PcxHeader)] = {};
    if (vfs::writeStruct(&h, kHeaderLayout, file, false) != kErrNone ||
        !FormatWriteBytes(file, filler, sizeof filler)) {
        fxf.close(0);
        return kErrDiskFull;
    }

    FormatByteSink sink(file);
    const size_t lineBytes = static_cast<size_t>(bytesPerLine) * form.planes;
    // The most a row takes encoded: a byte of 0xC0 or more alone takes two.
    const size_t packedRoom = 2 * lineBytes + kRowSlack;
    // A 24-bit raster's rows go straight into the planes, in bands where the picture is big;
    // other types through the converter, one after another.
    const bool direct = form.planes == 3 && raster->rasterType == kRasterTypeRGB24;
    if (direct) {
        code = FormatPutCodedRows(sink, raster->height, packedRoom, uint64_t{lineBytes} * raster->height,
                                  [&](int32_t y, uint8_t* packed) {
                                      // Each band thread splits its rows into planes of its own.
                                      thread_local std::vector<uint8_t> line;
                                      line.resize(lineBytes);
                                      uint8_t* red = line.data();
                                      PixelRowToPlanes(red, red + bytesPerLine, red + 2 * bytesPerLine,
                                                       raster->pixelAddress(0, y), raster->width);
                                      const size_t pad = static_cast<size_t>(bytesPerLine - raster->width);
                                      for (int p = 0; p < 3 && pad > 0; ++p)
                                          std::memset(red + p * bytesPerLine + raster->width, 0, pad);
                                      return EncodeLine(red, lineBytes, packed);
                                  });
    } else {
        std::vector<uint8_t> line(lineBytes, 0);
        while (sink.ok() && fxf.nextReadRow() == 1) {
            uint8_t* red = line.data();
            for (int p = 0; p < form.planes && planeBytes > 0; ++p)
                std::memcpy(red + p * bytesPerLine, fxf.externalRow + p * planeBytes, static_cast<size_t>(planeBytes));
            uint8_t* packed = sink.reserve(packedRoom);
            if (!packed)
                break;
            sink.commit(EncodeLine(line.data(), line.size(), packed));
        }
    }
    fxf.close(0);
    if (code != kErrNone || !sink.flush())
        return kErrDiskFull;
    if (form.bitsPerPixel != 8 || form.planes != 1)
        return kErrNone;
    uint8_t tail[kTailPaletteBytes] = {kPaletteMarker};
    for (int i = 0; i < 256; ++i) {
        uint8_t* entry = tail + 1 + 3 * i;
        if (form.paletteInfo == kGreyInfo)
            entry[0] = entry[1] = entry[2] = static_cast<uint8_t>(i);
        else if (raster->palette && i < raster->palette->count)
            std::memcpy(entry, raster->palette->entries + 3 * i, 3);
    }
    return FormatWriteBytes(file, tail, sizeof tail) ? kErrNone : kWriteFailed;
}

} // namespace

bool PcxUseWideSteps(bool use)
{
    g_wideStepsWanted = use;
    return ProcessorHasWideSteps();
}

int PcxRead(PipeContext* context, PiffHandle* file) { return FormatReadEdge(context, file, ReadRaster); }

int PcxWrite(PipeContext* context, PiffHandle* file) { return FormatWriteEdge(context, file, WriteRaster); }

int PcxProbe(PipeContext*, PiffHandle* file, int* score)
{
    return FormatProbeEdge(file, score, FileFormatScoreLikely, [](PiffHandle* in) -> ErrorCode {
        PcxHeader h{};
        return ReadHeader(in, &h);
    });
}

int PcxInfo(PipeContext*, PiffHandle* file, StringDict* out)
{
    return FormatInfoEdge(file, out, [](PiffHandle* file, StringDict* out) -> ErrorCode {
        PcxHeader h{};
        ErrorCode code = ReadHeader(file, &h);
        if (code != kErrNone)
            return code;
        StringDictSet(out, L"Format", IsRgb(h) ? L"RGB-24" : IsGreyLayout(h) ? L"Gray-8" : L"Pal-8");
        FormatSetInt(out, L"Width", Width(h));
        FormatSetInt(out, L"Height", Height(h));
        FormatSetInt(out, L"OffsetX", h.xMin);
        FormatSetInt(out, L"OffsetY", h.yMin);
        return kErrNone;
    });
}

int PcxDeclare(PipeContext* context, bool reading) { return FormatDeclareRType(context, reading); }
