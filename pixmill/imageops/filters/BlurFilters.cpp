// Blur and sharpen filters: fixed 3 × 3 kernels, the Gaussian and what is built on it
// (unsharp mask, high pass), and the motion blur along a line of taps.
#include "pixmill/imageops/filters/FilterSupport.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/Raster.h"

#include <cmath>
#include <cstdlib>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The minimum also keeps the radius off 0, by whose square GaussianWeights divides. At 0.1 the
// weights are 0, 256, 0, which leaves the picture as it is.
const ParamTableEntry kGaussianParams[] = {
    {kParamTypeFloat, L"Radius", 1.0, 0.1, 250, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
const ParamTableEntry kMotionParams[] = {
    {kParamTypeFloat, L"Angle", 0.0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Distance", 10, 1, 250, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// SharpenUnsharpMask reads these entries by position, so their order must match the indices there.
// The limit of 500 on Amount keeps the factor at 5 or less, which the 16-bit sums in UnsharpHalf
// rely on.
const ParamTableEntry kUnsharpParams[] = {
    {kParamTypeFloat, L"Radius", 1.0, 0.1, 250, nullptr, nullptr, 0},
    {kParamTypeInt, L"Amount", 50, 1, 500, nullptr, nullptr, 0},
    {kParamTypeInt, L"Threshold", 0, 0, 255, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
const ParamTableEntry kHighPassParams[] = {
    {kParamTypeFloat, L"Radius", 10.0, 0.1, 250, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// The weights run row by row from the top left. PlanDense throws kErrParameterBad when their
// number does not match the kernel's rx and ry or when the divisor is 0.
DenseKernel Kernel3(std::vector<int> weights, int divisor)
{
    DenseKernel kernel;
    kernel.divisor = divisor;
    kernel.weights = std::move(weights);
    return kernel;
}

// The fixed kernels take the mask inside the engine, over the picture's own pixels where
// they are the working form (no second picture to allocate and fault in).
int FixedKernel(PipeContext* context, const DenseKernel& kernel)
{
    return RunFilter(context, [&](FilterCall& call) {
        const RasterType type = FilterWorkType(call.source);
        // When this answers false, the same kernel runs from one work image into another. Both
        // engines compute their rows with DenseRow, so the arithmetic does not depend on the
        // route.
        if (FilterInPlace(call, type, [&](WorkImage& picture, const WorkImage& mask) {
                ConvolveDenseInPlace(picture, mask, kernel);
            }))
            return;
        FilterThroughWork(call, type, [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) {
            ConvolveDense(out, in, mask, kernel);
        });
    });
}

// Types whose working form holds every value they can store keep the Gaussian's
// intermediate in working form; any other passes it through a raster of its own type.
bool WorkingFormIsExact(RasterType type)
{
    // RGB-24 belongs here because its working form, RGBA-32, holds the same three colour bytes.
    return type == kRasterTypeGray8 || type == kRasterTypeRGB24 || type == kRasterTypeRGBA32;
}

// Radius 1 gives 3 weights either side of the centre: 2, 34, 155, 256, 155, 34, 2, with a sum of
// 638. finish is called with a row's number once that row of out is blurred. Bands may run on
// several threads, so it must touch no other row of out. in must be a separate image, since its
// rows are still read while out is written.
void Gaussian(WorkImage& out, const Raster& source, const WorkImage& in, double radius, const RowFinish& finish = {})
{
    std::unique_ptr<Raster> between;
    if (!WorkingFormIsExact(source.rasterType)) {
        Raster* made = nullptr;
        CheckCode(RasterNewFrom(&made, &source, source.width, source.height, source.rasterType));
        between.reset(made);
    }
    GaussianPasses(out, in, GaussianWeights(radius), between.get(), finish);
}

// The unsharp mask of one row: where the source differs from the blur by more than the
// threshold, source + trunc(difference × k), limited to 0 .. 255; elsewhere the source.
void UnsharpScalar(uint8_t* o, const uint8_t* s, size_t count, float k, int threshold)
{
    // On entry o holds the blur, on return the result. With k 0.5 and threshold 10, source 100
    // over blur 80 gives 100 + 10 = 110, while source 100 over blur 95 stays 100.
    for (size_t i = 0; i < count; ++i) {
        const int d = s[i] - o[i];
        if (std::abs(d) > threshold) {
            const int v = s[i] + static_cast<int>(static_cast<float>(d) * k);
            o[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        } else {
            o[i] = s[i];
        }
    }
}

#if defined(__SSE2__)
// Four single-precision products of the same values the scalar loop multiplies, each
// truncated as the cast does, so the bytes are the same.
inline __m128i ScaledHalf(__m128i d16, __m128 k, bool high)
{
    // Pairing each value with itself puts it in the upper half of a 32-bit lane, and the
    // arithmetic shift brings it down with its sign: -3 stays -3.
    const __m128i wide =
        high ? _mm_srai_epi32(_mm_unpackhi_epi16(d16, d16), 16) : _mm_srai_epi32(_mm_unpacklo_epi16(d16, d16), 16);
    return _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(wide), k));
}

inline __m128i UnsharpHalf(__m128i s16, __m128i o16, __m128 k, __m128i threshold)
{
    const __m128i d = _mm_sub_epi16(s16, o16);
    // SSE2 has no 16-bit absolute value, so the larger of d and -d serves.
    const __m128i magnitude = _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
    const __m128i scaled = _mm_packs_epi32(ScaledHalf(d, k, false), ScaledHalf(d, k, true));
    const __m128i v = _mm_add_epi16(s16, scaled); // |d × k| <= 1275: no 16-bit overflow
    // Lanes above the threshold become all ones and the others 0, so the line below picks v or the
    // source without a branch.
    const __m128i sharpened = _mm_cmpgt_epi16(magnitude, threshold);
    return _mm_or_si128(_mm_and_si128(sharpened, v), _mm_andnot_si128(sharpened, s16));
}

// The row includes the fourth bytes of RGBA-32. Where the blur has kept them their difference is
// 0, which is never above a threshold of 0 or more, so they stay as they are.
void UnsharpRow(uint8_t* o, const uint8_t* s, size_t count, float k, int threshold)
{
    const __m128 kk = _mm_set1_ps(k);
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(threshold));
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i ov = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + i));
        const __m128i low = UnsharpHalf(_mm_unpacklo_epi8(sv, zero), _mm_unpacklo_epi8(ov, zero), kk, limit);
        const __m128i high = UnsharpHalf(_mm_unpackhi_epi8(sv, zero), _mm_unpackhi_epi8(ov, zero), kk, limit);
        // Packing with unsigned saturation limits to 0 .. 255, as the scalar loop does.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_packus_epi16(low, high));
    }
    // Fewer than 16 bytes are left here: a row of 20 has its last 4 done by the scalar loop.
    UnsharpScalar(o + i, s + i, count - i, k, threshold);
}
#else
void UnsharpRow(uint8_t* o, const uint8_t* s, size_t count, float k, int threshold)
{
    UnsharpScalar(o, s, count, k, threshold);
}
#endif

// The high pass of one row: source - blur + 128, limited; the fourth byte of RGBA-32 is
// the source's.
void HighPassRow(uint8_t* o, const uint8_t* s, size_t count, int channels)
{
    for (size_t i = 0; i < count; ++i) {
        // Equal source and blur give the middle value 128; source 100 over blur 90 gives 138.
        const int v = s[i] - o[i] + 128;
        o[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    // Where the blur kept the alpha, the loop above has turned it into 128, so it is restored from
    // the source.
    if (channels == 4)
        for (size_t i = 3; i < count; i += 4)
            o[i] = s[i];
}

} // namespace

int DeclareGaussianBlurParams(PipeContext* context) { return DeclareParameters(context->params, kGaussianParams); }
int DeclareMotionBlurParams(PipeContext* context) { return DeclareParameters(context->params, kMotionParams); }
int DeclareUnsharpMaskParams(PipeContext* context) { return DeclareParameters(context->params, kUnsharpParams); }
int DeclareHighPassParams(PipeContext* context) { return DeclareParameters(context->params, kHighPassParams); }

// The weights add up to the divisor, here and in the three kernels below, so an even area keeps
// its value. A lone 80 among zeros becomes 40 and gives 10 to each of its four side neighbours.
int BlurBlur(PipeContext* context) { return FixedKernel(context, Kernel3({0, 1, 0, 1, 4, 1, 0, 1, 0}, 8)); }
int BlurMoreBlur(PipeContext* context) { return FixedKernel(context, Kernel3({1, 2, 1, 2, 2, 2, 1, 2, 1}, 14)); }
// A pixel of 100 with 80 at its four sides becomes (800 - 320) / 4 = 120.
int SharpenSharpen(PipeContext* context) { return FixedKernel(context, Kernel3({0, -1, 0, -1, 8, -1, 0, -1, 0}, 4)); }
int SharpenSharpenMore(PipeContext* context)
{
    // With all eight neighbours weighing in, 100 among 80s becomes (1200 - 640) / 4 = 140.
    return FixedKernel(context, Kernel3({-1, -1, -1, -1, 12, -1, -1, -1, -1}, 4));
}

int BlurGaussianBlur(PipeContext* context)
{
    return RunFilter(context, [&](FilterCall& call) {
        const double radius = FloatParam(call, kGaussianParams[0]);
        FilterThroughWork(call, FilterWorkType(call.source),
                          [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) {
                              // The blur covers the whole picture, whatever the mask. Only
                              // afterwards does the blend put source pixels back where the mask is
                              // below 255.
                              Gaussian(out, call.source, in, radius);
                              MaskedBlend(out, in, mask);
                          });
    });
}

int SharpenUnsharpMask(PipeContext* context)
{
    return RunFilter(context, [&](FilterCall& call) {
        const double radius = FloatParam(call, kUnsharpParams[0]);
        const int amount = IntParam(call, kUnsharpParams[1]);
        const int threshold = IntParam(call, kUnsharpParams[2]);
        FilterThroughWork(
            call, FilterWorkType(call.source), [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) {
                const float k = static_cast<float>(amount) / 100.0f;
                // Overwriting a blurred row at once is possible because the vertical pass reads
                // the horizontal pass's rows, never out.
                Gaussian(out, call.source, in, radius,
                         [&](int32_t y) { UnsharpRow(out.row(y), in.row(y), out.rowBytes(), k, threshold); });
                MaskedBlend(out, in, mask);
            });
    });
}

int OtherHighPass(PipeContext* context)
{
    return RunFilter(context, [&](FilterCall& call) {
        const double radius = FloatParam(call, kHighPassParams[0]);
        FilterThroughWork(
            call, FilterWorkType(call.source), [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) {
                Gaussian(out, call.source, in, radius,
                         [&](int32_t y) { HighPassRow(out.row(y), in.row(y), out.rowBytes(), out.channels); });
                MaskedBlend(out, in, mask);
            });
    });
}

int BlurMotionBlur(PipeContext* context)
{
    return RunFilter(context, [&](FilterCall& call) {
        const double angle = FloatParam(call, kMotionParams[0]);
        const int distance = IntParam(call, kMotionParams[1]);
        // The taps cover distance + 1 points around the pixel. Distance 10 gives h from -5 to 5,
        // distance 9 gives -5 to 4.
        const int n = distance + 1;
        const double theta = angle * 2 * 3.141592654 / 360;
        TapKernel kernel;
        // Taps beyond the border are dropped and the sum is divided by the weight actually used.
        // The tap at h = 0 has offset (0, 0) and is always inside, so that weight is never 0.
        kernel.skipOutside = true;
        kernel.taps.reserve(static_cast<size_t>(n));
        for (int j = 0; j < n; ++j) {
            const double h = j - n / 2;
            // The sine is subtracted because rows count downward, so at 90 degrees a positive h
            // points up. Points that round to the same offset add their weights: at 45 degrees h =
            // 1 and h = 2 both land on (1, -1), which then weighs 2.
            kernel.splatAdd(static_cast<int32_t>(std::floor(h * std::cos(theta) + 0.5)),
                            static_cast<int32_t>(std::floor(0.5 - h * std::sin(theta))), 1);
        }
        // ConvolveTaps applies the mask and copies the alpha itself, so no blend follows.
        FilterThroughWork(
            call, FilterWorkType(call.source),
            [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) { ConvolveTaps(out, in, mask, kernel); });
    });
}
