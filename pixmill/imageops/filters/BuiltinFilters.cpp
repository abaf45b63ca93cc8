/*
 * Holds a fixed table of filters and adds or removes all of them in the filter registry with one
 * call. Each row pairs a command name with the procedure that runs it and the one that declares
 * its parameters. A flag behind a mutex remembers whether the table is registered, so repeated or
 * simultaneous calls do not add it twice.
 */
#include "pixmill/imageops/filters/BuiltinFilters.h"

#include "pixmill/imageops/filters/FilterSupport.h"
#include "pixmill/media/commands/FilterRegistry.h"
#include "sdk/OxSDK_PipeCmd.h"
#include "sdk/OxSDK_PipeObj.h"

#include <mutex>

namespace {

// declare is null for a filter that takes no parameters.
struct FilterRow {
    const wchar_t* name;
    FilterProc procedure;
    FilterDeclareProc declare;
    uint16_t filterFlags;
};

// In registration order; the slots they take follow it.
constexpr FilterRow kFilters[kBuiltinFilterCount] = {
    {L"blurBlur", BlurBlur, nullptr, 0},
    {L"blurGaussianBlur", BlurGaussianBlur, DeclareGaussianBlurParams, 0},
    {L"blurMoreBlur", BlurMoreBlur, nullptr, 0},
    {L"blurMotionBlur", BlurMotionBlur, DeclareMotionBlurParams, 0},
    {L"noiseAddNoise", NoiseAddNoise, DeclareAddNoiseParams, 0},
    {L"otherMaximum", OtherMaximum, DeclareRankParams, 0},
    {L"otherMinimum", OtherMinimum, DeclareRankParams, 0},
    {L"otherHighPass", OtherHighPass, DeclareHighPassParams, 0},
    {L"pixellateFragment", PixellateFragment, DeclareFragmentParams, 0},
    {L"pixellateMosaic", PixellateMosaic, DeclareMosaicParams, 0},
    {L"sharpenSharpen", SharpenSharpen, nullptr, 0},
    {L"sharpenSharpenMore", SharpenSharpenMore, nullptr, 0},
    {L"sharpenUnsharpMask", SharpenUnsharpMask, DeclareUnsharpMaskParams, 0},
    {L"stylizeDiffuse", StylizeDiffuse, DeclareDiffuseParams, 0},
    {L"stylizeEmboss", StylizeEmboss, DeclareEmbossParams, 0},
    {L"stylizeFindEdges", StylizeFindEdges, DeclareFindEdgesParams, 3},
    {L"stylizeTraceContour", StylizeTraceContour, DeclareTraceContourParams, 0},
};

constexpr uint16_t kFilterVersion = 2;

} // namespace

int RegisterBuiltinFilters(bool add)
{
    static std::mutex lock;
    static bool registered = false;
    std::lock_guard hold(lock);
    if (add == registered)
        return 0;
    int first = 0;
    for (const FilterRow& row : kFilters) {
        // A failing row does not stop the loop: the remaining rows are still handled, and the
        // first nonzero code is the one answered.
        int result = RegisterFilterProc(kPipeCmdRefusesCmyk, kFilterVersion, row.name, row.procedure, row.declare,
                                        kPipeObjRaster, row.filterFlags, add);
        if (result != 0 && first == 0)
            first = result;
    }
    // Set whatever the rows answered, so only a call with the opposite add goes through the table
    // again.
    registered = add;
    return first;
}
