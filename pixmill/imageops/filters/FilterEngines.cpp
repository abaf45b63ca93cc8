#include "pixmill/imageops/filters/FilterEngines.h"

#include "pixmill/foundation/Bands.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/media/model/HlsConversion.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

int ChannelsOf(RasterType type) { return type == kRasterTypeGray8 || type == kRasterTypeAlpha8 ? 1 : 4; }

// Bands of about a quarter of a million output bytes keep small rasters on one thread.
constexpr size_t kBandBytes = size_t{1} << 18;

int32_t RowsPerBand(size_t bytesPerRow)
{
    return static_cast<int32_t>(std::max<size_t>(1, kBandBytes / std::max<size_t>(bytesPerRow, 1)));
}

uint8_t Clamp255(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Mixes a result with its source by the mask value (0 < m < 255 expected).
inline uint8_t Mix(int result, int source, int m)
{
    return static_cast<uint8_t>((result * m + source * (255 - m)) / 255);
}

void ApplyMaskRow(uint8_t* out, const uint8_t* source, const uint8_t* maskRow, int32_t width, int channels)
{
    for (int32_t x = 0; x < width; ++x) {
        const int m = maskRow[x];
        if (m == 255)
            continue;
        uint8_t* o = out + static_cast<size_t>(x) * channels;
        const uint8_t* s = source + static_cast<size_t>(x) * channels;
        for (int c = 0; c < channels; ++c)
            o[c] = m == 0 ? s[c] : Mix(o[c], s[c], m);
    }
}

// --- dense kernels ---

// The weights a pixel reads, as offsets into the rows of its window.
struct DenseTap {
    int dy;
    int dx;
    int weight;
};

std::vector<DenseTap> TapsOf(const DenseKernel& kernel)
{
    std::vector<DenseTap> taps;
    const int columns = 2 * kernel.rx + 1;
    for (int r = 0; r < 2 * kernel.ry + 1; ++r)
        for (int c = 0; c < columns; ++c)
            if (int w = kernel.weights[static_cast<size_t>(r * columns + c)]; w != 0)
                taps.push_back({r - kernel.ry, c - kernel.rx, w});
    return taps;
}

int DenseFinish(int64_t sum, const DenseKernel& kernel)
{
    int64_t v = sum / kernel.divisor; // C division truncates toward zero
    if (kernel.absolute && v < 0)
        v = -v;
    return Clamp255(v + kernel.bias);
}

// The finish of sums that fit 16 bits without a table: the quotient of |sum| as
// |sum| × multiplier >> (16 + shift) (or |sum| itself for a divisor of 1), its sign put
// back unless the kernel takes the absolute value, plus the bias, limited to 0 .. 255.
// Usable only once it has matched the exact finish on every sum the kernel can make.
struct ShortFinish {
    bool usable = false;
    bool one = false;
    uint16_t multiplier = 0;
    int shift = 0;
};

int ShortFinishOf(int sum, const ShortFinish& finish, const DenseKernel& kernel)
{
    const int magnitude = sum < 0 ? -sum : sum;
    int q = finish.one ? magnitude
                       : static_cast<int>((static_cast<uint32_t>(magnitude) * finish.multiplier) >> 16) >> finish.shift;
    if (sum < 0 && !kernel.absolute)
        q = -q;
    return std::clamp(q + kernel.bias, -32768, 32767); // the vector add saturates
}

ShortFinish ChooseShortFinish(const DenseKernel& kernel, int64_t most, const std::vector<uint8_t>& table)
{
    ShortFinish finish;
    if (kernel.divisor <= 0 || most > 32767 || table.empty() || kernel.bias < -32768 || kernel.bias > 32767)
        return finish;
    finish.one = kernel.divisor == 1;
    for (int shift = 0; shift < 16 && !finish.one && finish.multiplier == 0; ++shift) {
        const uint64_t scaled = ((uint64_t{1} << (16 + shift)) + static_cast<uint64_t>(kernel.divisor) - 1) /
                                static_cast<uint64_t>(kernel.divisor);
        if (scaled < 65536) {
            finish.multiplier = static_cast<uint16_t>(scaled);
            finish.shift = shift;
        }
    }
    if (!finish.one && finish.multiplier == 0)
        return finish;
    for (int64_t sum = -most; sum <= most; ++sum)
        if (Clamp255(ShortFinishOf(static_cast<int>(sum), finish, kernel)) != table[static_cast<size_t>(sum + most)])
            return finish;
    finish.usable = true;
    return finish;
}

#if defined(__SSE2__)
inline __m128i ShortFinishBlock(__m128i sum, const ShortFinish& finish, bool absolute, __m128i multiplier,
                                __m128i shift, __m128i bias)
{
    const __m128i sign = _mm_srai_epi16(sum, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(sum, sign), sign);
    __m128i q = finish.one ? magnitude : _mm_srl_epi16(_mm_mulhi_epu16(magnitude, multiplier), shift);
    if (!absolute)
        q = _mm_sub_epi16(_mm_xor_si128(q, sign), sign);
    return _mm_adds_epi16(q, bias);
}

// The same 32 outputs at a time on processors with AVX2: unpacking and packing work within
// each 128-bit half, so the bytes come back in their own order.
__attribute__((target("avx2"))) inline __m256i ShortFinishBlockAvx2(__m256i sum, const ShortFinish& finish,
                                                                    bool absolute, __m256i multiplier, __m128i shift,
                                                                    __m256i bias)
{
    const __m256i sign = _mm256_srai_epi16(sum, 15);
    const __m256i magnitude = _mm256_sub_epi16(_mm256_xor_si256(sum, sign), sign);
    __m256i q = finish.one ? magnitude : _mm256_srl_epi16(_mm256_mulhi_epu16(magnitude, multiplier), shift);
    if (!absolute)
        q = _mm256_sub_epi16(_mm256_xor_si256(q, sign), sign);
    return _mm256_adds_epi16(q, bias);
}

__attribute__((target("avx2"))) size_t DenseBlocksAvx2(uint8_t* out, const uint8_t* const* rows,
                                                       const std::vector<DenseTap>& taps, int channels, size_t first,
                                                       size_t last, const ShortFinish& finish,
                                                       const DenseKernel& kernel)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i multiplier = _mm256_set1_epi16(static_cast<int16_t>(finish.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(finish.shift);
    const __m256i bias = _mm256_set1_epi16(static_cast<int16_t>(kernel.bias));
    size_t j = first;
    for (; j + 32 <= last; j += 32) {
        __m256i low = zero, high = zero;
        for (const DenseTap& tap : taps) {
            const __m256i v =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[tap.dy] + tap.dx * channels + j));
            const __m256i w = _mm256_set1_epi16(static_cast<int16_t>(tap.weight));
            low = _mm256_add_epi16(low, _mm256_mullo_epi16(_mm256_unpacklo_epi8(v, zero), w));
            high = _mm256_add_epi16(high, _mm256_mullo_epi16(_mm256_unpackhi_epi8(v, zero), w));
        }
        const __m256i a = ShortFinishBlockAvx2(low, finish, kernel.absolute, multiplier, shift, bias);
        const __m256i b = ShortFinishBlockAvx2(high, finish, kernel.absolute, multiplier, shift, bias);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), _mm256_packus_epi16(a, b));
    }
    return j;
}

bool HasAvx2();

