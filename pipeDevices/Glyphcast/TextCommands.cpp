/*
 * Implements the five text commands, each as a function that declares its parameters, a handler
 * that reads them back by name, and a descriptor that ties both to the command's name. drawText
 * renders a coverage mask for each target raster, composites it there and leaves a cursor on the
 * raster for later appended text. makeText replaces the context's target with a newly rendered
 * raster. The other three open a font through TextLayout and return numbers without rendering
 * anything. The parameter names are shared with RenderText, which reads most of them itself, so a
 * name must change in both places.
 */
#include "pipeDevices/Glyphcast/TextCommands.h"

#include "pipeDevices/Glyphcast/RenderText.h"
#include "sdk/glue/HostCalls.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace glyphcast {

namespace {

// ---- Parameter tables ------------------------------------------------------------------

constexpr ParamEnumItem kJustifyNames[] = {{kJustifyLeft, L"Left"},
                                           {kJustifyCenter, L"Center"},
                                           {kJustifyRight, L"Right"},
                                           {kJustifyJustified, L"Justified"},
                                           {0, nullptr}};

// clang-format off
#define ROW(type, name, value, low, high) {type, name, value, low, high, nullptr, nullptr, 0}
#define END_ROW {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0}
// Shared by drawText and makeText. The code reads "!Text" as "Text", without the mark. The default
// of 1.5 for Line is repeated where the layouts are filled, and the upper limit of 4 for
// SmoothFactor matches the clamp in RenderText.cpp, so these must be changed together.
const ParamTableEntry kTextParams[] = {
    ROW(kParamTypeText,  L"!Text",        0,   0,    0),
    ROW(kParamTypeColor, L"Color",        0,   0,    0),
    ROW(kParamTypeText,  L"Font",         0,   0,    0),
    ROW(kParamTypeText,  L"Style",        0,   0,    0),
    ROW(kParamTypeInt,   L"Size",         12,  1,    4095),
    {kParamTypeEnum,     L"Justify",      1,   0,    0, kJustifyNames, nullptr, 0},
    ROW(kParamTypeInt,   L"Wrap",         0,   0,    100000),
    ROW(kParamTypeInt,   L"Spacing",      0,   -500, 500),
    ROW(kParamTypeFloat, L"Angle",        0,   0,    0),
    ROW(kParamTypeFloat, L"Line",         1.5, 0.1,  10),
    ROW(kParamTypeBool,  L"Smooth",       0,   0,    0),
    ROW(kParamTypeBool,  L"ClearType",    0,   0,    0),
    ROW(kParamTypeBool,  L"Kern",         1,   0,    0),
    ROW(kParamTypeBool,  L"Baseline",     0,   0,    0),
    ROW(kParamTypeFloat, L"Dpi",          0,   0,    10000),
    ROW(kParamTypeInt,   L"SmoothFactor", 0,   0,    4),
    END_ROW};
// Holds only what drawText adds; position and handles come from the placement parameters declared
// after it.
const ParamTableEntry kDrawTextParams[] = {ROW(kParamTypeBool, L"Append", 0, 0, 0), END_ROW};
// Whether FillColor was given at all decides between an opaque and a transparent result, so its
// default value is not used as a fill.
const ParamTableEntry kMakeTextParams[] = {
    ROW(kParamTypeColor,      L"FillColor", 4294967295.0, 0, 0),
    ROW(kParamTypeRasterType, L"RType",     2,            0, 0),
    ROW(kParamTypeBool,       L"FitText",   0,            0, 0),
    END_ROW};
const ParamTableEntry kInfoTextParams[] = {
    ROW(kParamTypeText, L"Font",  0,  0, 0),
    ROW(kParamTypeText, L"Style", 0,  0, 0),
    ROW(kParamTypeInt,  L"Size",  12, 1, 4095),
    END_ROW};
// The ranges repeat those of kTextParams, so a text that can be drawn can also be measured. Angle,
// Dpi and SmoothFactor are left out, as sizes are taken unrotated and without supersampling.
const ParamTableEntry kSizeTextParams[] = {
    ROW(kParamTypeText,  L"!Text",     0,   0,    0),
    ROW(kParamTypeText,  L"Font",      0,   0,    0),
    ROW(kParamTypeText,  L"Style",     0,   0,    0),
    ROW(kParamTypeInt,   L"Size",      12,  1,    4095),
    {kParamTypeEnum,     L"Justify",   1,   0,    0, kJustifyNames, nullptr, 0},
    ROW(kParamTypeInt,   L"Wrap",      0,   0,    100000),
    ROW(kParamTypeInt,   L"Spacing",   0,   -500, 500),
    ROW(kParamTypeFloat, L"Line",      1.5, 0.1,  10),
    ROW(kParamTypeBool,  L"Smooth",    0,   0,    0),
    ROW(kParamTypeBool,  L"ClearType", 0,   0,    0),
    ROW(kParamTypeBool,  L"Kern",      1,   0,    0),
    END_ROW};
// No Wrap, Line or Justify, since the result is caret positions along a single line.
const ParamTableEntry kMeasureTextParams[] = {
    ROW(kParamTypeText,  L"!Text",     0,  0,    0),
    ROW(kParamTypeText,  L"Font",      0,  0,    0),
    ROW(kParamTypeText,  L"Style",     0,  0,    0),
    ROW(kParamTypeInt,   L"Size",      12, 1,    4095),
    ROW(kParamTypeInt,   L"Spacing",   0,  -500, 500),
    ROW(kParamTypeBool,  L"Smooth",    0,  0,    0),
    ROW(kParamTypeBool,  L"ClearType", 0,  0,    0),
    ROW(kParamTypeBool,  L"Kern",      1,  0,    0),
    END_ROW};
#undef ROW
#undef END_ROW
// clang-format on

int DeclareTables(PipeContext* context, std::initializer_list<const ParamTableEntry*> tables)
{
    if (!context)
        return kErrParameterMissing;
    // Stops at the first table that is refused and returns its code; the tables before it stay
    // declared.
    for (const ParamTableEntry* table : tables)
        if (int code = oxsdk::CallForCode(&OxSDK_PipeCmdSuite::DeclareParams, context->params, table); code != kErrNone)
            return code;
    return kErrNone;
}

int DeclareDrawTextParams(uint16_t, PipeContext* context)
{
    if (int code = DeclareTables(context, {kTextParams, kDrawTextParams}); code != kErrNone)
        return code;
    return oxsdk::CallForCode(&OxSDK_PipeCmdSuite::DeclarePlacementParams, context->params);
}

int DeclareMakeTextParams(uint16_t, PipeContext* context)
{
    return DeclareTables(context, {kTextParams, kMakeTextParams});
}
int DeclareInfoTextParams(uint16_t, PipeContext* context) { return DeclareTables(context, {kInfoTextParams}); }
int DeclareSizeTextParams(uint16_t, PipeContext* context) { return DeclareTables(context, {kSizeTextParams}); }
int DeclareMeasureTextParams(uint16_t, PipeContext* context) { return DeclareTables(context, {kMeasureTextParams}); }

// ---- drawText ----------------------------------------------------------------------------

constexpr const wchar_t* kCursorName = L"_drawtext_cursor_";

// Where appended text continues on a raster: after the last glyph, on the last baseline.
struct TextCursor {
    int32_t x;
    int32_t y;
};

// Serves as the attachment's copy function and, with a null item, as the allocator for a new
// cursor. In that case the memory is not initialised, and the caller must set both fields.
void* CopyTextCursor(void* item)
{
    auto* copy = static_cast<TextCursor*>(oxsdk::CallForValue(&OxSDK_UtilSuite::Malloc, nullptr, sizeof(TextCursor)));
    if (copy && item)
        std::memcpy(copy, item, sizeof(TextCursor));
    return copy;
}

// The counterpart of the host allocation in CopyTextCursor; plain delete or free would not match
// it.
void FreeTextCursor(void* item) { oxsdk::FreeHostMemory(item); }

// A colour from a value in the raster's own pixel form.
uint64_t PixelColour(Raster* raster, const RasterInfo& info, uint64_t value)
{
    // Lays the value out lowest byte first: 0x0102 becomes the bytes 2, 1. The bound of 8 keeps
    // wider pixel types inside the buffer, and the bytes past the value's pixel stay 0.
    const int bytes = info.typeInfo ? info.typeInfo->bytesPerPixel : 4;
    uint8_t pixel[8] = {};
    for (int i = 0; i < bytes && i < 8; ++i)
        pixel[i] = static_cast<uint8_t>(value >> (8 * i));
    uint64_t colour = 0;
    oxsdk::CallVoid(&OxSDK_RasterSuite::PixelToColor, raster, pixel, &colour);
    return colour;
}

uint64_t TextColour(PipeContext* context, Raster* raster, const RasterInfo& info)
{
    // Color goes before Index, and without either the raster's own foreground colour is used.
    // Index is a raw pixel value, so it takes the same conversion as the foreground colour.
    if (ParamGiven(context, L"Color"))
        return static_cast<uint64_t>(
            oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetColor, int64_t(-1), context->params, L"Color"));
    if (ParamGiven(context, L"Index"))
        return PixelColour(raster, info, static_cast<uint64_t>(ParamInt(context, L"Index")));
    return PixelColour(raster, info, info.foreColor);
}

