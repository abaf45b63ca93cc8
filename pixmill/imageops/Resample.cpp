#include "pixmill/imageops/Resample.h"

#include "pixmill/foundation/Bands.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// --- tables ---

// Collects the (source sample, weight) pairs of every destination sample in the order
// the walks give them, then packs them into runs of one common length.
class TableBuilder {
public:
    TableBuilder(int32_t n, int32_t m) : m_n(n), m_samples(static_cast<size_t>(m)) {}

    // Indexes outside the line repeat its edge sample.
    void add(int32_t j, int64_t index, int64_t weight)
    {
        index = std::clamp<int64_t>(index, 0, m_n - 1);
        m_samples[static_cast<size_t>(j)].emplace_back(static_cast<int32_t>(index), weight);
    }

    // fixedTotal 0: each sample divides by the sum of its weights.
    ResampleTable pack(bool clamp, int32_t bias, int32_t fixedTotal) const
    {
        ResampleTable table;
        table.count = static_cast<int32_t>(m_samples.size());
        table.bias = bias;
        table.clamp = clamp;
        int32_t taps = 1;
        for (const auto& taken : m_samples) {
            if (taken.empty())
                continue;
            auto [low, high] = std::minmax_element(taken.begin(), taken.end());
            taps = std::max(taps, high->first - low->first + 1);
        }
        table.taps = taps;
        table.first.resize(m_samples.size());
        table.weights.assign(m_samples.size() * static_cast<size_t>(taps), 0);
        table.totals.resize(m_samples.size());
        table.reciprocals.resize(m_samples.size());
        int64_t largest = 0;
        for (size_t j = 0; j < m_samples.size(); ++j) {
            const auto& taken = m_samples[j];
            int32_t low = m_n - 1;
            for (const auto& tap : taken)
                low = std::min(low, tap.first);
            // Runs near the end start earlier, so every run stays inside the line.
            int32_t first = std::max(std::min(low, m_n - taps), 0);
            int64_t total = 0, magnitude = 0;
            int32_t* weights = &table.weights[j * static_cast<size_t>(taps)];
            for (const auto& tap : taken) {
                weights[tap.first - first] += static_cast<int32_t>(tap.second);
                total += tap.second;
            }
            for (int32_t k = 0; k < taps; ++k)
                magnitude += std::abs(int64_t{weights[k]});
            if (fixedTotal)
                total = fixedTotal;
            // No walk leaves a sample without weight; should one, its zero sum reads as 0.
            if (total <= 0)
                total = 1;
            table.first[j] = first;
            table.totals[j] = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
            table.reciprocals[j] = (uint64_t{1} << 32) / static_cast<uint64_t>(table.totals[j]);
            largest = std::max(largest, magnitude);
        }
        table.wide = largest * 255 + bias > INT32_MAX;
        table.shift = CommonShift(table.totals);
        PackPairs(table);
        return table;
    }

private:
    static int32_t CommonShift(const std::vector<int32_t>& totals)
    {
        if (totals.empty() || (totals[0] & (totals[0] - 1)) != 0)
            return -1;
        if (!std::all_of(totals.begin(), totals.end(), [&](int32_t total) { return total == totals[0]; }))
            return -1;
        int32_t shift = 0;
        while ((int32_t{1} << shift) < totals[0])
            ++shift;
        return shift;
    }

    static void PackPairs(ResampleTable& table)
    {
        auto fits = [](int32_t w) { return w >= INT16_MIN && w <= INT16_MAX; };
        if (table.wide || !std::all_of(table.weights.begin(), table.weights.end(), fits))
            return;
        const int32_t taps = table.taps, words = (taps + 1) / 2;
        table.pairs.assign(static_cast<size_t>(table.count) * static_cast<size_t>(words), 0);
        for (int32_t j = 0; j < table.count; ++j) {
            const int32_t* weights = &table.weights[static_cast<size_t>(j) * static_cast<size_t>(taps)];
            int32_t* packed = &table.pairs[static_cast<size_t>(j) * static_cast<size_t>(words)];
            for (int32_t k = 0; k < taps; ++k) {
                const auto half = static_cast<uint32_t>(static_cast<uint16_t>(weights[k])) << (k % 2 * 16);
                packed[k / 2] = static_cast<int32_t>(static_cast<uint32_t>(packed[k / 2]) | half);
            }
        }
    }

    int32_t m_n;
    std::vector<std::vector<std::pair<int32_t, int64_t>>> m_samples;
};

