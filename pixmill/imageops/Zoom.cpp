/*
 * Turns the requested size, centre, fit and scale factor into a rectangle in object pixels and
 * lets scale draw that rectangle at Xs by Ys. ZoomExecute checks the context and runs Zoom inside
 * the error guard. Zoom gets the corners from ZoomRectangle, copies what scale needs into a second
 * context, declares and validates the parameters there, and runs ScaleExecute on the same object.
 * The object and any error text then go back to the caller's context.
 */
#include "pixmill/imageops/Zoom.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/Scale.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeObj.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

namespace {

constexpr ParamEnumItem kZoomAlg[] = {{0, L"Fast"}, {1, L"Smooth"}, {2, L"Outline"}, {3, L"Best"}, {0, nullptr}};
constexpr ParamEnumItem kZoomFit[] = {{0, L"Full"}, {1, L"Width"}, {2, L"Height"}, {0, nullptr}};

// The number read from Fit is compared with these, so they must stay equal to the numbers in
// kZoomFit.
enum ZoomFit : int { kFitFull = 0, kFitWidth = 1, kFitHeight = 2 };

// clang-format off
const ParamTableEntry kZoomParams[] = {
    {kParamTypeEnum,  L"Alg",                      0,  0, 0,        kZoomAlg, nullptr, 0},
    {kParamTypeInt,   L"!Xs",                      0,  1, 100000,   nullptr,  nullptr, 0},
    {kParamTypeInt,   L"!Ys",                      0,  1, 100000,   nullptr,  nullptr, 0},
    {kParamTypeFloat, L"X",                        0,  0, 0,        nullptr,  nullptr, kParamFlagPercentAllowed},
    {kParamTypeFloat, L"Y",                        0,  0, 0,        nullptr,  nullptr, kParamFlagPercentAllowed},
    {kParamTypeFloat, L"Scale",                    1,  0, 0,        nullptr,  nullptr, 0},
    {kParamTypeBool,  L"PreserveBackground",       0,  0, 0,        nullptr,  nullptr, 0},
    {kParamTypeInt,   L"PreserveBackgroundCutoff", 67, 0, 100,      nullptr,  nullptr, 0},
    {kParamTypeColor, L"PadColor",                 -1, 0, 0,        nullptr,  nullptr, 0},
    {kParamTypeInt,   L"Transparency",             0,  0, 255,      nullptr,  nullptr, 0},
    {kParamTypeInt,   L"PadIndex",                 -1, 0, 16777215, nullptr,  nullptr, 0},
    {kParamTypeEnum,  L"Fit",                      0,  0, 0,        kZoomFit, nullptr, 0},
    {kParamTypeEnd,   nullptr,                     0,  0, 0,        nullptr,  nullptr, 0},
};
// clang-format on

int32_t RoundAway(double v) { return static_cast<int32_t>(std::clamp<double>(std::round(v), INT32_MIN, INT32_MAX)); }

// Drops the fraction toward zero, so -2.7 gives -2. The limits come before the cast because
// casting a double outside the int32 range is undefined.
int32_t Truncated(double v) { return static_cast<int32_t>(std::clamp<double>(std::trunc(v), INT32_MIN, INT32_MAX)); }

// The rectangle of the object that the target shows: the object fitted to the target,
// then the part of that view smaller by the zoom factor, centred on (X, Y) of the view.
struct ZoomRect {
    // Both corners are inclusive, and they may lie outside the object where the view overhangs it.
    int32_t x1, y1, x2, y2;
};

// Example: object 400 × 200, target 100 × 100, full fit, scale 2, x and y at 50. 200 * 100 / 400 =
// 50 is within 100, so the width decides and u is 4. The view is 400 × 400 from (0, -100), and the
// zoomed part is 200 × 200. x1 is 4 * 50 + 0 - 100 = 100 and y1 is 4 * 50 - 100 - 100 = 0, so x2
// is 299 and y2 is 199.
ZoomRect ZoomRectangle(const ParamSet& params, int64_t W, int64_t H, double scale)
{
    const int64_t xs = params.getInt(L"Xs"), ys = params.getInt(L"Ys");
    const int fit = params.getInt(L"Fit");
    // Compared in 64 bits, so large pictures cannot overflow the product.
    const bool byWidth = fit == kFitWidth || (fit == kFitFull && W > 0 && H * xs / W <= ys);
    // Object pixels per target pixel. The table's minimum of 1 for Xs and Ys keeps the divisor off
    // 0.
    const double u =
        byWidth ? static_cast<double>(W) / static_cast<double>(xs) : static_cast<double>(H) / static_cast<double>(ys);
    const double v = static_cast<double>(xs) * u, b = static_cast<double>(ys) * u;
    // Offset of the view's corner in the object: negative where the view overhangs it, positive
    // where fitting one side cuts off part of the other.
    const double f = RoundAway((static_cast<double>(W) - v) * 0.5), g = RoundAway((static_cast<double>(H) - b) * 0.5);
    // A large scale could round the size down to 0, so at least one pixel is kept.
    const int32_t w = std::max(RoundAway(v / scale), 1), h = std::max(RoundAway(b / scale), 1);
    const double x = params.getFloatRelative(L"X", static_cast<double>(xs / 2));
    const double y = params.getFloatRelative(L"Y", static_cast<double>(ys / 2));
    // Far-off positions stay at the edge of the integers scale reads.
    auto within = [](int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); };
    ZoomRect rect{};
    rect.x1 = within(int64_t{Truncated(u * x + f)} - w / 2);
    rect.y1 = within(int64_t{Truncated(u * y + g)} - h / 2);
    // Counted from the limited x1, so the width stays w unless x2 itself meets the limit.
    rect.x2 = within(int64_t{rect.x1} + w - 1);
    rect.y2 = within(int64_t{rect.y1} + h - 1);
    return rect;
}