using ParamHolder = oxsdk::HostHolder<ParamSet, &OxSDK_PipeCmdSuite::Dispose>;

// Places the text raster on one raster and moves its cursor.
int DrawOnRaster(PipeContext* context, Raster* raster, RenderOutput& text)
{
    // Null until a text has been drawn on this raster, in which case Append has no effect.
    auto* cursor = static_cast<TextCursor*>(
        oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetAttachment, nullptr, oxsdk::AsPipeObj(raster), kCursorName));
    RasterInfo info{};
    info.size = sizeof info;
    if (int code = oxsdk::CallForCode(&OxSDK_RasterSuite::GetInfo, raster, &info); code != kErrNone)
        return code;
    const uint64_t colour = TextColour(context, raster, info);
    // A one-sample result carries coverage only, so the colour passed here does not reach its
    // pixels; Composite applies it from the parameter set.
    if (int code = RenderText(context, &info, text, colour, true, 0, kRasterTypeAlpha8); code != kErrNone)
        return code;
    // The changes below hold for one raster only. Made on a copy, they leave the context's
    // parameters as the script gave them for the next raster of the loop.
    ParamHolder copy;
    if (int code = oxsdk::CallForCode(&OxSDK_PipeCmdSuite::Copy, &copy, context->params); code != kErrNone)
        return code;
    ParamSet* set = copy.get();
    // The mask has no colour of its own, so the foreground colour must be named when the script
    // chose none.
    if (!ParamGiven(context, L"Index") && !ParamGiven(context, L"Color"))
        oxsdk::CallForCode(&OxSDK_PipeCmdSuite::SetColor, set, L"Color", colour);
    oxsdk::CallForCode(&OxSDK_PipeCmdSuite::SetInt, set, L"Ascent", text.ascent);
    // Composite reports in these two where it really put the text, after handles and other
    // placement. They start at 0 so that the values read back below are defined.
    oxsdk::CallForCode(&OxSDK_PipeCmdSuite::SetInt, set, L"__effective_x__", 0);
    oxsdk::CallForCode(&OxSDK_PipeCmdSuite::SetInt, set, L"__effective_y__", 0);
    // Continues after the earlier text. With the handle at the top left, taking the ascent off the
    // cursor's baseline aligns both texts even when their font sizes differ: baseline 50 and
    // ascent 12 give Y = 38.
    if (cursor && ParamBool(context, L"Append")) {
        oxsdk::CallForCode(&OxSDK_PipeCmdSuite::SetText, set, L"HandleX", L"left");
        oxsdk::CallForCode(&OxSDK_PipeCmdSuite::SetText, set, L"HandleY", L"top");
        oxsdk::CallForCode(&OxSDK_PipeCmdSuite::SetInt, set, L"X", text.topLeft[0] + cursor->x);
        oxsdk::CallForCode(&OxSDK_PipeCmdSuite::SetInt, set, L"Y", cursor->y - text.ascent);
    }
    if (int code = oxsdk::CallForCode(&OxSDK_RasterSuite::Composite, raster, text.raster, nullptr, set);
        code != kErrNone)
        return code;
    const int effX = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, 0, set, L"__effective_x__");
    const int effY = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, 0, set, L"__effective_y__");
    if (!cursor) {
        cursor = static_cast<TextCursor*>(CopyTextCursor(nullptr));
        if (!cursor)
            return kErrInsufficientMemory;
        cursor->x = cursor->y = 0;
        // Once attached, the cursor belongs to the raster, which copies and frees it through the
        // two functions. If attaching fails it is still owned here and has to be freed.
        if (int code = oxsdk::CallForCode(&OxSDK_PipeObjSuite::SetAttachment, oxsdk::AsPipeObj(raster), kCursorName,
                                          static_cast<void*>(cursor), CopyTextCursor, FreeTextCursor);
            code != kErrNone) {
            FreeTextCursor(cursor);
            return code;
        }
    }
    // From positions in the laid-out text to positions on the raster. end[1] is the top of the
    // last line, so adding the ascent gives its baseline: 18 + 20 + 12 = 50 for a text placed at y
    // = 20. The x loses the columns trimmed at the left and the last line's overhang.
    cursor->x = text.end[0] + effX - text.topLeft[0] - text.overhang;
    cursor->y = text.end[1] + effY + text.ascent;
    return kErrNone;
}

