/*
 * Decides whether two images hold the same pixels and measures how far apart they are. Both
 * commands get the second image from FetchSecond and hand raster pairs to CompareRasters, which
 * checks type, size and palette, reads both rasters in one working layout and compares them by
 * bytes or by PixelDistance. ExecuteEqual walks the layers of both images side by side and reports
 * by text or dictionary; ExecuteDiff has the distances painted into a new raster for the target.
 * Inner failures travel as thrown codes to the guard or command runner around them.
 */
#include "pixmill/imageops/Compare.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/media/commands/LoadSaveCommands.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"
#include "pixmill/media/model/RasterType.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The names must match those ExecuteEqual reads, and the kParamTypeEnd row has to stay last
// because it closes the list.
const ParamTableEntry kEqualParams[] = {
    {kParamTypeHintText, L"Name", 0, 0, 0, nullptr, L"filename or cachename", 0},
    {kParamTypeFloat, L"Threshold", 0, 0, 255, nullptr, nullptr, 0},
    {kParamTypeBool, L"IgnoreAlpha", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"ShowStats", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"ReturnStats", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Regression", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"CheckPalettes", 1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"XInc", 1, 1, 2147483647, nullptr, nullptr, 0},
    {kParamTypeInt, L"YInc", 1, 1, 2147483647, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

const ParamTableEntry kDiffParams[] = {
    {kParamTypeHintText, L"Name", 0, 0, 0, nullptr, L"filename or cachename", 0},
    {kParamTypeBool, L"IgnoreAlpha", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Stretch", 1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Regression", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// Turns a failure code into an exception, so code deep inside a body can leave at once. Call it
// only under Util::GuardErrorCode or inside a RunRasterCommand callback, as done here.
void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

// A negative opaqueVariant means the type has no counterpart without alpha, and the type then
// stands for itself. CompareRasters maps both sides through this, so two types that differ only in
// alpha compare as equal types when alpha is ignored.
RasterType Opaque(RasterType type)
{
    const RasterTypeInfo& info = RasterTypeInfoByIndex(type);
    return info.opaqueVariant >= 0 ? info.opaqueVariant : type;
}

bool HasAlpha(const Raster& raster)
{
    // RGBA-16 is asked for by name because its alpha is smaller than a byte, so a byte position
    // cannot describe it.
    return raster.typeInfo().alphaByte >= 0 || raster.rasterType == kRasterTypeRGBA16;
}

bool SamePalettes(const Raster& a, const Raster& b)
{
    // With a palette missing, the pointers are equal only if both are null: two rasters without
    // palettes match, one with and one without do not.
    if (!a.palette || !b.palette)
        return a.palette == b.palette;
    if (a.palette->count != b.palette->count)
        return false;
    // Entries take three bytes each, so a full palette of 256 compares 768 bytes. Equal counts of
    // zero or less match without touching the entries.
    return a.palette->count <= 0 ||
           std::memcmp(a.palette->entries, b.palette->entries, static_cast<size_t>(a.palette->count) * 3) == 0;
}

// Sums of the linear regression of B's channel bytes on A's.
struct Sums {
    double n = 0, x = 0, y = 0, xy = 0, xx = 0, yy = 0;

    // Takes one channel byte of each image, so n counts bytes and not pixels: a 10 by 10 RGB pair
    // without alpha ends with n = 300.
    void add(double a, double b)
    {
        n += 1;
        x += a;
        y += b;
        xy += a * b;
        xx += a * a;
        yy += b * b;
    }

    // Undefined statistics (a flat image divides by zero) stay 0.
    RegressionStats result() const
    {
        RegressionStats r;
        if (n <= 1)
            return r;
        // These are the covariance and the variances scaled by n squared, which spares a second
        // pass for the means. A = 0, 10 and B = 5, 25 give sxy = 2 * 250 - 10 * 30 = 200 and sxx =
        // 2 * 100 - 100 = 100, hence slope 2 and intercept 15 - 5 * 2 = 5.
        const double sxy = n * xy - x * y, sxx = n * xx - x * x, syy = n * yy - y * y;
        r.slope = sxx != 0 ? sxy / sxx : 0;
        r.intercept = y / n - (x / n) * r.slope;
        const double root = std::sqrt(syy) * std::sqrt(sxx);
        // A NaN root, from a variance that rounding pushed below zero, also fails root > 0 and
        // yields 0.
        r.correlation = root > 0 && std::isfinite(root) ? sxy / root : 0;
        if (n > 2) {
            // The sum of squared residuals (y - slope * x - intercept), multiplied out so that the
            // running sums suffice. Two degrees of freedom go to the fitted line, which is why n
            // must exceed 2; for a perfect fit rounding can leave e slightly negative, hence the
            // test before the root.
            const double e = (n * r.intercept * r.intercept + yy - 2 * r.intercept * y - 2 * r.slope * xy +
                              2 * r.slope * r.intercept * x + r.slope * r.slope * xx) /
                             (n - 2);
            r.standardError = e > 0 ? std::sqrt(e) : 0;
        }
        for (double* v : {&r.slope, &r.intercept, &r.correlation, &r.standardError})
            if (!std::isfinite(*v))
                *v = 0;
        return r;
    }
};

std::wstring Number(double v) { return WStringFormatted(L"%g", v); }

bool IsCmyk(const Raster& raster) { return raster.colorModel() == kColorModelCMYK; }

// "(rr:rr,gg:gg,bb:bb)" of the pair at the maximum: red, green, blue (cyan, magenta,
// yellow, black) as first:second.
std::wstring PairText(const uint8_t* pair, bool cmyk)
{
    if (cmyk)
        return WStringFormatted(L"(%02x:%02x,%02x:%02x,%02x:%02x,%02x:%02x)", pair[3], pair[7], pair[2], pair[6],
                                pair[1], pair[5], pair[0], pair[4]);
    return WStringFormatted(L"(%02x:%02x,%02x:%02x,%02x:%02x)", pair[2], pair[6], pair[1], pair[5], pair[0], pair[4]);
}

std::wstring RegressionText(const RegressionStats& r)
{
    return WStringFormatted(L"slope: %lf, intercept: %lf, correlation: %lf, std error: %lf", r.slope, r.intercept,
                            r.correlation, r.standardError);
}

void LogInfo(const std::wstring& line) { Log::Write(Log::LevelInfo, L"%ls", line.c_str()); }

// The second image: the object "source" names, else the one loaded from "Name" (owned).
struct SecondImage {
    PipeObj* object = nullptr;
    OwnedPipeObj owned;
};

// Fills second->object and, if the image had to be loaded, gives its ownership to second->owned. A
// source object that already existed stays borrowed. The SecondImage must therefore outlive every
// use of the pointer.
ErrorCode FetchSecond(PipeContext* context, SecondImage* second)
{
    // A copy of the parameters, so loading leaves the command's own set as it was.
    ParamSet* raw = nullptr;
    if (int result = ParamSetCopy(&raw, context->params); result != kErrNone)
        return result;
    ParamSetPtr copy(raw);
    bool loaded = false;
    ErrorCode result = ObjectFromSourceOrName(&second->object, copy.get(), &loaded);
    // Ownership is taken before the result is looked at, so a loaded object is released even if an
    // error code came with it.
    if (loaded)
        second->owned.reset(second->object);
    // A successful call that found no object means the command named no second image.
    if (result == kErrNone && !second->object)
        result = kErrParameterMissing;
    return result;
}

// Replaces whatever the command returned so far with the text for code and passes the code
// through. A caller can return the result to fail, or ignore it to report a difference while the
// command itself succeeds.
int ReturnText(PipeContext* context, int code)
{
    PipeContextClearReturn(context);
    PipeContextReturnString(context, CuGetErrorText(code));
    return code;
}

// Walks the rasters below root under the selection held in params. ExecuteEqual passes the same
// params for both images, so layers are paired by their place in the two selections.
PipeIterPtr Iterate(PipeObj* root, ParamSet* params)
{
    PipeIter* raw = nullptr;
    Check(PipeIterCreate(&raw, root, params, 0, kPipeObjRaster));
    return PipeIterPtr(raw);
}

} // namespace

// Weighs each channel difference, takes the Euclidean length and scales it so that the greatest
// difference comes out as 1. RGB bytes lie blue, green, red with weights 1, 6 and 3 over 255:
// black against white gives sqrt(1 + 36 + 9) = 6.7823, times 0.147442 = 1. A pair that differs
// only in blue, 0 against 255, gives 0.147, but one that differs only in green gives 0.885.
double PixelDistance(const uint8_t* a, const uint8_t* b, bool cmyk, bool withAlpha)
{
    auto term = [&](int i, double weight) {
        const double d = std::abs(int(a[i]) - int(b[i])) * weight;
        return d * d;
    };
    double d = 0;
    if (cmyk) {
        // The four inks count alike, so the greatest length is sqrt(4) = 2 and the factor 0.5;
        // with alpha it is sqrt(5) and 0.4472.
        double sum = term(0, 0.00392157) + term(1, 0.00392157) + term(2, 0.00392157) + term(3, 0.00392157);
        if (withAlpha)
            d = std::sqrt(sum + term(4, 0.00392157)) * 0.4472;
        else
            d = std::sqrt(sum) * 0.5;
    } else {
        double sum = term(0, 0.00392157) + term(1, 0.02352942) + term(2, 0.01176471);
        // Alpha weighs as much as red, which raises the greatest length to sqrt(55) = 7.4162 and
        // lowers the factor to 0.13484.
        if (withAlpha)
            d = std::sqrt(sum + term(3, 0.01176471)) * 0.13484;
        else
            d = std::sqrt(sum) * 0.147442;
    }
    // The rounded weights and factors can carry the greatest difference a hair past 1.
    return std::min(d, 1.0);
}

// Has two ways to answer. With a count, a distance raster or a regression requested, it scans all
// sampled pixels and returns kErrNone even if they differ, so the caller must look at the outputs.
// Otherwise the first difference ends the scan with kErrDifferentContents. A distance raster must
// have A's size and room for five bytes per pixel if it is CMYK, four if not.
ErrorCode CompareRasters(Raster* a, Raster* b, Raster* distance, bool ignoreAlpha, double threshold, bool checkPalettes,
                         const CompareOutputs& out, bool stretch, int xInc, int yInc)
{
    if (!a || !b || xInc < 1 || yInc < 1)
        return kErrParameterBad;
    // The outputs get their start values before any check, so an early refusal leaves no stale
    // numbers behind. The minimum starts at 1, the greatest distance there is. The pair is written
    // only after a full scan, so callers clear it themselves.
    if (out.count)
        *out.count = 0;
    if (out.minimum)
        *out.minimum = 1;
    if (out.maximum)
        *out.maximum = 0;
    if (out.average)
        *out.average = 0;
    if (out.regression)
        *out.regression = RegressionStats{};
    // Ignoring alpha relaxes the type test only as far as the opaque counterparts agree; RGB
    // against CMYK is refused either way.
    if (a->rasterType != b->rasterType && !(ignoreAlpha && Opaque(a->rasterType) == Opaque(b->rasterType)))
        return kErrDifferentTypes;
    if (a->width != b->width || a->height != b->height)
        return kErrDifferentDimensions;
    // Palettes matter only between two 8-bit palette rasters. With the check off, entries may be
    // ordered differently, since the pixels are compared as colours below.
    if (checkPalettes && a->rasterType == kRasterTypePal8 && b->rasterType == kRasterTypePal8 && !SamePalettes(*a, *b))
        return kErrDifferentPalettes;
    if (distance && (distance->width != a->width || distance->height != a->height))
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        const bool cmyk = IsCmyk(*b);
        const bool withAlpha = !ignoreAlpha && HasAlpha(*b);
        // The layout follows B alone. That is enough because A has the same type or, with alpha
        // ignored, the same opaque type.
        const RasterType working = cmyk ? (withAlpha ? kRasterTypeCMYKA40 : kRasterTypeCMYK32)
                                        : (withAlpha ? kRasterTypeRGBA32 : kRasterTypeRGB24);
        const int stride = RasterTypeInfoByIndex(working).bytesPerPixel;
        // RGB-24 pixels are compared over three bytes and not their whole stride, as the spare
        // byte is no sample and may differ between equal pictures.
        const int exactBytes = working == kRasterTypeRGB24 ? 3 : working == kRasterTypeCMYKA40 ? 5 : 4;
        const int channelBytes = (cmyk ? 4 : 3) + (withAlpha ? 1 : 0);
        // Without a threshold, count, distance or regression, a byte comparison answers the
        // question and no distance is worked out.
        const bool measured = threshold > 0 || out.count || distance || out.regression;
        std::vector<float> distances;
        if (distance)
            distances.assign(static_cast<size_t>(a->width) * static_cast<size_t>(a->height), 0.0f);
        ScopedRasterSeg inA, inB;
        Check(RasterSegInit(a, kSegRead, working, &inA.segment));
        Check(RasterSegInit(b, kSegRead, working, &inB.segment));
        Sums sums;
        double total = 0, minimum = 1, maximum = 0;
        int64_t count = 0, sampled = 0;
        uint8_t pair[8] = {};
        // The counters are 64 bits wide because a step may be as large as 2147483647, and adding
        // it to a row or column could overflow 32 bits. The width test keeps an empty raster from
        // asking for columns 0 to -1.
        for (int64_t y = 0; y < a->height && a->width > 0; y += yInc) {
            uint8_t *rowA = nullptr, *rowB = nullptr;
            const auto yy = static_cast<int32_t>(y);
            Check(inA->load(0, yy, a->width - 1, yy, &rowA));
            Check(inB->load(0, yy, b->width - 1, yy, &rowB));
            for (int64_t x = 0; x < a->width; x += xInc) {
                const uint8_t* pa = rowA + x * stride;
                const uint8_t* pb = rowB + x * stride;
                ++sampled;
                if (!measured) {
                    if (std::memcmp(pa, pb, static_cast<size_t>(exactBytes)) != 0)
                        return kErrDifferentContents;
                    continue;
                }
                const double d = PixelDistance(pa, pb, cmyk, withAlpha);
                // Nobody wants totals here, so the first pixel beyond the threshold settles the
                // answer. The comparison is strict: a distance equal to the threshold still
                // passes.
                if (d > threshold && !out.count && !distance && !out.regression)
                    return kErrDifferentContents;
                if (out.regression)
                    for (int i = 0; i < channelBytes; ++i)
                        sums.add(pa[i], pb[i]);
                if (distance)
                    distances[static_cast<size_t>(y) * static_cast<size_t>(a->width) + static_cast<size_t>(x)] =
                        static_cast<float>(d);
                if (d > threshold)
                    ++count;
                minimum = std::min(minimum, d);
                // Strictly greater, so the first pixel at the maximum supplies the pair, and for
                // identical images the pair stays all zero.
                if (d > maximum) {
                    maximum = d;
                    // Four bytes per side fill the eight-byte pair; the fifth byte of a CMYKA
                    // pixel, its alpha, is left out.
                    std::memcpy(pair, pa, 4);
                    std::memcpy(pair + 4, pb, 4);
                }
                total += d;
            }
        }
        if (out.count)
            *out.count = count;
        if (out.minimum)
            *out.minimum = minimum;
        if (out.maximum)
            *out.maximum = maximum;
        if (out.pairAtMaximum)
            std::memcpy(out.pairAtMaximum, pair, sizeof pair);
        if (out.regression)
            *out.regression = sums.result();
        // Divides by the pixels visited, not by the raster's area, so steps above 1 do not pull
        // the average down.
        if (out.average)
            *out.average = sampled > 0 ? total / static_cast<double>(sampled) : 0;
        // Painting waits for the scan to end because stretching needs the final minimum and
        // maximum; this is why the distances were kept.
        if (distance) {
            const bool cmykOut = IsCmyk(*distance);
            const int outStride = distance->bytesPerPixel;
            for (int32_t y = 0; y < distance->height; ++y) {
                uint8_t* row = distance->pixelAddress(0, y);
                for (int32_t x = 0; x < distance->width; ++x, row += outStride) {
                    const double d = distances[static_cast<size_t>(y) * static_cast<size_t>(a->width) + x];
                    int v = 0;
                    // Plain output maps 0 to 1 onto 0 to 255 and cuts the fraction: 0.5 gives 127.
                    // Stretched output spreads the range found: with minimum 0.2 and maximum 0.6 a
                    // distance of 0.3 gives 0.1 * 255 / 0.4 = 63. If all distances are equal the
                    // range is empty and v stays 0, which avoids dividing by zero.
                    if (!stretch)
                        v = static_cast<int>(d * 255);
                    else if (maximum != minimum)
                        v = static_cast<int>((d - minimum) * 255 / (maximum - minimum));
                    // Distances were stored as float but the limits are double, so a stretched
                    // value can fall slightly outside the range.
                    v = std::clamp(v, 0, 255);
                    if (cmykOut) {
                        // The black byte comes first and stays at 255; the three colour bytes fall
                        // from 255 to 0 as the distance grows. Alpha is opaque in both layouts.
                        row[0] = 255;
                        row[1] = row[2] = row[3] = static_cast<uint8_t>(255 - v);
                        row[4] = 255;
                    } else {
                        row[0] = row[1] = row[2] = static_cast<uint8_t>(v);
                        row[3] = 255;
                    }
                }
            }
        }
        return kErrNone;
    });
}

// Adds the selection and load parameters ahead of its own, stopping at the first failure.
// FetchSecond depends on the load parameters when it opens the second image by name.
int DeclareEqualParams(uint16_t subIndex, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    int result = DeclareSelectionParams(context->params);
    if (result == kErrNone)
        result = DeclareLoadParams(subIndex, context);
    return result != kErrNone ? result : DeclareParameters(context->params, kEqualParams);
}

int DeclareDiffParams(uint16_t subIndex, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    int result = DeclareLoadParams(subIndex, context);
    return result != kErrNone ? result : DeclareParameters(context->params, kDiffParams);
}

// Returns an error only if the comparison could not be made or the layer counts differ.
// Differences inside a pair are told by the return text, or by the statistics if these were asked
// for.
int ExecuteEqual(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    ParamSet& params = *context->params;
    const bool ignoreAlpha = params.getBool(L"IgnoreAlpha");
    const bool showStats = params.getBool(L"ShowStats"), returnStats = params.getBool(L"ReturnStats");
    const bool regression = (showStats || returnStats) && params.getBool(L"Regression");
    const bool checkPalettes = params.getBool(L"CheckPalettes");
    // The range tests alone would let a NaN threshold through, and every later comparison with it
    // would be false, making all pixels count as equal.
    const double threshold = ReadFloatParam(params, L"Threshold");
    const int xInc = params.getInt(L"XInc"), yInc = params.getInt(L"YInc");
    if (std::isnan(threshold) || xInc < 1 || yInc < 1)
        return kErrParameterBad;
    SecondImage second;
    if (ErrorCode fetched = FetchSecond(context, &second); fetched != kErrNone)
        return ReturnText(context, fetched);
    bool dictReturned = false;
    ErrorCode code = Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        PipeIterPtr mine = Iterate(context->target, context->params);
        PipeIterPtr theirs = Iterate(second.object, context->params);
        // Both iterators advance before either result is tested, which keeps the layers in step.
        // If they end together all pairs matched, and two empty selections count as equal.
        for (;;) {
            PipeObj *a = nullptr, *b = nullptr;
            mine->next(&a, nullptr, nullptr);
            theirs->next(&b, nullptr, nullptr);
            // The negative code marks a difference in layer count, so that it can be told from
            // kErrDifferentContents found inside a pair; it is turned back after the guard.
            if (!a || !b)
                return a || b ? static_cast<ErrorCode>(-kErrDifferentContents) : kErrNone;
            if (a->type != kPipeObjRaster || b->type != kPipeObjRaster)
                return kErrNoMedia;
            auto* ra = static_cast<Raster*>(a);
            auto* rb = static_cast<Raster*>(b);
            if (!showStats && !returnStats) {
                // Without statistics the first unequal pair ends the walk, and every pixel is
                // visited: XInc and YInc apply only to the statistics.
                if (ErrorCode r =
                        CompareRasters(ra, rb, nullptr, ignoreAlpha, threshold, checkPalettes, {}, false, 1, 1);
                    r != kErrNone)
                    return r;
                continue;
            }
            int64_t count = 0;
            double minimum = 1, maximum = 0, average = 0;
            uint8_t pair[8] = {};
            RegressionStats stats;
            CompareOutputs outputs{&count, &minimum, &maximum, pair, regression ? &stats : nullptr, &average};
            if (ErrorCode r =
                    CompareRasters(ra, rb, nullptr, ignoreAlpha, threshold, checkPalettes, outputs, false, xInc, yInc);
                r != kErrNone)
                return r;
            const double pixels = static_cast<double>(ra->width) * static_cast<double>(ra->height);
            const double percent = pixels > 0 ? static_cast<double>(count) * 100 / pixels : 0;
            if (showStats) {
                LogInfo(WStringFormatted(L"diffs: %lf%%  min: %lf  max: %lf ", percent, minimum, maximum) +
                        PairText(pair, IsCmyk(*ra)));
                if (regression)
                    LogInfo(RegressionText(stats));
            } else {
                StringDict* dict = StringDictNew(1);
                StringDictSet(dict, L"diffs", Number(percent).c_str());
                StringDictSet(dict, L"min", Number(minimum).c_str());
                StringDictSet(dict, L"max", Number(maximum).c_str());
                StringDictSet(dict, L"avg", Number(average).c_str());
                // Each pair replaces the dictionary of the one before, so after several layers the
                // caller sees the last pair. ShowStats takes precedence, and then no dictionary is
                // built.
                PipeContextClearReturn(context);
                PipeContextReturnDict(context, dict);
                dictReturned = true;
            }
        }
    });
    // A different number of selected layers fails; a difference found in a pair is
    // reported through the return value and succeeds.
    if (code == -kErrDifferentContents)
        return ReturnText(context, kErrDifferentContents);
    // Relies on the codes for types, dimensions, palettes and contents being consecutive, 22 to
    // 25. Layers of different size, for example, return the text of 23 while the command succeeds.
    if (code >= kErrDifferentTypes && code <= kErrDifferentContents) {
        ReturnText(context, code);
        return kErrNone;
    }
    if (code != kErrNone)
        return ReturnText(context, code);
    // ReturnText clears the return value first, so calling it after a dictionary was set would
    // throw the statistics away.
    if (!dictReturned)
        ReturnText(context, kErrNone);
    return kErrNone;
}

