// Blur and sharpen filters: fixed 3 × 3 kernels, the Gaussian and what is built on it
// (unsharp mask, high pass), and the motion blur along a line of taps.
#include "pixmill/imageops/filters/FilterSupport.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/Raster.h"

#include <cmath>
#include <memory>

namespace {

const ParamTableEntry kGaussianParams[] = {
    {kParamTypeFloat, L"Radius", 1.0, 0.1, 250, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
const ParamTableEntry kMotionParams[] = {
    {kParamTypeFloat, L"Angle", 0.0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Distance", 10, 1, 250, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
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

DenseKernel Kernel3(std::vector<int> weights, int divisor)
{
    DenseKernel kernel;
    kernel.divisor = divisor;
    kernel.weights = std::move(weights);
    return kernel;
}

// The fixed kernels take the mask inside the engine.
int FixedKernel(PipeContext* context, const DenseKernel& kernel)
{
    return RunFilter(context, [&](FilterCall& call) {
        FilterThroughWork(
            call, FilterWorkType(call.source),
            [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) { ConvolveDense(out, in, mask, kernel); });
    });
}

// Types whose working form holds every value they can store keep the Gaussian's
// intermediate in working form; any other passes it through a raster of its own type.
bool WorkingFormIsExact(RasterType type)
{
    return type == kRasterTypeGray8 || type == kRasterTypeRGB24 || type == kRasterTypeRGBA32;
}

void Gaussian(WorkImage& out, const Raster& source, const WorkImage& in, double radius)
{
    std::unique_ptr<Raster> between;
    if (!WorkingFormIsExact(source.rasterType)) {
        Raster* made = nullptr;
        CheckCode(RasterNewFrom(&made, &source, source.width, source.height, source.rasterType));
        between.reset(made);
    }
    GaussianPasses(out, in, GaussianWeights(radius), between.get());
}

} // namespace

int DeclareGaussianBlurParams(PipeContext* context) { return DeclareParameters(context->params, kGaussianParams); }
int DeclareMotionBlurParams(PipeContext* context) { return DeclareParameters(context->params, kMotionParams); }
int DeclareUnsharpMaskParams(PipeContext* context) { return DeclareParameters(context->params, kUnsharpParams); }
int DeclareHighPassParams(PipeContext* context) { return DeclareParameters(context->params, kHighPassParams); }

int BlurBlur(PipeContext* context) { return FixedKernel(context, Kernel3({0, 1, 0, 1, 4, 1, 0, 1, 0}, 8)); }
int BlurMoreBlur(PipeContext* context) { return FixedKernel(context, Kernel3({1, 2, 1, 2, 2, 2, 1, 2, 1}, 14)); }
int SharpenSharpen(PipeContext* context) { return FixedKernel(context, Kernel3({0, -1, 0, -1, 8, -1, 0, -1, 0}, 4)); }
int SharpenSharpenMore(PipeContext* context)
{
    return FixedKernel(context, Kernel3({-1, -1, -1, -1, 12, -1, -1, -1, -1}, 4));
}

int BlurGaussianBlur(PipeContext* context)
{
    return RunFilter(context, [&](FilterCall& call) {
        const double radius = FloatParam(call, kGaussianParams[0]);
        FilterThroughWork(call, FilterWorkType(call.source),
                          [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) {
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
        FilterThroughWork(call, FilterWorkType(call.source),
                          [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) {
                              Gaussian(out, call.source, in, radius);
                              const float k = static_cast<float>(amount) / 100.0f;
                              RunRowBands(out.height, out.rowBytes(), [&](int32_t y0, int32_t y1) {
                                  for (int32_t y = y0; y < y1; ++y) {
                                      uint8_t* o = out.row(y);
                                      const uint8_t* s = in.row(y);
                                      for (size_t i = 0; i < out.rowBytes(); ++i) {
                                          const int d = s[i] - o[i];
                                          if (std::abs(d) > threshold) {
                                              const int v = s[i] + static_cast<int>(static_cast<float>(d) * k);
                                              o[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
                                          } else {
                                              o[i] = s[i];
                                          }
                                      }
                                  }
                              });
                              MaskedBlend(out, in, mask);
                          });
    });
}

int OtherHighPass(PipeContext* context)
{
    return RunFilter(context, [&](FilterCall& call) {
        const double radius = FloatParam(call, kHighPassParams[0]);
        FilterThroughWork(call, FilterWorkType(call.source),
                          [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) {
                              Gaussian(out, call.source, in, radius);
                              const int channels = out.channels;
                              RunRowBands(out.height, out.rowBytes(), [&](int32_t y0, int32_t y1) {
                                  for (int32_t y = y0; y < y1; ++y) {
                                      uint8_t* o = out.row(y);
                                      const uint8_t* s = in.row(y);
                                      for (size_t i = 0; i < out.rowBytes(); ++i) {
                                          if (channels == 4 && i % 4 == 3) {
                                              o[i] = s[i];
                                              continue;
                                          }
                                          const int v = s[i] - o[i] + 128;
                                          o[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
                                      }
                                  }
                              });
                              MaskedBlend(out, in, mask);
                          });
    });
}

int BlurMotionBlur(PipeContext* context)
{
    return RunFilter(context, [&](FilterCall& call) {
        const double angle = FloatParam(call, kMotionParams[0]);
        const int distance = IntParam(call, kMotionParams[1]);
        const int n = distance + 1;
        const double theta = angle * 2 * 3.141592654 / 360;
        TapKernel kernel;
        kernel.skipOutside = true;
        kernel.taps.reserve(static_cast<size_t>(n));
        for (int j = 0; j < n; ++j) {
            const double h = j - n / 2;
            kernel.splatAdd(static_cast<int32_t>(std::floor(h * std::cos(theta) + 0.5)),
                            static_cast<int32_t>(std::floor(0.5 - h * std::sin(theta))), 1);
        }
        FilterThroughWork(
            call, FilterWorkType(call.source),
            [&](WorkImage& out, const WorkImage& in, const WorkImage& mask) { ConvolveTaps(out, in, mask, kernel); });
    });
}