int DrawTextCommand(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    const wchar_t* text = ParamText(context, L"Text");
    // An empty text is a success that touches no raster, though a missing target has already been
    // reported by then.
    if (!text || !*text)
        return kErrNone;
    auto iterSuite = oxsdk::SuiteRecord<OxSDK_PipeIterSuite>();
    if (!iterSuite)
        return kErrInterfaceNotAvailable;
    PipeIter* iter = nullptr;
    int code = iterSuite->New(&iter, context, 0, kPipeObjRaster);
    if (code != kErrNone)
        return code;
    PipeObj* next = nullptr;
    // The first raster is fetched outside the loop so that an empty selection is reported as
    // missing media, while running out of rasters later is the normal end.
    code = iterSuite->Next(iter, nullptr, &next);
    if (code == kErrNone && !next)
        code = kErrNoMedia;
    // One output serves all rasters: RenderText frees the previous mask on each round, and the
    // last one is freed after the loop.
    RenderOutput rendered;
    while (code == kErrNone && next) {
        code = DrawOnRaster(context, oxsdk::AsRaster(next), rendered);
        if (code == kErrNone)
            code = iterSuite->Next(iter, nullptr, &next);
    }
    if (rendered.raster)
        oxsdk::CallVoid(&OxSDK_RasterSuite::Dispose, rendered.raster);
    // The iterator is given the loop's result and has the last word on the code returned. Every
    // path after New must come through here, or the iterator leaks.
    return iterSuite->Dispose(iter, code);
}

