/*
 * Puts three script commands over the kit behind Kit(): one writes a mark, two share a single
 * reading routine. Both paths take the raster from the context, open all of it as one segment in a
 * pixel layout the kit knows, hand the kit a record pointing at those pixels and turn its answer
 * into a host error or a return value. Embedding works on a clone that replaces the target only
 * after success. The embed parameter table is shared, writable state: StartKit fills in its
 * durability limits, and it has to run before the parameters are declared for those limits to
 * count.
 */
#include "pipeDevices/DigiMarc/DigimarcCommands.h"

#include "pipeDevices/DigiMarc/WatermarkSdk.h"
#include "sdk/OxSDK_MediaSuites.h"
#include "sdk/OxSDK_PipeObj.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <cmath>

namespace digimarc {

// clang-format off
const ErrorTableEntry kDigimarcErrorTable[] = {
    {1,  L"DigiMarc: Watermark not Found"},
    {2,  L"DigiMarc: Watermark detected but not readable"},
    {3,  L"DigiMarc: Data is already watermarked"},
    {4,  L"DigiMarc: Creator ID is invalid"},
    {5,  L"DigiMarc: Unknown or Internal Error"},
    {6,  L"DigiMarc: Out Of Memory"},
    {7,  L"DigiMarc: Not Implemented"},
    {8,  L"DigiMarc: Missing or Invalid Params"},
    {9,  L"DigiMarc: Invalid pointer"},
    {10, L"DigiMarc: Creator ID is out of range"},
    {11, L"DigiMarc: Image ID is out of range"},
    {12, L"DigiMarc: Transaction ID is out of range"},
    {13, L"DigiMarc: Bytes per row value is out of range"},
    {14, L"DigiMarc: Resolution value is out of range"},
    {15, L"DigiMarc: Durability is out of range"},
    {16, L"DigiMarc: DWM is unitialized"},
    {17, L"DigiMarc: Invalid watermark type"},
    {18, L"DigiMarc: Buffer to hold URL is too small"},
    {19, L"DigiMarc: Data Descriptor was not Provided"},
    {20, L"DigiMarc: Data to Read was not Provided"},
    {21, L"DigiMarc: Data and Func ptr can't both be set"},
    {22, L"DigiMarc: DWM is already initialized"},
    {23, L"DigiMarc: User cancelled watermark operation"},
    {24, L"DigiMarc: Newly embedded watermark is unreadable"},
    {25, L"DigiMarc: Debug level is not supported or unknown"},
    {26, L"DigiMarc: Descriptor type not supported or unknown"},
    {27, L"DigiMarc: Copyright year is out of range"},
    {28, L"DigiMarc: Invalid visible watermark parameter"},
    {29, L"DigiMarc: Invalid data type for visible watermark"},
    {30, L"DigiMarc: Watermark detected"},
    {0,  nullptr},
};
// clang-format on

namespace {

constexpr int kSegRead = 0x01;
constexpr int kSegReadWrite = 0x03;

// The values are the kit's types less one, since the kit counts from 1 and EmbedRecord adds it
// back. The order has to match kNames in TypeName, or a mark would be read back under another
// name. The entry with the null name ends the list.
const ParamEnumItem kTypes[] = {{0, L"basic"}, {1, L"image"}, {2, L"transaction"}, {3, L"copyright"}, {0, nullptr}};

// Durability's default and maximum come from the kit at load (StartKit).
// clang-format off
ParamTableEntry g_embedParams[] = {
    {kParamTypeInt,  L"Durability",       8, 0, 16, nullptr, nullptr, 0},
    {kParamTypeEnum, L"Type",             0, 0, 0,  kTypes,  nullptr, 0},
    {kParamTypeInt,  L"CreatorID",        0, 0, 0,  nullptr, nullptr, 0},
    {kParamTypeInt,  L"CreatorPin",       0, 0, 0,  nullptr, nullptr, 0},
    {kParamTypeInt,  L"DistributorID",    0, 0, 0,  nullptr, nullptr, 0},
    {kParamTypeInt,  L"DistributorPin",   0, 0, 0,  nullptr, nullptr, 0},
    {kParamTypeInt,  L"ImageID",          0, 0, 0,  nullptr, nullptr, 0},
    {kParamTypeInt,  L"TransactionID",    0, 0, 0,  nullptr, nullptr, 0},
    {kParamTypeInt,  L"Year1",            0, 0, 0,  nullptr, nullptr, 0},
    {kParamTypeInt,  L"Year2",            0, 0, 0,  nullptr, nullptr, 0},
    {kParamTypeBool, L"Adult",            0, 0, 0,  nullptr, nullptr, 0},
    {kParamTypeBool, L"Restricted",       0, 0, 0,  nullptr, nullptr, 0},
    {kParamTypeBool, L"CopyProtected",    0, 0, 0,  nullptr, nullptr, 0},
    {kParamTypeInt,  L"TargetResolution", 0, 0, 0,  nullptr, nullptr, 0},
    {kParamTypeEnd,  nullptr,             0, 0, 0,  nullptr, nullptr, 0},
};
// clang-format on

int DeclareEmbed(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    // The table is handed over as const, though it is writable here so that StartKit can adjust
    // its first row.
    return oxsdk::CallForCode(&OxSDK_PipeCmdSuite::DeclareParams, context->params,
                              static_cast<const ParamTableEntry*>(g_embedParams));
}

int DeclareNothing(uint16_t, PipeContext*) { return kErrNone; }

// The context's raster, or why there is none: 14 without context or parameters, 21 without
// an object; an object that is no raster is left alone (null, code 0).
int ContextRaster(PipeContext* context, Raster** raster)
{
    *raster = nullptr;
    if (!context || !context->params)
        return kErrParameterMissing;
    // A missing object is an error, but an object of another kind is not: callers see code 0 with
    // a null raster and return without doing anything, so a track passes through unchanged.
    if (!context->target)
        return kErrNoMedia;
    if (oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetType, uint16_t{0}, context->target) == kPipeObjRaster)
        *raster = oxsdk::AsRaster(context->target);
    return kErrNone;
}

// Moves a kit code into the range the host gave this error table. Without the base the numbers
// would collide: the kit's 14 is a bad resolution, while the host's own 14 is a missing parameter.
// Kit code 7 becomes base + 7, the "Not Implemented" entry.
int KitFailure(int code) { return static_cast<int>(oxsdk::ErrorClassBase(kDigimarcErrorTable)) + code; }

// ---- Embedding ----------------------------------------------------------------------------

WatermarkRecord EmbedRecord(ParamSet* params)
{
    auto getInt = [&](const wchar_t* name) {
        return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, 0, params, name);
    };
    auto getBool = [&](const wchar_t* name) {
        return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t{0}, params, name) != 0;
    };
    // Zeroing matters: fields the chosen type does not use, and the reserved bytes, reach the kit
    // as 0.
    WatermarkRecord record{};
    const int type = getInt(L"Type");
    // From the parameter's numbering to the kit's: 'image' is 1 in kTypes and becomes kTypeImage,
    // 2.
    record.type = static_cast<uint32_t>(type) + 1;
    record.creatorId = static_cast<uint32_t>(getInt(L"CreatorID"));
    record.creatorPin = static_cast<uint32_t>(getInt(L"CreatorPin"));
    record.adult = getBool(L"Adult");
    record.restricted = getBool(L"Restricted");
    record.copyProtected = getBool(L"CopyProtected");
    // A basic mark has no distributor, so values given for one are dropped here without an error.
    if (record.type != kTypeBasic) {
        record.distributorId = static_cast<uint32_t>(getInt(L"DistributorID"));
        record.distributorPin = static_cast<uint32_t>(getInt(L"DistributorPin"));
    }
    if (record.type == kTypeImage)
        record.id = static_cast<uint32_t>(getInt(L"ImageID"));
    else if (record.type == kTypeTransaction)
        record.id = static_cast<uint32_t>(getInt(L"TransactionID"));
    else if (record.type == kTypeCopyright)
        SetYears(record, static_cast<uint16_t>(getInt(L"Year1")), static_cast<uint16_t>(getInt(L"Year2")));
    record.durability = getInt(L"Durability");
    // Kept as the kit's 16-bit number.
    record.targetResolution = static_cast<int16_t>(getInt(L"TargetResolution"));
    return record;
}

