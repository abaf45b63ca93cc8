/*
 * Renders the text parameters of a command into a new raster. RenderText reads the options into
 * one TextLayout, which every later step shares, and Render then measures the lines, draws them
 * into an 8-bit coverage mask by way of a canvas one line high, and copies the mask out in the
 * wanted colours. Angles are split in two: the layout draws a slant below a quarter turn, and the
 * finished raster is rotated by the rest. Supersampled text stays at its large scale until the
 * very end, when the raster and the reported positions are divided by the factor.
 */
#include "pipeDevices/Glyphcast/RenderText.h"

#include "sdk/glue/HostCalls.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace glyphcast {

namespace {

constexpr int kSegReadWrite = 0x03;
constexpr int kOwnType = 0;
// The longest side allowed for mask and canvas, in supersampled pixels: at factor 16 the finished
// text can be 6250 pixels wide.
constexpr int kMaxExtent = 100000;
constexpr double kPi = 3.14159265358979;

// A raster's memory as one window over the whole raster.
int OpenWindow(Raster* raster, oxsdk::RasterSegHolder& segment, Coverage& window)
{
    // The window's pixels belong to the segment, so the caller must keep the segment holder for as
    // long as it uses the window.
    int width = 0, height = 0;
    oxsdk::CallForValue(&OxSDK_RasterSuite::GetSize, 0, oxsdk::AsPipeObj(raster), &width, &height);
    int code = oxsdk::CallForCode(&OxSDK_RasterSuite::SegNew, raster, kSegReadWrite, kOwnType, &segment.reset());
    RasterSegInfo info{};
    info.size = sizeof info;
    const RasterRect rect{0, 0, width, height};
    if (code == kErrNone)
        code = oxsdk::CallForCode(&OxSDK_RasterSuite::SegGetRect, segment.get(), &rect, &info, &window.pixels);
    window.width = width;
    window.height = height;
    window.rowBytes = info.rowStep;
    // A null pointer counts as a failure even when the call reported none, so callers need not
    // test window.pixels.
    return code != kErrNone ? code : window.pixels ? kErrNone : static_cast<int>(kErrUnknownException);
}

// A zero-filled raster through the engine, so that the raster limits (70, 71) hold for it.
int NewBuffer(int width, int height, int rasterType, oxsdk::RasterHolder& raster, oxsdk::RasterSegHolder& segment,
              Coverage& window)
{
    // An empty extent still gets one pixel, so the window can be larger than what was asked for.
    int code = oxsdk::CallForCode(&OxSDK_RasterSuite::New, std::max(width, 1), std::max(height, 1), rasterType,
                                  &raster.reset());
    if (code == kErrNone)
        code = OpenWindow(raster.get(), segment, window);
    if (code != kErrNone)
        return code;
    const RasterTypeInfo* type = nullptr;
    oxsdk::CallForValue(&OxSDK_RasterSuite::GetTypeInfo, 0, raster.get(), &type);
    const size_t rowBytes = size_t(window.width) * (type ? type->bytesPerPixel : 4);
    // Cleared row by row, because the step between rows may be larger than the pixels of one row.
    for (int y = 0; y < window.height; ++y)
        std::memset(window.pixels + y * window.rowBytes, 0, rowBytes);
    return kErrNone;
}

struct Options {
    // An exponent, not the factor itself: 3 means a factor of 8.
    int smoothFactor = 0;
    int m = 0; // the angle's part below a quarter turn, in (-90, 0]
};

Options ReadOptions(TextLayout& layout, const RasterInfo* target)
{
    PipeContext* context = layout.context;
    const double dpi = ParamFloat(context, L"Dpi");
    // The Dpi parameter wins, then the resolution of the target raster, then 72.
    layout.dpi = dpi > 0 ? dpi : target && target->xDpi > 0 ? target->xDpi : 72.0;
    layout.justify = ParamInt(context, L"Justify");
    layout.line = ParamGiven(context, L"Line") ? ParamFloat(context, L"Line") : 1.5;
    // Written as a negation so that NaN falls back to 1.5 as well.
    if (!(layout.line > 0))
        layout.line = 1.5;
    layout.kern = ParamBool(context, L"Kern");
    layout.spacing = ParamInt(context, L"Spacing");
    layout.smooth = ParamBool(context, L"Smooth");
    layout.clearType = ParamBool(context, L"ClearType");
    layout.wrap = ParamInt(context, L"Wrap");
    layout.fitText = ParamBool(context, L"FitText");
    Options options;
    // Clamped here too, since the value is used as a shift count below.
    options.smoothFactor = std::clamp(ParamInt(context, L"SmoothFactor"), 0, 4);
    if (layout.smooth && options.smoothFactor) {
        // Wrap and spacing are given in pixels of the finished raster, so they grow with the
        // factor: at factor 4 a wrap of 200 becomes 800.
        layout.factor = 1 << options.smoothFactor;
        layout.wrap *= layout.factor;
        layout.spacing *= layout.factor;
    }
    double angle = ParamFloat(context, L"Angle");
    // An infinite angle would turn into NaN in fmod and spoil the sines and the integer conversion
    // below.
    if (!std::isfinite(angle))
        angle = 0;
    // Brings the angle into (-180, 180]: 270 becomes -90.
    angle = std::fmod(angle, 360.0);
    while (angle <= -180)
        angle += 360;
    while (angle > 180)
        angle -= 360;
    layout.angle = angle;
    if (angle != 0) {
        // Whole quarter turns are taken off until m lies in (-90, 0]: 30 gives -60, and -100 gives
        // -10. The escapement -m is then in [0, 90), so sine and cosine are never negative, which
        // the size formulas in Render rely on.
        double m = angle;
        while (m <= -90)
            m += 90;
        while (m > 0)
            m -= 90;
        options.m = static_cast<int>(m);
        layout.escapement = -m;
        layout.radians = layout.escapement * kPi / 180;
        layout.sine = std::sin(layout.radians);
        layout.cosine = std::cos(layout.radians);
    }
    return options;
}

// The pixel of an empty text: the colour's bytes as its samples; a one-sample raster
// keeps 0, no ink.
int EmptyText(RenderOutput& out, uint64_t colour, int rasterType)
{
    oxsdk::RasterHolder raster;
    oxsdk::RasterSegHolder segment;
    Coverage window;
    int code = NewBuffer(1, 1, rasterType, raster, segment, window);
    if (code != kErrNone)
        return code;
    const RasterTypeInfo* type = nullptr;
    oxsdk::CallForValue(&OxSDK_RasterSuite::GetTypeInfo, 0, raster.get(), &type);
    if (type && type->samplesPerPixel > 1) {
        const int samples = type->colorModel == kColorModelCMYK ? 4 : 3;
        // The lowest byte of the colour is the first sample: 0x0000FF gives 255, 0, 0.
        for (int i = 0; i < samples && i < type->bytesPerPixel; ++i)
            window.pixels[i] = static_cast<uint8_t>(colour >> (8 * i));
    }
    // The segment is closed before the raster leaves for the caller.
    segment.reset();
    out.raster = raster.release();
    return kErrNone;
}

// The rectangle of the mask that holds ink: the columns always, the rows unless the
// baseline's distance from the top is to be kept.
Box InkRegion(const Coverage& mask, int width, int height, bool trimRows)
{
    // Starts inside out, so the first inked pixel sets all four sides. Right and bottom are
    // exclusive: a single pixel at (5, 2) gives 5, 2, 6, 3.
    Box region{width, height, 0, 0};
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = mask.pixels + y * mask.rowBytes;
        for (int x = 0; x < width; ++x)
            if (row[x]) {
                region.left = std::min(region.left, x);
                region.right = std::max(region.right, x + 1);
                region.top = std::min(region.top, y);
                region.bottom = std::max(region.bottom, y + 1);
            }
    }
    // A mask without ink, as from spaces, keeps its full width.
    if (region.right == 0) {
        region.left = 0;
        region.right = width;
    }
    if (!trimRows) {
        region.top = 0;
        region.bottom = height;
    } else if (region.bottom == 0) {
        region.top = region.bottom = height;
    }
    return region;
}

