// Noise, pixellate and rank filters. The two that draw random numbers (added noise and
// diffusion) take them from the process's generator in raster order on one thread, so a
// caller that seeds it gets the same picture every time; no filter seeds it.
#include "pixmill/imageops/filters/FilterSupport.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/Raster.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// NoiseAddNoise reads these rows by index (0 Amount, 1 Gaussian, 2 Grayscale), so a row added or
// moved here must be matched there. The numbers after the name are the default and the range:
// Amount is 32 unless given and must lie in 1 to 999.
const ParamTableEntry kAddNoiseParams[] = {
    {kParamTypeInt, L"Amount", 32, 1, 999, nullptr, nullptr, 0},
    {kParamTypeBool, L"Gaussian", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Grayscale", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
const ParamTableEntry kMosaicParams[] = {
    {kParamTypeInt, L"Size", 8, 2, 64, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
const ParamTableEntry kFragmentParams[] = {
    {kParamTypeInt, L"Radius", 4, 1, 16, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
const ParamTableEntry kRankParams[] = {
    {kParamTypeInt, L"Radius", 1, 1, 10, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// The list ends at the null name, not at a value: the closing item's 0 is also the value of
// Normal.
constexpr ParamEnumItem kDiffuseModes[] = {{0, L"Normal"}, {1, L"Lighten"}, {2, L"Darken"}, {0, nullptr}};
// Radius 0 is allowed and leaves each pixel picking itself. The Mode row has no range of its own,
// so StylizeDiffuse checks the value after reading it.
const ParamTableEntry kDiffuseParams[] = {
    {kParamTypeInt, L"Radius", 1, 0, 10000, nullptr, nullptr, 0},
    {kParamTypeEnum, L"Mode", 0, 0, 0, kDiffuseModes, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// The generator's value in the range 0 .. 32767 (its low 15 bits).
int Draw() { return std::rand() & 0x7FFF; }

// Keeps a sum within a byte before it is cast; without it 250 + 20 = 270 would wrap to 14, a dark
// speck in a light area.
int Clamp(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Returns a signed offset for one channel, scaled by amount. The uniform form takes one draw and
// the Gaussian form twelve, so switching between them also shifts the random sequence for whatever
// is drawn next.
int NoiseValue(bool gaussian, int amount)
{
    // The low byte less 127 runs from -127 to 128, and the division truncates towards zero. Amount
    // 32 gives offsets from -31 to 32; amount 1 gives 0 except for the single draw that yields
    // 128.
    if (!gaussian)
        return ((Draw() & 0xFF) - 127) * amount / 128;
    // A sum of twelve bytes is roughly bell-shaped, runs from 0 to 3060 and has its middle at
    // 1530. Its spread is close to 256, so dividing by 255 makes amount about the standard
    // deviation. Amount 32 can reach 192 either way, but rarely does.
    int sum = 0;
    for (int i = 0; i < 12; ++i)
        sum += Draw() & 0xFF;
    return (sum - 1530) * amount / 255;
}

// Maximum and minimum differ only in largest. Colour pixels try the in-place route first; grey
// ones, other types and pictures that route declines are ranked into the prepared destination and
// then mixed through the mask.
int Rank(PipeContext* context, bool largest)
{
    return RunFilter(context, [&](FilterCall& call) {
        const int radius = IntParam(call, kRankParams[0]);
        if (!call.destination)
            ThrowCode(kErrParameterBad);
        // Whole pixels are ranked by lightness, so colours work in HLS-24.
        const RasterType type = call.source.rasterType == kRasterTypeGray8 ? kRasterTypeGray8 : kRasterTypeHLS24;
        // Colour pixels that are their own working form are ranked where they lie: a second
        // picture's fresh pages cost more than the ranking.
        const bool keepAlpha = call.source.rasterType == kRasterTypeRGBA32;
        // A false result from FilterInPlace means nothing was changed, so control can fall through
        // to the second route with the source intact. For RGB-24 keepAlpha is false, as that type
        // has no alpha to keep.
        if ((keepAlpha || call.source.rasterType == kRasterTypeRGB24) &&
            FilterInPlace(call, kRasterTypeRGBA32, [&](WorkImage& picture, const WorkImage& mask) {
                RankColourInPlace(picture, mask, keepAlpha, radius, largest);
            }))
            return;
        // RankRaster takes no mask and ranks the whole picture, so the mask is loaded here for
        // BlendStored, which brings the unselected pixels back from the source afterwards.
        const WorkImage mask = LoadMask(call.mask, call.source);
        RankRaster(*call.destination, call.source, type, radius, largest);
        BlendStored(call, mask);
    });
}

} // namespace

int DeclareAddNoiseParams(PipeContext* context) { return DeclareParameters(context->params, kAddNoiseParams); }
int DeclareMosaicParams(PipeContext* context) { return DeclareParameters(context->params, kMosaicParams); }
int DeclareFragmentParams(PipeContext* context) { return DeclareParameters(context->params, kFragmentParams); }
// One callback serves both OtherMaximum and OtherMinimum, because Rank reads the same Radius row
// for either.
int DeclareRankParams(PipeContext* context) { return DeclareParameters(context->params, kRankParams); }
int DeclareDiffuseParams(PipeContext* context) { return DeclareParameters(context->params, kDiffuseParams); }

int OtherMaximum(PipeContext* context) { return Rank(context, true); }
int OtherMinimum(PipeContext* context) { return Rank(context, false); }

// Adds an offset from NoiseValue to each selected pixel's colours and then weights the result by
// the mask. Alpha is never changed.
int NoiseAddNoise(PipeContext* context)
{
    return RunFilter(context, [&](FilterCall& call) {
        const int amount = IntParam(call, kAddNoiseParams[0]);
        const bool gaussian = BoolParam(call, kAddNoiseParams[1]);
        const bool grayscale = BoolParam(call, kAddNoiseParams[2]);
        FilterThroughWork(
            call, FilterWorkType(call.source), [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) {
                const int channels = in.channels;
                // Plain loops rather than the RunRowBands used by the mosaic: bands would hand the
                // generator's values to pixels in another order, and a seeded picture would no
                // longer repeat.
                for (int32_t y = 0; y < in.height; ++y) {
                    const uint8_t* s = in.row(y);
                    uint8_t* o = out.row(y);
                    for (int32_t x = 0; x < in.width; ++x) {
                        const size_t at = static_cast<size_t>(x) * channels;
                        const int m = HasMask(mask) ? mask.row(y)[x] : 255;
                        // The whole pixel is copied first, so alpha and unselected pixels are
                        // already right when the loop moves on.
                        std::memcpy(o + at, s + at, static_cast<size_t>(channels));
                        // An unselected pixel draws nothing, so changing the mask also changes
                        // which values the later pixels receive.
                        if (m == 0)
                            continue;
                        if (channels == 1) {
                            o[at] = static_cast<uint8_t>(Clamp(s[at] + NoiseValue(gaussian, amount)));
                        } else {
                            // R first, then G, then B; one value for all three in grey.
                            const int red = NoiseValue(gaussian, amount);
                            const int green = grayscale ? red : NoiseValue(gaussian, amount);
                            const int blue = grayscale ? red : NoiseValue(gaussian, amount);
                            // Blue is at offset 0 and red at offset 2, the reverse of the order in
                            // which the values are drawn.
                            o[at] = static_cast<uint8_t>(Clamp(s[at] + blue));
                            o[at + 1] = static_cast<uint8_t>(Clamp(s[at + 1] + green));
                            o[at + 2] = static_cast<uint8_t>(Clamp(s[at + 2] + red));
                        }
                        // Weighted mean of noisy and original value: noisy 140 over 100 with a
                        // mask of 128 gives (140 * 128 + 100 * 127) / 255 = 120. Alpha is equal on
                        // both sides, so it comes out unchanged.
                        if (m != 255)
                            for (int c = 0; c < channels; ++c)
                                o[at + c] = static_cast<uint8_t>((o[at + c] * m + s[at + c] * (255 - m)) / 255);
                    }
                }
            });
    });
}

// Replaces each size by size cell by its mean colour, counting cells from the top left corner, so
// cells at the right and bottom edges may be cut short.
int PixellateMosaic(PipeContext* context)
{
    return RunFilter(context, [&](FilterCall& call) {
        const int size = IntParam(call, kMosaicParams[0]);
        FilterThroughWork(
            call, FilterWorkType(call.source), [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) {
                const int channels = in.channels;
                const int colours = channels == 4 ? 3 : 1;
                // Rounds up so that a partial last row of cells is included: height 20 with size 8
                // gives 3 cell rows, the last covering rows 16 to 19. The 64-bit sum keeps a very
                // large height from overflowing.
                const int32_t cellRows = static_cast<int32_t>((int64_t{in.height} + size - 1) / size);
                // The bands count rows of cells, not rows of pixels, so a cell is never split
                // between two bands and each band writes only its own pixels.
                RunRowBands(cellRows, in.rowBytes() * static_cast<size_t>(size), [&](int32_t c0, int32_t c1) {
                    for (int32_t cell = c0; cell < c1; ++cell) {
                        const int32_t y0 = cell * size,
                                      y1 = static_cast<int32_t>(std::min<int64_t>(int64_t{y0} + size, in.height));
                        for (int32_t x0 = 0; x0 < in.width; x0 += size) {
                            const int32_t x1 = static_cast<int32_t>(std::min<int64_t>(int64_t{x0} + size, in.width));
                            uint64_t sums[3] = {};
                            for (int32_t y = y0; y < y1; ++y)
                                for (int32_t x = x0; x < x1; ++x)
                                    for (int c = 0; c < colours; ++c)
                                        sums[c] += in.row(y)[static_cast<size_t>(x) * channels + c];
                            // Counts the pixels really summed: a cell cut to 4 rows by 8 columns
                            // divides by 32, not 64, and so does not darken. It cannot be 0, as
                            // each cell starts inside the picture.
                            const uint64_t count = static_cast<uint64_t>(y1 - y0) * static_cast<uint64_t>(x1 - x0);
                            for (int32_t y = y0; y < y1; ++y)
                                for (int32_t x = x0; x < x1; ++x) {
                                    const size_t at = static_cast<size_t>(x) * channels;
                                    for (int c = 0; c < colours; ++c)
                                        out.row(y)[at + c] = static_cast<uint8_t>(sums[c] / count);
                                    // Alpha stays per pixel, so the outline of a transparent
                                    // picture keeps its shape while the colours turn into blocks.
                                    if (channels == 4)
                                        out.row(y)[at + 3] = in.row(y)[at + 3];
                                }
                        }
                    }
                });
                // The mask is applied only now, so a cell crossing the selection's edge still
                // takes its mean from all its pixels.
                MaskedBlend(out, in, mask);
            });
    });
}

int PixellateFragment(PipeContext* context)
{
    return RunFilter(context, [&](FilterCall& call) {
        const int r = IntParam(call, kFragmentParams[0]);
        TapKernel kernel;
        kernel.skipOutside = true;
        // Four taps of equal weight at the corners of a square around the pixel, which is not
        // tapped itself: with r = 4 they are (-4,-4), (4,-4), (-4,4) and (4,4).
        for (auto [dx, dy] : {std::pair{-r, -r}, std::pair{r, -r}, std::pair{-r, r}, std::pair{r, r}})
            kernel.splatAdd(dx, dy, 1);
        FilterThroughWork(
            call, FilterWorkType(call.source),
            [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) { ConvolveTaps(out, in, mask, kernel); });
    });
}

// Gives each selected pixel the colour of a random neighbour within radius, subject to mode. Alpha
// of colour pictures stays where it was.
int StylizeDiffuse(PipeContext* context)
{
    return RunFilter(context, [&](FilterCall& call) {
        const int radius = IntParam(call, kDiffuseParams[0]);
        const int mode = IntParam(call, kDiffuseParams[1]);
        if (mode < 0 || mode > 2)
            ThrowCode(kErrParameterBad);
        const RasterType own = call.source.rasterType;
        // Gray-8 and Alpha-8 are worked on as they are, with one channel; any other type goes
        // through RGBA-32.
        const RasterType type = own == kRasterTypeGray8 || own == kRasterTypeAlpha8 ? own : kRasterTypeRGBA32;
        FilterThroughWork(call, type, [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) {
            const int32_t width = in.width, height = in.height;
            const int channels = in.channels;
            // Limiting the reach to the picture's size less one means a target misses an edge by
            // less than the picture's width or height, so a single reflection brings it back.
            const int rx = std::min(radius, width - 1), ry = std::min(radius, height - 1);
            const int spanX = 2 * rx + 1, spanY = 2 * ry + 1;
            auto brightness = [channels](const uint8_t* p) { return channels == 1 ? p[0] : p[0] + p[1] + p[2]; };
            // Mirrors with the edge pixel repeated: in a row of 10, -1 becomes 0, -2 becomes 1, 10
            // becomes 9 and 11 becomes 8.
            auto reflect = [](int64_t i, int32_t size) {
                if (i < 0)
                    i = -i - 1;
                else if (i >= size)
                    i = 2 * int64_t{size} - i - 1;
                return static_cast<int32_t>(std::clamp<int64_t>(i, 0, size - 1));
            };
            const int colours = channels == 4 ? 3 : channels;
            for (int32_t y = 0; y < height; ++y) {
                const uint8_t* s = in.row(y);
                uint8_t* o = out.row(y);
                std::memcpy(o, s, in.rowBytes());
                for (int32_t x = 0; x < width; ++x) {
                    const int m = HasMask(mask) ? mask.row(y)[x] : 255;
                    if (m == 0)
                        continue;
                    // With a reach of 1 the span is 3, so the remainder 0 to 2 less 1 gives a step
                    // of -1 to 1. The largest radius, 10000, needs 20001 values, which Draw can
                    // supply. Both draws come before the mode test, so the mode does not alter the
                    // sequence.
                    const int64_t tx = int64_t{x} + Draw() % spanX - rx;
                    const int64_t ty = int64_t{y} + Draw() % spanY - ry;
                    // Reads from the input, never the output, so a colour already moved is not
                    // carried further by the pixels after it.
                    const uint8_t* c = in.row(reflect(ty, height)) + static_cast<size_t>(reflect(tx, width)) * channels;
                    const uint8_t* p = s + static_cast<size_t>(x) * channels;
                    // Lighten and darken compare the sum of the three colour bytes and need a
                    // strict difference; on a tie the pixel stays as it is.
                    const bool take = mode == 0 || (mode == 1 && brightness(c) > brightness(p)) ||
                                      (mode == 2 && brightness(c) < brightness(p));
                    if (!take)
                        continue;
                    uint8_t* d = o + static_cast<size_t>(x) * channels;
                    for (int k = 0; k < colours; ++k)
                        d[k] = m == 255 ? c[k] : static_cast<uint8_t>((c[k] * m + p[k] * (255 - m)) / 255);
                }
            }
        });
    });
}