// ---- makeText ----------------------------------------------------------------------------

int MakeTextType(int requested)
{
    // CMYK requests get a type with alpha, gray stays one sample, and everything else becomes
    // RGBA.
    switch (requested) {
    case kRasterTypeCMYK32:
    case kRasterTypeCMYKA40:
        return kRasterTypeCMYKA40;
    case kRasterTypeGray8:
        return kRasterTypeGray8;
    default:
        return kRasterTypeRGBA32;
    }
}

int MakeTextCommand(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    // The old target is gone before rendering starts, so a command that fails later leaves the
    // context with no target rather than the old one.
    oxsdk::CallForCode(&OxSDK_PipeObjSuite::DisposeAndClear, &context->target);
    context->target = nullptr;
    const int rasterType = MakeTextType(
        oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetRasterType, int(kRasterTypeRGBA32), context->params, L"RType"));
    // White in both models: full samples in RGB, no ink in CMYK.
    uint64_t colour = rasterType == kRasterTypeCMYKA40 ? 0 : 0xFFFFFF;
    if (ParamGiven(context, L"Color"))
        colour = static_cast<uint64_t>(
            oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetColor, int64_t(-1), context->params, L"Color"));
    const bool filled = ParamGiven(context, L"FillColor");
    const uint64_t fill = filled ? static_cast<uint64_t>(oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetColor, int64_t(-1),
                                                                             context->params, L"FillColor"))
                                 : 0;
    RenderOutput rendered;
    // Without a fill, the coverage becomes the alpha channel; with one, the text is blended over
    // the fill and the result is opaque.
    const int code = RenderText(context, nullptr, rendered, colour, !filled, fill, rasterType);
    // Nothing to free here, since RenderText sets the raster only when it succeeds.
    if (code != kErrNone)
        return code;
    context->target = oxsdk::AsPipeObj(rendered.raster);
    return kErrNone;
}

