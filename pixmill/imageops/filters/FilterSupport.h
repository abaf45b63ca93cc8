// What every built-in filter procedure does around its own work: find the raster it is
// handed and its destination, read and check its parameters, and turn failures into codes.
#pragma once

#include "pixmill/imageops/filters/FilterEngines.h"
#include "pixmill/media/model/ParamSet.h"
#include "sdk/OxSDK_Params.h"
#include "sdk/OxSDK_PipeContext.h"

#include <functional>

class Raster;

// The working context of a filter: the source raster, the destination the registry
// prepared (null when the filter makes its own) and the selection mask (may be null).
struct FilterCall {
    PipeContext* context;
    Raster& source;
    Raster* destination;
    PipeObj* mask;
    const ParamSet* params;

    // The filter's own destination (filters that make it): stored where the registry finds it.
    void setDestination(Raster* made);
};

// Runs work when the context's target is a raster (else 0 and nothing happens); a thrown
// code is the result, running out of memory 1, anything else 48.
int RunFilter(PipeContext* context, const std::function<void(FilterCall&)>& work);

// A parameter's value (the row's default when it is not given), checked against the row's
// range (13 outside it). Floats must be finite as well: NaN passes every comparison.
int IntParam(const FilterCall& call, const ParamTableEntry& row);
double FloatParam(const FilterCall& call, const ParamTableEntry& row);
bool BoolParam(const FilterCall& call, const ParamTableEntry& row);

// Loads source and mask in the filter's working type, runs fill on the destination image,
// and stores it in the destination raster.
void FilterThroughWork(FilterCall& call, RasterType workType,
                       const std::function<void(WorkImage& out, const WorkImage& in, const WorkImage& mask)>& fill);

// Runs fill over the source's own pixels when they are the working form already, with
// the selection mask (Gray-8, may be empty), and makes the source the filter's result in
// place of the prepared destination. False, with nothing done, when they are not.
bool FilterInPlace(FilterCall& call, RasterType workType,
                   const std::function<void(WorkImage& picture, const WorkImage& mask)>& fill);

// Mixes the stored destination with the unfiltered source through the mask, in the
// source's working type, after a filter whose result was held in another form or type.
void BlendStored(FilterCall& call, const WorkImage& mask);

// The filter procedures.
int BlurBlur(PipeContext* context);
int BlurGaussianBlur(PipeContext* context);
int BlurMoreBlur(PipeContext* context);
int BlurMotionBlur(PipeContext* context);
int NoiseAddNoise(PipeContext* context);
int OtherMaximum(PipeContext* context);
int OtherMinimum(PipeContext* context);
int OtherHighPass(PipeContext* context);
int PixellateFragment(PipeContext* context);
int PixellateMosaic(PipeContext* context);
int SharpenSharpen(PipeContext* context);
int SharpenSharpenMore(PipeContext* context);
int SharpenUnsharpMask(PipeContext* context);
int StylizeDiffuse(PipeContext* context);
int StylizeEmboss(PipeContext* context);
int StylizeFindEdges(PipeContext* context);
int StylizeTraceContour(PipeContext* context);

// Their declaration callbacks (filters without parameters have none).
int DeclareGaussianBlurParams(PipeContext* context);
int DeclareMotionBlurParams(PipeContext* context);
int DeclareAddNoiseParams(PipeContext* context);
int DeclareRankParams(PipeContext* context);
int DeclareHighPassParams(PipeContext* context);
int DeclareFragmentParams(PipeContext* context);
int DeclareMosaicParams(PipeContext* context);
int DeclareUnsharpMaskParams(PipeContext* context);
int DeclareDiffuseParams(PipeContext* context);
int DeclareEmbossParams(PipeContext* context);
int DeclareFindEdgesParams(PipeContext* context);
int DeclareTraceContourParams(PipeContext* context);