// Sixteen outputs at a time with the sums held in registers; answers where it stopped.
size_t DenseBlocks(uint8_t* out, const uint8_t* const* rows, const std::vector<DenseTap>& taps, int channels,
                   size_t first, size_t last, const ShortFinish& finish, const DenseKernel& kernel)
{
    if (HasAvx2())
        first = DenseBlocksAvx2(out, rows, taps, channels, first, last, finish, kernel);
    const __m128i zero = _mm_setzero_si128();
    const __m128i multiplier = _mm_set1_epi16(static_cast<int16_t>(finish.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(finish.shift);
    const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(kernel.bias));
    size_t j = first;
    for (; j + 16 <= last; j += 16) {
        __m128i low = zero, high = zero;
        for (const DenseTap& tap : taps) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[tap.dy] + tap.dx * channels + j));
            const __m128i w = _mm_set1_epi16(static_cast<int16_t>(tap.weight));
            low = _mm_add_epi16(low, _mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), w));
            high = _mm_add_epi16(high, _mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), w));
        }
        const __m128i a = ShortFinishBlock(low, finish, kernel.absolute, multiplier, shift, bias);
        const __m128i b = ShortFinishBlock(high, finish, kernel.absolute, multiplier, shift, bias);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi16(a, b));
    }
    return j;
}
#else
size_t DenseBlocks(uint8_t*, const uint8_t* const*, const std::vector<DenseTap>&, int, size_t first, size_t,
                   const ShortFinish&, const DenseKernel&)
{
    return first;
}
#endif

// Interior sums in Acc (int16 when the kernel cannot leave its range), looked up in a
// table that holds the division, absolute value, bias and limits of every possible sum;
// blocks of 16-bit sums with a usable short finish run in vector registers first.
template <typename Acc>
void DenseInterior(uint8_t* out, const uint8_t* const* rows, const std::vector<DenseTap>& taps, int channels,
                   size_t first, size_t last, Acc* acc, const uint8_t* table, int64_t tableBase,
                   const DenseKernel& kernel, const ShortFinish& quick)
{
    if (std::is_same_v<Acc, int16_t> && quick.usable)
        first = DenseBlocks(out, rows, taps, channels, first, last, quick, kernel);
    std::fill(acc + first, acc + last, Acc{0});
    for (const DenseTap& tap : taps) {
        const uint8_t* s = rows[tap.dy] + tap.dx * channels;
        const Acc w = static_cast<Acc>(tap.weight);
        for (size_t j = first; j < last; ++j)
            acc[j] = static_cast<Acc>(acc[j] + w * static_cast<Acc>(s[j]));
    }
    if (table) {
        for (size_t j = first; j < last; ++j)
            out[j] = table[acc[j] + tableBase];
    } else {
        for (size_t j = first; j < last; ++j)
            out[j] = static_cast<uint8_t>(DenseFinish(acc[j], kernel));
    }
}

} // namespace

RasterType FilterWorkType(const Raster& raster)
{
    return raster.rasterType == kRasterTypeGray8 ? kRasterTypeGray8 : kRasterTypeRGBA32;
}

WorkImage NewWorkImage(int32_t width, int32_t height, RasterType type, bool zeroed)
{
    WorkImage image;
    image.width = std::max(width, 0);
    image.height = std::max(height, 0);
    image.type = type;
    image.channels = ChannelsOf(type);
    image.share =
        RasterWorkBufferShare(image.width, image.height, image.rowBytes() * static_cast<uint64_t>(image.height));
    image.bytes.resize(image.rowBytes() * static_cast<size_t>(image.height));
    if (zeroed)
        std::fill(image.bytes.begin(), image.bytes.end(), uint8_t{0});
    image.data = image.bytes.data();
    image.stride = image.rowBytes();
    return image;
}

void RunRowBands(int32_t height, size_t bytesPerRow, const std::function<void(int32_t, int32_t)>& work)
{
    RunBands(height, RowsPerBand(bytesPerRow),
             [&](int64_t y0, int64_t y1) { work(static_cast<int32_t>(y0), static_cast<int32_t>(y1)); });
}

WorkImage LoadWork(Raster& raster, RasterType type)
{
    WorkImage image = NewWorkImage(raster.width, raster.height, type, false);
    if (image.empty())
        return image;
    const size_t rowBytes = image.rowBytes();
    if (raster.rasterType == type && raster.bytesPerPixel == image.channels) {
        RunRowBands(image.height, rowBytes, [&](int32_t y0, int32_t y1) {
            for (int32_t y = y0; y < y1; ++y)
                std::memcpy(image.row(y), raster.pixelAddress(0, y), rowBytes);
        });
        return image;
    }
    if (raster.rasterType == kRasterTypeRGB24 && type == kRasterTypeRGBA32) {
        RunRowBands(image.height, rowBytes, [&](int32_t y0, int32_t y1) {
            for (int32_t y = y0; y < y1; ++y) {
                uint8_t* to = image.row(y);
                std::memcpy(to, raster.pixelAddress(0, y), rowBytes);
                for (size_t i = 3; i < rowBytes; i += 4)
                    to[i] = 255;
            }
        });
        return image;
    }
    RunRowBands(image.height, rowBytes, [&](int32_t y0, int32_t y1) {
        ScopedRasterSeg seg;
        CheckCode(RasterSegInit(&raster, kSegRead, type, &seg.segment));
        for (int32_t y = y0; y < y1; ++y) {
            uint8_t* loaded = nullptr;
            CheckCode(seg->load(0, y, image.width - 1, y, &loaded));
            uint8_t* to = image.row(y);
            if (seg->pixelStep == image.channels) {
                std::memcpy(to, loaded, rowBytes);
                continue;
            }
            for (int32_t x = 0; x < image.width; ++x)
                std::memcpy(to + static_cast<size_t>(x) * image.channels,
                            loaded + static_cast<int64_t>(x) * seg->pixelStep, static_cast<size_t>(image.channels));
        }
    });
    return image;
}

WorkImage ViewWork(Raster& raster, RasterType type)
{
    WorkImage view;
    const int channels = ChannelsOf(type);
    const bool same = raster.rasterType == type || (raster.rasterType == kRasterTypeRGB24 && type == kRasterTypeRGBA32);
    if (!same || raster.bytesPerPixel != channels || !raster.pixels || raster.width <= 0 || raster.height <= 0)
        return view;
    view.width = raster.width;
    view.height = raster.height;
    view.type = type;
    view.channels = channels;
    view.data = raster.pixels;
    view.stride = static_cast<size_t>(raster.rowBytes);
    return view;
}

void StoreWork(Raster& raster, const WorkImage& image)
{
    if (image.empty())
        return;
    if (raster.width != image.width || raster.height != image.height)
        ThrowCode(kErrDifferentDimensions);
    const size_t rowBytes = image.rowBytes();
    if (raster.rasterType == image.type && raster.bytesPerPixel == image.channels) {
        RunRowBands(image.height, rowBytes, [&](int32_t y0, int32_t y1) {
            for (int32_t y = y0; y < y1; ++y)
                std::memcpy(raster.pixelAddress(0, y), image.row(y), rowBytes);
        });
        return;
    }
    if (raster.rasterType == kRasterTypeRGB24 && image.type == kRasterTypeRGBA32) {
        RunRowBands(image.height, rowBytes, [&](int32_t y0, int32_t y1) {
            for (int32_t y = y0; y < y1; ++y) {
                uint8_t* to = raster.pixelAddress(0, y);
                std::memcpy(to, image.row(y), rowBytes);
                for (size_t i = 3; i < rowBytes; i += 4)
                    to[i] = 0; // RGB-24 keeps no sample in its fourth byte
            }
        });
        return;
    }
    auto store = [&](int32_t y0, int32_t y1) {
        ScopedRasterSeg seg;
        CheckCode(RasterSegInit(&raster, kSegWrite, image.type, &seg.segment));
        for (int32_t y = y0; y < y1; ++y) {
            uint8_t* window = nullptr;
            CheckCode(seg->load(0, y, image.width - 1, y, &window));
            const uint8_t* from = image.row(y);
            if (seg->pixelStep == image.channels)
                std::memcpy(window, from, rowBytes);
            else
                for (int32_t x = 0; x < image.width; ++x)
                    std::memcpy(window + static_cast<int64_t>(x) * seg->pixelStep,
                                from + static_cast<size_t>(x) * image.channels, static_cast<size_t>(image.channels));
            CheckCode(seg->writeBack());
        }
    };
    // Mapping colours to a palette fills the palette's shared look-up cache: one thread.
    if (raster.rasterType == kRasterTypePal8)
        store(0, image.height);
    else
        RunRowBands(image.height, rowBytes, store);
}

