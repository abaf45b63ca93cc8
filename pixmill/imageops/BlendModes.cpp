/*
 * Blends a source raster or a single colour into a rectangle of a target raster, one row at a time
 * and in place. Run picks a row function from a compile-time table by mode value and working type,
 * loads the target, source and mask rows through segments, and writes the target back after each
 * row. The general row loop works out a strength per pixel from opacity, mask and source alpha,
 * then passes it to the mode's pixel function; many of these compute a full-strength result and
 * leave the mixing to Over. The job is shared by all rows, because Dissolve keeps its generator
 * state there.
 */
#include "pixmill/imageops/BlendModes.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"
#include "pixmill/media/model/RasterType.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Two names share 16, and 21 to 28 have names but no row in kModes: Run draws them as Normal.
constexpr ParamEnumItem kModeNames[] = {
    {0, L"Normal"},       {1, L"Darken"},     {2, L"Lighten"},     {3, L"Hue"},           {4, L"Saturation"},
    {5, L"Color"},        {6, L"Luminosity"}, {7, L"Multiply"},    {8, L"Screen"},        {9, L"Dissolve"},
    {10, L"Overlay"},     {11, L"HardLight"}, {12, L"SoftLight"},  {13, L"Difference"},   {14, L"Exclusion"},
    {15, L"Dodge"},       {16, L"Burn"},      {16, L"ColorBurn"},  {17, L"Colorize"},     {18, L"Under"},
    {19, L"Copy"},        {20, L"PreNormal"}, {21, L"LinearBurn"}, {22, L"LinearDodge"},  {23, L"VividLight"},
    {24, L"LinearLight"}, {25, L"PinLight"},  {26, L"HardMix"},    {27, L"LighterColor"}, {28, L"DarkerColor"},
    {0, nullptr},
};

constexpr uint8_t kSoftLightCurve[256] = {
    0,   0,   0,   0,   0,   0,   0,   0,   1,   1,   1,   2,   2,   3,   3,   4,   4,   5,   6,   6,   7,   8,
    9,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  21,  22,  23,  24,  25,  27,  28,  29,  31,  32,
    33,  35,  36,  38,  39,  40,  42,  43,  45,  46,  48,  49,  51,  53,  54,  56,  57,  59,  60,  62,  64,  65,
    67,  68,  70,  71,  73,  74,  76,  78,  79,  81,  82,  84,  85,  87,  88,  89,  91,  92,  94,  95,  96,  98,
    99,  100, 102, 103, 104, 105, 106, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 118, 119, 120, 121,
    121, 122, 123, 123, 124, 124, 125, 125, 126, 126, 126, 127, 127, 127, 127, 127, 127, 127, 128, 127, 127, 127,
    127, 127, 127, 126, 126, 126, 125, 125, 124, 124, 123, 123, 122, 121, 121, 120, 119, 118, 118, 117, 116, 115,
    114, 113, 112, 111, 110, 109, 108, 106, 105, 104, 103, 102, 100, 99,  98,  96,  95,  94,  92,  91,  89,  88,
    87,  85,  84,  82,  81,  79,  78,  76,  74,  73,  71,  70,  68,  67,  65,  64,  62,  60,  59,  57,  56,  54,
    53,  51,  49,  48,  46,  45,  43,  42,  40,  39,  38,  36,  35,  33,  32,  31,  29,  28,  27,  25,  24,  23,
    22,  21,  19,  18,  17,  16,  15,  14,  13,  12,  11,  10,  9,   9,   8,   7,   6,   6,   5,   4,   4,   3,
    3,   2,   2,   1,   1,   1,   0,   0,   0,   0,   0,   0,   0,   0,
};