// Sizes are rounded down but never below 1: 100 at factor 8 becomes 12. The command may put
// another object in place of the raster, so the pointer is written back even on failure and the
// caller goes on owning whatever it then holds.
int Reduce(Raster*& raster, int factor)
{
    int width = 0, height = 0;
    oxsdk::CallForValue(&OxSDK_RasterSuite::GetSize, 0, oxsdk::AsPipeObj(raster), &width, &height);
    wchar_t command[96];
    std::swprintf(command, 96, L"scale Xs=%d Ys=%d Alg=Best", std::max(width / factor, 1),
                  std::max(height / factor, 1));
    PipeObj* object = oxsdk::AsPipeObj(raster);
    const int code = oxsdk::ExecutePipeCommand(&object, command);
    raster = oxsdk::AsRaster(object);
    return code;
}

// Despite its name, quarterTurns is in degrees, such as 90 or 180. The pointer is written back as
// in Reduce.
int Rotate(Raster*& raster, int quarterTurns)
{
    wchar_t command[64];
    std::swprintf(command, 64, L"rotate Angle=%d", quarterTurns);
    PipeObj* object = oxsdk::AsPipeObj(raster);
    const int code = oxsdk::ExecutePipeCommand(&object, command);
    raster = oxsdk::AsRaster(object);
    return code;
}