// The scale parameters: the rectangle and size, the method only when the caller named
// one, the background and padding values (colour and index only when given, since
// their defaults mean none).
void FillScaleParams(ParamSet& to, const ParamSet& from, const ZoomRect& rect)
{
    to.setInt(L"Xs", from.getInt(L"Xs"));
    to.setInt(L"Ys", from.getInt(L"Ys"));
    to.setInt(L"X1", rect.x1);
    to.setInt(L"Y1", rect.y1);
    to.setInt(L"X2", rect.x2);
    to.setInt(L"Y2", rect.y2);
    if (const wchar_t* alg = nullptr; ParamSetFindText(&from, L"Alg", &alg) && alg)
        to.setText(L"Alg", alg);
    to.setInt(L"PreserveBackgroundCutoff", from.getInt(L"PreserveBackgroundCutoff"));
    to.setBool(L"PreserveBackground", from.getBool(L"PreserveBackground"));
    bool given = false;
    int64_t colour = from.getColor(L"PadColor", &given);
    if (given)
        to.setColor(L"PadColor", static_cast<uint64_t>(colour));
    int64_t index = from.getInt64(L"PadIndex", &given);
    if (given)
        to.setInt64(L"PadIndex", index);
    to.setInt(L"Transparency", from.getInt(L"Transparency"));
}

ErrorCode Zoom(PipeContext* context)
{
    ParamSet& params = *context->params;
    const double scale = params.getFloat(L"Scale");
    // Written as a negation so that NaN is refused as well.
    if (!(scale > 0))
        return PipeContextSetError(context, kErrParameterBad, L"Parameter \"scale\" must be greater than 0.");
    PipeObj* object = context->target;
    ZoomRect rect = ZoomRectangle(params, object->getWidth(), object->getHeight(), scale);
    PipeContext* raw = nullptr;
    if (ErrorCode code = PipeContextCreate(&raw, nullptr); code != kErrNone)
        return code;
    // Owns the new context from here on, so the early returns below release it.
    PipeContextPtr inner(raw);
    FillScaleParams(*inner->params, params, rect);
    if (ErrorCode code = DeclareScaleParams(0, inner.get()); code != kErrNone)
        return code;
    std::wstring message;
    if (int code = inner->params->validate(nullptr, &message); code != kErrNone) {
        if (message.empty())
            return code;
        // The message goes in as an argument, so a percent sign in it is not read as a format
        // directive.
        return PipeContextSetError(context, code, L"%ls", message.c_str());
    }
    inner->target = object;
    int result = ScaleExecute(0, inner.get());
    // scale may have replaced a lone raster, also on its way to a failure.
    context->target = inner->target;
    // Cleared before inner is destroyed, which leaves the object to the caller's context alone.
    inner->target = nullptr;
    if (result != kErrNone && inner->errorMessage)
        PipeContextSetErrorText(context, result, inner->errorMessage);
    return result;
}

} // namespace

int DeclareZoomParams(uint16_t, PipeContext* context) { return DeclareWithSelection(context, kZoomParams); }

int ZoomExecute(uint16_t, PipeContext* context)
{
    // Zoom uses the context, its parameters and its target without testing them, so these checks
    // must come first.
    if (!context || !context->params)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return Zoom(context); });
}