WorkImage LoadMask(PipeObj* mask, const Raster& raster)
{
    if (!mask || mask->type != kPipeObjRaster)
        return {};
    Raster& selection = *static_cast<Raster*>(mask);
    if (selection.width != raster.width || selection.height != raster.height)
        ThrowCode(kErrSelectionMismatch);
    if (WorkImage view = ViewWork(selection, kRasterTypeGray8); !view.empty())
        return view;
    return LoadWork(selection, kRasterTypeGray8);
}

namespace {

// What every row of one dense convolution shares: the taps, the finish of each possible
// sum and the interior columns, where every tap lies inside the row.
struct DensePlan {
    std::vector<DenseTap> taps;
    int64_t most = 0;    // the largest |sum| the taps can make
    bool narrow = false; // sums stay inside 16 bits: 16-bit lanes and a table lookup
    std::vector<uint8_t> table;
    ShortFinish quick;
    int32_t left = 0, right = 0;
    bool keepAlpha = false;
};

DensePlan PlanDense(const DenseKernel& kernel, int32_t width, int channels)
{
    if (kernel.divisor == 0 || kernel.weights.size() != static_cast<size_t>((2 * kernel.rx + 1) * (2 * kernel.ry + 1)))
        ThrowCode(kErrParameterBad);
    DensePlan plan;
    plan.taps = TapsOf(kernel);
    int64_t spread = 0;
    for (const DenseTap& tap : plan.taps)
        spread += std::abs(tap.weight);
    plan.most = spread * 255;
    plan.narrow = plan.most <= 32767;
    if (plan.most <= (int64_t{1} << 20)) {
        plan.table.resize(static_cast<size_t>(2 * plan.most + 1));
        for (int64_t sum = -plan.most; sum <= plan.most; ++sum)
            plan.table[static_cast<size_t>(sum + plan.most)] = static_cast<uint8_t>(DenseFinish(sum, kernel));
    }
    plan.quick = ChooseShortFinish(kernel, plan.most, plan.table);
    plan.left = std::min(kernel.rx, width);
    plan.right = std::max(plan.left, width - kernel.rx);
    plan.keepAlpha = channels == 4 && !kernel.convolveAlpha;
    return plan;
}

// Output bytes per band of rows: the more taps, the fewer rows a band needs.
size_t DenseBandBytes(const WorkImage& image, const DensePlan& plan)
{
    return image.rowBytes() * plan.taps.size() / 4 + 1;
}

// The sums of one band's rows.
struct DenseSums {
    DenseSums(const DensePlan& plan, size_t rowBytes)
        : narrow(plan.narrow ? rowBytes : 0), wide(plan.narrow ? 0 : rowBytes)
    {
    }
    std::vector<int16_t> narrow;
    std::vector<int64_t> wide;
};

// One output row. centred[dy] is the unfiltered row dy rows from it (dy from -ry to ry,
// mirrored), own the unfiltered row in its place, maskRow its mask row (null: none);
// out must be none of them.
void DenseRow(uint8_t* out, const uint8_t* const* centred, const uint8_t* own, const uint8_t* maskRow, int32_t width,
              int channels, const DenseKernel& kernel, const DensePlan& plan, DenseSums& sums)
{
    const size_t first = static_cast<size_t>(plan.left) * channels, last = static_cast<size_t>(plan.right) * channels;
    if (first < last) {
        const uint8_t* lookup = plan.table.empty() ? nullptr : plan.table.data();
        if (plan.narrow)
            DenseInterior<int16_t>(out, centred, plan.taps, channels, first, last, sums.narrow.data(), lookup,
                                   plan.most, kernel, plan.quick);
        else
            DenseInterior<int64_t>(out, centred, plan.taps, channels, first, last, sums.wide.data(), lookup, plan.most,
                                   kernel, plan.quick);
    }
    // The border columns, each tap's column mirrored.
    for (int32_t x = 0; x < width; ++x) {
        if (x == plan.left && plan.left < plan.right)
            x = plan.right;
        if (x >= width)
            break;
        for (int c = 0; c < channels; ++c) {
            int64_t sum = 0;
            for (const DenseTap& tap : plan.taps)
                sum += int64_t{tap.weight} *
                       centred[tap.dy][static_cast<size_t>(MirrorIndex(int64_t{x} + tap.dx, width)) * channels + c];
            out[static_cast<size_t>(x) * channels + c] = static_cast<uint8_t>(DenseFinish(sum, kernel));
        }
    }
    const size_t rowBytes = static_cast<size_t>(width) * channels;
    if (plan.keepAlpha)
        for (size_t i = 3; i < rowBytes; i += 4)
            out[i] = own[i];
    if (maskRow)
        ApplyMaskRow(out, own, maskRow, width, channels);
}

// --- dense kernels over the picture's own pixels ---

// The picture is cut into chunks that bands take whole, as many as the band threads
// would make of it, so each chunk's borders are known before any chunk is written.
int32_t InPlaceChunks(int32_t height, size_t bandBytes)
{
    const int64_t longest = height / RowsPerBand(bandBytes);
    const int64_t taking = std::min<int64_t>(ImageThreadCount(), longest);
    return taking <= 1 ? 1 : static_cast<int32_t>(std::min(longest, taking * 4));
}

int32_t ChunkStart(int32_t height, int32_t chunks, int32_t chunk)
{
    return static_cast<int32_t>(int64_t{height} * chunk / chunks);
}

// What a chunk needs besides the picture, had before any band writes (so a failure to get
// memory leaves the picture as it was): the unfiltered rows outside the chunk that its
// windows read (rows of other chunks, which their own bands overwrite).
struct ChunkWork {
    std::vector<int32_t> outsideIndex;
    WorkBytes outside;