// Enlarging linearly: sample j sits at j × n / m between two source samples; the last
// source sample is copied as it is.
void LinearEnlarge(TableBuilder& builder, int64_t n, int64_t m)
{
    for (int64_t j = 0; j < m; ++j) {
        int64_t k = j * n / m, r = j * n - k * m;
        if (k < n - 1) {
            builder.add(static_cast<int32_t>(j), k, m - r);
            builder.add(static_cast<int32_t>(j), k + 1, r);
        } else {
            builder.add(static_cast<int32_t>(j), k, 1);
        }
    }
}

// Reducing (or equal): every source sample is m units wide and every destination sample
// covers n units; whole samples weigh m, the partial ones at the ends what partial gives.
template <class Partial>
void AreaWalk(TableBuilder& builder, int64_t n, int64_t m, Partial partial)
{
    int64_t c = 0, s = 0;
    for (int64_t j = 0; j < m; ++j) {
        auto at = static_cast<int32_t>(j);
        if (c < 0) {
            builder.add(at, s, partial(-c));
            ++s;
        }
        c += n;
        while (c >= m) {
            builder.add(at, s, m);
            ++s;
            c -= m;
        }
        if (c > 0) {
            builder.add(at, s, partial(c));
            c -= m;
        }
    }
}

// Enlarging with the cubic kernel of parameter -1 in integer steps; the products are
// taken in 64 bits, since u × v passes 32 bits on long lines.
void CubicEnlarge(TableBuilder& builder, int64_t n, int64_t m)
{
    int64_t d = n / 2 - m / 2 - m, i = 0;
    for (int64_t j = 0; j < m; ++j) {
        while (d >= 0) {
            ++i;
            d -= m;
        }
        int64_t u = m + d, v = -d;
        int64_t h = u * v / m, l = u * h / m, q = h * v / m;
        auto at = static_cast<int32_t>(j);
        builder.add(at, i - 1, -q);
        builder.add(at, i, q + v);
        builder.add(at, i + 1, u + l);
        builder.add(at, i + 2, -l);
        d += n;
    }
}

constexpr int kFixedBits = 14;
constexpr int32_t kFixedOne = 1 << kFixedBits;

double Triangle(double x)
{
    x = std::abs(x);
    return x < 1 ? 1 - x : 0;
}

double CatmullRom(double x)
{
    x = std::abs(x);
    if (x < 1)
        return (1.5 * x - 2.5) * x * x + 1;
    if (x < 2)
        return ((-0.5 * x + 2.5) * x - 4) * x + 2;
    return 0;
}

// Convolution over pixel centres: the filter is widened by the reduction factor, its
// weights over the samples inside the line are normalised and held in 14 fraction bits
// whose sum is exact, and each sample is rounded.
void FilterWeights(TableBuilder& builder, int32_t n, int32_t m, double (*filter)(double), double radius)
{
    const double scale = static_cast<double>(n) / m, widen = std::max(scale, 1.0), support = radius * widen;
    std::vector<double> raw;
    for (int32_t j = 0; j < m; ++j) {
        double centre = (j + 0.5) * scale;
        auto low = static_cast<int64_t>(std::max(std::floor(centre - support + 0.5), 0.0));
        auto high = static_cast<int64_t>(std::min(std::floor(centre + support + 0.5), static_cast<double>(n)));
        if (high <= low) {
            low = std::clamp<int64_t>(static_cast<int64_t>(centre), 0, n - 1);
            high = low + 1;
        }
        raw.assign(static_cast<size_t>(high - low), 0);
        double sum = 0;
        for (int64_t k = low; k < high; ++k)
            sum += raw[static_cast<size_t>(k - low)] = filter((k + 0.5 - centre) / widen);
        if (sum == 0) {
            raw.assign(raw.size(), 0);
            raw[raw.size() / 2] = sum = 1;
        }
        int64_t given = 0;
        size_t strongest = 0;
        std::vector<int64_t> fixed(raw.size());
        for (size_t k = 0; k < raw.size(); ++k) {
            fixed[k] = std::llround(raw[k] / sum * kFixedOne);
            given += fixed[k];
            if (fixed[k] > fixed[strongest])
                strongest = k;
        }
        fixed[strongest] += kFixedOne - given;
        for (size_t k = 0; k < fixed.size(); ++k)
            builder.add(j, low + static_cast<int64_t>(k), fixed[k]);
    }
}

// --- emitting ---

