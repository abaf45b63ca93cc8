/*
 * Makes and edits the grey mask attached to the command's target under one fixed name. A run picks
 * at most one origin for the mask, builds a Gray-8 raster the size of the target's first raster
 * and attaches it; with no origin it works on the mask already attached. Inversion and opacity
 * come last, so they act on a new mask and an old one alike. The range masks share one row walk
 * that passes each pixel's three colour bytes to a small value function. Inside, errors travel as
 * thrown codes, and the guards at the entry points turn them back into return values.
 */
#include "pixmill/imageops/SelectionMask.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/Placement.h"
#include "pixmill/imageops/RasterColors.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/devicehost/HuekeeperSuite.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// The row with the null name ends the list, so a new type goes above it. Select tells colour
// ranges from tonal ranges by comparing the number with kSelectHilights.
constexpr ParamEnumItem kColorTypes[] = {{kSelectReds, L"Reds"},         {kSelectYellows, L"Yellows"},
                                         {kSelectGreens, L"Greens"},     {kSelectCyans, L"Cyans"},
                                         {kSelectBlues, L"Blues"},       {kSelectMagentas, L"Magentas"},
                                         {kSelectHilights, L"Hilights"}, {kSelectMidtones, L"Midtones"},
                                         {kSelectShadows, L"Shadows"},   {0, nullptr}};