// The same pixel layout told twice, as the kit's format code and as the host's segment type. The
// two must agree, because the kit works out bytes per pixel from the format alone.
struct Layout {
    uint32_t format;
    int segmentType;
};

// Picks the layout closest to the raster. CMYK with alpha goes through a plain CMYK window, gray
// keeps its single byte, and the remaining types, palettes among them, are worked on as RGBA.
Layout EmbedLayout(RasterType type)
{
    if (type == kRasterTypeCMYK32 || type == kRasterTypeCMYKA40)
        return {kFormatCmyk, kRasterTypeCMYK32};
    if (type == kRasterTypeGray8)
        return {kFormatGray, kRasterTypeGray8};
    return {kFormatRgba, kRasterTypeRGBA32};
}

// Differs from EmbedLayout for gray only. A gray value of 0x5A shows up as a blue byte of 0x5A, so
// a bit stored in the gray byte is still found in the first byte of the RGBA pixel.
Layout ReadLayout(RasterType type)
{
    // Gray rasters are read through RGBA: the blue byte holds the gray value.
    if (type == kRasterTypeCMYK32 || type == kRasterTypeCMYKA40)
        return {kFormatCmyk, kRasterTypeCMYK32};
    return {kFormatRgba, kRasterTypeRGBA32};
}