// (sum + bias) / total, truncated, limited to 0 .. 255. In 32 bits the quotient comes
// from the reciprocal: one multiply gives it or one less, and one comparison mends it.
template <class Acc>
inline uint8_t Quotient(Acc sum, int32_t total, uint64_t reciprocal)
{
    if (sum <= 0)
        return 0;
    if constexpr (sizeof(Acc) == 4) {
        auto s = static_cast<uint32_t>(sum);
        auto q = static_cast<uint32_t>((uint64_t{s} * reciprocal) >> 32);
        q += s - q * static_cast<uint32_t>(total) >= static_cast<uint32_t>(total);
        return static_cast<uint8_t>(std::min<uint32_t>(q, 255));
    } else {
        return static_cast<uint8_t>(std::min<Acc>(sum / total, 255));
    }
}

// --- plain passes ---

// x86-64 builds for the baseline, which lacks a 32-bit vector multiply; a second copy of
// each plain pass for AVX2 is picked at load time where the processor has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELUMI_RESAMPLE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELUMI_RESAMPLE_CLONES
#endif

// A source window: rows from rowBase on, so that a band can hold only the rows it needs.
struct Rows {
    const uint8_t* data;
    int64_t stride;
    int64_t rowBase;
    const uint8_t* row(int64_t index) const { return data + (index - rowBase) * stride; }
};

// Taps fixed at compile time (K > 0) let the compiler unroll a sample into whole-pixel
// vector lanes; K = 0 reads the count from the table.
template <int C, class Acc, int K>
VELUMI_RESAMPLE_CLONES void RowsPlain(const PixelPlane& destination, const PixelPlane& source,
                                      const ResampleTable& table, int64_t y0, int64_t y1)
{
    const int32_t taps = K ? K : table.taps, count = table.count;
    const Acc bias = static_cast<Acc>(table.bias);
    for (int64_t y = y0; y < y1; ++y) {
        const uint8_t* __restrict from = source.data + y * source.stride;
        uint8_t* __restrict to = destination.data + y * destination.stride;
        const int32_t* weights = table.weights.data();
        for (int32_t j = 0; j < count; ++j, weights += taps) {
            const uint8_t* p = from + int64_t{table.first[j]} * C;
            Acc acc[C];
            for (int c = 0; c < C; ++c)
                acc[c] = bias;
            for (int32_t k = 0; k < taps; ++k) {
                const Acc w = weights[k];
                for (int c = 0; c < C; ++c)
                    acc[c] += w * p[k * C + c];
            }
            const int32_t total = table.totals[j];
            const uint64_t reciprocal = table.reciprocals[j];
            for (int c = 0; c < C; ++c)
                to[int64_t{j} * C + c] = Quotient<Acc>(acc[c], total, reciprocal);
        }
    }
}

#if defined(__SSE2__)
// Four-byte pixels over many taps, the common reduction: two taps at a time, their
// 16-bit weights multiplied and added pairwise into the four 32-bit channel sums. The
// sums are exact, so the bytes are those of RowsPlain.
VELUMI_RESAMPLE_CLONES void RowsPaired4(const PixelPlane& destination, const PixelPlane& source,
                                        const ResampleTable& table, int64_t y0, int64_t y1)
{
    const int32_t taps = table.taps, whole = taps / 2, words = (taps + 1) / 2, count = table.count;
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi32(table.bias);
    for (int64_t y = y0; y < y1; ++y) {
        const uint8_t* from = source.data + y * source.stride;
        uint8_t* to = destination.data + y * destination.stride;
        const int32_t* packed = table.pairs.data();
        for (int32_t j = 0; j < count; ++j, packed += words) {
            const uint8_t* p = from + int64_t{table.first[j]} * 4;
            __m128i acc = bias;
            for (int32_t q = 0; q < whole; ++q) {
                // a0 a1 a2 a3 b0 b1 b2 b3 as 16 bits, then a0 b0 a1 b1 a2 b2 a3 b3.
                __m128i two = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + q * 8)), zero);
                two = _mm_unpacklo_epi16(two, _mm_srli_si128(two, 8));
                acc = _mm_add_epi32(acc, _mm_madd_epi16(two, _mm_set1_epi32(packed[q])));
            }
            if (taps % 2) {
                // The last tap alone: the read stays inside the run.
                int32_t last;
                std::memcpy(&last, p + int64_t{whole} * 8, 4);
                __m128i one = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(last), zero), zero);
                acc = _mm_add_epi32(acc, _mm_madd_epi16(one, _mm_set1_epi32(packed[whole])));
            }
            if (table.shift >= 0) {
                // A negative sum shifts to a negative value, which the unsigned packing
                // makes 0 as Quotient does; a sum past 255 packs to 255.
                const __m128i words = _mm_packs_epi32(_mm_sra_epi32(acc, _mm_cvtsi32_si128(table.shift)), zero);
                const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, zero));
                std::memcpy(to + int64_t{j} * 4, &bytes, 4);
                continue;
            }
            alignas(16) int32_t sums[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(sums), acc);
            const int32_t total = table.totals[j];
            const uint64_t reciprocal = table.reciprocals[j];
            for (int c = 0; c < 4; ++c)
                to[int64_t{j} * 4 + c] = Quotient<int32_t>(sums[c], total, reciprocal);
        }
    }
}
#endif