// Unlike ExecuteEqual, a mismatch in type or size is a failure here, because no distance picture
// can be made from it.
int ExecuteDiff(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    const ParamSet& params = *context->params;
    const bool ignoreAlpha = params.getBool(L"IgnoreAlpha"), stretch = params.getBool(L"Stretch");
    const bool regression = params.getBool(L"Regression");
    SecondImage second;
    if (ErrorCode fetched = FetchSecond(context, &second); fetched != kErrNone)
        return ReturnText(context, fetched);
    if (context->target->type != kPipeObjRaster || second.object->type != kPipeObjRaster)
        return ReturnText(context, kErrParameterBad);
    auto* b = static_cast<Raster*>(second.object);
    RasterCommandOptions options;
    options.useMask = false;
    ErrorCode code = RunRasterCommand(
        context,
        [&](Raster& a, PipeObj*) -> std::unique_ptr<Raster> {
            Raster* raw = nullptr;
            // The picture gets an alpha-bearing type of A's colour family, whatever A's own depth,
            // since the painting loop writes four bytes per RGB pixel and five per CMYK pixel.
            Check(RasterNewFrom(&raw, &a, a.width, a.height, IsCmyk(a) ? kRasterTypeCMYKA40 : kRasterTypeRGBA32));
            std::unique_ptr<Raster> distance(raw);
            int64_t count = 0;
            double minimum = 1, maximum = 0, average = 0;
            uint8_t pair[8] = {};
            RegressionStats stats;
            CompareOutputs outputs{&count, &minimum, &maximum, pair, regression ? &stats : nullptr, &average};
            // Threshold 0 makes the count include every pixel with a distance above zero. A
            // failure is thrown, and the unique_ptr then frees the unfinished picture.
            Check(CompareRasters(&a, b, distance.get(), ignoreAlpha, 0, false, outputs, stretch, 1, 1));
            const double pixels = static_cast<double>(a.width) * static_cast<double>(a.height);
            const double percent = pixels > 0 ? static_cast<double>(count) * 100 / pixels : 0;
            LogInfo(
                WStringFormatted(L"diffs: %lf%%  min: %lf  max: %lf  avg: %lf ", percent, minimum, maximum, average) +
                PairText(pair, IsCmyk(a)));
            if (regression)
                LogInfo(RegressionText(stats));
            return distance;
        },
        options);
    ReturnText(context, code);
    return code;
}