// The kParamTypeEnd row ends the table. The limits of Radius and Fill are applied again with a
// clamp where the values are read, so a change here must be made there too.
const ParamTableEntry kSelectionCommandParams[] = {
    {kParamTypeHintText, L"Name", 0, 0, 0, nullptr, L"filename or cachename", 0},
    {kParamTypeBool, L"BackColor", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeColor, L"Color", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Index", 0, 0, 16777215, nullptr, nullptr, 0},
    {kParamTypeEnum, L"ColorType", 0, 0, 0, kColorTypes, nullptr, 0},
    {kParamTypeInt, L"Radius", 0, 0, 600, nullptr, nullptr, 0},
    {kParamTypeBool, L"Invert", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Remove", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Opacity", 0, 0, 255, nullptr, nullptr, 0},
    {kParamTypeInt, L"X", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Y", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Fill", 0, 0, 255, nullptr, nullptr, 0},
    {kParamTypeText, L"Type", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Detect", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// Attaching, removing and looking up the mask must use the same name, or an edit would miss the
// mask that was attached.
constexpr wchar_t kSelectionName[] = L"Selection";
constexpr wchar_t kCmykMaskImage[] = L"The 'source' parameter must be a RGB or Grayscale image";

// Turns a returned code into a throw, so that helpers can return rasters instead of codes. It must
// run beneath a GuardErrorCode call, which both FillFromRows and ExecuteSelection provide.
void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

using RasterPtr = std::unique_ptr<Raster>;

// A Gray-8 mask of the raster's size and attributes; the raster's own attachments (its
// old mask among them) stay behind, or masks would nest one inside the next.
RasterPtr NewMask(const Raster& like)
{
    Raster* made = nullptr;
    Check(RasterNewFrom(&made, &like, like.width, like.height, kRasterTypeGray8));
    // The raster is owned from here on, so a later throw frees it.
    RasterPtr mask(made);
    DeleteAttachmentMap(&mask->attachments);
    return mask;
}

// Attachment items arrive untyped. Null, or an object that is not a raster, gives null, which
// Select treats as having no mask to edit.
Raster* AsRaster(void* item)
{
    auto* object = static_cast<PipeObj*>(item);
    return object && object->type == kPipeObjRaster ? static_cast<Raster*>(object) : nullptr;
}

// Range masks read a CMYK raster through the colour engine when there is one, else its
// pixels as they stand.
Raster* RangeSource(Raster& raster, RasterPtr& converted)
{
    // The returned pointer either borrows the caller's raster or points into converted, so
    // converted must live as long as the result is read.
    if (raster.colorModel() != kColorModelCMYK)
        return &raster;
    ColorConvertFunction convert = FindHuekeeperConversion();
    if (!convert)
        return &raster;
    Raster* out = nullptr;
    const int result = convert(nullptr, &raster, &out, 1);
    // Ownership is taken before the result is checked, so a raster left behind by a failed
    // conversion is freed as well.
    converted.reset(out);
    Check(result);
    // FillFromRows writes the mask by the source's width and height after checking them against
    // the raster alone. A conversion of another size would make it write outside the mask.
    if (!out || out->width != raster.width || out->height != raster.height)
        throw kErrObjectNotFound;
    return out;
}

// Every pixel's value from its bytes B, G, R (the RGB form, or the first three bytes of a
// CMYK pixel read as it stands).
template <typename PixelValue>
ErrorCode FillFromRows(Raster* mask, Raster* raster, const PixelValue& value)
{
    if (!mask || !raster)
        return kErrParameterBad;
    // The rows are written without further bounds checks, so type and size must match exactly.
    if (mask->rasterType != kRasterTypeGray8 || mask->width != raster->width || mask->height != raster->height)
        return kErrParameterBad;
    // The guard sits here because the public mask functions call this directly. Under Select the
    // returned code is thrown again by Check.
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        RasterPtr converted;
        Raster* source = RangeSource(*raster, converted);
        // True when the pixels are still CMYK after RangeSource. They are then loaded in their own
        // layout instead of being converted to RGBA-32.
        const bool asItStands = source->colorModel() == kColorModelCMYK;
        ScopedRasterSeg in;
        Check(RasterSegInit(source, kSegRead, asItStands ? 0 : kRasterTypeRGBA32, &in.segment));
        // The width test keeps an empty raster from asking for a last column of -1.
        for (int32_t y = 0; y < source->height && source->width > 0; ++y) {
            uint8_t* row = nullptr;
            Check(in->load(0, y, source->width - 1, y, &row));
            uint8_t* out = mask->pixelAddress(0, y);
            // The step comes from the segment, since a pixel read as it stands need not have the
            // size of an RGBA-32 one.
            for (int32_t x = 0; x < source->width; ++x, row += in->pixelStep)
                out[x] = value(row);
        }
        return kErrNone;
    });
}

// Goes row by row through pixelAddress, so it makes no assumption that rows follow each other
// without a gap.
void FillMask(Raster& mask, uint8_t value)
{
    for (int32_t y = 0; y < mask.height; ++y)
        std::memset(mask.pixelAddress(0, y), value, static_cast<size_t>(mask.width));
}

// The mask starts out filled with Fill and the image is copied over it at X, Y. Where the image
// does not reach, Fill stays as the mask value.
RasterPtr MaskFromImage(PipeContext& context, Raster& first, Raster& image)
{
    if (image.colorModel() == kColorModelCMYK) {
        PipeContextSetErrorText(&context, kErrParameterBad, kCmykMaskImage);
        throw kErrParameterBad;
    }
    RasterPtr mask = NewMask(first);
    FillMask(*mask, static_cast<uint8_t>(std::clamp(context.params->getInt(L"Fill"), 0, 255)));
    // PlaceRaster takes its settings from a parameter set, so a private one is built. The
    // command's own set would not do: its Opacity is meant for the finished mask and is applied
    // later in Select, and using it here too would scale the image twice.
    ParamSet* made = nullptr;
    Check(ParamSetNew(&made));
    ParamSetPtr placement(made);
    placement->setText(L"Blend", L"Copy");
    placement->setInt(L"Opacity", 255);
    placement->setText(L"HandleX", L"Left");
    placement->setText(L"HandleY", L"Top");
    placement->setInt(L"X", context.params->getInt(L"X"));
    placement->setInt(L"Y", context.params->getInt(L"Y"));
    Check(PlaceRaster(mask.get(), &image, nullptr, placement.get()));
    return mask;
}

// Each mode ends in one raw pixel value in the raster's own type, which RasterSelectByColor then
// compares within the radius. Any mode other than 'I' or 'C' takes the back colour.
RasterPtr MaskFromColour(const ParamSet& params, Raster& first, int mode)
{
    uint64_t wanted = 0;
    if (mode == 'I') {
        const auto index = static_cast<uint64_t>(params.getInt64(L"Index"));
        // Cut to the width of a pixel, as higher bits could not occur in one: on a one-byte raster
        // 0x1FF becomes 0xFF, on a two-byte raster 0x12345 becomes 0x2345.
        wanted = first.bytesPerPixel == 1   ? index & 0xFF
                 : first.bytesPerPixel == 2 ? index & 0xFFFF
                                            : index & 0xFFFFFFFF;
    } else if (mode == 'C') {
        wanted = ColorToRasterValue(first, static_cast<uint64_t>(params.getColor(L"Color")) & 0xFFFFFF);
    } else {
        // The back colour is already held as a raw value of the raster's type, so it needs no
        // conversion.
        wanted = first.backColor;
    }
    RasterPtr mask = NewMask(first);
    // The lower bound matters as much as the upper one: a negative radius would turn into a huge
    // number in the cast to unsigned.
    const int radius = std::clamp(params.getInt(L"Radius"), 0, 600);
    Check(RasterSelectByColor(mask.get(), &first, &wanted, static_cast<unsigned>(radius)));
    return mask;
}

// Expects context, params and target to be non-null, which ExecuteSelection checks, and to run
// under its guard.
ErrorCode Select(PipeContext* context)
{
    ParamSet& params = *context->params;
    PipeObj* target = context->target;
    // Remove wins over everything else in the command: no image is loaded and no other parameter
    // is read.
    if (params.getBool(L"Remove"))
        return PipeObjSetAttachment(&target->attachments, kSelectionName, nullptr, nullptr, nullptr);

    PipeObj* image = nullptr;
    bool loaded = false;
    const ErrorCode fetched = ObjectFromSourceOrName(&image, &params, &loaded);
    // An image loaded for this call is freed on every way out; one that merely was found belongs
    // to someone else and is left alone.
    OwnedPipeObj ownedImage(loaded ? image : nullptr);
    // A missing image parameter is no error. It means that the mask comes from elsewhere or that
    // the existing one is edited.
    if (fetched != kErrNone && fetched != kErrParameterMissing)
        return fetched;
    if (fetched != kErrNone)
        image = nullptr;

    const bool colorType = params.has(L"ColorType"), index = params.has(L"Index"), colour = params.has(L"Color");
    const bool backColor = params.getBool(L"BackColor");
    // The flags add up as numbers, and more than one origin is refused. ColorType with Index gives
    // 2 and fails; Opacity alone gives 0 and edits the attached mask. BackColor counts when it is
    // true, the other parameters as soon as they are present.
    if (colorType + index + colour + backColor + (image != nullptr) > 1)
        return kErrParameterBad;
    // At most one of these holds after the test above, so their order does not matter. 0 stands
    // for no origin.
    const int mode = colorType ? 'T' : index ? 'I' : colour ? 'C' : backColor ? 'B' : image ? 'M' : 0;

    RasterPtr mask;
    if (mode != 0) {
        // This raster sets the size and supplies the pixels to compare, but the mask is attached
        // to the target itself.
        auto* first = static_cast<Raster*>(PipeObjFindByType(target, kPipeObjRaster));
        if (!first)
            return kErrNoMedia;
        if (mode == 'M') {
            auto* imageRaster = static_cast<Raster*>(PipeObjFindByType(image, kPipeObjRaster));
            if (!imageRaster)
                return kErrNoMedia;
            mask = MaskFromImage(*context, *first, *imageRaster);
        } else if (mode == 'T') {
            const int type = params.getInt(L"ColorType");
            mask = NewMask(*first);
            // Each function checks its own range, so a number in the gap is refused too: 7 is
            // below kSelectHilights, goes to ColorRangeMask and fails there.
            Check(type >= kSelectHilights ? TonalRangeMask(mask.get(), first, type)
                                          : ColorRangeMask(mask.get(), first, type));
        } else {
            mask = MaskFromColour(params, *first, mode);
        }
    }
    // Kept before release() empties the smart pointer, because the steps below edit the mask after
    // it has been attached.
    Raster* working = mask.get();
    if (mask)
        Check(PipeObjSetAttachment(&target->attachments, kSelectionName, mask.release(), ClonePipeObjAttachment,
                                   DeletePipeObjAttachment));
    else
        working = AsRaster(PipeObjGetAttachmentItem(target->attachments, kSelectionName, 0));
    // Inverting or scaling without any mask has nothing to work on.
    if (working && params.getBool(L"Invert"))
        Check(working->copyAsGrayMask(*working));
    // Tells an absent Opacity from a given 0: the first leaves the mask as it is, the second
    // blanks it.
    bool opacityGiven = false;
    const int opacity = params.getInt(L"Opacity", &opacityGiven);
    if (working && opacityGiven) {
        for (int32_t y = 0; y < working->height; ++y) {
            uint8_t* row = working->pixelAddress(0, y);
            // Scales in whole numbers, rounding down: 200 at opacity 128 gives 25600 / 255 = 100.
            // It follows the inversion, so the inverted values are what gets scaled.
            for (int32_t x = 0; x < working->width * working->bytesPerPixel; ++x)
                row[x] = static_cast<uint8_t>(std::min(row[x] * opacity / 255, 255));
        }
    }
    return kErrNone;
}

} // namespace