// ---- infoText, sizeText, measureText -------------------------------------------------------

// A layout at 72 dpi with the measuring options of the command, its font opened.
int OpenMeasuringLayout(PipeContext* context, TextLayout& layout, bool wrapping)
{
    layout.context = context;
    layout.justify = ParamInt(context, L"Justify");
    layout.line = ParamGiven(context, L"Line") ? ParamFloat(context, L"Line") : 1.5;
    if (!(layout.line > 0))
        layout.line = 1.5;
    layout.kern = ParamBool(context, L"Kern");
    layout.spacing = ParamInt(context, L"Spacing");
    layout.smooth = ParamBool(context, L"Smooth");
    layout.clearType = ParamBool(context, L"ClearType");
    // With a width of 0, measureText gets no wrapping.
    layout.wrap = wrapping ? ParamInt(context, L"Wrap") : 0;
    // Can be null; the callers test it after this returns, so a font error is reported before a
    // missing text.
    layout.text = ParamText(context, L"Text");
    return layout.OpenFont();
}

int ReturnDictionary(PipeContext* context, std::initializer_list<std::pair<const wchar_t*, int>> values)
{
    StringDict* dict = oxsdk::CallForValue(&OxSDK_UtilSuite::NewDictionary, static_cast<StringDict*>(nullptr), 0);
    if (!dict)
        return kErrInterfaceNotAvailable;
    for (const auto& [key, value] : values)
        oxsdk::CallVoid(&OxSDK_UtilSuite::DictionarySetInt, dict, key, value);
    // On success the context takes over the dictionary. Only a refused one is still ours to free.
    const int code = oxsdk::CallForCode(&OxSDK_PipeContextSuite::ReturnDict, context, dict);
    if (code != kErrNone)
        oxsdk::CallVoid(&OxSDK_UtilSuite::FreeDictionary, dict);
    return code;
}

int InfoTextCommand(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    TextLayout layout;
    layout.context = context;
    // Needs no text: the figures describe the font itself, chosen by the context's parameters.
    if (int code = layout.OpenFont(); code != kErrNone)
        return code;
    const fonts::TextMetrics& m = layout.font->Metrics();
    return ReturnDictionary(context, {{L"ascent", m.ascent},
                                      {L"descent", m.descent},
                                      {L"height", m.height},
                                      {L"averageWidth", m.aveCharWidth},
                                      {L"maxWidth", m.maxCharWidth},
                                      {L"weight", m.weight},
                                      {L"italic", m.italic},
                                      {L"underlined", m.underlined},
                                      {L"strikeout", m.struckOut},
                                      {L"overhang", m.overhang}});
}

struct TextSize {
    int width = 0, lines = 0, lastHeight = 0;
    // 64 bits, so that the sum can pass INT32_MAX and end the loop in SizePass instead of
    // overflowing.
    int64_t height = 0;
};

// Measures line by line until the text ends or the height no longer fits an int. BreakLine returns
// where the next line starts and may widen wrapWidth, which the caller compares with the original.
TextSize SizePass(TextLayout& layout, int& wrapWidth)
{
    TextSize size;
    std::wstring line;
    for (const wchar_t* position = layout.text; *position && size.height <= INT32_MAX;) {
        int lineSize[2] = {0, 0};
        position = BreakLine(layout, position, line, wrapWidth, lineSize, nullptr, false);
        size.width = std::max(size.width, lineSize[0]);
        size.height += static_cast<int>(lineSize[1] * layout.line * 0.666667);
        size.lastHeight = lineSize[1];
        ++size.lines;
    }
    return size;
}