template <class Acc>
VELUMI_RESAMPLE_CLONES void ColumnsPlain(const PixelPlane& destination, const Rows& source, int channels,
                                         const ResampleTable& table, int64_t i0, int64_t i1)
{
    const int64_t length = int64_t{destination.width} * channels;
    std::vector<Acc> acc(static_cast<size_t>(length));
    Acc* __restrict sums = acc.data();
    for (int64_t i = i0; i < i1; ++i) {
        const int32_t* weights = &table.weights[static_cast<size_t>(i) * static_cast<size_t>(table.taps)];
        std::fill(acc.begin(), acc.end(), static_cast<Acc>(table.bias));
        for (int32_t k = 0; k < table.taps; ++k) {
            const Acc w = weights[k];
            if (w == 0)
                continue;
            const uint8_t* __restrict row = source.row(int64_t{table.first[i]} + k);
            for (int64_t x = 0; x < length; ++x)
                sums[x] += w * row[x];
        }
        uint8_t* __restrict to = destination.data + i * destination.stride;
        const int32_t total = table.totals[i];
        const uint64_t reciprocal = table.reciprocals[i];
        for (int64_t x = 0; x < length; ++x)
            to[x] = Quotient<Acc>(sums[x], total, reciprocal);
    }
}

// --- keyed passes ---

// One destination sample with the background key: key-coloured pixels add only their
// alpha and their weight apart; a sample whose key share reaches the cut-off keeps the
// key colour. Alpha is averaged over every contributing pixel, so it stays in range.
template <int C>
void KeyedSample(uint8_t* out, const uint8_t* p, int64_t step, const int32_t* weights, int32_t taps,
                 const ResampleKey& key)
{
    constexpr int keyBytes = C == 1 ? 1 : C == 5 ? 4 : 3;
    constexpr int alpha = C == 4 ? 3 : C == 5 ? 4 : -1;
    int64_t sums[C] = {}, weight = 0, keyWeight = 0;
    for (int32_t k = 0; k < taps; ++k, p += step) {
        const int64_t w = weights[k];
        if (w == 0)
            continue;
        if (std::memcmp(p, key.colour, keyBytes) == 0) {
            keyWeight += w;
            if constexpr (alpha >= 0)
                sums[alpha] += w * p[alpha];
            continue;
        }
        for (int c = 0; c < C; ++c)
            sums[c] += w * p[c];
        weight += w;
    }
    auto quotient = [](int64_t sum, int64_t total) {
        return total == 0 ? uint8_t{0} : static_cast<uint8_t>(std::clamp<int64_t>(sum / total, 0, 255));
    };
    const int64_t all = keyWeight + weight;
    const bool isKey = keyWeight != 0 && all != 0 && keyWeight * 100 / all >= key.cutoff;
    for (int c = 0; c < C; ++c) {
        if (c == alpha)
            out[c] = quotient(sums[c], all);
        else
            out[c] = isKey ? key.colour[c] : quotient(sums[c], weight);
    }
}

template <int C>
void RowsKeyed(const PixelPlane& destination, const PixelPlane& source, const ResampleTable& table,
               const ResampleKey& key, int64_t y0, int64_t y1)
{
    for (int64_t y = y0; y < y1; ++y) {
        const uint8_t* from = source.data + y * source.stride;
        uint8_t* to = destination.data + y * destination.stride;
        for (int32_t j = 0; j < table.count; ++j)
            KeyedSample<C>(to + int64_t{j} * C, from + int64_t{table.first[j]} * C, C,
                           &table.weights[static_cast<size_t>(j) * static_cast<size_t>(table.taps)], table.taps, key);
    }
}

