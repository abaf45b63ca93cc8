/*
 * Moves single colour components between rasters. A channel number is turned into a pixel form and
 * a byte offset, and the row loops then read or replace that byte through raster segments, so a
 * raster may be stored in another type than the form being addressed. Both commands hand
 * RunRasterCommand a callback that builds a new raster from each source it is given. Import also
 * fetches one grey image first and keeps it marked as in use until the walk is over. Helpers
 * report failure by throwing an ErrorCode, so they need a guarded caller.
 */
#include "pixmill/imageops/Channels.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"
#include "pixmill/media/model/RasterType.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

// The values index kChannelTable directly, and RowFor takes kBlue and kBlack as the ends of the
// valid range, so a new channel needs its table row at the same position.
enum Channel : int {
    kBlue,
    kGreen,
    kRed,
    kAlpha,
    kBrightness,
    kSaturation,
    kHue,
    kBrightness2,
    kSaturation2,
    kHue2,
    kCyan,
    kMagenta,
    kYellow,
    kBlack,
};

// The closing row's number equals kBlue, so it is the null name that sets it apart.
const ParamEnumItem kChannelNames[] = {
    {kBlue, L"Blue"},
    {kGreen, L"Green"},
    {kRed, L"Red"},
    {kAlpha, L"Alpha"},
    {kBrightness, L"Brightness"},
    {kSaturation, L"Saturation"},
    {kHue, L"Hue"},
    {kBrightness2, L"Brightness2"},
    {kSaturation2, L"Saturation2"},
    {kHue2, L"Hue2"},
    {kCyan, L"Cyan"},
    {kMagenta, L"Magenta"},
    {kYellow, L"Yellow"},
    {kBlack, L"Black"},
    {0, nullptr},
};

// Per channel: the form the raster is read in, the byte of that form, and whether it is
// a CMYK ink. Alpha's form and byte depend on the raster (its working type).
struct ChannelRow {
    RasterType form;
    // Offset inside one pixel of the form; -1 in alpha's row, which RowFor replaces before use.
    int byte;
    bool cmyk;
};

// Rows stand in the order of Channel. kCyan is 10, and row 10 gives byte 3 of CMYKA-40; the inks
// run backwards from there to kBlack, row 13, at byte 0.
constexpr ChannelRow kChannelTable[] = {
    {kRasterTypeRGBA32, 0, false},   {kRasterTypeRGBA32, 1, false}, {kRasterTypeRGBA32, 2, false},
    {kRasterTypeUnknown, -1, false}, {kRasterTypeHSV24, 0, false},  {kRasterTypeHSV24, 1, false},
    {kRasterTypeHSV24, 2, false},    {kRasterTypeHLS24, 0, false},  {kRasterTypeHLS24, 1, false},
    {kRasterTypeHLS24, 2, false},    {kRasterTypeCMYKA40, 3, true}, {kRasterTypeCMYKA40, 2, true},
    {kRasterTypeCMYKA40, 1, true},   {kRasterTypeCMYKA40, 0, true},
};