int Clamp(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// The per-channel formulas; S source sample, T target sample.
int Ov(int t, int s)
{
    // Takes the target first, unlike the other formulas. A source of 128 leaves the target as it
    // is on both sides: t 64 gives 128 - 64 = 64, and t 192 gives 128 + 64 = 192.
    return t < 128 ? std::max(2 * t - (((256 - s) * 2 * t) >> 8), 0)
                   : std::min(2 * t - 256 + (((512 - 2 * t) * s) >> 8), 255);
}
int Hl(int s, int t)
{
    // The source decides the direction: with t 100, s 64 darkens to 100 - 50 = 50 and s 192
    // lightens to 100 + 78 = 178. The shifted product is negative on the dark side and rounds
    // down.
    return s <= 128 ? std::max(t + (((2 * s - 256) * t) >> 8), 0)
                    : std::min(t + (((256 - t) * (2 * s - 256)) >> 8), 255);
}
int Ex(int s, int t)
{
    // The halves meet in the middle: s 127 and s 128 both give 128 or 129, whatever the target.
    return s < 128 ? std::min(s + 1 + (128 - s) * t / 128, 255) : std::min(256 - s + (s - 127) * (255 - t) / 128, 255);
}
// A source of 255 would make the divisor zero, so the target is returned as it is.
int Dg(int s, int t) { return s == 255 ? t : std::min(t * 255 / (255 - s), 255); }
int Bu(int s, int t)
{
    if (s + t < 255)
        return 0;
    // Past the first test a zero source means t is 255, so white stays white and the division
    // below never sees a zero.
    if (s == 0)
        return 255;
    return std::min((s + t - 255) * 255 / s, 255);
}
int ScreenOf(int s, int t) { return 255 - (255 - s) * (255 - t) / 255; }

// N colour channels, the alpha byte right after them (RGBA-32: 3, CMYKA-40: 4).
template <int N>
inline void Over(uint8_t* t, const int* b, int a)
{
    int ta = t[N];
    if (ta == 255) {
        // An opaque target: m is 255 * 255 and the alpha stays.
        for (int c = 0; c < N; ++c)
            t[c] = static_cast<uint8_t>((b[c] * a + t[c] * (255 - a)) / 255);
        return;
    }
    // A fully transparent target has no colour to contribute: the blended colour is stored
    // undiluted and the strength becomes the alpha.
    if (ta == 0) {
        for (int c = 0; c < N; ++c)
            t[c] = static_cast<uint8_t>(b[c]);
        t[N] = static_cast<uint8_t>(a);
        return;
    }
    // m is the combined alpha times 255, and dividing by it keeps the stored colour free of alpha.
    // With a 128 over ta 128, m is 32640 + 16256 = 48896: b 200 over t 50 gives 150, and the alpha
    // becomes 191. m cannot be zero here, since ta is above 0.
    int m = a * 255 + ta * (255 - a);
    for (int c = 0; c < N; ++c)
        t[c] = static_cast<uint8_t>((b[c] * a * 255 + t[c] * ta * (255 - a)) / m);
    t[N] = static_cast<uint8_t>(m / 255);
}

using BlendFn = void (*)(uint8_t* t, const uint8_t* s, int a, uint32_t* argument);

// B is a template argument, so each formula gets its own copy without an indirect call. It works
// at full strength; a comes in only when Over mixes the result with the target.
template <int N, int (*B)(int s, int t)>
void Channelwise(uint8_t* t, const uint8_t* s, int a, uint32_t*)
{
    int b[N];
    for (int c = 0; c < N; ++c)
        b[c] = B(s[c], t[c]);
    Over<N>(t, b, a);
}

// RGBA-32 forms.
int RgbNormal(int s, int) { return s; }
int RgbDarken(int s, int t) { return std::min(s, t); }
int RgbLighten(int s, int t) { return std::max(s, t); }
int RgbMultiply(int s, int t) { return s * t / 256; }
int RgbOverlay(int s, int t) { return Ov(t, s); }
// The curve entry for the target sets how far the source moves it. A source of 128 cancels that
// term and returns t; the clamp catches results outside a byte.
int RgbSoftLight(int s, int t) { return Clamp((t * 256 + (s - 128) * kSoftLightCurve[t]) >> 8); }
int RgbDifference(int s, int t) { return std::abs(t - s); }
// CMYKA-40 forms: ink, so light and dark swap.
int CmykMultiply(int s, int t) { return ScreenOf(s, t); }
int CmykScreen(int s, int t) { return s * t / 256; }
// Inverts both inks, applies the RGB formula and inverts back: s 127 on t 191 becomes Ov(64, 128)
// = 64, hence 191 again.
int CmykOverlay(int s, int t) { return 255 - Ov(255 - t, 255 - s); }
int CmykSoftLight(int s, int t) { return Clamp((t * 256 + (128 - kSoftLightCurve[t]) * (s - 128)) >> 8); }
// Equal inks give 255, full ink, where the RGB form gives 0 for equal samples.
int CmykDifference(int s, int t) { return 255 - std::abs(t - s); }
int CmykExclusion(int s, int t) { return 255 - Ex(255 - s, 255 - t); }

template <int N>
void Dissolve(uint8_t* t, const uint8_t* s, int a, uint32_t* state)
{
    *state = *state * 214013u + 2531011u;
    // One of 256 levels, drawn once per call. The pixel is replaced whole and made opaque when a
    // reaches r, so a 255 replaces every time and a 128 for 129 of the 256 levels. Pixels the row
    // loop skips draw no number, so the pattern depends on which pixels are visited and in what
    // order.
    int r = static_cast<int>((*state >> 16) & 0xFF);
    if (a < r)
        return;
    std::memcpy(t, s, N);
    t[N] = 255;
}

template <int N>
void Under(uint8_t* t, const uint8_t* s, int a, uint32_t*)
{
    int ta = t[N];
    // The target lies on top and the source fills only what its alpha leaves open. With ta 128 and
    // a 255, d is 32640 + 32385 = 65025: t 200 over s 50 gives 125 and alpha 255. d would be zero
    // for ta 0 and a 0, but BlendRow skips a strength of 0.
    int d = ta * 255 + (255 - ta) * a;
    for (int c = 0; c < N; ++c)
        t[c] = static_cast<uint8_t>((t[c] * ta * 255 + (255 - ta) * s[c] * a) / d);
    t[N] = static_cast<uint8_t>(d / 255);
}

template <int N>
void Copy(uint8_t* t, const uint8_t* s, int a, uint32_t*)
{
    std::memcpy(t, s, N);
    // The source's alpha is multiplied in here, so the strength must come without it;
    // kBlendCopyMode sees to that. Otherwise it would count twice.
    t[N] = static_cast<uint8_t>(a * s[N] / 255);
}

template <int N>
void PreNormal(uint8_t* t, const uint8_t* s, int a, uint32_t*)
{
    // The source samples count as already multiplied by their alpha and are added unscaled: t 200,
    // s 50 and a 128 give 100 + 50 = 150. With 256 - a, an a of 255 shifts the target out
    // completely. The sum is sure to fit a byte when the sample is no larger than a.
    int k = 256 - a;
    for (int c = 0; c < N; ++c)
        t[c] = static_cast<uint8_t>(((t[c] * k) >> 8) + s[c]);
    t[N] = static_cast<uint8_t>(((t[N] * k) >> 8) + a);
}

// The HLS-based modes: bytes 0 lightness, 1 saturation, 2 hue.
enum class HlsMix { Hue, Saturation, Color, Luminosity, Colorize };

template <HlsMix Mix>
void HlsMode(uint8_t* t, const uint8_t* s, int a, uint32_t* weight)
{
    // Looked up once per Mix, at the first pixel; initialising a local static is thread-safe.
    static const PixelConverterPair* hls = FindPixelConverter(kRasterTypeHLS24, 0);
    uint8_t th[4], sh[4], rgb[4];
    hls->fromWorking(th, t, nullptr, nullptr);
    hls->fromWorking(sh, s, nullptr, nullptr);
    uint8_t mixed[4] = {th[0], th[1], th[2], t[3]};
    switch (Mix) {
    case HlsMix::Hue:
        mixed[2] = sh[2];
        // A source without saturation is grey and its hue byte carries no colour, so the result is
        // made grey too instead of taking on that hue.
        if (sh[1] == 0)
            mixed[1] = 0;
        break;
    case HlsMix::Saturation:
        mixed[1] = sh[1];
        break;
    case HlsMix::Color:
        mixed[1] = sh[1];
        mixed[2] = sh[2];
        break;
    case HlsMix::Luminosity:
        mixed[0] = sh[0];
        break;
    case HlsMix::Colorize: {
        // The weight moves the saturation from the target's (0) to the source's (255): w 64
        // between 200 and 100 gives 174. The hue is the source's at any weight.
        int w = static_cast<int>(*weight);
        mixed[2] = sh[2];
        mixed[1] = static_cast<uint8_t>(((255 - w) * th[1] + w * sh[1]) / 255);
        break;
    }
    }
    hls->toWorking(rgb, mixed, nullptr, nullptr);
    int b[3] = {rgb[0], rgb[1], rgb[2]};
    Over<3>(t, b, a);
}

// Marks a mode without a form for one working type; never called.
void NoForm(uint8_t*, const uint8_t*, int, uint32_t*) {}

struct ModeForms {
    // Does not select the row: RowTable indexes kModes by position, so the rows must stay in
    // ascending order without gaps.
    int value;
    BlendFn rgb;
    BlendFn cmyk;
};

// One row per value; several names may share a value.
constexpr ModeForms kModes[] = {
    {0, Channelwise<3, RgbNormal>, Channelwise<4, RgbNormal>},
    {1, Channelwise<3, RgbDarken>, Channelwise<4, RgbLighten>},
    {2, Channelwise<3, RgbLighten>, Channelwise<4, RgbDarken>},
    {3, HlsMode<HlsMix::Hue>, NoForm},
    {4, HlsMode<HlsMix::Saturation>, NoForm},
    {5, HlsMode<HlsMix::Color>, NoForm},
    {6, HlsMode<HlsMix::Luminosity>, NoForm},
    {7, Channelwise<3, RgbMultiply>, Channelwise<4, CmykMultiply>},
    {8, Channelwise<3, ScreenOf>, Channelwise<4, CmykScreen>},
    {9, Dissolve<3>, Dissolve<4>},
    {10, Channelwise<3, RgbOverlay>, Channelwise<4, CmykOverlay>},
    {11, Channelwise<3, Hl>, Channelwise<4, Hl>},
    {12, Channelwise<3, RgbSoftLight>, Channelwise<4, CmykSoftLight>},
    {13, Channelwise<3, RgbDifference>, Channelwise<4, CmykDifference>},
    {14, Channelwise<3, Ex>, Channelwise<4, CmykExclusion>},
    {15, Channelwise<3, Dg>, Channelwise<4, Bu>},
    {16, Channelwise<3, Bu>, Channelwise<4, Dg>},
    {17, HlsMode<HlsMix::Colorize>, NoForm},
    {18, Under<3>, Under<4>},
    {19, Copy<3>, Copy<4>},
    {20, PreNormal<3>, PreNormal<4>},
};

// One pass over a row, the mode's function known at compile time so that the pixel loop
// makes no indirect call.
struct RowArgs {
    uint8_t* target;
    // Bytes from one pixel to the next; the fast Normal loop needs 4 here and in sourceStep.
    int targetStep;
    const uint8_t* source; // null with a colour alone
    int sourceStep;
    const uint8_t* mask; // Gray-8, null when none
    int32_t count;
};

template <int N, BlendFn F>
void BlendRow(const RowArgs& row, BlendJob& job, bool ignoreSourceAlpha)
{
    uint8_t* t = row.target;
    const uint8_t* s = row.source;
    // Without a source, sourceStep is 0 and s stays null throughout.
    for (int32_t i = 0; i < row.count; ++i, t += row.targetStep, s += row.sourceStep) {
        int b = job.opacity;
        if (row.mask) {
            int m = row.mask[i];
            if (m == 0)
                continue;
            b = m * job.opacity / 255;
        }
        // Any value but -1 limits the blend to pixels whose first three bytes equal its low three,
        // lowest byte first. The test sees the pixel before it is blended; for CMYKA-40 the fourth
        // ink is not compared.
        if (job.unlock != -1 &&
            (t[0] != (job.unlock & 0xFF) || t[1] != ((job.unlock >> 8) & 0xFF) || t[2] != ((job.unlock >> 16) & 0xFF)))
            continue;
        int a = b;
        if (!ignoreSourceAlpha) {
            // With a colour the source is a single coverage byte; without one its alpha follows
            // the N channels. A colour alone keeps the strength b. Ignoring source alpha switches
            // off the coverage as well.
            if (job.colour && s)
                a = b * s[0] / 255;
            else if (!job.colour)
                a = b * s[N] / 255;
        }
        // Not only a shortcut: Under relies on it to avoid a zero divisor, and Dissolve would
        // otherwise replace a pixel whenever it drew 0.
        if (a == 0)
            continue;
        // Saved first because the mode functions overwrite the alpha byte; only that byte is
        // restored, the colours stay blended.
        uint8_t keptAlpha = t[N];
        F(t, job.colour ? job.colour : s, a, &job.argument);
        if (job.flags & kBlendPreserveAlpha)
            t[N] = keptAlpha;
    }
}

using RowFn = void (*)(const RowArgs&, BlendJob&, bool);

// Normal onto an opaque row without mask, unlock or colour, the everyday composite: the
// over step keeps alpha 255 and a strength of 0 changes nothing, so the loop needs no
// branch and the compiler can vectorise it. Any other row takes the general loop.

// x86-64 builds for the baseline, whose vectors lack the wide integer multiplies this
// loop wants; a second copy for AVX2 is picked at load time where the processor has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELUMI_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELUMI_WIDE_CLONES
#endif

// Whole pixels as little-endian words (R in the low byte, alpha in the high one) and the
// row length in a local: byte stores through the row pointer would otherwise make the
// compiler reload the count and keep the loop scalar.
template <bool FixedStrength>
VELUMI_WIDE_CLONES void NormalOpaqueRow(uint8_t* __restrict t, const uint8_t* __restrict s, int32_t count,
                                        uint32_t opacity)
{
    static_assert(std::endian::native == std::endian::little);
    // Every product and sum stays within 255 * 255 + 255, so 16-bit lanes hold them.
    auto div255 = [](uint16_t x) { return static_cast<uint16_t>(static_cast<uint16_t>(x + 1 + (x >> 8)) >> 8); };
    // Gives the same bytes as the opaque branch of Over, because div255 equals x / 255 exactly up
    // to 65025: 200 at strength 128 over 50 sums to 31950, and 32075 >> 8 is 125.
    auto mix = [&](uint32_t sp, uint32_t tp, int shift, uint16_t a) {
        uint16_t sc = static_cast<uint16_t>((sp >> shift) & 0xFF), tc = static_cast<uint16_t>((tp >> shift) & 0xFF);
        return static_cast<uint32_t>(div255(static_cast<uint16_t>(sc * a + tc * (255 - a)))) << shift;
    };
    const uint16_t fixed = static_cast<uint16_t>(opacity);
    for (int32_t i = 0; i < count; ++i) {
        uint32_t sp, tp;
        std::memcpy(&sp, s + 4 * i, 4);
        std::memcpy(&tp, t + 4 * i, 4);
        uint16_t a = FixedStrength ? fixed : div255(static_cast<uint16_t>(fixed * static_cast<uint16_t>(sp >> 24)));
        uint32_t out = mix(sp, tp, 0, a) | mix(sp, tp, 8, a) | mix(sp, tp, 16, a) | (tp & 0xFF000000u);
        std::memcpy(t + 4 * i, &out, 4);
    }
}

void NormalRow(const RowArgs& row, BlendJob& job, bool ignoreSourceAlpha)
{
    // A missing source fails this test too, as its step is 0. The opacity range is what keeps the
    // 16-bit products from overflowing. kBlendPreserveAlpha needs no check, since the fast loop
    // never changes alpha.
    bool plain = !row.mask && job.unlock == -1 && !job.colour && row.targetStep == 4 && row.sourceStep == 4 &&
                 job.opacity >= 0 && job.opacity <= 255;
    uint8_t opaque = 255;
    if (plain) {
        // ANDing the alpha bytes leaves 255 only if each one is 255, without a branch per pixel.
        for (int32_t i = 0; i < row.count; ++i)
            opaque &= row.target[4 * i + 3];
    }
    if (!plain || opaque != 255) {
        BlendRow<3, Channelwise<3, RgbNormal>>(row, job, ignoreSourceAlpha);
        return;
    }
    if (ignoreSourceAlpha)
        NormalOpaqueRow<true>(row.target, row.source, row.count, static_cast<uint32_t>(job.opacity));
    else
        NormalOpaqueRow<false>(row.target, row.source, row.count, static_cast<uint32_t>(job.opacity));
}

template <int N, BlendFn F>
struct RowOf {
    static constexpr RowFn value = BlendRow<N, F>;
};
template <>
struct RowOf<3, Channelwise<3, RgbNormal>> {
    static constexpr RowFn value = NormalRow;
};
template <int N>
struct RowOf<N, NoForm> {
    // Run tests for this null and reports the mode as unsupported, so NoForm itself is never
    // reached.
    static constexpr RowFn value = nullptr;
};

// The row function of every (working type, value) pair that has a form.
template <int N, size_t... I>
constexpr std::array<RowFn, sizeof...(I)> RowTable(std::index_sequence<I...>)
{
    return {RowOf < N, N == 3 ? kModes[I].rgb : kModes[I].cmyk > ::value...};
}

ErrorCode Run(BlendJob& job)
{
    if (job.x1 < job.x0 || job.y1 < job.y0)
        return kErrNone;
    bool cmyk = job.target->typeInfo().workingType == kRasterTypeCMYKA40;
    int value = job.mode;
    // These values lie beyond the tables and would fail the range test below.
    if (value >= 21 && value <= 28)
        value = kBlendNormal;
    if (value < 0 || value > 20)
        return kErrCmykUnsupported;
    // The 21 must agree with the range test above and with the number of rows in kModes.
    static constexpr auto rgbRows = RowTable<3>(std::make_index_sequence<21>{});
    static constexpr auto cmykRows = RowTable<4>(std::make_index_sequence<21>{});
    RowFn rowFn = cmyk ? cmykRows[value] : rgbRows[value];
    if (!rowFn)
        return kErrCmykUnsupported;

    ScopedRasterSeg target, source, mask;
    ErrorCode result = RasterSegInit(job.target, kSegRead | kSegWrite, -1, &target.segment);
    if (result != kErrNone)
        return result;
    bool ignoreSourceAlpha = (job.flags & (kBlendIgnoreSourceAlpha | kBlendCopyMode)) != 0;
    if (job.source) {
        // The segment hands out source pixels in the target's working type, so the row functions
        // never convert; beside a colour it hands out one coverage byte per pixel.
        RasterType wanted = job.colour ? kRasterTypeAlpha8 : job.target->typeInfo().workingType;
        result = RasterSegInit(job.source, kSegRead | kSegWrap, wanted, &source.segment);
        if (result != kErrNone)
            return result;
        if (!job.colour && job.source->rasterType == kRasterTypeCMYK32)
            ignoreSourceAlpha = true;
    }
    if (job.mask) {
        result = RasterSegInit(job.mask, kSegRead, kRasterTypeGray8, &mask.segment);
        if (result != kErrNone)
            return result;
    }
    // Both ends are inclusive: x0 10 and x1 12 make 3 pixels.
    int32_t count = job.x1 - job.x0 + 1;
    for (int32_t y = job.y0; y <= job.y1; ++y) {
        RowArgs row{nullptr, 0, nullptr, 0, nullptr, count};
        if ((result = target->load(job.x0, y, job.x1, y, &row.target)) != kErrNone)
            return result;
        // Read after the load, since a converting window learns its steps only at its first load.
        row.targetStep = target->pixelStep;
        if (job.source) {
            uint8_t* s = nullptr;
            int32_t sy = job.sourceY + (y - job.y0);
            if ((result = source->load(job.sourceX, sy, job.sourceX + count - 1, sy, &s)) != kErrNone)
                return result;
            row.source = s;
            row.sourceStep = source->pixelStep;
        }
        if (job.mask) {
            uint8_t* m = nullptr;
            if ((result = mask->load(job.x0, y, job.x1, y, &m)) != kErrNone)
                return result;
            row.mask = m;
        }
        rowFn(row, job, ignoreSourceAlpha);
        // A converting window is written back only when asked, so once per row.
        if ((result = target->writeBack()) != kErrNone)
            return result;
    }
    return kErrNone;
}

} // namespace

const ParamEnumItem* BlendModeNames() { return kModeNames; }

// Dissolve advances job.argument, so a second call with the same job continues the sequence; set
// it again to repeat a pattern.
ErrorCode BlendRect(BlendJob& job)
{
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return Run(job); });
}