    const uint8_t* outsideRow(int32_t y, size_t rowBytes) const
    {
        const auto at = std::find(outsideIndex.begin(), outsideIndex.end(), y) - outsideIndex.begin();
        return outside.data() + static_cast<size_t>(at) * rowBytes;
    }
};

// A ring for a chunk's own unfiltered rows and the sums. A band takes one set and keeps it
// chunk after chunk: a chunk reads from the ring only rows it has itself put there.
struct DenseScratch {
    DenseScratch(const DensePlan& plan, size_t rowBytes, int ry)
        : ring(static_cast<size_t>(ry + 1) * rowBytes), sums(plan, rowBytes), rows(static_cast<size_t>(2 * ry + 1))
    {
    }
    WorkBytes ring;
    DenseSums sums;
    std::vector<const uint8_t*> rows;
};

// One set per band thread, made before any band writes; a band that finds none free (more
// bands at once than threads) makes its own.
template <class Scratch>
class ScratchSets {
public:
    using Make = std::function<std::unique_ptr<Scratch>()>;
    ScratchSets(size_t count, Make make) : m_make(std::move(make))
    {
        for (size_t i = 0; i < count; ++i)
            m_free.push_back(m_make());
    }
    std::unique_ptr<Scratch> take()
    {
        {
            Util::PlainLock hold(m_lock);
            if (!m_free.empty()) {
                std::unique_ptr<Scratch> set = std::move(m_free.back());
                m_free.pop_back();
                return set;
            }
        }
        return m_make();
    }
    void give(std::unique_ptr<Scratch> set)
    {
        Util::PlainLock hold(m_lock);
        m_free.push_back(std::move(set));
    }

private:
    const Make m_make;
    Util::PlainMutex m_lock;
    std::vector<std::unique_ptr<Scratch>> m_free GUARDED_BY(m_lock);
};

void SaveOutsideRows(ChunkWork& work, const WorkImage& picture, int32_t y0, int32_t y1, int ry)
{
    std::vector<int32_t>& index = work.outsideIndex;
    // Rows deeper inside than ry read only rows of their own chunk.
    auto consider = [&](int32_t y) {
        for (int dy = -ry; dy <= ry; ++dy) {
            const int32_t m = MirrorIndex(int64_t{y} + dy, picture.height);
            if ((m < y0 || m >= y1) && std::find(index.begin(), index.end(), m) == index.end())
                index.push_back(m);
        }
    };
    const auto topEnd = static_cast<int32_t>(std::min<int64_t>(y1, int64_t{y0} + ry));
    for (int32_t y = y0; y < topEnd; ++y)
        consider(y);
    for (int32_t y = std::max<int32_t>(topEnd, y1 - ry); y < y1; ++y)
        consider(y);
    const size_t rowBytes = picture.rowBytes();
    work.outside.resize(index.size() * rowBytes);
    for (size_t i = 0; i < index.size(); ++i)
        std::memcpy(work.outside.data() + i * rowBytes, picture.row(index[i]), rowBytes);
}

// One chunk, row by row from its top. A row is copied into the ring of ry + 1 rows before
// it is overwritten: a mirrored window never reaches further up than ry rows, so the
// ring holds every overwritten row a later window of the chunk reads.
void DenseChunkInPlace(WorkImage& picture, const WorkImage& mask, const DenseKernel& kernel, const DensePlan& plan,
                       int32_t y0, int32_t y1, const ChunkWork& work, DenseScratch& scratch)
{
    const size_t rowBytes = picture.rowBytes();
    const int32_t span = kernel.ry + 1;
    auto kept = [&](int32_t y) { return scratch.ring.data() + static_cast<size_t>(y % span) * rowBytes; };
    for (int32_t y = y0; y < y1; ++y) {
        uint8_t* out = picture.row(y);
        std::memcpy(kept(y), out, rowBytes);
        for (int dy = -kernel.ry; dy <= kernel.ry; ++dy) {
            const int32_t m = MirrorIndex(int64_t{y} + dy, picture.height);
            scratch.rows[static_cast<size_t>(dy + kernel.ry)] = m < y0 || m >= y1 ? work.outsideRow(m, rowBytes)
                                                                : m <= y          ? kept(m)
                                                                                  : picture.row(m);
        }
        DenseRow(out, scratch.rows.data() + kernel.ry, kept(y), HasMask(mask) ? mask.row(y) : nullptr, picture.width,
                 picture.channels, kernel, plan, scratch.sums);
        // Row padding reads 0, as in a fresh destination.
        if (picture.stride > rowBytes)
            std::memset(out + rowBytes, 0, picture.stride - rowBytes);
    }
}

} // namespace

void ConvolveDense(WorkImage& destination, const WorkImage& source, const WorkImage& mask, const DenseKernel& kernel)
{
    const int32_t width = source.width, height = source.height;
    if (width <= 0 || height <= 0)
        return;
    const DensePlan plan = PlanDense(kernel, width, source.channels);
    RunRowBands(height, DenseBandBytes(source, plan), [&](int32_t y0, int32_t y1) {
        DenseSums sums(plan, source.rowBytes());
        std::vector<const uint8_t*> rows(static_cast<size_t>(2 * kernel.ry + 1));
        for (int32_t y = y0; y < y1; ++y) {
            for (int dy = -kernel.ry; dy <= kernel.ry; ++dy)
                rows[static_cast<size_t>(dy + kernel.ry)] = source.row(MirrorIndex(int64_t{y} + dy, height));
            DenseRow(destination.row(y), rows.data() + kernel.ry, source.row(y), HasMask(mask) ? mask.row(y) : nullptr,
                     width, source.channels, kernel, plan, sums);
        }
    });
}

void ConvolveDenseInPlace(WorkImage& picture, const WorkImage& mask, const DenseKernel& kernel)
{
    if (picture.empty())
        return;
    const DensePlan plan = PlanDense(kernel, picture.width, picture.channels);
    const int32_t height = picture.height;
    const int32_t chunks = InPlaceChunks(height, DenseBandBytes(picture, plan));
    std::vector<ChunkWork> work(static_cast<size_t>(chunks));
    ScratchSets<DenseScratch> scratch(static_cast<size_t>(std::min<int64_t>(chunks, ImageThreadCount())), [&] {
        return std::make_unique<DenseScratch>(plan, picture.rowBytes(), kernel.ry);
    });
    RunBands(chunks, 1, [&](int64_t c0, int64_t c1) {
        for (auto c = static_cast<int32_t>(c0); c < c1; ++c)
            SaveOutsideRows(work[static_cast<size_t>(c)], picture, ChunkStart(height, chunks, c),
                            ChunkStart(height, chunks, c + 1), kernel.ry);
    });
    RunBands(chunks, 1, [&](int64_t c0, int64_t c1) {
        std::unique_ptr<DenseScratch> mine = scratch.take();
        for (auto c = static_cast<int32_t>(c0); c < c1; ++c)
            DenseChunkInPlace(picture, mask, kernel, plan, ChunkStart(height, chunks, c),
                              ChunkStart(height, chunks, c + 1), work[static_cast<size_t>(c)], *mine);
        scratch.give(std::move(mine));
    });
}