template <int C>
void ColumnsKeyed(const PixelPlane& destination, const Rows& source, const ResampleTable& table, const ResampleKey& key,
                  int64_t i0, int64_t i1)
{
    for (int64_t i = i0; i < i1; ++i) {
        const uint8_t* from = source.row(table.first[i]);
        const int32_t* weights = &table.weights[static_cast<size_t>(i) * static_cast<size_t>(table.taps)];
        uint8_t* to = destination.data + i * destination.stride;
        for (int32_t x = 0; x < destination.width; ++x)
            KeyedSample<C>(to + int64_t{x} * C, from + int64_t{x} * C, source.stride, weights, table.taps, key);
    }
}

// --- dispatch ---

// Kernels chosen from tables by tap count (0: any count) and by bytes per pixel (1 to 5).
constexpr int kFixedTaps = 6;

using PlainRowsFn = void (*)(const PixelPlane&, const PixelPlane&, const ResampleTable&, int64_t, int64_t);

template <int C, size_t... K>
constexpr std::array<PlainRowsFn, sizeof...(K)> PlainRowsByTaps(std::index_sequence<K...>)
{
    return {RowsPlain<C, int32_t, static_cast<int>(K)>...};
}

template <int C>
void RowsFor(const PixelPlane& destination, const PixelPlane& source, const ResampleTable& table,
             const ResampleKey& key, int64_t y0, int64_t y1)
{
    static constexpr auto byTaps = PlainRowsByTaps<C>(std::make_index_sequence<kFixedTaps + 1>());
    if (key.cutoff > 0)
        RowsKeyed<C>(destination, source, table, key, y0, y1);
#if defined(__SSE2__)
    else if (C == 4 && table.taps > kFixedTaps && !table.pairs.empty())
        RowsPaired4(destination, source, table, y0, y1);
#endif
    else if (table.wide)
        RowsPlain<C, int64_t, 0>(destination, source, table, y0, y1);
    else
        byTaps[table.taps <= kFixedTaps ? table.taps : 0](destination, source, table, y0, y1);
}

using RowsFn = void (*)(const PixelPlane&, const PixelPlane&, const ResampleTable&, const ResampleKey&, int64_t,
                        int64_t);
using KeyedColumnsFn = void (*)(const PixelPlane&, const Rows&, const ResampleTable&, const ResampleKey&, int64_t,
                                int64_t);

constexpr RowsFn kRowsByChannels[] = {RowsFor<1>, RowsFor<2>, RowsFor<3>, RowsFor<4>, RowsFor<5>};
constexpr KeyedColumnsFn kKeyedColumnsByChannels[] = {ColumnsKeyed<1>, ColumnsKeyed<2>, ColumnsKeyed<3>,
                                                      ColumnsKeyed<4>, ColumnsKeyed<5>};

size_t ChannelIndex(int channels) { return static_cast<size_t>(std::clamp(channels, 1, 5) - 1); }

RowsFn RowsForChannels(int channels) { return kRowsByChannels[ChannelIndex(channels)]; }

void ColumnsFor(const PixelPlane& destination, const Rows& source, int channels, const ResampleTable& table,
                const ResampleKey& key, int64_t i0, int64_t i1)
{
    if (key.cutoff > 0)
        kKeyedColumnsByChannels[ChannelIndex(channels)](destination, source, table, key, i0, i1);
    else if (table.wide)
        ColumnsPlain<int64_t>(destination, source, channels, table, i0, i1);
    else
        ColumnsPlain<int32_t>(destination, source, channels, table, i0, i1);
}

// Items per band so that a band carries about a quarter of a million multiply-adds.
int64_t BandLength(int64_t workPerItem)
{
    return std::max<int64_t>(1, (int64_t{1} << 18) / std::max<int64_t>(workPerItem, 1));
}

// Destination rows a fused band makes at a time: their intermediate rows stay in cache.
constexpr int64_t kFusedRows = 16;

void ResampleBytes(ResampleKernel kernel, uint8_t* destination, int64_t destinationStep, int32_t m,
                   const uint8_t* source, int64_t sourceStep, int32_t n)
{
    if (m < 1 || n < 1)
        return;
    ResampleTable table = MakeResampleTable(kernel, n, m);
    const int32_t* weights = table.weights.data();
    for (int32_t j = 0; j < m; ++j, weights += table.taps) {
        const uint8_t* p = source + int64_t{table.first[j]} * sourceStep;
        int64_t sum = table.bias;
        for (int32_t k = 0; k < table.taps; ++k)
            sum += int64_t{weights[k]} * p[k * sourceStep];
        destination[int64_t{j} * destinationStep] = Quotient<int64_t>(sum, table.totals[j], 0);
    }
}

} // namespace