// The whole raster through a segment of the layout's type, and the kit's call on it.
struct SegmentWindow {
    const OxSDK_RasterSuite& suite;
    // The pixels in image belong to this segment, so image may be used only between a successful
    // Open and Close.
    oxsdk::RasterSegHolder segment;
    WatermarkImage image{};

    explicit SegmentWindow(const OxSDK_RasterSuite& s) : suite(s) {}

    // Makes the segment, asks for the full rectangle and describes it to the kit. If a host call
    // fails, its code is returned as it is and image stays zeroed.
    int Open(Raster* raster, const RasterInfo& info, int flags, const Layout& layout, int resolution)
    {
        int code = suite.SegNew(raster, flags, layout.segmentType, &segment);
        if (code != kErrNone)
            return code;
        // Right and bottom lie one past the last pixel, which is why the plain differences below
        // give width and height: left 0 and right 40 make 40 columns.
        const RasterRect whole{info.left, info.top, info.right, info.bottom};
        RasterSegInfo window{};
        window.size = sizeof window;
        uint8_t* pixel = nullptr;
        code = suite.SegGetRect(segment.get(), &whole, &window, &pixel);
        if (code != kErrNone)
            return code;
        image.format = layout.format;
        image.pixels = pixel;
        image.width = whole.x1 - whole.x0;
        image.height = whole.y1 - whole.y0;
        // The host's row step is used rather than width times pixel size, since rows may be longer
        // than their pixels.
        image.rowBytes = window.rowStep;
        image.resolution = resolution;
        return kErrNone;
    }
    // Hands the segment back (a writing one puts its pixels into the raster).
    int Close() { return suite.SegDispose(segment.release()); }
};

// Marks the clone in place. The record changes too: a target resolution of 0 is replaced by the
// raster's own.
int EmbedInto(const OxSDK_RasterSuite& suite, Raster* clone, WatermarkRecord& record)
{
    RasterInfo info{};
    info.size = sizeof info;
    int code = suite.GetInfo(clone, &info);
    if (code != kErrNone)
        return code;
    // Rounds to the nearest whole number: 299.6 + 0.5 = 300.1, cut to 300. Reading cuts without
    // rounding, so the same raster is read at 299.
    const int rounded = static_cast<int>(std::trunc(info.xDpi + 0.5));
    if (record.targetResolution == 0)
        record.targetResolution = rounded;
    SegmentWindow window(suite);
    code = window.Open(clone, info, kSegReadWrite, EmbedLayout(info.rasterType), rounded);
    if (code != kErrNone)
        return code;
    // The image lives in this function's window while the record belongs to the caller, so the
    // pointer is cleared right after the call and never outlives what it points to.
    record.image = &window.image;
    const int result = Kit().Embed(record);
    record.image = nullptr;
    // A kit failure skips Close; the caller then drops the clone, so whatever the window held does
    // not reach the target.
    if (result != 0)
        return KitFailure(result);
    // The changed pixels go into the clone during Close, so its code decides whether the mark was
    // really stored.
    return window.Close();
}

int DigimarcEmbedCommand(uint16_t, PipeContext* context)
{
    Raster* raster = nullptr;
    int code = ContextRaster(context, &raster);
    if (code != kErrNone || !raster)
        return code;
    const auto* suite = oxsdk::SuiteRecord<OxSDK_RasterSuite>();
    if (!suite)
        return kErrInterfaceNotAvailable;
    WatermarkRecord record = EmbedRecord(context->params);
    // The mark goes into a copy, which replaces the raster only once it holds it.
    oxsdk::RasterHolder clone;
    // This is where a second raster comes into being. Up to the swap at the end, each early return
    // leaves the context's target as it was.
    code = suite->Clone(raster, &clone);
    if (code != kErrNone)
        return code;
    code = EmbedInto(*suite, clone.get(), record);
    if (code != kErrNone)
        return code;
    // The clone is complete by now, so the old object can go. Releasing the holder passes
    // ownership of the clone to the context; otherwise the holder would dispose of the new target
    // too.
    oxsdk::CallForCode(&OxSDK_PipeObjSuite::Dispose, context->target);
    context->target = oxsdk::AsPipeObj(clone.release());
    return kErrNone;
}

// ---- Reading ------------------------------------------------------------------------------

const wchar_t* TypeName(uint32_t type)
{
    static const wchar_t* const kNames[] = {L"basic", L"image", L"transaction", L"copyright"};
    // Kit types start at 1, the array at 0: type 3 gives kNames[2], "transaction". The range check
    // comes first because the type was read from an image and could be any number.
    return type >= kTypeBasic && type <= kTypeCopyright ? kNames[type - 1] : L"unknown";
}

