// Stylize filters: relief (emboss), edge magnitudes (find edges) and contour lines
// around a level (trace contour).
#include "pixmill/imageops/filters/FilterSupport.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/Raster.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// StylizeEmboss reads these by index. Angle is in degrees; Amount is a percentage, 100 leaving the
// difference between the two taps unscaled.
const ParamTableEntry kEmbossParams[] = {
    {kParamTypeInt, L"Height", 3, 1, 10, nullptr, nullptr, 0},
    {kParamTypeFloat, L"Angle", 0.0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Amount", 100, 1, 500, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// StylizeFindEdges picks these by index and not in one run: 0, 2 and 3 fill EdgeOptions, while 1
// (Grayscale) decides the type of the destination.
const ParamTableEntry kFindEdgesParams[] = {
    {kParamTypeInt, L"Threshold", 0, 0, 255, nullptr, nullptr, 0},
    {kParamTypeBool, L"Grayscale", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Mono", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Invert", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
const ParamTableEntry kTraceContourParams[] = {
    {kParamTypeInt, L"Level", 128, 0, 255, nullptr, nullptr, 0},
    {kParamTypeBool, L"Upper", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Invert", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// Turns a raw edge magnitude into an output byte. It is filled by position in StylizeFindEdges, so
// the order of the fields matters, and it is only read by the row bands that share it.
struct EdgeOptions {
    int threshold;
    bool mono;
    bool invert;

    uint8_t finish(int v) const
    {
        // Magnitudes go well past a byte (up to 1020 for one channel, three times that for a
        // summed pixel), so they are capped before the cast.
        v = std::min(v, 255);
        // The threshold must come before mono: with a threshold of 40, 39 becomes 0 and 40 becomes
        // 255. The other way round, 39 would first turn into 255 and then pass.
        if (v < threshold)
            v = 0;
        if (mono && v != 0)
            v = 255;
        // Inverting comes last, so flat areas, which are 0 up to here, turn white and the edges
        // dark.
        return static_cast<uint8_t>(invert ? 255 - v : v);
    }
};

// abs(Gx) + abs(Gy) of one channel at (x, y), samples outside clamped to the edge.
int EdgeMagnitude(const WorkImage& in, int32_t x, int32_t y, int c)
{
    auto s = [&](int dx, int dy) {
        const int32_t sx = std::clamp(x + dx, 0, in.width - 1), sy = std::clamp(y + dy, 0, in.height - 1);
        return static_cast<int>(in.row(sy)[static_cast<size_t>(sx) * in.channels + c]);
    };
    // The three samples below less the three above, all with weight 1; gx does the same for right
    // and left. Columns of 0, 100, 100 give gx = 300 and gy = 0, while a flat area gives 0.
    const int gy = s(0, 1) - s(0, -1) - s(-1, -1) - s(1, -1) + s(-1, 1) + s(1, 1);
    const int gx = s(1, 0) - s(-1, 0) - s(-1, 1) - s(-1, -1) + s(1, 1) + s(1, -1);
    return std::abs(gx) + std::abs(gy);
}

} // namespace

int DeclareEmbossParams(PipeContext* context) { return DeclareParameters(context->params, kEmbossParams); }
int DeclareFindEdgesParams(PipeContext* context) { return DeclareParameters(context->params, kFindEdgesParams); }
int DeclareTraceContourParams(PipeContext* context) { return DeclareParameters(context->params, kTraceContourParams); }

// Builds a kernel of two opposite taps along the angle and lets ConvolveTaps do the rest: the
// result is the difference between one side and the other around mid grey.
int StylizeEmboss(PipeContext* context)
{
    return RunFilter(context, [&](FilterCall& call) {
        const int height = IntParam(call, kEmbossParams[0]);
        const double angle = FloatParam(call, kEmbossParams[1]);
        const int amount = IntParam(call, kEmbossParams[2]);
        const double theta = angle * 2 * 3.141592654 / 360;
        // Each tap lies half of height from the pixel, so the two are height apart: height 3 at
        // angle 0 puts them 1.5 pixels right and left. The sine is negated because rows count
        // downwards, which makes the angle turn anticlockwise.
        const double f = std::cos(theta) * height * 0.5, g = -std::sin(theta) * height * 0.5;
        TapKernel kernel;
        // A smaller divisor means stronger relief: amount 200 gives 0.5, which doubles the
        // difference.
        kernel.divisor = 100.0 / amount;
        // The weights 1 and -1 cancel on flat areas, so the bias alone is left and they come out
        // as 128.
        kernel.bias = 128.0;
        // Room for two bilinear taps, each spread over as many as four pixels.
        kernel.taps.reserve(8);
        kernel.splatBilinear(f, g, 1);
        kernel.splatBilinear(-f, -g, -1);
        FilterThroughWork(
            call, FilterWorkType(call.source),
            [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) { ConvolveTaps(out, in, mask, kernel); });
    });
}

// Makes its own destination, since with Grayscale the result has another type than the source.
// Edges are computed into a working image, stored, and only then mixed with the source through the
// mask.
int StylizeFindEdges(PipeContext* context)
{
    return RunFilter(context, [&](FilterCall& call) {
        const EdgeOptions options{IntParam(call, kFindEdgesParams[0]), BoolParam(call, kFindEdgesParams[2]),
                                  BoolParam(call, kFindEdgesParams[3])};
        const bool grayscale = BoolParam(call, kFindEdgesParams[1]);
        Raster& source = call.source;
        Raster* made = nullptr;
        CheckCode(RasterNewFrom(&made, &source, source.width, source.height,
                                grayscale ? kRasterTypeGray8 : source.rasterType));
        // Handed over as soon as it exists: no local owns it, and the loading and allocating below
        // may still throw.
        call.setDestination(made);
        const WorkImage mask = LoadMask(call.mask, source);
        {
            // The inner block ends the life of both working images before BlendStored runs.
            const WorkImage in = LoadWork(source, FilterWorkType(source));
            const bool greyOut = grayscale || in.channels == 1;
            WorkImage out = NewWorkImage(in.width, in.height, greyOut ? kRasterTypeGray8 : kRasterTypeRGBA32, false);
            // Bands can run side by side because each row reads only the input, including the rows
            // next to it, and writes only its own output row.
            RunRowBands(in.height, in.rowBytes() * 12, [&](int32_t y0, int32_t y1) {
                for (int32_t y = y0; y < y1; ++y) {
                    uint8_t* o = out.row(y);
                    const uint8_t* s = in.row(y);
                    for (int32_t x = 0; x < in.width; ++x) {
                        if (in.channels == 1) {
                            o[x] = options.finish(EdgeMagnitude(in, x, y, 0));
                        } else if (greyOut) {
                            // Grey output sums the three channels before the threshold is applied:
                            // magnitudes of 30, 30 and 30 count as 90 and pass a threshold of 80
                            // that each would fail alone.
                            o[x] = options.finish(EdgeMagnitude(in, x, y, 0) + EdgeMagnitude(in, x, y, 1) +
                                                  EdgeMagnitude(in, x, y, 2));
                        } else {
                            const size_t at = static_cast<size_t>(x) * 4;
                            for (int c = 0; c < 3; ++c)
                                o[at + c] = options.finish(EdgeMagnitude(in, x, y, c));
                            o[at + 3] = s[at + 3];
                        }
                    }
                }
            });
            StoreWork(*made, out);
        }
        // Must follow StoreWork, as it mixes what the destination raster holds by then.
        BlendStored(call, mask);
    });
}

// Marks the pixels where the picture crosses level, each channel for itself, so in a colour
// picture a line found only in blue is drawn in blue.
int StylizeTraceContour(PipeContext* context)
{
    return RunFilter(context, [&](FilterCall& call) {
        const int level = IntParam(call, kTraceContourParams[0]);
        const bool upper = BoolParam(call, kTraceContourParams[1]);
        const bool invert = BoolParam(call, kTraceContourParams[2]);
        FilterThroughWork(call, FilterWorkType(call.source),
                          [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) {
                              const int channels = in.channels;
                              const int colours = channels == 4 ? 3 : 1;
                              RunRowBands(in.height, in.rowBytes() * 4, [&](int32_t y0, int32_t y1) {
                                  for (int32_t y = y0; y < y1; ++y) {
                                      const uint8_t* s = in.row(y);
                                      uint8_t* o = out.row(y);
                                      for (int32_t x = 0; x < in.width; ++x) {
                                          const size_t at = static_cast<size_t>(x) * channels;
                                          for (int c = 0; c < colours; ++c) {
                                              const int v = s[at + c];
                                              bool marked = false;
                                              // By default the line lies on the darker side: with
                                              // level 128 and a row of 100, 120, 200, only 120 is
                                              // marked, as its right neighbour is above the level.
                                              // Upper puts the line on the brighter side.
                                              if (upper ? v > level : v <= level) {
                                                  auto beyond = [&](int n) { return upper ? n < level : n > level; };
                                                  // Each position test comes before its read and stops
                                                  // it at the picture's edge. A neighbour that does
                                                  // not exist never marks a pixel, so the border
                                                  // itself draws no line.
                                                  marked = (x > 0 && beyond(s[at - channels + c])) ||
                                                           (x + 1 < in.width && beyond(s[at + channels + c])) ||
                                                           (y > 0 && beyond(in.row(y - 1)[at + c])) ||
                                                           (y + 1 < in.height && beyond(in.row(y + 1)[at + c]));
                                              }
                                              const int result = marked ? 255 : 0;
                                              o[at + c] = static_cast<uint8_t>(invert ? 255 - result : result);
                                          }
                                          if (channels == 4)
                                              o[at + 3] = s[at + 3];
                                      }
                                  }
                              });
                              MaskedBlend(out, in, mask);
                          });
    });
}