// Sets f to the strength of the wanted colour and other to its strongest rival; the further f
// leads, the higher the value. Reds with r 200, g 50, b 20: f is 200 and other 50, t becomes 243,
// and 243 - (50 * 243 + 100) / 200 = 182.
uint8_t ColorRangeValue(int colorType, int b, int g, int r)
{
    int f = 0, other = 0;
    switch (colorType) {
    case kSelectReds:
        f = r, other = std::max(g, b);
        break;
    case kSelectYellows:
        // Yellow, cyan and magenta are measured on inverted channels. Full yellow (r and g 255, b
        // 0) gives f 255 and other 0, so the value is 255.
        f = 255 - b, other = 255 - std::min(r, g);
        break;
    case kSelectGreens:
        f = g, other = std::max(r, b);
        break;
    case kSelectCyans:
        f = 255 - r, other = 255 - std::min(g, b);
        break;
    case kSelectBlues:
        f = b, other = std::max(r, g);
        break;
    case kSelectMagentas:
        f = 255 - g, other = 255 - std::min(r, b);
        break;
    default:
        return 0;
    }
    // Greys and ties give 0. The test also stops f of 0, which would otherwise be a divisor below.
    if (other >= f)
        return 0;
    // A shortcut with the same result as the formula below, where t would also be 255.
    if (f == 255)
        return static_cast<uint8_t>(255 - other);
    // Lifts the middle of the scale while 0 and 255 stay put: 128 becomes 192. Darker colours
    // therefore still get a clear mask value.
    const int t = static_cast<int>(f * (510 - f) / 255.0 + 0.5);
    return static_cast<uint8_t>(std::clamp(t - (other * t + f / 2) / f, 0, 255));
}

