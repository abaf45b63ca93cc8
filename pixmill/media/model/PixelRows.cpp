/*
 * Converts rows between file pixels, packed in threes or split into planes, and the raster's
 * 4-byte pixels, in blocks of sixteen with a scalar tail. The three-byte entry points ask once per
 * row whether the processor has SSSE3, let the vector helper do what it can, then advance both
 * pointers by the count it returns and leave the rest to a scalar template. The plane forms keep
 * both loops in one function and need only SSE2. Apart from the cached processor check no state is
 * kept, so rows are independent of each other.
 */
#include "pixmill/media/model/PixelRows.h"

#include <cstring>
#include <emmintrin.h>
#include <tmmintrin.h>

namespace {

// ---- scalar forms: the tails of rows, and machines without SSSE3 ----

template <int B, int G, int R>
void From3Scalar(uint8_t* ras, const uint8_t* ext, int32_t width, uint8_t fourth)
{
    for (int32_t i = 0; i < width; ++i, ext += 3, ras += 4) {
        // B, G and R are byte positions within the file pixel. Blue lands in the lowest byte of
        // the word, which a little-endian store puts first; memcpy lets ras have any alignment.
        uint32_t v = uint32_t(ext[B]) | uint32_t(ext[G]) << 8 | uint32_t(ext[R]) << 16 | uint32_t(fourth) << 24;
        std::memcpy(ras, &v, 4);
    }
}

// The inverse of From3Scalar with the same position parameters; the fourth raster byte is dropped.
template <int B, int G, int R>
void To3Scalar(uint8_t* ext, const uint8_t* ras, int32_t width)
{
    for (int32_t i = 0; i < width; ++i, ext += 3, ras += 4) {
        ext[B] = ras[0];
        ext[G] = ras[1];
        ext[R] = ras[2];
    }
}

bool HasSsse3()
{
    // Asked once and then cached. The ssse3-target functions may run only after this says yes,
    // since their instructions would fault on an older processor.
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

// Byte shuffles of four pixels: 3-byte file order to the raster's, and back (0x80 gives 0).
__m128i SpreadMask(bool redFirst)
{
    return redFirst ? _mm_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128)
                    : _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
}

__m128i GatherMask(bool redFirst)
{
    // The twelve kept bytes sit at the bottom and the top four are zero, which lets To3Ssse3 join
    // neighbours with shifts and ORs.
    return redFirst ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -128, -128, -128, -128)
                    : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128);
}

// Sixteen pixels a step; each load takes 16 bytes to use 12, so the last step stops
// four bytes short of the row's end. Returns the pixels done.
__attribute__((target("ssse3"))) int32_t From3Ssse3(uint8_t* ras, const uint8_t* ext, int32_t width, bool redFirst,
                                                    uint8_t fourth)
{
    const __m128i mask = SpreadMask(redFirst);
    // The spread mask leaves every fourth byte 0, so an OR is enough to set it: 0xFF becomes
    // 0xFF000000 in each pixel.
    const __m128i fourths = _mm_set1_epi32(static_cast<int>(uint32_t(fourth) << 24));
    int32_t i = 0;
    // The last load of a step ends at byte 36 + 16 = 52, so 18 pixels (54 bytes) allow one step
    // and 17 (51 bytes) none. The 64-bit arithmetic keeps the tripled width from overflowing.
    for (; (int64_t{i} + 16) * 3 + 4 <= int64_t{width} * 3; i += 16, ext += 48, ras += 64) {
        for (int k = 0; k < 4; ++k) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ext + 12 * k));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(ras + 16 * k),
                             _mm_or_si128(_mm_shuffle_epi8(v, mask), fourths));
        }
    }
    return i;
}

__attribute__((target("ssse3"))) int32_t To3Ssse3(uint8_t* ext, const uint8_t* ras, int32_t width, bool redFirst)
{
    const __m128i mask = GatherMask(redFirst);
    int32_t i = 0;
    // Unlike the other direction this needs no margin: a step reads exactly 64 bytes and writes
    // exactly 48.
    for (; i + 16 <= width; i += 16, ext += 48, ras += 64) {
        __m128i p[4];
        for (int k = 0; k < 4; ++k)
            p[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ras + 16 * k)), mask);
        // Twelve bytes a register, joined into three full ones.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ext), _mm_or_si128(p[0], _mm_slli_si128(p[1], 12)));
        // The first store took 4 bytes of p[1]; its other 8 go here with the first 8 of p[2], and
        // the last store takes the remaining 4 of p[2] and all 12 of p[3].
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ext + 16),
                         _mm_or_si128(_mm_srli_si128(p[1], 4), _mm_slli_si128(p[2], 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ext + 32),
                         _mm_or_si128(_mm_srli_si128(p[2], 8), _mm_slli_si128(p[3], 4)));
    }
    return i;
}

} // namespace