const ParamTableEntry kExportParams[] = {
    {kParamTypeEnum, L"!Channel", 0, 0, 0, kChannelNames, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// ImportChannel itself reads just Channel and RType; the whole set goes on to
// ObjectFromSourceOrName, which finds the image.
const ParamTableEntry kImportParams[] = {
    {kParamTypeEnum, L"!Channel", 0, 0, 0, kChannelNames, nullptr, 0},
    {kParamTypeHintText, L"Name", 0, 0, 0, nullptr, L"filename or cachename", 0},
    {kParamTypeHintText, L"RType", 0, 0, 0, nullptr, L"raster type", 0},
    {kParamTypeText, L"Type", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Detect", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// Turns a returned code into a throw, so a helper that returns a raster can stop midway while its
// owners clean up.
void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

bool IsCmyk(RasterType type) { return RasterTypeInfoByIndex(type).colorModel == kColorModelCMYK; }

// The channel's row for a raster of the type; alpha reads the type's working form.
ChannelRow RowFor(int channel, RasterType type)
{
    if (channel < kBlue || channel > kBlack)
        throw kErrParameterBad;
    if (channel != kAlpha)
        return kChannelTable[channel];
    // A working type without alpha yields a negative byte, which ExtractChannel and InsertChannel
    // refuse with kErrParameterBad. The ink flag comes from the raster's own type, so exporting
    // alpha passes the colour model test for CMYK and other rasters alike.
    const RasterType working = RasterTypeInfoByIndex(type).workingType;
    return {working, RasterTypeInfoByIndex(working).alphaByte, IsCmyk(type)};
}

// The channel image's in-use mark for the length of the command, and the image itself
// when it was loaded by name.
class ChannelImage {
public:
    ChannelImage() = default;
    // A copy would clear the mark when it died, while the first holder still relied on it.
    ChannelImage(const ChannelImage&) = delete;
    ChannelImage& operator=(const ChannelImage&) = delete;
    ~ChannelImage()
    {
        // The mark goes first because the raster may be, or lie inside, the object that m_loaded
        // is about to delete.
        if (m_raster)
            m_raster->flags &= static_cast<uint16_t>(~kPipeObjIterationMark);
        m_loaded.reset();
    }

    // A load that fails leaves its message in *message.
    ErrorCode fetch(ParamSet& params, std::wstring* message)
    {
        PipeObj* object = nullptr;
        bool loaded = false;
        const ErrorCode result = ObjectFromSourceOrName(&object, &params, &loaded, message);
        // Ownership is taken before the result is looked at, so an object loaded by a call that
        // then reports an error is still freed.
        if (loaded)
            m_loaded.reset(object);
        if (result != kErrNone)
            return result;
        PipeObj* first = object ? PipeObjFindByType(object, kPipeObjRaster) : nullptr;
        auto* raster = first ? dynamic_cast<Raster*>(first) : nullptr;
        if (!raster)
            return kErrObjectNotFound;
        // Leaves before m_raster is set, so the destructor does not clear a mark that somebody
        // else put there.
        if (raster->flags & kPipeObjIterationMark)
            return kErrObjectTaken;
        raster->flags |= kPipeObjIterationMark;
        m_raster = raster;
        return kErrNone;
    }
    Raster& raster() const { return *m_raster; }

private:
    OwnedPipeObj m_loaded;
    Raster* m_raster = nullptr;
};

std::unique_ptr<Raster> ExportOne(Raster& source, int channel)
{
    const ChannelRow row = RowFor(channel, source.rasterType);
    // Inks exist just in CMYK rasters and the other colour channels just outside them: Cyan of an
    // RGB raster and Blue of a CMYK raster both stop here.
    if (row.cmyk != IsCmyk(source.rasterType))
        throw kErrNoSuchGun;
    Raster* made = nullptr;
    Check(RasterNewFrom(&made, &source, source.width, source.height, kRasterTypeGray8));
    // Owned before the next Check, which may throw.
    std::unique_ptr<Raster> grey(made);
    Check(ExtractChannel(*grey, source, row.form, row.byte));
    return grey;
}

std::unique_ptr<Raster> ImportOne(Raster& source, Raster& image, int channel, RasterType given)
{
    ChannelRow row;
    RasterType result;
    // The result has the RType when one is given. Otherwise a colour channel keeps the source's
    // type, while alpha takes the working form, as the source's own type may have no room for it.
    // With both alpha and RType, the byte is looked up for the type being made, not for the
    // source.
    if (channel != kAlpha) {
        row = RowFor(channel, source.rasterType);
        result = given ? given : source.rasterType;
    } else if (given) {
        row = RowFor(channel, given);
        result = given;
    } else {
        row = RowFor(channel, source.rasterType);
        result = row.form; // an RGB-24 raster becomes RGBA-32
    }
    // The test is on the result's type, not the source's: Cyan with an RGB RType fails even for a
    // CMYK source. A Gray-8 result takes the two brightness channels alone.
    if (IsCmyk(result) != row.cmyk || (result == kRasterTypeGray8 && channel != kBrightness && channel != kBrightness2))
        throw kErrNoSuchGun;
    Raster* made = nullptr;
    Check(RasterNewFrom(&made, &source, source.width, source.height, result));
    std::unique_ptr<Raster> destination(made);
    Check(InsertChannel(*destination, source, image, row.form, row.byte));
    return destination;
}

ErrorCode ImportChannel(PipeContext& context)
{
    ParamSet& params = *context.params;
    const int channel = params.getInt(L"Channel");
    const wchar_t* typeName = params.getText(L"RType");
    // Zero stands for no RType, and ImportOne tests it as false.
    RasterType given = 0;
    if (typeName && *typeName) {
        given = RasterTypeByName(typeName).type;
        if (given == kRasterTypeUnknown)
            return kErrParameterBad;
        if (given == kRasterTypePal8)
            return kErrUnsupportedFeatures;
    }
    // Declared outside the callback, which uses its raster by reference, so image and mark last
    // until the walk returns.
    ChannelImage image;
    std::wstring message;
    if (ErrorCode fetched = image.fetch(params, &message); fetched != kErrNone)
        return message.empty() ? fetched : PipeContextSetErrorText(&context, fetched, message.c_str());
    RasterCommandOptions walk;
    walk.notRasterFirst = kErrBadCast;
    walk.useMask = false;
    return RunRasterCommand(
        &context, [&](Raster& source, PipeObj*) { return ImportOne(source, image.raster(), channel, given); }, walk);
}

} // namespace

ErrorCode ExtractChannel(Raster& destination, Raster& source, RasterType form, int byte)
{
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        const int step = RasterTypeInfoByIndex(form).bytesPerPixel;
        if (byte < 0 || byte >= step || destination.rasterType != kRasterTypeGray8)
            return kErrParameterBad;
        if (destination.width != source.width || destination.height != source.height)
            return kErrDifferentDimensions;
        ScopedRasterSeg in;
        Check(RasterSegInit(&source, kSegRead, form, &in.segment));
        // The width test keeps an empty raster from asking for columns 0 to -1, as load takes
        // inclusive bounds.
        for (int32_t y = 0; y < source.height && source.width > 0; ++y) {
            uint8_t* row = nullptr;
            Check(in->load(0, y, source.width - 1, y, &row));
            uint8_t* out = destination.pixelAddress(0, y);
            // With 4 bytes per pixel and byte 2, pixel 5 is read from row[22].
            for (int32_t x = 0; x < source.width; ++x)
                out[x] = row[static_cast<size_t>(x) * step + byte];
        }
        return kErrNone;
    });
}

ErrorCode InsertChannel(Raster& destination, Raster& source, Raster& channel, RasterType form, int byte)
{
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        if (channel.width != source.width || channel.height != source.height)
            return kErrDifferentDimensions;
        const int step = RasterTypeInfoByIndex(form).bytesPerPixel;
        if (byte < 0 || byte >= step)
            return kErrParameterBad;
        if (destination.width != source.width || destination.height != source.height)
            return kErrDifferentDimensions;
        // Source and destination are opened in the same form, whatever their own types, so a row
        // can be copied between them byte for byte.
        ScopedRasterSeg in, grey, out;
        Check(RasterSegInit(&source, kSegRead, form, &in.segment));
        Check(RasterSegInit(&channel, kSegRead, kRasterTypeGray8, &grey.segment));
        Check(RasterSegInit(&destination, kSegWrite, form, &out.segment));
        const int32_t width = source.width;
        for (int32_t y = 0; y < source.height && width > 0; ++y) {
            uint8_t *from = nullptr, *values = nullptr, *to = nullptr;
            Check(in->load(0, y, width - 1, y, &from));
            Check(grey->load(0, y, width - 1, y, &values));
            Check(out->load(0, y, width - 1, y, &to));
            // Carries over the other components; the loop below then overwrites one byte in each
            // pixel.
            std::memcpy(to, from, static_cast<size_t>(width) * step);
            for (int32_t x = 0; x < width; ++x)
                to[static_cast<size_t>(x) * step + byte] = values[x];
            // The row was changed in the segment's form; this passes it to the destination, and
            // has to happen before the next load moves on.
            Check(out->writeBack());
        }
        return kErrNone;
    });
}

int DeclareExportChannelParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kExportParams);
}

int ExportChannelExecute(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    const int channel = context->params->getInt(L"Channel");
    RasterCommandOptions walk;
    walk.notRasterFirst = kErrBadCast;
    walk.useMask = false;
    return RunRasterCommand(
        context, [&](Raster& source, PipeObj*) { return ExportOne(source, channel); }, walk);
}

int DeclareImportChannelParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kImportParams);
}

int ImportChannelExecute(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return ImportChannel(*context); });
}