// Lays out, draws and copies the text; the result raster in out on success.
int Render(TextLayout& layout, const Options& options, RenderOutput& out, uint64_t colour, bool alphaFromCoverage,
           uint64_t fill, int rasterType)
{
    // The font has to be open before any layout pass and before Metrics is asked.
    if (int code = layout.OpenFont(); code != kErrNone)
        return code;
    Box box{0, 0, std::abs(layout.wrap), 0};
    // Without a mask this pass only measures, leaving the width and height needed in box.
    LayoutLines(box, layout, colour, nullptr, nullptr, nullptr);
    int w = box.right, h = box.bottom;
    if (layout.wrap < 0 && w > -layout.wrap)
        w = -layout.wrap;
    // Some line did not fit the wrap width, so the lines are laid out again against the width
    // actually needed, which can change the height too.
    if (layout.wrap > 0 && w > layout.wrap) {
        box = {0, 0, w, 0};
        LayoutLines(box, layout, colour, nullptr, nullptr, nullptr);
        w = box.right;
        h = box.bottom;
    }
    // The bounding box of the slanted text. For w = 100, h = 20 and an angle of 30, the escapement
    // is 60, so X = 17.3 + 50 = 67 and Y = 86.6 + 10 = 96. 64 bits let the limit be checked before
    // narrowing to int.
    int64_t X = w, Y = h;
    if (layout.angle != 0) {
        X = static_cast<int64_t>(h * layout.sine + w * layout.cosine);
        Y = static_cast<int64_t>(w * layout.sine + h * layout.cosine);
    }
    if (X > kMaxExtent || Y > kMaxExtent)
        return kErrSegmentOutOfBounds;
    oxsdk::RasterHolder maskRaster, canvasRaster;
    oxsdk::RasterSegHolder maskSegment, canvasSegment;
    Coverage mask;
    if (int code = NewBuffer(int(X), int(Y), kRasterTypeAlpha8, maskRaster, maskSegment, mask); code != kErrNone)
        return code;
    // NewBuffer may have made the mask larger than X by Y; the exact extents count from here on.
    mask.width = int(X);
    mask.height = int(Y);
    const int lineHeight = layout.font->Metrics().height;
    int canvasWidth = w, canvasHeight = lineHeight;
    if (layout.angle != 0) {
        canvasWidth = static_cast<int>(layout.sine * lineHeight + layout.cosine * w);
        canvasHeight = static_cast<int>(layout.cosine * lineHeight + layout.sine * w);
    }
    if (canvasWidth > kMaxExtent || canvasHeight > kMaxExtent)
        return kErrSegmentOutOfBounds;
    if (int code = NewBuffer(canvasWidth, canvasHeight, kRasterTypeRGBA32, canvasRaster, canvasSegment, layout.canvas);
        code != kErrNone)
        return code;
    box = {0, 0, w, h};
    const int layoutSize[2] = {w, h};
    // The same layout once more, now drawing into the mask and noting in out.end where the text
    // stops.
    LayoutLines(box, layout, colour, layoutSize, out.end, &mask);
    // The segment goes before its raster, and the layout's canvas is emptied so that it keeps no
    // pointer into freed pixels.
    canvasSegment.reset();
    canvasRaster.reset();
    layout.canvas = {};
    const Box region = layout.fitText
                           ? InkRegion(mask, mask.width, mask.height, !ParamBool(layout.context, L"Baseline"))
                           : Box{0, 0, mask.width, mask.height};
    oxsdk::RasterHolder result;
    int code = oxsdk::CallForCode(&OxSDK_RasterSuite::New, region.right - region.left, region.bottom - region.top,
                                  rasterType, &result.reset());
    if (code == kErrNone)
        code = CopyCoverageToRaster(result.get(), mask, region, colour, fill, alphaFromCoverage);
    if (code != kErrNone)
        return code;
    // Held as a plain pointer for now, because Rotate and Reduce may replace the raster.
    Raster* raster = result.release();
    // Turns by what the layout did not draw: angle 30 has m = -60, so 90 degrees remain. Between
    // -90 and 0 the layout drew the whole angle.
    if (layout.angle <= -90 || layout.angle > 0)
        code = Rotate(raster, static_cast<int>(layout.angle - options.m));
    if (code == kErrNone && layout.factor != 1)
        code = Reduce(raster, layout.factor);
    // Owned again before the code is tested, so a failed rotation or reduction frees the raster.
    oxsdk::RasterHolder turned(raster);
    if (code != kErrNone)
        return code;
    oxsdk::CallVoid(&OxSDK_RasterSuite::SetResolution, raster, float(layout.dpi), float(layout.dpi));
    // Positions were measured at the supersampled scale: an ascent of 45 with 5 rows trimmed at
    // factor 4 is reported as 10.
    const int factor = layout.factor;
    out.end[0] /= factor;
    out.end[1] /= factor;
    out.ascent = (layout.font->Metrics().ascent - region.top) / factor;
    out.topLeft[0] = region.left / factor;
    out.topLeft[1] = region.top / factor;
    out.overhang = layout.overhang / factor;
    out.raster = turned.release();
    return kErrNone;
}

} // namespace