namespace {

// Pixels of Channels bytes as one word: the key is the first byte (the low one).
static_assert(std::endian::native == std::endian::little);
template <int Channels>
using RankWord = std::conditional_t<Channels == 1, uint8_t, uint32_t>;

template <int Channels>
RankWord<Channels> ReadWord(const uint8_t* p)
{
    RankWord<Channels> word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

template <int Channels>
uint8_t KeyOf(RankWord<Channels> word)
{
    return static_cast<uint8_t>(word & 0xFF);
}

template <int Channels, bool Largest>
void RankBand(Raster& destination, Raster& source, RasterType type, int radius, int32_t y0, int32_t y1,
              const std::vector<int32_t>& columns)
{
    using Word = RankWord<Channels>;
    const int32_t width = source.width, height = source.height;
    auto better = [](uint8_t candidate, uint8_t held) { return Largest ? candidate > held : candidate < held; };
    ScopedRasterSeg from, to;
    CheckCode(RasterSegInit(&source, kSegRead, type, &from.segment));
    CheckCode(RasterSegInit(&destination, kSegWrite, type, &to.segment));
    // A square's first winner in window order (rows from the top, each from the left) is
    // the first winner among the rows' own first winners, so each row is ranked along
    // once, into a ring of the last 2 radius + 1 rows, and a row's output ranks the ring
    // down. The ring keeps the band's working memory a few rows whatever its height.
    const int span = 2 * radius + 1;
    const auto ringWords = static_cast<size_t>(span) * static_cast<size_t>(width);
    std::unique_ptr<Word[]> loadedRing(new Word[ringWords]), acrossRing(new Word[ringWords]);
    auto slot = [&](int32_t k) { return static_cast<size_t>(k % span) * static_cast<size_t>(width); };
    const int32_t first = y0 - radius, count = y1 - y0 + 2 * radius;
    std::vector<const Word*> window(static_cast<size_t>(span));
    for (int32_t k = 0; k < count; ++k) {
        uint8_t* pixels = nullptr;
        const int32_t y = MirrorIndex(int64_t{first} + k, height);
        CheckCode(from->load(0, y, width - 1, y, &pixels));
        Word* loaded = loadedRing.get() + slot(k);
        for (int32_t x = 0; x < width; ++x)
            loaded[x] = ReadWord<Channels>(pixels + static_cast<int64_t>(x) * from->pixelStep);
        Word* across = acrossRing.get() + slot(k);
        for (int32_t x = 0; x < width; ++x) {
            const int32_t* taps = columns.data() + x;
            Word pick = loaded[static_cast<size_t>(taps[0])];
            for (int i = 1; i < span; ++i) {
                const Word candidate = loaded[static_cast<size_t>(taps[i])];
                if (better(KeyOf<Channels>(candidate), KeyOf<Channels>(pick)))
                    pick = candidate;
            }
            across[x] = pick;
        }
        if (k < span - 1)
            continue;
        // Output row first + k - radius: the ring's rows k - 2 radius .. k, from the top.
        const int32_t out = first + k - radius;
        for (int i = 0; i < span; ++i)
            window[static_cast<size_t>(i)] = acrossRing.get() + slot(k - 2 * radius + i);
        const Word* centre = loadedRing.get() + slot(k - radius);
        uint8_t* written = nullptr;
        CheckCode(to->load(0, out, width - 1, out, &written));
        for (int32_t x = 0; x < width; ++x) {
            Word pick = window[0][x];
            for (int i = 1; i < span; ++i) {
                const Word candidate = window[static_cast<size_t>(i)][x];
                if (better(KeyOf<Channels>(candidate), KeyOf<Channels>(pick)))
                    pick = candidate;
            }
            if constexpr (Channels == 4) // the fourth byte stays the centre's
                pick = (pick & 0x00FFFFFFu) | (centre[x] & 0xFF000000u);
            std::memcpy(written + static_cast<int64_t>(x) * to->pixelStep, &pick, sizeof pick);
        }
        CheckCode(to->writeBack());
    }
}

// Colour pixels ranked straight from RGB-24 or RGBA-32 memory: the key is the lightness
// the HLS-24 form would hold, (largest + smallest of R, G, B) / 2, and only the winners
// go through the HLS-24 formulas and back, which is what the stored result of ranking
// in HLS-24 is.
// A candidate is its B, G, R with its key in the fourth byte, so ranking compares words'
// top bytes and the winner carries its colour. Only a strictly better key replaces the
// one held, which keeps the first winner in window order; the fourth byte of the result
// is set apart (the centre's alpha, or 0).
template <bool Largest>
inline uint32_t Ranked(uint32_t held, uint32_t candidate)
{
    const bool better = Largest ? (candidate >> 24) > (held >> 24) : (candidate >> 24) < (held >> 24);
    return better ? candidate : held;
}

// A band's working memory: the row being read as candidates, a ring of the last
// 2 radius + 1 rows' winners along the row, and an output row's winners.
struct RankColourScratch {
    RankColourScratch(int32_t width, int radius)
        : span(2 * radius + 1), width(static_cast<size_t>(width)), candidates(new uint32_t[this->width]),
          ring(new uint32_t[static_cast<size_t>(span) * this->width]), results(new uint32_t[this->width])
    {
    }
    uint32_t* ringRow(int32_t k) { return ring.get() + static_cast<size_t>(k % span) * width; }

    const int span;
    const size_t width;
    std::unique_ptr<uint32_t[]> candidates, ring, results;
};

// A chunk of rows ranked over the picture's own pixels. Its own rows are read before they
// are written; the rows its windows read outside it (the rows of its neighbours, which
// their own bands overwrite, and the mirrored rows past the borders, which it may
// overwrite itself before it reads them) are kept from before any chunk writes: radius
// rows above it, nearest first, then radius below.
struct RankChunk {
    int32_t y0 = 0, y1 = 0;
    WorkBytes kept;

    uint8_t* keptRow(int32_t l, int radius, size_t rowBytes)
    {
        const int32_t at = l < y0 ? y0 - l - 1 : radius + l - y1;
        return kept.data() + static_cast<size_t>(at) * rowBytes;
    }
    // Unranked row l, for any l from y0 - radius to y1 + radius - 1.
    const uint8_t* row(WorkImage& picture, int32_t l, int radius)
    {
        return l >= y0 && l < y1 ? picture.row(l) : keptRow(l, radius, picture.rowBytes());
    }
};

template <bool Largest>
void RankColourAlong(RankColourScratch& scratch, const uint8_t* row, int32_t k, int radius,
                     const std::vector<int32_t>& columns)
{
    const auto width = static_cast<int32_t>(scratch.width);
    const int span = scratch.span;
    uint32_t* candidate = scratch.candidates.get();
    for (int32_t x = 0; x < width; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, row + static_cast<size_t>(x) * 4, 4);
        const uint32_t b = pixel & 0xFF, g = (pixel >> 8) & 0xFF, r = (pixel >> 16) & 0xFF;
        const uint32_t key = (std::max(std::max(r, g), b) + std::min(std::min(r, g), b)) >> 1;
        candidate[x] = (pixel & 0x00FFFFFFu) | key << 24;
    }
    // Columns whose window lies inside the row need no mirrored index.
    const int32_t left = std::min(radius, width), right = std::max(left, width - radius);
    uint32_t* along = scratch.ringRow(k);
    for (int32_t x = left; x < right; ++x)
        along[x] = candidate[x - radius];
    for (int i = 1; i < span; ++i)
        for (int32_t x = left; x < right; ++x)
            along[x] = Ranked<Largest>(along[x], candidate[x - radius + i]);
    auto mirrored = [&](int32_t x) {
        const int32_t* taps = columns.data() + x;
        uint32_t held = candidate[taps[0]];
        for (int i = 1; i < span; ++i)
            held = Ranked<Largest>(held, candidate[taps[i]]);
        along[x] = held;
    };
    for (int32_t x = 0; x < left; ++x)
        mirrored(x);
    for (int32_t x = std::max(left, right); x < width; ++x)
        mirrored(x);
}

// Output row y, over its unranked pixels (each read before it is written), from the
// ring's rows k - 2 radius .. k, from the top.
template <bool Largest>
void RankColourDown(RankColourScratch& scratch, uint8_t* out, int32_t k, bool keepAlpha, const uint8_t* maskRow)
{
    const auto width = static_cast<int32_t>(scratch.width);
    const int span = scratch.span;
    uint32_t* results = scratch.results.get();
    std::memcpy(results, scratch.ringRow(k - span + 1), scratch.width * 4);
    for (int i = 1; i < span; ++i) {
        const uint32_t* down = scratch.ringRow(k - span + 1 + i);
        for (int32_t x = 0; x < width; ++x)
            results[x] = Ranked<Largest>(results[x], down[x]);
    }
    HlsConversion::RoundTripRow(results, scratch.width);
    // RGB-24 keeps 0 in its spare byte; RGBA-32 keeps the centre's alpha, which takes no
    // part in lightness, saturation and hue, nor they in it.
    const uint32_t alphaBits = keepAlpha ? 0xFF000000u : 0;
    for (int32_t x = 0; x < width; ++x) {
        uint32_t own;
        std::memcpy(&own, out + static_cast<size_t>(x) * 4, 4);
        uint32_t result = results[x] | (own & alphaBits);
        if (maskRow && maskRow[x] != 255) {
            const int m = maskRow[x];
            uint32_t mixed = own & alphaBits;
            for (int shift = 0; shift < 24; shift += 8) {
                const auto value = static_cast<int>((result >> shift) & 0xFF);
                const auto kept = static_cast<int>((own >> shift) & 0xFF);
                mixed |= uint32_t{m == 0 ? static_cast<uint8_t>(kept) : Mix(value, kept, m)} << shift;
            }
            result = mixed;
        }
        std::memcpy(out + static_cast<size_t>(x) * 4, &result, 4);
    }
}

template <bool Largest>
void RankColourBand(RankColourScratch& scratch, WorkImage& picture, RankChunk& chunk, bool keepAlpha,
                    const WorkImage& mask, int radius, const std::vector<int32_t>& columns)
{
    const int32_t first = chunk.y0 - radius, count = chunk.y1 - chunk.y0 + 2 * radius;
    for (int32_t k = 0; k < count; ++k) {
        RankColourAlong<Largest>(scratch, chunk.row(picture, first + k, radius), k, radius, columns);
        if (k >= 2 * radius) {
            const int32_t y = first + k - radius;
            RankColourDown<Largest>(scratch, picture.row(y), k, keepAlpha, HasMask(mask) ? mask.row(y) : nullptr);
        }
    }
}

std::vector<int32_t> MirroredColumns(int32_t width, int radius)
{
    std::vector<int32_t> columns(static_cast<size_t>(width) + 2 * static_cast<size_t>(radius));
    for (int64_t i = 0; i < static_cast<int64_t>(columns.size()); ++i)
        columns[static_cast<size_t>(i)] = MirrorIndex(i - radius, width);
    return columns;
}

} // namespace