int SizeTextCommand(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    TextLayout layout;
    if (int code = OpenMeasuringLayout(context, layout, true); code != kErrNone)
        return code;
    if (!layout.text)
        return kErrParameterMissing;
    int wrapWidth = layout.wrap;
    TextSize size = SizePass(layout, wrapWidth);
    // The width grew during the first pass, so earlier lines were broken against a narrower one.
    // The second pass measures them all against the final width, as Render does for drawn text.
    if (layout.wrap > 0 && wrapWidth != layout.wrap)
        size = SizePass(layout, wrapWidth);
    if (layout.line < 1.5)
        size.height += static_cast<int>(size.lastHeight * 1.5 / layout.line - size.lastHeight);
    // The dictionary holds ints, so a larger height is reported as INT32_MAX.
    const int height = static_cast<int>(std::min<int64_t>(size.height, INT32_MAX));
    return ReturnDictionary(context, {{L"width", size.width}, {L"height", height}, {L"lines", size.lines}});
}

int MeasureTextCommand(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    TextLayout layout;
    if (int code = OpenMeasuringLayout(context, layout, false); code != kErrNone)
        return code;
    if (!layout.text)
        return kErrParameterMissing;
    std::wstring line;
    int wrapWidth = 0, size[2] = {0, 0};
    GlyphRun run;
    // A single call with a run to fill, unlike SizePass: here the carets are wanted, not the size.
    BreakLine(layout, layout.text, line, wrapWidth, size, &run, true);
    // An empty text has no carets, but the script still gets a list with one 0.
    const int count = line.empty() ? 1 : static_cast<int>(run.carets.size());
    S32List* list = oxsdk::CallForValue(&OxSDK_UtilSuite::NewS32List, static_cast<S32List*>(nullptr), count);
    if (!list)
        return kErrInsufficientMemory;
    for (int i = 0; i < count; ++i)
        list->values[i] = line.empty() ? 0 : run.carets[i];
    // As with the dictionary, the list is freed here only if the context refused it.
    const int code = oxsdk::CallForCode(&OxSDK_PipeContextSuite::ReturnIntList, context, list);
    if (code != kErrNone)
        oxsdk::FreeHostMemory(list);
    return code;
}

// clang-format off
constexpr uint16_t kDescriptorVersion = 3;
constexpr uint16_t kSubIndex = 1;
// Name, handler and declaring function must belong together, because the handler reads the
// parameters that its partner declared.
const PipeCommandDescriptor kDrawText = {sizeof(PipeCommandDescriptor), kDescriptorVersion, kSubIndex, 0, 0, L"drawText", DrawTextCommand, DeclareDrawTextParams};
const PipeCommandDescriptor kMakeText = {sizeof(PipeCommandDescriptor), kDescriptorVersion, kSubIndex, 0, 0, L"makeText", MakeTextCommand, DeclareMakeTextParams};
const PipeCommandDescriptor kInfoText = {sizeof(PipeCommandDescriptor), kDescriptorVersion, kSubIndex, 0, 0, L"infoText", InfoTextCommand, DeclareInfoTextParams};
const PipeCommandDescriptor kSizeText = {sizeof(PipeCommandDescriptor), kDescriptorVersion, kSubIndex, 0, 0, L"sizeText", SizeTextCommand, DeclareSizeTextParams};
const PipeCommandDescriptor kMeasureText = {sizeof(PipeCommandDescriptor), kDescriptorVersion, kSubIndex, 0, 0, L"measureText", MeasureTextCommand, DeclareMeasureTextParams};
// clang-format on

} // namespace

// The device definition takes this list as its commands. The null marks its end, so a new
// command's descriptor goes in before it.
const PipeCommandDescriptor* const kTextCommands[] = {&kDrawText, &kMakeText,    &kInfoText,
                                                      &kSizeText, &kMeasureText, nullptr};

} // namespace glyphcast
