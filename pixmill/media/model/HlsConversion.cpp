#include "pixmill/media/model/HlsConversion.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace HlsConversion {
namespace {

#if defined(__x86_64__)
// n / d for 0 <= n < 2^17 and d >= 1: the float quotient is within one of the integer one
// either way, and one step mends it.
__attribute__((target("avx2"))) inline __m256i DivideAvx2(__m256i n, __m256i d)
{
    const __m256i q = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(n), _mm256_cvtepi32_ps(d)));
    const __m256i product = _mm256_mullo_epi32(q, d);
    const __m256i over = _mm256_cmpgt_epi32(product, n); // -1: one less
    const __m256i under =
        _mm256_cmpgt_epi32(n, _mm256_sub_epi32(_mm256_add_epi32(product, d), _mm256_set1_epi32(1))); // -1: one more
    return _mm256_sub_epi32(_mm256_add_epi32(q, over), under);
}

// x / 255 for 0 <= x <= 65,025.
__attribute__((target("avx2"))) inline __m256i Divide255Avx2(__m256i x)
{
    return _mm256_srli_epi32(_mm256_mullo_epi32(x, _mm256_set1_epi32(32897)), 23);
}

__attribute__((target("avx2"))) inline __m256i Clamp255Avx2(__m256i v)
{
    return _mm256_max_epi32(_mm256_min_epi32(v, _mm256_set1_epi32(255)), _mm256_setzero_si256());
}

// FromRgb and ToRgb above, lane by lane.
__attribute__((target("avx2"))) inline __m256i RoundTripAvx2(__m256i words)
{
    const __m256i byte = _mm256_set1_epi32(0xFF), one = _mm256_set1_epi32(1), c255 = _mm256_set1_epi32(255);
    const __m256i b = _mm256_and_si256(words, byte);
    const __m256i g = _mm256_and_si256(_mm256_srli_epi32(words, 8), byte);
    const __m256i r = _mm256_and_si256(_mm256_srli_epi32(words, 16), byte);
    const __m256i mx = _mm256_max_epi32(_mm256_max_epi32(r, g), b);
    const __m256i mn = _mm256_min_epi32(_mm256_min_epi32(r, g), b);
    const __m256i sum = _mm256_add_epi32(mx, mn);
    const __m256i l = _mm256_srli_epi32(sum, 1);
    const __m256i delta = _mm256_sub_epi32(mx, mn);
    const __m256i dark = _mm256_cmpgt_epi32(_mm256_set1_epi32(128), l);
    const __m256i satDivisor = _mm256_blendv_epi8(_mm256_sub_epi32(_mm256_set1_epi32(510), sum), sum, dark);
    // A grey has delta 0: its quotients are 0 whatever the divisor, so 1 stands in for 0.
    const __m256i sat = DivideAvx2(_mm256_mullo_epi32(delta, c255), _mm256_max_epi32(satDivisor, one));
    const __m256i redLargest = _mm256_cmpeq_epi32(r, mx);
    const __m256i greenLargest = _mm256_andnot_si256(redLargest, _mm256_cmpeq_epi32(g, mx));
    const __m256i difference =
        _mm256_blendv_epi8(_mm256_blendv_epi8(_mm256_sub_epi32(r, g), _mm256_sub_epi32(b, r), greenLargest),
                           _mm256_sub_epi32(g, b), redLargest);
    const __m256i offset =
        _mm256_blendv_epi8(_mm256_blendv_epi8(_mm256_set1_epi32(1020), _mm256_set1_epi32(510), greenLargest),
                           _mm256_setzero_si256(), redLargest);
    const __m256i magnitude =
        DivideAvx2(_mm256_mullo_epi32(_mm256_abs_epi32(difference), c255), _mm256_max_epi32(delta, one));
    const __m256i h = _mm256_add_epi32(_mm256_sign_epi32(magnitude, difference), offset);
    // h / 6 truncated toward zero: the float quotient of these small integers is never
    // rounded across an integer.
    __m256i hue = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(h), _mm256_set1_ps(6.0f)));
    hue = _mm256_add_epi32(hue, _mm256_and_si256(_mm256_srai_epi32(hue, 31), c255));

    const __m256i hue6 = _mm256_add_epi32(_mm256_slli_epi32(hue, 2), _mm256_slli_epi32(hue, 1));
    const __m256i sextant = _mm256_srli_epi32(hue6, 8);
    const __m256i rising = _mm256_sub_epi32(hue6, _mm256_slli_epi32(sextant, 8));
    const __m256i odd = _mm256_cmpeq_epi32(_mm256_and_si256(sextant, one), one);
    const __m256i f = _mm256_blendv_epi8(rising, _mm256_sub_epi32(c255, rising), odd);
    // l (sat + 255) / 255 is l + l sat / 255, which keeps every dividend within 65,025.
    const __m256i share = Divide255Avx2(_mm256_mullo_epi32(l, sat));
    const __m256i top =
        _mm256_blendv_epi8(_mm256_sub_epi32(_mm256_add_epi32(sat, l), share), _mm256_add_epi32(l, share), dark);
    const __m256i bottom = _mm256_sub_epi32(_mm256_slli_epi32(l, 1), top);
    const __m256i middle =
        _mm256_add_epi32(Divide255Avx2(_mm256_mullo_epi32(_mm256_sub_epi32(top, bottom), f)), bottom);
    const __m256i values =
        _mm256_or_si256(_mm256_or_si256(Clamp255Avx2(top), _mm256_slli_epi32(Clamp255Avx2(middle), 8)),
                        _mm256_slli_epi32(Clamp255Avx2(bottom), 16));
    // Per sextant, which byte of values (largest 0, middle 1, smallest 2) goes to B, G
    // and R; the fourth comes back 0. The shuffle works within 128-bit halves, so each
    // lane's bytes are counted from its place in its half.
    const __m256i orders = _mm256_setr_epi32(static_cast<int>(0x80000102), static_cast<int>(0x80010002),
                                             static_cast<int>(0x80020001), static_cast<int>(0x80020100),
                                             static_cast<int>(0x80010200), static_cast<int>(0x80000201), 0, 0);
    const __m256i places =
        _mm256_setr_epi32(0, 0x04040404, 0x08080808, 0x0C0C0C0C, 0, 0x04040404, 0x08080808, 0x0C0C0C0C);
    const __m256i control = _mm256_add_epi32(_mm256_permutevar8x32_epi32(orders, sextant), places);
    return _mm256_shuffle_epi8(values, control);
}

__attribute__((target("avx2"))) size_t RoundTripBlocksAvx2(uint32_t* pixels, size_t count)
{
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i* at = reinterpret_cast<__m256i*>(pixels + i);
        _mm256_storeu_si256(at, RoundTripAvx2(_mm256_loadu_si256(at)));
    }
    return i;
}

bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

} // namespace

void RoundTripRow(uint32_t* pixels, size_t count)
{
    size_t i = 0;
#if defined(__x86_64__)
    if (HasAvx2())
        i = RoundTripBlocksAvx2(pixels, count);
#endif
    for (; i < count; ++i)
        pixels[i] = RoundTrip(pixels[i]);
}

} // namespace HlsConversion