void RankColourInPlace(WorkImage& picture, const WorkImage& mask, bool keepAlpha, int radius, bool largest)
{
    if (picture.empty())
        return;
    const int32_t height = picture.height;
    const size_t rowBytes = picture.rowBytes();
    const std::vector<int32_t> columns = MirroredColumns(picture.width, radius);
    // Chunks at least a window tall, so the rows kept from outside them stay fewer than
    // the picture's own, however wide it is.
    const int32_t chunks = std::max(1, std::min(InPlaceChunks(height, rowBytes), height / (2 * radius + 1)));
    // Everything the bands need is had before any band writes, so running out of memory
    // leaves the picture as it was.
    std::vector<RankChunk> chunkRows(static_cast<size_t>(chunks));
    for (int32_t c = 0; c < chunks; ++c) {
        RankChunk& chunk = chunkRows[static_cast<size_t>(c)];
        chunk.y0 = ChunkStart(height, chunks, c);
        chunk.y1 = ChunkStart(height, chunks, c + 1);
        chunk.kept.resize(2 * static_cast<size_t>(radius) * rowBytes);
    }
    ScratchSets<RankColourScratch> scratch(static_cast<size_t>(std::min<int64_t>(chunks, ImageThreadCount())),
                                           [&] { return std::make_unique<RankColourScratch>(picture.width, radius); });
    RunBands(chunks, 1, [&](int64_t c0, int64_t c1) {
        for (auto c = c0; c < c1; ++c) {
            RankChunk& chunk = chunkRows[static_cast<size_t>(c)];
            for (int i = 1; i <= radius; ++i) {
                std::memcpy(chunk.keptRow(chunk.y0 - i, radius, rowBytes),
                            picture.row(MirrorIndex(int64_t{chunk.y0} - i, height)), rowBytes);
                std::memcpy(chunk.keptRow(chunk.y1 + i - 1, radius, rowBytes),
                            picture.row(MirrorIndex(int64_t{chunk.y1} + i - 1, height)), rowBytes);
            }
        }
    });
    RunBands(chunks, 1, [&](int64_t c0, int64_t c1) {
        std::unique_ptr<RankColourScratch> mine = scratch.take();
        for (auto c = c0; c < c1; ++c) {
            RankChunk& chunk = chunkRows[static_cast<size_t>(c)];
            largest ? RankColourBand<true>(*mine, picture, chunk, keepAlpha, mask, radius, columns)
                    : RankColourBand<false>(*mine, picture, chunk, keepAlpha, mask, radius, columns);
        }
        scratch.give(std::move(mine));
    });
}

void RankRaster(Raster& destination, Raster& source, RasterType type, int radius, bool largest)
{
    const int32_t width = source.width, height = source.height;
    if (width <= 0 || height <= 0)
        return;
    if (destination.width != width || destination.height != height)
        ThrowCode(kErrDifferentDimensions);
    const std::vector<int32_t> columns = MirroredColumns(width, radius);
    const int channels = ChannelsOf(type);
    auto band = [&](int32_t y0, int32_t y1) {
        if (channels == 1)
            largest ? RankBand<1, true>(destination, source, type, radius, y0, y1, columns)
                    : RankBand<1, false>(destination, source, type, radius, y0, y1, columns);
        else
            largest ? RankBand<4, true>(destination, source, type, radius, y0, y1, columns)
                    : RankBand<4, false>(destination, source, type, radius, y0, y1, columns);
    };
    // Bands of at least 2 radius + 1 rows, so the rows ranked twice stay few.
    const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
    // Mapping colours to a palette fills the palette's shared look-up cache: one thread.
    RunBands(
        height, std::max<int64_t>(RowsPerBand(rowBytes), 2 * int64_t{radius} + 1),
        [&](int64_t y0, int64_t y1) { band(static_cast<int32_t>(y0), static_cast<int32_t>(y1)); },
        destination.rasterType == kRasterTypePal8 ? 1 : 0);
}

void TapKernel::splatAdd(int32_t dx, int32_t dy, double weight)
{
    if (weight == 0)
        return;
    for (KernelTap& tap : taps) {
        if (tap.dx == dx && tap.dy == dy) {
            tap.weight += weight;
            return;
        }
    }
    taps.push_back({dx, dy, weight});
}

void TapKernel::splatBilinear(double x, double y, double weight)
{
    const double fx = std::floor(x), fy = std::floor(y);
    const double u = x - fx, v = y - fy;
    const auto ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
    splatAdd(ix, iy, (1 - v) * (1 - u) * weight);
    if (u != 0)
        splatAdd(ix + 1, iy, (1 - v) * u * weight);
    if (v != 0)
        splatAdd(ix, iy + 1, (1 - u) * v * weight);
    if (u != 0 && v != 0)
        splatAdd(ix + 1, iy + 1, u * v * weight);
}

void ConvolveTaps(WorkImage& destination, const WorkImage& source, const WorkImage& mask, const TapKernel& kernel)
{
    const int32_t width = source.width, height = source.height;
    const int channels = source.channels;
    if (width <= 0 || height <= 0)
        return;
    const int colours = channels == 4 ? 3 : channels;
    RunRowBands(height, source.rowBytes() * (kernel.taps.size() + 1), [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const uint8_t* own = source.row(y);
            uint8_t* out = destination.row(y);
            const uint8_t* maskRow = HasMask(mask) ? mask.row(y) : nullptr;
            for (int32_t x = 0; x < width; ++x) {
                const size_t at = static_cast<size_t>(x) * channels;
                const int m = maskRow ? maskRow[x] : 255;
                std::memcpy(out + at, own + at, static_cast<size_t>(channels));
                if (m == 0)
                    continue;
                double sums[4] = {};
                double used = 0;
                for (const KernelTap& tap : kernel.taps) {
                    int64_t tx = int64_t{x} + tap.dx, ty = int64_t{y} + tap.dy;
                    if (tx < 0 || ty < 0 || tx >= width || ty >= height) {
                        if (kernel.skipOutside)
                            continue;
                        tx = std::clamp<int64_t>(tx, 0, width - 1);
                        ty = std::clamp<int64_t>(ty, 0, height - 1);
                    }
                    const uint8_t* p = source.row(static_cast<int32_t>(ty)) + static_cast<size_t>(tx) * channels;
                    for (int c = 0; c < colours; ++c)
                        sums[c] += tap.weight * p[c];
                    used += tap.weight;
                }
                const double divisor = kernel.skipOutside ? used : kernel.divisor;
                // No tap inside, or weights that cancel: nothing to divide by, so the pixel stays.
                if (divisor == 0 || !std::isfinite(divisor))
                    continue;
                for (int c = 0; c < colours; ++c) {
                    double value = std::clamp(sums[c] / divisor + kernel.bias, 0.0, 255.0);
                    if (m != 255)
                        value = (own[at + c] * (255.0 - m) + m * value) / 255.0;
                    out[at + c] = static_cast<uint8_t>(std::floor(value + 0.5));
                }
            }
        }
    });
}

