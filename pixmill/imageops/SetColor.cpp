/*
 * Sets the back and fore colours of the selected rasters and finds a raster's most frequent pixel
 * value. The executor walks the rasters and, for each one, reads the two requests afresh, because
 * the same colour converts differently for each raster type. The flag for a transparent back is
 * set first, a popular value then takes the place of a request, and what is left of the requests
 * is stored. The flag may be taken back at the end, once it is known which colour was really
 * stored. Errors inside are thrown as codes.
 */
#include "pixmill/imageops/SetColor.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/PopularColor.h"
#include "pixmill/imageops/RasterColors.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// The -1 in the four colour and index rows matches the value that ReadRequest takes as not given;
// the two must change together.
const ParamTableEntry kSetColorParams[] = {
    {kParamTypeColor, L"BackColor", -1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeColor, L"ForeColor", -1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"BackIndex", -1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"ForeIndex", -1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Transparency", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Popular", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Precise", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

constexpr wchar_t kPopularOnCmyk[] = L"The Popular option is not supported for CMYK rasters.";

// Throws any code but kErrNone, so PopularValue can return its result directly. Its callers must
// run where thrown codes are caught.
void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

// What the caller asked for one of the two colours: a colour, else a raw value.
struct ColorRequest {
    // Both members may be filled at once; Store then uses the colour and ignores the raw value.
    std::optional<int64_t> color;
    std::optional<int64_t> index;
    bool given() const { return color || index; }
};

// Since -1 marks an absent parameter, it cannot itself be asked for as a raw value. 0 is a proper
// request, which is why optionals are used and not plain numbers.
ColorRequest ReadRequest(const ParamSet& params, const wchar_t* colorName, const wchar_t* indexName)
{
    ColorRequest request;
    if (int64_t colour = params.getColor(colorName); colour != -1)
        request.color = colour;
    if (int index = params.getInt(indexName); index != -1)
        request.index = index;
    return request;
}

// A raw value in the pixel's width; 5-byte pixels are left as they are.
void StoreRaw(const Raster& raster, uint64_t& slot, int64_t value)
{
    // Bits beyond the pixel's width are dropped, so 0x1FF on a one-byte raster is stored as 0xFF.
    // A width not listed here keeps the slot's old value.
    switch (raster.bytesPerPixel) {
    case 1:
        slot = static_cast<uint64_t>(value) & 0xFF;
        break;
    case 2:
        slot = static_cast<uint64_t>(value) & 0xFFFF;
        break;
    case 4:
        slot = static_cast<uint64_t>(value) & 0xFFFFFFFF;
        break;
    default:
        break;
    }
}

// A colour in the raster's type; a palette raster takes its exactly nearest entry.
uint64_t ConvertedColor(const Raster& raster, int64_t colour)
{
    // The palette search wants red, green and blue apart: 0x102030 is passed as 0x10, 0x20, 0x30.
    // What comes back is the entry's index, which is the pixel value of a palette raster.
    if (raster.rasterType == kRasterTypePal8 && raster.palette)
        return static_cast<uint64_t>(raster.palette->nearestColor(static_cast<int>(colour >> 16 & 0xFF),
                                                                  static_cast<int>(colour >> 8 & 0xFF),
                                                                  static_cast<int>(colour & 0xFF), -1));
    return ColorToRasterValue(raster, static_cast<uint64_t>(colour));
}

// Both colours of the request stored; answers whether a colour (not a raw value) went in.
bool Store(const Raster& raster, uint64_t& slot, const ColorRequest& request)
{
    // A request with neither member set leaves the slot untouched and answers false, so true
    // guarantees that request.color holds a value. SetColors relies on that when it reads
    // back.color.
    if (request.color) {
        slot = ConvertedColor(raster, *request.color);
        return true;
    }
    if (request.index)
        StoreRaw(raster, slot, *request.index);
    return false;
}

// The precise way yields a colour that must still be converted; the quick way counts pixels and
// returns a value already in the raster's type.
uint64_t PopularValue(Raster& raster, bool precise)
{
    if (precise) {
        // PopularColorOf works on a list of rasters, so the single one is wrapped in an array.
        Raster* one[] = {&raster};
        uint32_t colour = 0;
        Check(PopularColorOf(one, true, &colour));
        // A colour means something in the raster's type only once converted to it.
        return ConvertedColor(raster, colour);
    }
    uint64_t value = 0;
    Check(PopularPixelValue(raster, &value));
    return value;
}

// Changes the raster's header fields and leaves its pixels alone. The order counts: requests are
// read first, a popular value then empties those it replaces, and Store handles the rest.
void SetColors(PipeContext& context, Raster& raster)
{
    const ParamSet& params = *context.params;
    bool transparencyGiven = false;
    const bool transparency = params.getBool(L"Transparency", &transparencyGiven);
    ColorRequest back = ReadRequest(params, L"BackColor", L"BackIndex");
    ColorRequest fore = ReadRequest(params, L"ForeColor", L"ForeIndex");
    // An absent parameter keeps the raster's present flag; an explicit false clears it.
    if (transparencyGiven) {
        if (transparency)
            raster.flags |= kPipeObjTransparentBack;
        else
            raster.flags &= static_cast<uint16_t>(~kPipeObjTransparentBack);
    }
    if (params.getBool(L"Popular")) {
        if (raster.colorModel() == kColorModelCMYK) {
            PipeContextSetErrorText(&context, -1, kPopularOnCmyk);
            throw static_cast<ErrorCode>(-1);
        }
        const uint64_t value = PopularValue(raster, params.getBool(L"Precise"));
        // The popular value takes the place of whichever colour was asked for.
        const bool toBack = back.given() || !fore.given();
        // With a back colour asked for, or none at all, the value goes to the back; with just a
        // fore colour asked for, it goes there; with both, it goes to both. Each request served is
        // emptied, or Store would overwrite the popular value below.
        if (toBack) {
            raster.backColor = value;
            back = {};
        }
        if (fore.given()) {
            raster.foreColor = value;
            fore = {};
        }
    }
    const bool backIsColor = Store(raster, raster.backColor, back);
    // A palette may lack the colour asked for. If red 0xFF0000 ends up on an entry of 0xF00000,
    // pixels of that other colour would turn transparent, so the flag is cleared again. Raw values
    // and popular values skip this test, as Store answers false for them.
    if (transparency && backIsColor && raster.rasterType == kRasterTypePal8 &&
        RasterValueToRgb(raster, raster.backColor) != (static_cast<uint64_t>(*back.color) & 0xFFFFFF))
        raster.flags &= static_cast<uint16_t>(~kPipeObjTransparentBack);
    Store(raster, raster.foreColor, fore);
}

// max_element returns the first of equal maxima, so a tie goes to the lowest value, and counts
// that are all zero give 0.
uint64_t MostCounted(const std::vector<uint16_t>& counts)
{
    return static_cast<uint64_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
}

// Stops at 65535, where a 16-bit counter would wrap to 0 and make the commonest value look rare.
// Values past that point tie: with 70000 and 90000 pixels, the lower of the two values wins.
void CountSaturating(std::vector<uint16_t>& counts, size_t value)
{
    if (counts[value] != 0xFFFF)
        ++counts[value];
}

} // namespace

ErrorCode PopularPixelValue(Raster& raster, uint64_t* value)
{
    // The result pointer is checked before the guard; value is written once the whole raster has
    // been counted, so a failure leaves it unchanged.
    if (!value)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        const RasterType type = raster.rasterType;
        const bool byte = type == kRasterTypePal8 || type == kRasterTypeGray8 || type == kRasterTypeAlpha8;
        const bool fifteen = type == kRasterTypeRGB15 || type == kRasterTypeRGBA16;
        const bool sixteen = type == kRasterTypeRGB16;
        // One counter for each possible value: 8, 15, 16 or 18 bits. The masks applied below keep
        // every index inside the vector.
        std::vector<uint16_t> counts(byte ? 256 : fifteen ? 32768 : sixteen ? 65536 : 262144, 0);
        ScopedRasterSeg in;
        // Types with few enough values are read as they are; the others are reduced to 18 bits,
        // since a table for 24-bit colour would need 16 million counters.
        Check(RasterSegInit(&raster, kSegRead, byte || fifteen || sixteen ? type : kRasterTypeRGB18, &in.segment));
        // A raster without width or height is not loaded at all; its counts stay 0 and the winner
        // is value 0.
        for (int32_t y = 0; y < raster.height && raster.width > 0; ++y) {
            uint8_t* row = nullptr;
            Check(in->load(0, y, raster.width - 1, y, &row));
            for (int32_t x = 0; x < raster.width; ++x) {
                if (byte) {
                    CountSaturating(counts, row[x]);
                    continue;
                }
                if (fifteen || sixteen) {
                    uint16_t v;
                    std::memcpy(&v, row + 2 * static_cast<size_t>(x), 2);
                    // The top bit is dropped for the 15-bit types, so pixels that differ in that
                    // bit alone count as one value, and the winner has it clear.
                    CountSaturating(counts, fifteen ? v & 0x7FFFu : v);
                    continue;
                }
                uint32_t v;
                // Copied out byte by byte because the row pointer carries no promise of alignment
                // for a 32-bit read.
                std::memcpy(&v, row + 4 * static_cast<size_t>(x), 4);
                CountSaturating(counts, v & 0x3FFFFu);
            }
        }
        const uint64_t winner = MostCounted(counts);
        if (byte || fifteen || sixteen) {
            *value = winner;
            return kErrNone;
        }
        uint8_t working[8] = {};
        const uint32_t rgb18 = static_cast<uint32_t>(winner);
        // The winner is an 18-bit number and must be widened to the working form, whose bytes are
        // B, G, R.
        FindPixelConverter(kRasterTypeRGB18, 0)->toWorking(working, &rgb18, nullptr, nullptr);
        // Packed as 0xRRGGBB. An RGBA-32 raster takes this number directly, with a top byte of 0;
        // the other types reached here go through ColorToRasterValue.
        const uint64_t colour = uint64_t{working[2]} << 16 | uint64_t{working[1]} << 8 | working[0];
        *value = type == kRasterTypeRGBA32 ? colour : ColorToRasterValue(raster, colour);
        return kErrNone;
    });
}

int DeclareSetColorParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kSetColorParams);
}

int ExecuteSetColor(uint16_t, PipeContext* context)
{
    // The mask is switched off because back and fore colour belong to the raster as a whole and
    // cannot be set for a part of it.
    RasterCommandOptions walk;
    walk.notRasterFirst = kErrBadCast;
    walk.useMask = false;
    return RunRasterCommand(
        context,
        [&](Raster& raster, PipeObj*) -> std::unique_ptr<Raster> {
            // The raster is changed in place, so the callback has no replacement to return and
            // answers null.
            SetColors(*context, raster);
            return nullptr;
        },
        walk);
}