int RenderText(PipeContext* context, const RasterInfo* target, RenderOutput& out, uint64_t colour,
               bool alphaFromCoverage, uint64_t fillColour, int rasterType)
{
    // A raster left in out by an earlier call is freed here, so a caller can pass the same output
    // again and again, but must clear the pointer if the raster has gone elsewhere.
    if (out.raster)
        oxsdk::CallVoid(&OxSDK_RasterSuite::Dispose, out.raster);
    out = RenderOutput{};
    TextLayout layout;
    layout.context = context;
    const Options options = ReadOptions(layout, target);
    layout.text = ParamText(context, L"Text");
    if (!layout.text)
        return kErrParameterMissing;
    if (!*layout.text)
        return EmptyText(out, colour, rasterType);
    return Render(layout, options, out, colour, alphaFromCoverage, fillColour, rasterType);
}

int CopyCoverageToRaster(Raster* raster, const Coverage& mask, const Box& region, uint64_t colour, uint64_t fill,
                         bool alphaFromCoverage)
{
    const int width = region.right - region.left, height = region.bottom - region.top;
    // An empty region is no error; there is just nothing to copy.
    if (width <= 0 || height <= 0)
        return kErrNone;
    oxsdk::RasterSegHolder segment;
    Coverage window;
    if (int code = OpenWindow(raster, segment, window); code != kErrNone)
        return code;
    const RasterTypeInfo* type = nullptr;
    oxsdk::CallForValue(&OxSDK_RasterSuite::GetTypeInfo, 0, raster, &type);
    if (!type)
        return kErrUnknownException;
    const int bytes = type->bytesPerPixel;
    const int samples = type->colorModel == kColorModelCMYK ? 4 : 3;
    const int alphaByte = type->alphaByte;
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = mask.pixels + (region.top + y) * mask.rowBytes + region.left;
        uint8_t* out = window.pixels + y * window.rowBytes;
        if (bytes == 1) {
            std::memcpy(out, in, size_t(width));
            continue;
        }
        for (int x = 0; x < width; ++x, out += bytes) {
            const unsigned g = in[x];
            for (int i = 0; i < samples && i < bytes; ++i) {
                const unsigned c = (colour >> (8 * i)) & 0xFF, f = (fill >> (8 * i)) & 0xFF;
                // Blending by coverage: c = 200 over f = 100 at g = 128 gives (100 * 127 + 200 *
                // 128) / 255 = 150. With coverage as alpha the colour stays at full strength, not
                // multiplied by it.
                out[i] = alphaFromCoverage ? uint8_t(c) : uint8_t((f * (255 - g) + c * g) / 255);
            }
            if (alphaByte >= 0 && alphaByte < bytes)
                out[alphaByte] = alphaFromCoverage ? uint8_t(g) : 255;
        }
    }
    return kErrNone;
}

} // namespace glyphcast
