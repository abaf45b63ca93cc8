/*
 * Draws a source raster or a plain colour onto a target raster through a blend mode, and runs the
 * command that combines the selected rasters with a second image. Composite fetches that image and
 * passes each selected raster to Place, as the target or, with Onto, as the source drawn on a copy
 * of the second image. Place declares and validates the parameters, then fills a BlendJob with an
 * inclusive target rectangle and a source offset for BlendRect. PlaceRaster offers the same step
 * without a command context. Error codes thrown on the way are caught by the guards in the two
 * public entry points.
 */
#include "pixmill/imageops/Placement.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/imageops/BlendModes.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterType.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Place compares with these numbers directly: 1 takes half the source's size off the position, 2
// the whole size, and 3, for HandleY alone, the ascent. Renumbering the lists means changing Place
// too.
constexpr ParamEnumItem kHandleX[] = {{0, L"Left"}, {1, L"Center"}, {2, L"Right"}, {0, nullptr}};
constexpr ParamEnumItem kHandleY[] = {{0, L"Top"}, {1, L"Middle"}, {2, L"Bottom"}, {3, L"Baseline"}, {0, nullptr}};

// The Blend row has no value list here; PlacementTable supplies it in its own copy, which is the
// one to declare from.
const ParamTableEntry kPlacementParams[] = {
    {kParamTypeInt, L"Opacity", 255, 0, 255, nullptr, nullptr, 0},
    {kParamTypeInt, L"Unlock", -1, 0, 16777215, nullptr, nullptr, 0},
    {kParamTypeColor, L"Color", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Index", 0, 0, 16777215, nullptr, nullptr, 0},
    {kParamTypeInt, L"Saturation", 0, 0, 255, nullptr, nullptr, 0},
    {kParamTypeBool, L"Fixalpha", 0, 0, 0, nullptr, nullptr, kParamFlagUndocumented},
    {kParamTypeBool, L"PreserveAlpha", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"IgnoreAlpha", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"IgnoreTransparency", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Tile", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"X", 0, 0, 0, nullptr, nullptr, kParamFlagPercentAllowed},
    {kParamTypeInt, L"Y", 0, 0, 0, nullptr, nullptr, kParamFlagPercentAllowed},
    {kParamTypeEnum, L"HandleX", 1, 0, 0, kHandleX, nullptr, 0},
    {kParamTypeEnum, L"HandleY", 1, 0, 0, kHandleY, nullptr, 0},
    {kParamTypeEnum, L"Blend", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

const ParamTableEntry kCompositeParams[] = {
    {kParamTypeHintText, L"Name", 0, 0, 0, nullptr, L"filename or cachename", 0},
    {kParamTypeBool, L"Onto", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Type", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Detect", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// The table is static data; the blend names come from the blend-mode table.
const ParamTableEntry* PlacementTable()
{
    // The initializer runs once, on first use, even with several threads. The rows are static as
    // well, so the returned pointer stays valid.
    static const ParamTableEntry* table = [] {
        static ParamTableEntry rows[std::size(kPlacementParams)];
        std::copy(std::begin(kPlacementParams), std::end(kPlacementParams), rows);
        for (ParamTableEntry& row : rows) {
            // The end row has a null name, which must be ruled out before the comparison.
            if (row.name && std::wcscmp(row.name, L"Blend") == 0)
                row.enumList = BlendModeNames();
        }
        return rows;
    }();
    return table;
}

// The colour kind a blend cares about: CMYK against everything but alpha.
bool KindsClash(const Raster& target, const Raster& source)
{
    ColorModel t = target.colorModel(), s = source.colorModel();
    if (t == s)
        return false;
    // CMYK against RGB clashes, while CMYK against an alpha raster passes, and so do two different
    // models when neither is CMYK.
    bool eitherCmyk = t == kColorModelCMYK || s == kColorModelCMYK;
    bool eitherAlpha = t == kColorModelAlpha || s == kColorModelAlpha;
    return eitherCmyk && !eitherAlpha;
}

// A raw pixel of the target's type as a working colour.
void IndexToColour(const Raster& target, int64_t index, uint8_t* colour)
{
    // An RGBA-32 pixel already is a working colour, so its bytes are only split, lowest first:
    // 0x80FF0000 becomes 00 00 FF 80.
    if (target.rasterType == kRasterTypeRGBA32) {
        for (int i = 0; i < 4; ++i)
            colour[i] = static_cast<uint8_t>(index >> (8 * i));
        return;
    }
    uint8_t raw[8] = {};
    for (int i = 0; i < 8; ++i)
        raw[i] = static_cast<uint8_t>(index >> (8 * i));
    const PixelConverterPair* pair = FindPixelConverter(target.rasterType, 0);
    if (!pair || !pair->toWorking || IsIdentityConverter(pair->toWorking)) {
        // Five bytes cover the longest working colour, CMYK followed by alpha.
        std::memcpy(colour, raw, 5);
        return;
    }
    // The palette goes along because an index pixel has no colour without it.
    pair->toWorking(colour, raw, nullptr, target.palette);
}

ErrorCode Place(Raster* target, Raster* source, Raster* mask, ParamSet* params)
{
    // A null source means painting with a plain colour, which has no colour model to compare.
    if (source && KindsClash(*target, *source))
        return kErrMixedColorSpaces;
    // Declaring and validating must come before the reads below. As it happens here, a caller of
    // PlaceRaster need not declare anything first.
    int result = DeclarePlacementParams(params);
    if (result != kErrNone)
        return result;
    std::wstring message;
    bool info = false;
    // Only the error code leaves this function; the validation message is dropped.
    if ((result = params->validate(&info, &message)) != kErrNone)
        return result;

    BlendJob job;
    job.target = target;
    job.opacity = params->getInt(L"Opacity");
    job.unlock = params->getInt(L"Unlock");
    bool tile = params->getBool(L"Tile");
    int handleX = params->getInt(L"HandleX");
    int handleY = params->getInt(L"HandleY");
    job.mode = params->getInt(L"Blend");
    // Ascent is not in the parameter table, so it counts only if the caller put it in the set;
    // otherwise the baseline handle acts like the top one.
    int ascent = params->has(L"Ascent") ? params->getInt(L"Ascent") : 0;
    bool colourGiven = false, indexGiven = false;
    int64_t colourValue = params->getColor(L"Color", &colourGiven);
    int64_t index = params->getInt64(L"Index", &indexGiven);
    int saturation = params->getInt(L"Saturation");
    bool preserveAlpha = params->getBool(L"PreserveAlpha");
    bool ignoreAlpha = params->has(L"IgnoreAlpha") && params->getBool(L"IgnoreAlpha");
    // IgnoreAlpha is only a fallback: when IgnoreTransparency is present, its value decides, even
    // if it is false.
    bool ignoreTransparency = params->has(L"IgnoreTransparency") ? params->getBool(L"IgnoreTransparency") : ignoreAlpha;
    if (colourGiven && indexGiven)
        return kErrParametersClash;

    // The job keeps a pointer to this array, so the array has to live until BlendRect returns. A
    // Color of 0x112233 fills it with 33 22 11 and zeros.
    uint8_t colour[8] = {};
    if (indexGiven)
        IndexToColour(*target, index, colour);
    else if (colourGiven)
        for (int i = 0; i < 8; ++i)
            colour[i] = static_cast<uint8_t>(static_cast<uint64_t>(colourValue) >> (8 * i));
    if (colourGiven || indexGiven)
        job.colour = colour;
    // Something must be drawn. Both may be present, and then the job carries the raster and the
    // colour together.
    if (!source && !job.colour)
        return kErrParameterMissing;

    job.flags = (preserveAlpha ? kBlendPreserveAlpha : 0) | (ignoreTransparency ? kBlendIgnoreSourceAlpha : 0) |
                (job.mode == kBlendCopy ? kBlendCopyMode : 0);
    if (job.mode == kBlendDissolve)
        job.argument = 7;
    else if (job.mode == kBlendColorize)
        job.argument = static_cast<uint32_t>(saturation);
    // The mask is matched to the target, not to the source, and a difference of a single row or
    // column is refused.
    if (mask && (mask->width != target->width || mask->height != target->height))
        return kErrSelectionMismatch;
    job.mask = mask;

    // A plain colour covers the whole target. The corners are inclusive, so 100 by 50 pixels run
    // from 0,0 to 99,49.
    if (!source) {
        job.x0 = 0;
        job.y0 = 0;
        job.x1 = target->width - 1;
        job.y1 = target->height - 1;
        return BlendRect(job);
    }
    job.source = source;
    int64_t x = params->getIntRelative(L"X", target->width / 2);
    int64_t y = params->getIntRelative(L"Y", target->height / 2);
    // Moves the position from the handle to the source's left edge. With x at 100 and a source 41
    // wide, Center gives 80 and Right gives 59.
    x -= handleX == 1 ? source->width / 2 : handleX == 2 ? source->width : 0;
    y -= handleY == 1 ? source->height / 2 : handleY == 2 ? source->height : handleY == 3 ? ascent : 0;
    // The position is reported only to callers that put this parameter in the set. It is the
    // corner before clipping, so it may be negative.
    if (params->has(L"__effective_x__"))
        params->setInt(L"__effective_x__", static_cast<int>(x));
    if (params->has(L"__effective_y__"))
        params->setInt(L"__effective_y__", static_cast<int>(y));
    // Tiling covers the whole target and does no clipping. The offset is the source column that
    // falls on target column 0, so x = 10 gives -10, and the rectangle may be larger than the
    // source.
    if (tile) {
        job.x0 = 0;
        job.y0 = 0;
        job.x1 = target->width - 1;
        job.y1 = target->height - 1;
        job.sourceX = static_cast<int32_t>(-x);
        job.sourceY = static_cast<int32_t>(-y);
        return BlendRect(job);
    }
    // Clips the source against the target. With x = -5, a source 20 wide and a target 12 wide, tx
    // is 0, sx is 5 and w is the smaller of 15 and 12, so the columns run from 0 to 11.
    int64_t tx = std::max<int64_t>(x, 0), ty = std::max<int64_t>(y, 0);
    int64_t sx = std::max<int64_t>(-x, 0), sy = std::max<int64_t>(-y, 0);
    int64_t w = std::min<int64_t>(source->width - sx, target->width - tx);
    int64_t h = std::min<int64_t>(source->height - sy, target->height - ty);
    // A source lying wholly outside the target is no error; the target simply stays unchanged.
    if (w <= 0 || h <= 0)
        return kErrNone;
    job.x0 = static_cast<int32_t>(tx);
    job.y0 = static_cast<int32_t>(ty);
    job.x1 = static_cast<int32_t>(tx + w - 1);
    job.y1 = static_cast<int32_t>(ty + h - 1);
    job.sourceX = static_cast<int32_t>(sx);
    job.sourceY = static_cast<int32_t>(sy);
    return BlendRect(job);
}

// A mask object that is not a raster is treated as no mask.
Raster* AsMask(PipeObj* mask) { return mask && mask->type == kPipeObjRaster ? static_cast<Raster*>(mask) : nullptr; }

bool LiesWithin(const PipeObj* object, const PipeObj* root)
{
    // The walk starts at the object itself, so the root counts as lying within itself; a null
    // object gives false.
    for (; object; object = object->parent) {
        if (object == root)
            return true;
    }
    return false;
}

// Clears the taken mark of the second image's raster on every way out.
struct TakenMark {
    Raster* raster = nullptr;
    ~TakenMark()
    {
        if (raster)
            raster->flags &= static_cast<uint16_t>(~kPipeObjIterationMark);
    }
};

ErrorCode Composite(PipeContext* context)
{
    ParamSet* params = context->params;
    bool onto = params->getBool(L"Onto");
    // With a colour given, the second image becomes optional.
    bool painting = params->has(L"Color") || params->has(L"Index");
    PipeObj* second = nullptr;
    bool loaded = false;
    std::wstring message;
    ErrorCode fetched = ObjectFromSourceOrName(&second, params, &loaded, &message);
    // Only an object loaded for this command is freed here; one that was already live stays with
    // its owner.
    OwnedPipeObj owned(loaded ? second : nullptr);
    // Onto draws on the second image, so it cannot work with a colour meant to stand in for that
    // image. The test follows the ownership line so that a loaded image is still released.
    if (painting && onto)
        return kErrParametersClash;
    if (fetched != kErrNone || !second) {
        // A "source" that names no live object is a bad parameter, never a pointer.
        if (!painting) {
            if (fetched == kErrParameterBad)
                return kErrParameterBad;
            // A second image that did not load says which file and why (the load's own
            // message names it by its virtual path and mount), not only that a parameter
            // is missing.
            const wchar_t* name = nullptr;
            // The most telling report comes first: the load's own message, then the name with the
            // text of the code, and last the bare code.
            if (loaded && fetched != kErrNone && !message.empty())
                return PipeContextSetError(context, kErrParameterMissing, L"Could not load the image: %ls",
                                           message.c_str());
            if (loaded && fetched != kErrNone && ParamSetFindText(params, L"Name", &name) && name)
                return PipeContextSetError(context, kErrParameterMissing, L"Could not load %ls: %ls", name,
                                           CuGetErrorText(fetched));
            return kErrParameterMissing;
        }
        // While painting, a failed fetch is ignored and the colour is drawn alone.
        second = nullptr;
    }
    // Declared before the mark, which it outlives.
    std::unique_ptr<Raster> sourceCopy;
    TakenMark mark;
    Raster* source = nullptr;
    if (second) {
        source = static_cast<Raster*>(PipeObjFindByType(second, kPipeObjRaster));
        if (!source)
            return kErrObjectNotFound;
        // A mark that is already set means the raster is in use by another iteration. The test
        // must precede setting it, or TakenMark would clear a mark that belongs to someone else.
        if (source->flags & kPipeObjIterationMark)
            return kErrObjectTaken;
        // "Onto" replaces each selected raster; a second image inside the target would be
        // freed while it is still read, so it is placed from a copy.
        if (onto && LiesWithin(source, context->target)) {
            sourceCopy.reset(static_cast<Raster*>(source->clone(0)));
            source = sourceCopy.get();
        }
        source->flags |= kPipeObjIterationMark;
        mark.raster = source;
    }
    RasterCommandOptions options;
    options.notRasterFirst = kErrBadCast;
    options.useMask = !onto; // a raster placed onto a copy of the second image has no mask
    return RunRasterCommand(
        context,
        [&](Raster& raster, PipeObj* mask) -> std::unique_ptr<Raster> {
            // The roles are swapped: the selected raster is drawn onto the second image. Each one
            // gets a fresh copy, so no result shows up in the next, and the returned copy replaces
            // the selected raster.
            if (onto) {
                std::unique_ptr<Raster> copy = RasterCopyOf(*source);
                ErrorCode result = Place(copy.get(), &raster, nullptr, params);
                // The lambda can return only a raster, so a failure leaves as a thrown code, which
                // the guard in ExecuteComposite catches.
                if (result != kErrNone)
                    throw result;
                return copy;
            }
            ErrorCode result = Place(&raster, source, AsMask(mask), params);
            if (result != kErrNone)
                throw result;
            // Null tells the runner that the raster was changed in place and needs no replacement.
            return nullptr;
        },
        options);
}

} // namespace

int DeclarePlacementParams(ParamSet* params) { return DeclareParameters(params, PlacementTable()); }

ErrorCode PlaceRaster(Raster* target, Raster* source, Raster* mask, ParamSet* params)
{
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return Place(target, source, mask, params); });
}

int DeclareCompositeParams(uint16_t, PipeContext* context)
{
    int result = DeclarePlacementParams(context->params);
    return result != kErrNone ? result : DeclareParameters(context->params, kCompositeParams);
}

int ExecuteComposite(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    ErrorCode result = Util::GuardErrorCode(Util::kPipeEdge, [&] { return Composite(context); });
    // Only this code gets a text of its own; the code itself is returned unchanged.
    if (result == kErrCmykUnsupported)
        PipeContextSetErrorText(context, result, L"The specified blend mode is not supported on CMYK images");
    return result;
}