// The fields of a read watermark; PINs are never handed out.
int ReturnFields(PipeContext* context, const WatermarkRecord& record)
{
    const auto* util = oxsdk::SuiteRecord<OxSDK_UtilSuite>();
    if (!util)
        return kErrInterfaceNotAvailable;
    StringDict* fields = util->NewDictionary(1);
    util->DictionarySet(fields, L"Type", TypeName(record.type));
    // Kit ids are unsigned 32-bit numbers, the dictionary takes int. An id of 4294967295 therefore
    // comes out as -1, the same value a script passed in to embed it.
    auto put = [&](const wchar_t* key, int64_t value) { util->DictionarySetInt(fields, key, static_cast<int>(value)); };
    put(L"CreatorID", record.creatorId);
    put(L"Adult", record.adult ? 1 : 0);
    put(L"Restricted", record.restricted ? 1 : 0);
    put(L"CopyProtected", record.copyProtected ? 1 : 0);
    if (record.type >= kTypeImage && record.type <= kTypeCopyright)
        put(L"DistributorID", record.distributorId);
    if (record.type == kTypeImage)
        put(L"ImageID", record.id);
    if (record.type == kTypeTransaction)
        put(L"TransactionID", record.id);
    // The raw id is not returned for this type, as it holds both years packed together.
    if (record.type == kTypeCopyright) {
        put(L"Year1", Year(record, 1));
        put(L"Year2", Year(record, 2));
    }
    return oxsdk::CallForCode(&OxSDK_PipeContextSuite::ReturnDict, context, fields);
}

// Shared body of detection and reading. With returnFields false the answer is a yes or no; with it
// true the fields are returned, or nothing at all when no mark was read.
int DigimarcReadWatermark(PipeContext* context, bool returnFields)
{
    Raster* raster = nullptr;
    int code = ContextRaster(context, &raster);
    if (code != kErrNone || !raster)
        return code;
    const auto* suite = oxsdk::SuiteRecord<OxSDK_RasterSuite>();
    if (!suite)
        return kErrInterfaceNotAvailable;
    RasterInfo info{};
    info.size = sizeof info;
    code = suite->GetInfo(raster, &info);
    if (code != kErrNone)
        return code;
    SegmentWindow window(*suite);
    // The resolution is cut, not rounded as for embedding: 299.6 is passed as 299.
    code = window.Open(raster, info, kSegRead, ReadLayout(info.rasterType), static_cast<int>(std::trunc(info.xDpi)));
    if (code != kErrNone)
        return code;
    WatermarkRecord record{};
    record.image = &window.image;
    // A code other than 0 is not turned into an error here: detection answers false and reading
    // leaves the return value unset, which a script sees as undefined.
    const int result = Kit().Read(record);
    record.image = nullptr;
    if (!returnFields)
        code = oxsdk::CallForCode(&OxSDK_PipeContextSuite::ReturnBool, context, result == 0 ? 1 : 0);
    else if (result == 0)
        code = ReturnFields(context, record);
    // The segment is closed whatever the answer was. An earlier failure takes precedence over one
    // from closing.
    const int closed = window.Close();
    return code != kErrNone ? code : closed;
}

int DigimarcDetectCommand(uint16_t, PipeContext* context) { return DigimarcReadWatermark(context, false); }
int DigimarcReadCommand(uint16_t, PipeContext* context) { return DigimarcReadWatermark(context, true); }

const PipeCommandDescriptor kEmbed = {sizeof(PipeCommandDescriptor), 3,           1, 0, 0, L"digimarcEmbed",
                                      DigimarcEmbedCommand,          DeclareEmbed};
const PipeCommandDescriptor kDetect = {
    sizeof(PipeCommandDescriptor), 3, 1, 0, 0, L"digimarcDetect", DigimarcDetectCommand, DeclareNothing};
const PipeCommandDescriptor kRead = {
    sizeof(PipeCommandDescriptor), 3, 1, 0, 0, L"digimarcRead", DigimarcReadCommand, DeclareNothing};

} // namespace

// Ends with a null pointer; a new command has to be entered before it.
const PipeCommandDescriptor* const kDigimarcCommands[] = {&kEmbed, &kDetect, &kRead, nullptr};

void StartKit()
{
    const uint64_t words[4] = {0, 0, 0, 0};
    Kit().Initialize(words);
    EmbedOptions embed{};
    ReadOptions read{};
    Kit().DefaultEmbedOptions(embed);
    Kit().DefaultReadOptions(read);
    // Found by position, so Durability must stay the first row of g_embedParams.
    ParamTableEntry& durability = g_embedParams[0];
    durability.maximum = read.durability;
    // Integer division: a maximum of 16 gives a default of 8, one of 15 would give 7.
    durability.defaultValue = read.durability / 2;
}

} // namespace digimarc