void PixelRowFrom3(uint8_t* raster, const uint8_t* file, int32_t width, bool redFirst, uint8_t fourth)
{
    // At width 40 the vector loop does 32 pixels and the scalar one 8. The buffers must not start
    // at the same place: the raster side grows faster and would overwrite file pixels not yet
    // read.
    int32_t done = HasSsse3() ? From3Ssse3(raster, file, width, redFirst, fourth) : 0;
    raster += static_cast<size_t>(done) * 4;
    file += static_cast<size_t>(done) * 3;
    if (redFirst)
        From3Scalar<2, 1, 0>(raster, file, width - done, fourth);
    else
        From3Scalar<0, 1, 2>(raster, file, width - done, fourth);
}

void PixelRowTo3(uint8_t* file, const uint8_t* raster, int32_t width, bool redFirst)
{
    int32_t done = HasSsse3() ? To3Ssse3(file, raster, width, redFirst) : 0;
    raster += static_cast<size_t>(done) * 4;
    file += static_cast<size_t>(done) * 3;
    if (redFirst)
        To3Scalar<2, 1, 0>(file, raster, width - done);
    else
        To3Scalar<0, 1, 2>(file, raster, width - done);
}

// SSE2 is part of every x86-64 processor: the plane forms need no check.
void PixelRowFromPlanes(uint8_t* raster, const uint8_t* red, const uint8_t* green, const uint8_t* blue, int32_t width)
{
    const __m128i zero = _mm_setzero_si128();
    int32_t i = 0;
    for (; i + 16 <= width; i += 16, raster += 64) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + i));
        __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + i));
        __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(red + i));
        // Interleaving bytes gives b0 g0 b1 g1 and r0 0 r1 0; interleaving those as 16-bit pairs
        // gives b0 g0 r0 0, so the fourth byte comes out 0.
        __m128i bgLow = _mm_unpacklo_epi8(b, g), bgHigh = _mm_unpackhi_epi8(b, g);
        __m128i rLow = _mm_unpacklo_epi8(r, zero), rHigh = _mm_unpackhi_epi8(r, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(raster), _mm_unpacklo_epi16(bgLow, rLow));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(raster + 16), _mm_unpackhi_epi16(bgLow, rLow));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(raster + 32), _mm_unpacklo_epi16(bgHigh, rHigh));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(raster + 48), _mm_unpackhi_epi16(bgHigh, rHigh));
    }
    for (; i < width; ++i, raster += 4) {
        uint32_t v = uint32_t(blue[i]) | uint32_t(green[i]) << 8 | uint32_t(red[i]) << 16;
        std::memcpy(raster, &v, 4);
    }
}

void PixelRowToPlanes(uint8_t* red, uint8_t* green, uint8_t* blue, const uint8_t* raster, int32_t width)
{
    const __m128i low = _mm_set1_epi32(0xFF);
    int32_t i = 0;
    // One channel of sixteen pixels: its bytes masked out of each 32-bit pixel, packed down.
    auto channel = [&](const __m128i* v, int shift) {
        __m128i c[4];
        for (int k = 0; k < 4; ++k)
            c[k] = _mm_and_si128(_mm_srli_epi32(v[k], shift), low);
        // Both packs saturate, so the mask must come first: with values of 0 to 255 nothing is
        // clamped, and the sixteen bytes stay in pixel order.
        return _mm_packus_epi16(_mm_packs_epi32(c[0], c[1]), _mm_packs_epi32(c[2], c[3]));
    };
    for (; i + 16 <= width; i += 16, raster += 64) {
        __m128i v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raster + 16 * k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blue + i), channel(v, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(green + i), channel(v, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(red + i), channel(v, 16));
    }
    // The plane pointers stay at the row's start and are indexed by i, while raster has already
    // moved past the finished blocks.
    for (; i < width; ++i, raster += 4) {
        blue[i] = raster[0];
        green[i] = raster[1];
        red[i] = raster[2];
    }
}