// Three plateaus joined by ramps 38 steps long. Within a ramp the two neighbouring ranges add up
// to 254, as both divisions round down: at 170 hilights and midtones each give 19 * 255 / 38 =
// 127.
uint8_t TonalRangeValue(int colorType, int l)
{
    switch (colorType) {
    case kSelectHilights:
        return static_cast<uint8_t>(l >= 189 ? 255 : l >= 152 ? (l - 151) * 255 / 38 : 0);
    case kSelectMidtones:
        if (l >= 104 && l <= 151)
            return 255;
        if (l >= 67 && l <= 103)
            return static_cast<uint8_t>((l - 66) * 255 / 38);
        if (l >= 152 && l <= 188)
            return static_cast<uint8_t>((189 - l) * 255 / 38);
        return 0;
    case kSelectShadows:
        return static_cast<uint8_t>(l <= 66 ? 255 : l <= 103 ? (104 - l) * 255 / 38 : 0);
    default:
        return 0;
    }
}

ErrorCode ColorRangeMask(Raster* mask, Raster* raster, int colorType)
{
    // Without this check an unknown type would yield an all-zero mask instead of an error, since
    // ColorRangeValue answers 0 for it.
    if (colorType < kSelectReds || colorType > kSelectMagentas)
        return kErrParameterBad;
    return FillFromRows(mask, raster, [&](const uint8_t* p) { return ColorRangeValue(colorType, p[0], p[1], p[2]); });
}

ErrorCode TonalRangeMask(Raster* mask, Raster* raster, int colorType)
{
    if (colorType < kSelectHilights || colorType > kSelectShadows)
        return kErrParameterBad;
    const PixelConverter toHls = FindFromWorkingConverter(kRasterTypeHLS24, 0);
    // The segment delivers colour bytes, not lightness, so each pixel is converted on its own,
    // with 255 as its fourth byte. The first byte of the result is used as the lightness.
    return FillFromRows(mask, raster, [&](const uint8_t* p) {
        const uint8_t working[4] = {p[0], p[1], p[2], 255};
        uint8_t hls[4] = {};
        toHls(hls, working, nullptr, nullptr);
        return TonalRangeValue(colorType, hls[0]);
    });
}

// Needs the parameter set but, unlike execution, no target.
int DeclareSelectionParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kSelectionCommandParams);
}

int ExecuteSelection(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    if (!context->target)
        return kErrNoMedia;
    // Codes thrown by the helpers come back from here as the command's return value.
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return Select(context); });
}