std::vector<int> GaussianWeights(double rho)
{
    const auto n = static_cast<int>(std::trunc(3 * rho + 0.9));
    std::vector<int> weights(static_cast<size_t>(2 * n + 1));
    for (int i = -n; i <= n; ++i)
        weights[static_cast<size_t>(i + n)] =
            static_cast<int>(std::trunc(std::exp(-double(i) * i / (2 * rho * rho)) * 256));
    return weights;
}

namespace {

// One output span: the sum of weight × sample over the taps' source spans, divided
// (truncating) by divisor. While divisor × 255 < 2^24 every sum is exact in 32 bits and in
// a float, and the float's correctly rounded quotient truncates to the exact one, since a
// quotient that is not whole stays at least 1 / divisor below the next whole number.
constexpr size_t kMostFusedTaps = 256;

bool FitsFloat(int64_t divisor) { return divisor > 0 && divisor * 255 < (int64_t{1} << 24); }

void WeighSpanScalar(uint8_t* out, size_t count, const uint8_t* const* spans, const int* weights, size_t taps,
                     int64_t divisor)
{
    for (size_t j = 0; j < count; ++j) {
        int64_t sum = 0;
        for (size_t t = 0; t < taps; ++t)
            sum += int64_t{weights[t]} * spans[t][j];
        out[j] = Clamp255(sum / divisor);
    }
}

#if defined(__SSE2__)
// A term: one span, or the two spans of a symmetric kernel's mirrored taps (equal weights),
// added as 16-bit samples before the multiply.
struct SpanTerm {
    const uint8_t* first;
    const uint8_t* second; // null for a single tap
};

inline void LoadTerm(const SpanTerm& term, size_t j, __m128i& low, __m128i& high)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(term.first + j));
    low = _mm_unpacklo_epi8(v, zero);
    high = _mm_unpackhi_epi8(v, zero);
    if (term.second) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(term.second + j));
        low = _mm_add_epi16(low, _mm_unpacklo_epi8(w, zero));
        high = _mm_add_epi16(high, _mm_unpackhi_epi8(w, zero));
    }
}

// The same blocks 32 outputs at a time on processors with AVX2. Unpacking, the pair
// multiply and the packing all work within each 128-bit half, so the bytes come back in
// their own order. Answers how many outputs it made.
__attribute__((target("avx2"))) inline void LoadTermAvx2(const SpanTerm& term, size_t j, __m256i& low, __m256i& high)
{
    const __m256i zero = _mm256_setzero_si256();
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(term.first + j));
    low = _mm256_unpacklo_epi8(v, zero);
    high = _mm256_unpackhi_epi8(v, zero);
    if (term.second) {
        __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(term.second + j));
        low = _mm256_add_epi16(low, _mm256_unpacklo_epi8(w, zero));
        high = _mm256_add_epi16(high, _mm256_unpackhi_epi8(w, zero));
    }
}

__attribute__((target("avx2"))) inline __m256i QuotientAvx2(__m256i sum, __m256 divisor)
{
    return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(sum), divisor));
}

__attribute__((target("avx2"))) size_t WeighBlocksAvx2(uint8_t* out, size_t count, const std::vector<SpanTerm>& terms,
                                                       const std::vector<int>& pairWeights, float divisor)
{
    const __m256 d = _mm256_set1_ps(divisor);
    const __m256i zero = _mm256_setzero_si256();
    size_t j = 0;
    for (; j + 32 <= count; j += 32) {
        __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        for (size_t p = 0; p < terms.size(); p += 2) {
            __m256i low1, high1, low2 = zero, high2 = zero;
            LoadTermAvx2(terms[p], j, low1, high1);
            if (p + 1 < terms.size())
                LoadTermAvx2(terms[p + 1], j, low2, high2);
            const __m256i w = _mm256_set1_epi32(pairWeights[p / 2]);
            acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi16(low1, low2), w));
            acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi16(low1, low2), w));
            acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(_mm256_unpacklo_epi16(high1, high2), w));
            acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(_mm256_unpackhi_epi16(high1, high2), w));
        }
        const __m256i low = _mm256_packs_epi32(QuotientAvx2(acc0, d), QuotientAvx2(acc1, d));
        const __m256i high = _mm256_packs_epi32(QuotientAvx2(acc2, d), QuotientAvx2(acc3, d));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), _mm256_packus_epi16(low, high));
    }
    return j;
}

bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Sixteen outputs at a time; two terms share one multiply-and-add of 16-bit pairs.
void WeighSpan(uint8_t* out, size_t count, const uint8_t* const* spans, const int* weights, size_t taps,
               int64_t divisor)
{
    bool small = FitsFloat(divisor) && count >= 16;
    for (size_t t = 0; t < taps && small; ++t)
        small = weights[t] >= -32768 && weights[t] <= 32767;
    if (!small)
        return WeighSpanScalar(out, count, spans, weights, taps, divisor);
    bool symmetric = true;
    for (size_t t = 0; t < taps / 2 && symmetric; ++t)
        symmetric = weights[t] == weights[taps - 1 - t];
    std::vector<SpanTerm> terms;
    std::vector<int> termWeights;
    for (size_t t = 0; t < (symmetric ? (taps + 1) / 2 : taps); ++t) {
        if (weights[t] == 0)
            continue;
        const bool paired = symmetric && t != taps - 1 - t;
        terms.push_back({spans[t], paired ? spans[taps - 1 - t] : nullptr});
        termWeights.push_back(weights[t]);
    }
    // Two weights to a 32-bit word: the first term's in the low half, as pmaddwd pairs them.
    std::vector<int> pairWeights;
    for (size_t p = 0; p < terms.size(); p += 2) {
        const int w1 = termWeights[p], w2 = p + 1 < terms.size() ? termWeights[p + 1] : 0;
        pairWeights.push_back(
            static_cast<int>((static_cast<uint32_t>(w2) << 16) | (static_cast<uint32_t>(w1) & 0xFFFF)));
    }
    size_t j = 0;
    if (HasAvx2())
        j = WeighBlocksAvx2(out, count, terms, pairWeights, static_cast<float>(divisor));
    const __m128 d = _mm_set1_ps(static_cast<float>(divisor));
    const __m128i zero = _mm_setzero_si128();
    for (; j + 16 <= count; j += 16) {
        __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        for (size_t p = 0; p < terms.size(); p += 2) {
            __m128i low1, high1, low2 = zero, high2 = zero;
            LoadTerm(terms[p], j, low1, high1);
            if (p + 1 < terms.size())
                LoadTerm(terms[p + 1], j, low2, high2);
            const __m128i w = _mm_set1_epi32(pairWeights[p / 2]);
            acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi16(low1, low2), w));
            acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi16(low1, low2), w));
            acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi16(high1, high2), w));
            acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi16(high1, high2), w));
        }
        auto quotient = [&](__m128i sum) { return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(sum), d)); };
        const __m128i low = _mm_packs_epi32(quotient(acc0), quotient(acc1));
        const __m128i high = _mm_packs_epi32(quotient(acc2), quotient(acc3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi16(low, high));
    }
    if (j < count) {
        std::vector<const uint8_t*> rest(spans, spans + taps);
        for (const uint8_t*& span : rest)
            span += j;
        WeighSpanScalar(out + j, count - j, rest.data(), weights, taps, divisor);
    }
}
#else
void WeighSpan(uint8_t* out, size_t count, const uint8_t* const* spans, const int* weights, size_t taps,
               int64_t divisor)
{
    WeighSpanScalar(out, count, spans, weights, taps, divisor);
}
#endif

