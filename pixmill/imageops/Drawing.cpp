/*
 * Turns the parameters of a drawing command into a coverage mask and composes that mask in one
 * colour onto the selected rasters. The Execute functions validate their parameters, work out the
 * geometry and hand DrawShape a lambda that calls a rasteriser; DrawShape owns the resulting mask
 * and passes it to ComposeDrawing. There the selected rasters are walked and PlaceRaster draws the
 * mask on each, so a shape is rasterised once however many rasters are selected.
 */
#include "pixmill/imageops/Drawing.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/Placement.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>

namespace {

constexpr uint64_t kInt = kParamTypeInt, kFloat = kParamTypeFloat, kBool = kParamTypeBool, kText = kParamTypeText;
constexpr uint64_t kEnd = kParamTypeEnd;

// The Execute functions read these names without the leading exclamation mark: !X1 is fetched as
// X1.
const ParamTableEntry kLineParams[] = {
    {kInt, L"!X1", 0, 0, 0, nullptr, nullptr, 0},     {kInt, L"!Y1", 0, 0, 0, nullptr, nullptr, 0},
    {kInt, L"!X2", 0, 0, 0, nullptr, nullptr, 0},     {kInt, L"!Y2", 0, 0, 0, nullptr, nullptr, 0},
    {kFloat, L"Width", 1, 0, 0, nullptr, nullptr, 0}, {kBool, L"Smooth", 0, 0, 0, nullptr, nullptr, 0},
    {kEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

const ParamTableEntry kRectangleParams[] = {
    {kInt, L"!X", 0, 0, 0, nullptr, nullptr, 0},      {kInt, L"!Y", 0, 0, 0, nullptr, nullptr, 0},
    {kInt, L"!Xs", 0, 0, 0, nullptr, nullptr, 0},     {kInt, L"!Ys", 0, 0, 0, nullptr, nullptr, 0},
    {kFloat, L"Width", 1, 0, 0, nullptr, nullptr, 0}, {kFloat, L"Angle", 0, 0, 0, nullptr, nullptr, 0},
    {kBool, L"Smooth", 0, 0, 0, nullptr, nullptr, 0}, {kBool, L"Fill", 0, 0, 0, nullptr, nullptr, 0},
    {kEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

const ParamTableEntry kPolygonParams[] = {
    {kText, L"!Points", 0, 0, 0, nullptr, nullptr, 0}, {kFloat, L"Width", 1, 0, 0, nullptr, nullptr, 0},
    {kBool, L"Smooth", 0, 0, 0, nullptr, nullptr, 0},  {kBool, L"Fill", 0, 0, 0, nullptr, nullptr, 0},
    {kEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

const ParamTableEntry kEllipseParams[] = {
    {kInt, L"!X", 0, 0, 0, nullptr, nullptr, 0},      {kInt, L"!Y", 0, 0, 0, nullptr, nullptr, 0},
    {kInt, L"!Rx", 0, 0, 0, nullptr, nullptr, 0},     {kInt, L"!Ry", 0, 0, 0, nullptr, nullptr, 0},
    {kFloat, L"Width", 1, 0, 0, nullptr, nullptr, 0}, {kBool, L"Smooth", 0, 0, 0, nullptr, nullptr, 0},
    {kBool, L"Fill", 0, 0, 0, nullptr, nullptr, 0},   {kEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

const ParamTableEntry kArcParams[] = {
    {kInt, L"!X", 0, 0, 0, nullptr, nullptr, 0},
    {kInt, L"!Y", 0, 0, 0, nullptr, nullptr, 0},
    {kInt, L"!Rx", 0, 0, 0, nullptr, nullptr, 0},
    {kInt, L"!Ry", 0, 0, 0, nullptr, nullptr, 0},
    {kFloat, L"!StartAngle", 0, 0, 0, nullptr, nullptr, 0},
    {kFloat, L"!EndAngle", 0, 0, 0, nullptr, nullptr, 0},
    {kFloat, L"Width", 1, 0, 0, nullptr, nullptr, 0},
    {kBool, L"Smooth", 0, 0, 0, nullptr, nullptr, 0},
    {kBool, L"Fill", 0, 0, 0, nullptr, nullptr, 0},
    {kBool, L"WarpAngles", 0, 0, 0, nullptr, nullptr, 0},
    {kEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// Instantiated once per table, which gives each row of kDrawCommands its own function pointer. The
// placement parameters are declared first, and an error there stops before the shape's own table.
template <const ParamTableEntry* Table>
int DeclareShape(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    int result = DeclarePlacementParams(context->params);
    return result != kErrNone ? result : DeclareParameters(context->params, Table);
}

struct DrawRow {
    const wchar_t* name;
    PipeCommandExecute execute;
    PipeCommandDeclare declare;
};

// Ties a command name to its execute function and its parameter table. A new shape needs a row
// here; RegisterDrawCommands walks the same rows to add and to remove.
const DrawRow kDrawCommands[] = {
    {L"line", ExecuteLine, DeclareShape<kLineParams>},
    {L"rectangle", ExecuteRectangle, DeclareShape<kRectangleParams>},
    {L"polygon", ExecutePolygon, DeclareShape<kPolygonParams>},
    {L"ellipse", ExecuteEllipse, DeclareShape<kEllipseParams>},
    {L"arc", ExecuteArc, DeclareShape<kArcParams>},
};

using MaskPtr = std::unique_ptr<Raster>;

// The mask made by make (a rasteriser's call), then drawn; the mask is freed in every case.
template <class Make>
int DrawShape(PipeContext* context, Make make)
{
    // The pointer goes into mask before the result is looked at, so a raster that a failing
    // rasteriser has already stored is freed as well.
    Raster* raw = nullptr;
    ErrorCode result = make(&raw);
    MaskPtr mask(raw);
    if (result != kErrNone)
        return result;
    return ComposeDrawing(context, mask.get());
}

// A float parameter that must be a number: NaN is 13 before anything is made.
bool ReadNumber(const ParamSet& params, const wchar_t* name, double* value)
{
    *value = ReadFloatParam(params, name);
    // Infinity passes this test, so callers that turn angles into geometry check isfinite
    // themselves.
    return !std::isnan(*value);
}

int CheckContext(PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return context->target ? kErrNone : kErrNoMedia;
}

// The foreground colour of a raster as the colour drawn when the caller gave none.
uint64_t ForegroundColour(const Raster& raster)
{
    uint8_t working[8] = {};
    const RasterType type = raster.rasterType;
    if (type == kRasterTypeRGBA32 || type == kRasterTypeCMYKA40) {
        std::memcpy(working, &raster.foreColor, sizeof working);
    } else {
        // Other types store the colour in their own pixel format and need the converter. Without
        // one, or with an identity converter, the stored bytes are taken as the working form.
        const PixelConverterPair* pair = FindPixelConverter(type, 0);
        uint64_t stored = raster.foreColor;
        if (!pair || IsIdentityConverter(pair->toWorking))
            std::memcpy(working, &stored, sizeof working);
        else
            pair->toWorking(working, &stored, nullptr, raster.palette);
    }
    uint64_t colour = 0;
    std::memcpy(&colour, working, sizeof colour);
    // Keeps four bytes for CMYK and three otherwise, which drops an alpha byte: 0x80FF0000 from an
    // RGBA-32 raster gives 0xFF0000.
    return raster.colorModel() == kColorModelCMYK ? colour & 0xFFFFFFFFu : colour & 0xFFFFFFu;
}

// One number token: an optional sign first, then digits; 1 to 127 characters.
bool ReadToken(const wchar_t*& p, int32_t* value)
{
    const wchar_t* start = p;
    if (*p == L'-' || *p == L'+')
        ++p;
    while (*p >= L'0' && *p <= L'9')
        ++p;
    const size_t length = static_cast<size_t>(p - start);
    if (length < 1 || length > 127)
        return false;
    std::string token(start, p);
    // Too large a number saturates here or in the clamp below, so 99999999999 ends as INT32_MAX
    // whether long has 32 or 64 bits.
    long parsed = std::strtol(token.c_str(), nullptr, 0); // base detection: a leading 0 is octal
    *value = static_cast<int32_t>(std::clamp<long>(parsed, INT32_MIN, INT32_MAX));
    return true;
}

// Swallows what follows the whole part, so a fraction is cut off, not rounded: 12.75 is read as 12
// and -1.9 as -1. Blanks before the comma or semicolon go the same way.
void PassNumberTail(const wchar_t*& p)
{
    while (*p && (std::iswspace(static_cast<wint_t>(*p)) || *p == L'.' || (*p >= L'0' && *p <= L'9')))
        ++p;
}

void SkipBlanks(const wchar_t*& p)
{
    while (*p && std::iswspace(static_cast<wint_t>(*p)))
        ++p;
}

} // namespace

void RegisterDrawCommands(bool add)
{
    for (const DrawRow& row : kDrawCommands)
        RegisterPipeCommand(0, 1, 1, row.name, row.execute, row.declare, add);
}

// Reads pairs until the text ends. On a malformed pair the points read before it stay in the
// vector, so callers must look at the result before using them.
ErrorCode ParsePoints(const wchar_t* text, std::vector<ShapePoint>* points)
{
    if (!text || !points)
        return kErrParameterBad;
    points->clear();
    const wchar_t* p = text;
    for (;;) {
        SkipBlanks(p);
        // The text may end wherever a pair could begin, which makes a closing semicolon legal:
        // "1,2;" is one point, while "1,2;3" fails.
        if (*p == 0)
            return kErrNone;
        ShapePoint point;
        if (!ReadToken(p, &point.x))
            return kErrParameterBad;
        PassNumberTail(p);
        if (*p != L',')
            return kErrParameterBad;
        ++p;
        SkipBlanks(p);
        if (!ReadToken(p, &point.y))
            return kErrParameterBad;
        PassNumberTail(p);
        if (*p != L';' && *p != 0)
            return kErrParameterBad;
        points->push_back(point);
        if (*p == L';')
            ++p;
    }
}

// Works on a copy of the parameters, since placement values and colour are overwritten below and
// must not show up in the caller's set. A failure ends the walk with its code; nothing here undoes
// the rasters already drawn.
ErrorCode ComposeDrawing(PipeContext* context, Raster* mask)
{
    if (!context || !context->params || !mask)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        PipeIter* rawIter = nullptr;
        ErrorCode result = PipeIterCreate(&rawIter, context->target, context->params, 0, kPipeObjRaster);
        PipeIterPtr iter(rawIter);
        if (result != kErrNone)
            return result;
        ParamSet* rawCopy = nullptr;
        result = ParamSetCopy(&rawCopy, context->params);
        ParamSetPtr params(rawCopy);
        if (result != kErrNone)
            return result;
        params->setInt(L"HandleX", 0); // Left
        params->setInt(L"HandleY", 0); // Top
        // In the command's own parameters X and Y may describe the shape, such as a rectangle's
        // corner. The placement needs the mask's origin instead, which line width or rotation can
        // move.
        params->setInt(L"X", mask->left);
        params->setInt(L"Y", mask->top);
        // Settled before the loop, because the loop itself stores Color in the copy: asked again
        // for the second raster, the test would find the first raster's colour and keep it.
        const bool ownColour = !params->has(L"Color") && !params->has(L"Index");
        for (;;) {
            PipeObj* object = nullptr;
            PipeObj* selection = nullptr;
            iter->next(&object, &selection, nullptr);
            if (!object)
                return kErrNone;
            auto* raster = object->type == kPipeObjRaster ? dynamic_cast<Raster*>(object) : nullptr;
            if (!raster)
                return kErrBadCast;
            if (ownColour)
                params->setColor(L"Color", ForegroundColour(*raster));
            // A selection that is not a raster is ignored, and the shape is placed without a
            // selection mask.
            Raster* selectionMask =
                selection && selection->type == kPipeObjRaster ? static_cast<Raster*>(selection) : nullptr;
            result = PlaceRaster(raster, mask, selectionMask, params.get());
            if (result != kErrNone)
                return result;
        }
    });
}

int ExecuteLine(uint16_t, PipeContext* context)
{
    if (int result = CheckContext(context); result != kErrNone)
        return result;
    const ParamSet& params = *context->params;
    const ShapePoint points[2] = {{params.getInt(L"X1"), params.getInt(L"Y1")},
                                  {params.getInt(L"X2"), params.getInt(L"Y2")}};
    double width = 0;
    if (!ReadNumber(params, L"Width", &width))
        return kErrParameterBad;
    const bool smooth = params.getBool(L"Smooth");
    return DrawShape(context, [&](Raster** out) { return WidePolylineMask(out, 2, points, width, smooth); });
}

int ExecuteRectangle(uint16_t, PipeContext* context)
{
    // Bad sizes and widths are reported before a missing target; calling CheckContext here would
    // reverse that order.
    if (!context || !context->params)
        return kErrParameterMissing;
    const ParamSet& params = *context->params;
    const int32_t x = params.getInt(L"X"), y = params.getInt(L"Y");
    const int32_t xs = params.getInt(L"Xs"), ys = params.getInt(L"Ys");
    double width = 0, angle = 0;
    if (!ReadNumber(params, L"Width", &width) || !ReadNumber(params, L"Angle", &angle))
        return kErrParameterBad;
    const bool smooth = params.getBool(L"Smooth"), fill = params.getBool(L"Fill");
    if (xs < 1 || ys < 1 || width <= 0)
        return kErrParameterBad;
    if (!context->target)
        return kErrNoMedia;
    // Unrotated and filled, the shape is its own bounding box, so no polygon is needed and Smooth
    // has no slanted edge to act on.
    if (fill && angle == 0)
        return DrawShape(context, [&](Raster** out) { return SolidMask(out, x, y, xs, ys); });
    if (!std::isfinite(angle))
        return kErrParameterBad;
    const double radians = angle * 3.14159265 * 2 / 360;
    const double c = std::cos(radians), s = std::sin(radians);
    // Corners in 64 bits and clamped, so a far corner is a mask too large, never a wrap.
    auto corner = [](double v) {
        return static_cast<int32_t>(std::clamp(std::trunc(v), double(INT32_MIN), double(INT32_MAX)));
    };
    // The sizes count pixels, so the far corners lie xs - 1 and ys - 1 away. With x 10, y 20, xs
    // 5, ys 3 and no angle they are (14,20), (14,22) and (10,22); at 90 degrees they become
    // (10,24), (8,24) and (8,20).
    const ShapePoint p0{x, y};
    const ShapePoint p1{corner(x + std::trunc((xs - 1.0) * c)), corner(y + std::trunc(s * (xs - 1.0)))};
    // One truncated offset serves both p2 and p3, so opposite sides stay parallel and equally
    // long; truncating each corner separately could skew them by a pixel.
    const double a = std::trunc(-s * (ys - 1.0)), b = std::trunc((ys - 1.0) * c);
    const ShapePoint p2{corner(p1.x + a), corner(p1.y + b)};
    const ShapePoint p3{corner(x + a), corner(y + b)};
    const ShapePoint corners[5] = {p0, p1, p2, p3, p0};
    if (fill)
        return DrawShape(context, [&](Raster** out) { return FilledPolygonMask(out, 5, corners, smooth); });
    return DrawShape(context, [&](Raster** out) { return WidePolylineMask(out, 5, corners, width, smooth); });
}

int ExecutePolygon(uint16_t, PipeContext* context)
{
    if (int result = CheckContext(context); result != kErrNone)
        return result;
    const ParamSet& params = *context->params;
    double width = 0;
    if (!ReadNumber(params, L"Width", &width))
        return kErrParameterBad;
    const bool smooth = params.getBool(L"Smooth"), fill = params.getBool(L"Fill");
    std::vector<ShapePoint> points;
    const wchar_t* text = params.getText(L"Points");
    // A missing text is parsed as an empty one, which yields no points, so both end in the same
    // error.
    if (ParsePoints(text ? text : L"", &points) != kErrNone || points.empty())
        return PipeContextSetErrorText(context, kErrParameterBad, L"Points holds no list of x,y pairs");
    // Only a filled shape is closed here: 1,1;5,1;5,5 gains a fourth point equal to the first,
    // while the outline of the same list is passed on with three points.
    if (fill) {
        if (points.back().x != points.front().x || points.back().y != points.front().y)
            points.push_back(points.front());
        return DrawShape(context,
                         [&](Raster** out) { return FilledPolygonMask(out, points.size(), points.data(), smooth); });
    }
    return DrawShape(context,
                     [&](Raster** out) { return WidePolylineMask(out, points.size(), points.data(), width, smooth); });
}

namespace {

// Body of both the ellipse and the arc command. Bad radii, widths or angles are reported before a
// missing target.
int DrawEllipse(PipeContext* context, bool arc)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    const ParamSet& params = *context->params;
    const int32_t x = params.getInt(L"X"), y = params.getInt(L"Y");
    const int32_t rx = params.getInt(L"Rx"), ry = params.getInt(L"Ry");
    double width = 0, start = 0, end = 0;
    if (!ReadNumber(params, L"Width", &width))
        return kErrParameterBad;
    // The ellipse table does not declare the angles, so they are read for an arc only.
    if (arc && (!ReadNumber(params, L"StartAngle", &start) || !ReadNumber(params, L"EndAngle", &end)))
        return kErrParameterBad;
    const bool smooth = params.getBool(L"Smooth"), fill = params.getBool(L"Fill");
    if (rx <= 0 || ry <= 0 || width <= 0 || (arc && (!std::isfinite(start) || !std::isfinite(end))))
        return kErrParameterBad;
    if (!context->target)
        return kErrNoMedia;
    ArcFilter filter;
    if (arc) {
        filter.smooth = smooth;
        BuildArcFilter(&filter, start, end, rx, ry, params.getBool(L"WarpAngles"));
    }
    // Null for a full ellipse. Otherwise it points at the local filter, which works because
    // DrawShape calls the lambda before this function returns.
    const ArcFilter* cut = arc ? &filter : nullptr;
    if (fill)
        return DrawShape(context, [&](Raster** out) { return FilledEllipseMask(out, x, y, rx, ry, smooth, cut); });
    return DrawShape(context, [&](Raster** out) { return EllipseOutlineMask(out, x, y, rx, ry, width, smooth, cut); });
}

} // namespace

int ExecuteEllipse(uint16_t, PipeContext* context) { return DrawEllipse(context, false); }
int ExecuteArc(uint16_t, PipeContext* context) { return DrawEllipse(context, true); }