ResampleTable MakeResampleTable(ResampleKernel kernel, int32_t n, int32_t m)
{
    n = std::max(n, 1);
    m = std::max(m, 1);
    TableBuilder builder(n, m);
    switch (kernel) {
    case ResampleKernel::Linear:
        if (n < m)
            LinearEnlarge(builder, n, m);
        else
            AreaWalk(builder, n, m, [](int64_t c) { return c; });
        return builder.pack(false, 0, 0);
    case ResampleKernel::Cubic:
        if (n < m) {
            CubicEnlarge(builder, n, m);
            return builder.pack(true, 0, 0);
        }
        AreaWalk(builder, n, m, [m](int64_t c) { return c * c / m; });
        return builder.pack(false, 0, 0);
    case ResampleKernel::Bilinear:
        FilterWeights(builder, n, m, Triangle, 1.0);
        return builder.pack(true, kFixedOne / 2, kFixedOne);
    case ResampleKernel::CatmullRom:
        FilterWeights(builder, n, m, CatmullRom, 2.0);
        return builder.pack(true, kFixedOne / 2, kFixedOne);
    }
    return builder.pack(false, 0, 0);
}

void ResampleRows(const PixelPlane& destination, const PixelPlane& source, int channels, const ResampleTable& table,
                  const ResampleKey& key)
{
    RowsFn pass = RowsForChannels(channels);
    RunBands(destination.height, BandLength(int64_t{table.count} * table.taps * channels),
             [&](int64_t y0, int64_t y1) { pass(destination, source, table, key, y0, y1); });
}

void ResampleColumns(const PixelPlane& destination, const PixelPlane& source, int channels, const ResampleTable& table,
                     const ResampleKey& key)
{
    Rows rows{source.data, source.stride, 0};
    RunBands(table.count, BandLength(int64_t{destination.width} * table.taps * channels),
             [&](int64_t i0, int64_t i1) { ColumnsFor(destination, rows, channels, table, key, i0, i1); });
}

void ResampleBoth(const PixelPlane& destination, const PixelPlane& source, int channels, const ResampleTable& rows,
                  const ResampleTable& columns, const ResampleKey& key)
{
    RowsFn pass = RowsForChannels(channels);
    const int64_t work = (int64_t{rows.count} * rows.taps + int64_t{destination.width} * columns.taps) * channels;
    RunBands(columns.count, BandLength(work), [&](int64_t i0, int64_t i1) {
        std::unique_ptr<uint8_t[]> held;
        int64_t heldBytes = 0;
        const int64_t stride = int64_t{destination.width} * channels;
        for (int64_t c0 = i0; c0 < i1; c0 += kFusedRows) {
            const int64_t c1 = std::min(c0 + kFusedRows, i1);
            int64_t r0 = INT64_MAX, r1 = 0;
            for (int64_t i = c0; i < c1; ++i) {
                r0 = std::min<int64_t>(r0, columns.first[i]);
                r1 = std::max<int64_t>(r1, int64_t{columns.first[i]} + columns.taps);
            }
            if ((r1 - r0) * stride > heldBytes) {
                heldBytes = (r1 - r0) * stride;
                held.reset(new uint8_t[static_cast<size_t>(heldBytes)]);
            }
            PixelPlane between{held.get(), stride, destination.width, static_cast<int32_t>(r1 - r0)};
            PixelPlane from{source.data + r0 * source.stride, source.stride, source.width, between.height};
            pass(between, from, rows, key, 0, between.height);
            ColumnsFor(destination, Rows{held.get(), stride, r0}, channels, columns, key, c0, c1);
        }
    });
}

void ResampleBytesLinear(uint8_t* destination, int64_t destinationStep, int32_t m, const uint8_t* source,
                         int64_t sourceStep, int32_t n)
{
    ResampleBytes(ResampleKernel::Linear, destination, destinationStep, m, source, sourceStep, n);
}

void ResampleBytesCubic(uint8_t* destination, int64_t destinationStep, int32_t m, const uint8_t* source,
                        int64_t sourceStep, int32_t n)
{
    ResampleBytes(ResampleKernel::Cubic, destination, destinationStep, m, source, sourceStep, n);
}