// One row of the horizontal pass; spans is scratch of one pointer per weight.
void RowPassRow(uint8_t* out, const uint8_t* in, int32_t width, int channels, const std::vector<int>& weights,
                int64_t total, const uint8_t** spans)
{
    const int r = static_cast<int>(weights.size() / 2);
    const int32_t left = std::min(r, width), right = std::max(left, width - r);
    if (left < right) {
        for (size_t k = 0; k < weights.size(); ++k)
            spans[k] = in + (static_cast<int64_t>(left) + static_cast<int64_t>(k) - r) * channels;
        WeighSpan(out + static_cast<size_t>(left) * channels, static_cast<size_t>(right - left) * channels, spans,
                  weights.data(), weights.size(), total);
    }
    for (int32_t x = 0; x < width; ++x) {
        if (x == left && left < right)
            x = right;
        if (x >= width)
            break;
        const int32_t k0 = std::max(x - r, 0), k1 = std::min(x + r, width - 1);
        int64_t used = 0;
        int64_t sums[4] = {};
        for (int32_t k = k0; k <= k1; ++k) {
            const int64_t w = weights[static_cast<size_t>(r + k - x)];
            used += w;
            for (int c = 0; c < channels; ++c)
                sums[c] += w * in[static_cast<size_t>(k) * channels + c];
        }
        uint8_t* o = out + static_cast<size_t>(x) * channels;
        if (channels == 1) {
            o[0] = Clamp255(sums[0] / total);
        } else {
            for (int c = 0; c < 3; ++c)
                o[c] = Clamp255(sums[c] / used);
        }
    }
    const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
    if (channels == 4)
        for (size_t i = 3; i < rowBytes; i += 4)
            out[i] = in[i];
}

void RowPass(WorkImage& destination, const WorkImage& source, const std::vector<int>& weights, int64_t total)
{
    RunRowBands(source.height, source.rowBytes() * weights.size() / 8 + 1, [&](int32_t y0, int32_t y1) {
        std::vector<const uint8_t*> spans(weights.size());
        for (int32_t y = y0; y < y1; ++y)
            RowPassRow(destination.row(y), source.row(y), source.width, source.channels, weights, total, spans.data());
    });
}

// One row of the vertical pass from the rows of its window (rows(k) gives row k of the
// horizontal pass); alphaFrom holds the row's own fourth bytes.
template <typename RowOf>
void ColumnPassRow(uint8_t* out, const uint8_t* alphaFrom, int32_t y, int32_t height, size_t rowBytes, int channels,
                   const std::vector<int>& weights, int64_t total, const uint8_t** spans, int* used, RowOf rows)
{
    const int r = static_cast<int>(weights.size() / 2);
    const int32_t k0 = std::max(y - r, 0), k1 = std::min(y + r, height - 1);
    size_t taps = 0;
    int64_t sum = 0;
    for (int32_t k = k0; k <= k1; ++k) {
        spans[taps] = rows(k);
        used[taps] = weights[static_cast<size_t>(r + k - y)];
        sum += used[taps++];
    }
    // Grey divides by the whole sum also where the window is clipped; colour by the
    // weights it used, which for a row of the vertical pass are the same at every pixel.
    WeighSpan(out, rowBytes, spans, used, taps, channels == 1 ? total : sum);
    if (channels == 4)
        for (size_t i = 3; i < rowBytes; i += 4)
            out[i] = alphaFrom[i];
}

void ColumnPass(WorkImage& destination, const WorkImage& source, const std::vector<int>& weights, int64_t total,
                const RowFinish& finish)
{
    RunRowBands(source.height, source.rowBytes() * weights.size() / 8 + 1, [&](int32_t y0, int32_t y1) {
        std::vector<const uint8_t*> spans(weights.size());
        std::vector<int> used(weights.size());
        for (int32_t y = y0; y < y1; ++y) {
            ColumnPassRow(destination.row(y), source.row(y), y, source.height, source.rowBytes(), source.channels,
                          weights, total, spans.data(), used.data(), [&](int32_t k) { return source.row(k); });
            if (finish)
                finish(y);
        }
    });
}

// Both passes band by band: each band runs the horizontal pass into a ring of the last
// 2 n + 1 rows and the vertical pass from the ring, so no whole intermediate picture is
// made (nor faulted in) and a row is finished while it is still in the cache.
void FusedPasses(WorkImage& destination, const WorkImage& source, const std::vector<int>& weights, int64_t total,
                 const RowFinish& finish)
{
    const int32_t height = source.height;
    const int r = static_cast<int>(weights.size() / 2);
    const size_t rowBytes = source.rowBytes();
    const size_t ringRows = weights.size();
    RunRowBands(height, rowBytes * weights.size() / 4 + 1, [&](int32_t y0, int32_t y1) {
        WorkImage ring = NewWorkImage(source.width, static_cast<int32_t>(ringRows), source.type, false);
        std::vector<const uint8_t*> spans(weights.size());
        std::vector<int> used(weights.size());
        auto ringRow = [&](int32_t k) { return ring.row(static_cast<int32_t>(static_cast<size_t>(k) % ringRows)); };
        int32_t made = std::max(y0 - r, 0); // the next row the horizontal pass makes
        for (int32_t y = y0; y < y1; ++y) {
            for (const int32_t last = std::min(y + r, height - 1); made <= last; ++made)
                RowPassRow(ringRow(made), source.row(made), source.width, source.channels, weights, total,
                           spans.data());
            ColumnPassRow(destination.row(y), source.row(y), y, height, rowBytes, source.channels, weights, total,
                          spans.data(), used.data(),
                          [&](int32_t k) { return static_cast<const uint8_t*>(ringRow(k)); });
            if (finish)
                finish(y);
        }
    });
}

} // namespace

void GaussianPasses(WorkImage& destination, const WorkImage& source, const std::vector<int>& weights, Raster* between,
                    const RowFinish& finish)
{
    if (source.width <= 0 || source.height <= 0)
        return;
    int64_t total = 0;
    for (int w : weights)
        total += w;
    if (total <= 0)
        ThrowCode(kErrParameterBad);
    // A ring of a few dozen rows per band beats a whole intermediate picture, which costs
    // more in page faults than both passes; while the rows each band makes twice stay
    // under a quarter of its own.
    if (!between && weights.size() <= kMostFusedTaps &&
        static_cast<int64_t>(weights.size()) * ImageThreadCount() * 4 <= source.height) {
        FusedPasses(destination, source, weights, total, finish);
        return;
    }
    WorkImage across = NewWorkImage(source.width, source.height, source.type, false);
    RowPass(across, source, weights, total);
    if (between) {
        StoreWork(*between, across);
        across = LoadWork(*between, source.type);
    }
    ColumnPass(destination, across, weights, total, finish);
}

void MaskedBlend(WorkImage& destination, const WorkImage& unfiltered, const WorkImage& mask)
{
    if (!HasMask(mask))
        return;
    RunRowBands(destination.height, destination.rowBytes(), [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            uint8_t* out = destination.row(y);
            const uint8_t* kept = unfiltered.row(y);
            const uint8_t* maskRow = mask.row(y);
            for (int32_t x = 0; x < destination.width; ++x) {
                const int m = maskRow[x];
                if (m == 255)
                    continue;
                for (int c = 0; c < destination.channels; ++c) {
                    const size_t at = static_cast<size_t>(x) * destination.channels + c;
                    out[at] = m == 0 ? kept[at] : static_cast<uint8_t>((kept[at] * (255 - m) + out[at] * m) / 255);
                }
            }
        }
    });
}
