// The media-model suites walked slot by slot against their slot tables (count, order,
// version), called with bad arguments, and driven through the behaviours the slots have
// of their own: segment rectangles and the scan-line walk, colour setters, palette
// hand-over, FXF regions and the 16-bit PackBits decoder.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/media/MediaStart.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/devicehost/tests/SuiteSlotTable.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/PixelLayout.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"
#include "pixmill/media/model/RasterType.h"
#include "pixmill/media/model/Track.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// clang-format off
const std::vector<SuiteRow>& SuiteTable()
{
    // The table is a function-local static, so it is built on the first call, when the suite
    // accessors can be called without depending on the order in which other translation units
    // initialise. A row holds the record, its size, the lookup name, the version and then the
    // slots. The order of the slots is itself the expectation, so a new slot has to be entered
    // here at the position it has in the record.
    static const std::vector<SuiteRow> table = {
        {&PipeObjSuite().header, sizeof(OxSDK_PipeObjSuite), L"PipeObj", 2, {
            SLOT(OxSDK_PipeObjSuite, Dispose), SLOT(OxSDK_PipeObjSuite, DisposeAndClear),
            SLOT(OxSDK_PipeObjSuite, SetFlags), SLOT(OxSDK_PipeObjSuite, GetFlags),
            SLOT(OxSDK_PipeObjSuite, ClearSelected), SLOT(OxSDK_PipeObjSuite, FindByType),
            SLOT(OxSDK_PipeObjSuite, GetName), SLOT(OxSDK_PipeObjSuite, SetName),
            SLOT(OxSDK_PipeObjSuite, GetAttachment), SLOT(OxSDK_PipeObjSuite, SetAttachment),
            SLOT(OxSDK_PipeObjSuite, GetWidth), SLOT(OxSDK_PipeObjSuite, GetHeight),
            SLOT(OxSDK_PipeObjSuite, SetWidth), SLOT(OxSDK_PipeObjSuite, SetHeight),
            SLOT(OxSDK_PipeObjSuite, Copy), SLOT(OxSDK_PipeObjSuite, GetType),
            SLOT(OxSDK_PipeObjSuite, Clone), SLOT(OxSDK_PipeObjSuite, Dispose2)}},
        {&MediaSuite().header, sizeof(OxSDK_MediaSuite), L"Media", 3, {
            SLOT(OxSDK_MediaSuite, New), SLOT(OxSDK_MediaSuite, Dispose), SLOT(OxSDK_MediaSuite, AddLayer),
            SLOT(OxSDK_MediaSuite, GetLayerCount), SLOT(OxSDK_MediaSuite, GetInfo),
            SLOT(OxSDK_MediaSuite, GetLayer)}},
        {&TrackSuite().header, sizeof(OxSDK_TrackSuite), L"Track", 2, {
            SLOT(OxSDK_TrackSuite, New), SLOT(OxSDK_TrackSuite, AddFrame), SLOT(OxSDK_TrackSuite, SetTimebase),
            SLOT(OxSDK_TrackSuite, GetFrameDuration), SLOT(OxSDK_TrackSuite, GetTimebase),
            SLOT(OxSDK_TrackSuite, Find), SLOT(OxSDK_TrackSuite, GetFrameCount), SLOT(OxSDK_TrackSuite, GetFrame)}},
        {&RasterSuite().header, sizeof(OxSDK_RasterSuite), L"Raster", 3, {
            SLOT(OxSDK_RasterSuite, NewFromInfo), SLOT(OxSDK_RasterSuite, Dispose), SLOT(OxSDK_RasterSuite, Clone),
            SLOT(OxSDK_RasterSuite, Copy), SLOT(OxSDK_RasterSuite, GetInfo), SLOT(OxSDK_RasterSuite, GetTypeInfo),
            SLOT(OxSDK_RasterSuite, IsGray), SLOT(OxSDK_RasterSuite, GetPalette),
            SLOT(OxSDK_RasterSuite, SetResolution), SLOT(OxSDK_RasterSuite, GetResolution),
            SLOT(OxSDK_RasterSuite, SegNew), SLOT(OxSDK_RasterSuite, SegDispose), SLOT(OxSDK_RasterSuite, SegGetRect),
            SLOT(OxSDK_RasterSuite, SegNextScanline), SLOT(OxSDK_RasterSuite, SegGetInfo),
            SLOT(OxSDK_RasterSuite, New), SLOT(OxSDK_RasterSuite, GetSize), SLOT(OxSDK_RasterSuite, SetBackIndex),
            SLOT(OxSDK_RasterSuite, SetForeIndex), SLOT(OxSDK_RasterSuite, SetPalette),
            SLOT(OxSDK_RasterSuite, GetRTypeParam), SLOT(OxSDK_RasterSuite, GetBackIndex),
            SLOT(OxSDK_RasterSuite, GetType), SLOT(OxSDK_RasterSuite, GetWidth), SLOT(OxSDK_RasterSuite, GetHeight),
            SLOT(OxSDK_RasterSuite, MakePixel), SLOT(OxSDK_RasterSuite, PixelToColor),
            SLOT(OxSDK_RasterSuite, Composite), SLOT(OxSDK_RasterSuite, SetAlpha), SLOT(OxSDK_RasterSuite, SetHandle),
            SLOT(OxSDK_RasterSuite, SetOpacity), SLOT(OxSDK_RasterSuite, SetBlend),
            SLOT(OxSDK_RasterSuite, GetOpacity), SLOT(OxSDK_RasterSuite, GetBlend),
            SLOT(OxSDK_RasterSuite, SetOrigin), SLOT(OxSDK_RasterSuite, Fill), SLOT(OxSDK_RasterSuite, CopyChannel),
            SLOT(OxSDK_RasterSuite, NewLike), SLOT(OxSDK_RasterSuite, GetColorModel),
            SLOT(OxSDK_RasterSuite, GetAlphaOffset), SLOT(OxSDK_RasterSuite, GetWorkingType),
            SLOT(OxSDK_RasterSuite, SetForeColor), SLOT(OxSDK_RasterSuite, SetBackColor),
            SLOT(OxSDK_RasterSuite, CheckMemory), SLOT(OxSDK_RasterSuite, Retype)}},
        {&PipeIterSuite().header, sizeof(OxSDK_PipeIterSuite), L"PipeIter", 2, {
            SLOT(OxSDK_PipeIterSuite, New), SLOT(OxSDK_PipeIterSuite, Next), SLOT(OxSDK_PipeIterSuite, NextEx),
            SLOT(OxSDK_PipeIterSuite, Dispose), SLOT(OxSDK_PipeIterSuite, Reset), SLOT(OxSDK_PipeIterSuite, NewSub),
            SLOT(OxSDK_PipeIterSuite, GetFrameCount), SLOT(OxSDK_PipeIterSuite, Restart),
            SLOT(OxSDK_PipeIterSuite, Replace)}},
        {&ImagePalSuite().header, sizeof(OxSDK_ImagePalSuite), L"ImagePal", 2, {
            SLOT(OxSDK_ImagePalSuite, GetInfo), SLOT(OxSDK_ImagePalSuite, SetLookup), SLOT(OxSDK_ImagePalSuite, New),
            SLOT(OxSDK_ImagePalSuite, NewGray), SLOT(OxSDK_ImagePalSuite, Dispose), SLOT(OxSDK_ImagePalSuite, Copy),
            SLOT(OxSDK_ImagePalSuite, GetCount), SLOT(OxSDK_ImagePalSuite, GetEntries),
            SLOT(OxSDK_ImagePalSuite, FindNearest)}},
        {&FXFSuite().header, sizeof(OxSDK_FXFSuite), L"FXF", 3, {
            SLOT(OxSDK_FXFSuite, Close), SLOT(OxSDK_FXFSuite, GetInfo), SLOT(OxSDK_FXFSuite, SetInfo),
            SLOT(OxSDK_FXFSuite, New), SLOT(OxSDK_FXFSuite, NewForRaster), SLOT(OxSDK_FXFSuite, NextWriteRow),
            SLOT(OxSDK_FXFSuite, BitsForColors), SLOT(OxSDK_FXFSuite, GetRow), SLOT(OxSDK_FXFSuite, GetRowIndex),
            SLOT(OxSDK_FXFSuite, NextReadRow), SLOT(OxSDK_FXFSuite, TakeRaster), SLOT(OxSDK_FXFSuite, FreeAndNull),
            SLOT(OxSDK_FXFSuite, GetLayoutType), SLOT(OxSDK_FXFSuite, GetRowBytes),
            SLOT(OxSDK_FXFSuite, SetRowBytes), SLOT(OxSDK_FXFSuite, SetRegion), SLOT(OxSDK_FXFSuite, Restart),
            SLOT(OxSDK_FXFSuite, RewindRegion)}},
        {&PackbitsSuite().header, sizeof(OxSDK_PackbitsSuite), L"Packbits", 2, {
            SLOT(OxSDK_PackbitsSuite, MaxSize), SLOT(OxSDK_PackbitsSuite, Pack), SLOT(OxSDK_PackbitsSuite, Pack16),
            SLOT(OxSDK_PackbitsSuite, Unpack), SLOT(OxSDK_PackbitsSuite, Unpack16)}},
    };
    return table;
}
// clang-format on

class MediaModelSuitesTest : public ::testing::Test {
protected:
    // Runs before each test, so both initialisers are called many times in one process and must
    // tolerate repetition. The fatal ASSERT matters: when InitSuites gives null, googletest skips
    // the test body rather than calling through slots that were not set up.
    void SetUp() override
    {
        InitMediaModel();
        ASSERT_NE(InitSuites(), nullptr);
    }

    // These references are bound while the fixture is being constructed, which is before SetUp
    // runs. They therefore rely on the accessors handing out records whose addresses stay the same
    // across InitMediaModel and InitSuites. The tests call the slots through them, as a plug-in
    // would, and use the C++ classes mainly to prepare and check objects.
    const OxSDK_PipeObjSuite& obj = PipeObjSuite();
    const OxSDK_MediaSuite& media = MediaSuite();
    const OxSDK_TrackSuite& track = TrackSuite();
    const OxSDK_RasterSuite& raster = RasterSuite();
    const OxSDK_PipeIterSuite& iter = PipeIterSuite();
    const OxSDK_ImagePalSuite& pal = ImagePalSuite();
    const OxSDK_FXFSuite& fxf = FXFSuite();
    const OxSDK_PackbitsSuite& packbits = PackbitsSuite();
};

// Owner for rasters that stay with the test. A raster given to a Media or a Track must be released
// from its RasterPtr first, since the container then frees it and a second delete would follow.
struct RasterDelete {
    void operator()(Raster* r) const { delete r; }
};
using RasterPtr = std::unique_ptr<Raster, RasterDelete>;

// Uses EXPECT rather than ASSERT because googletest's ASSERT macros return without a value and so
// cannot stand in a function with a result. A failed creation is reported here, but the caller
// still gets whatever pointer was left, which starts as null.
RasterPtr MakeRaster(int width, int height, RasterType type)
{
    Raster* out = nullptr;
    EXPECT_EQ(RasterCreate(&out, width, height, type), kErrNone);
    return RasterPtr(out);
}

// Layout and registration are checked together: ExpectSuiteLayout compares the record with its
// row, and the lookup by name must give the address of that same record, not a copy with equal
// contents.
TEST_F(MediaModelSuitesTest, EverySuiteHasItsSlotsInOrderAndIsRegistered)
{
    for (const SuiteRow& suite : SuiteTable()) {
        ExpectSuiteLayout(suite);
        EXPECT_EQ(OxSDK_MainGetSuite(suite.name), suite.record);
    }
    // The FXF block is freed by the Util suite's own free-and-clear.
    EXPECT_EQ(OXSDK_SUITE_SLOT(&FXFSuite().header, 11), OXSDK_SUITE_SLOT(&UtilSuite().header, 4));
}

// Callers pass these records as raw memory and state the size themselves, so moving a field breaks
// them without a compile error. Several of the sizes are also the limits the slots compare
// against: 16 for MediaInfo, 64 for RasterSegInfo and 24 for ImagePalInfo.
TEST_F(MediaModelSuitesTest, RecordsKeepTheirSizesAndOffsets)
{
    EXPECT_EQ(sizeof(MediaInfo), 16u);
    EXPECT_EQ(sizeof(RasterSegInfo), 64u);
    EXPECT_EQ(offsetof(RasterSegInfo, left), 20u);
    EXPECT_EQ(offsetof(RasterSegInfo, bottom), 32u);
    EXPECT_EQ(sizeof(ImagePalInfo), 24u);
    EXPECT_EQ(offsetof(FXFInfo, planarMode), 66u);
    EXPECT_EQ(sizeof(RasterSeg), 88u);
    EXPECT_EQ(offsetof(RasterSeg, currentRow), 80u);
    EXPECT_EQ(offsetof(RasterSeg, columnOffset), 84u);
}

// ---- bad arguments ----------------------------------------------------------------------

struct BadCall {
    // Printed when the row fails, since the EXPECT in the loop is shared by all rows and its line
    // number would not tell which call went wrong.
    const char* slot;
    // Slots return plain ints, error codes or types; each lambda turns its result into an int so
    // that one table can hold them all.
    std::function<int()> call;
    int expected;
};

// Rows run from top to bottom and share the locals below, which the lambdas capture by reference.
// The expected values differ by slot: an error code, 0 for a harmless no-op or an empty count, -1
// where 0 would be a valid answer, and for PipeIter.Dispose the caller's own second argument.
TEST_F(MediaModelSuitesTest, SlotsAnswerTheirCodeForBadArguments)
{
    RasterPtr r = MakeRaster(4, 3, kRasterTypeRGBA32);
    // A size of 8 lies under the 16 bytes of MediaInfo. The row that uses it passes a null media
    // as well and still expects kErrStructureTooSmall, so the record's size is reported ahead of
    // the missing object.
    MediaInfo shortMedia{8, 0, 0, 0};
    // Here the order is the other way round: the record is one byte under its 64, yet SegGetInfo
    // with a null segment must answer kErrParameterBad and not complain about the size.
    RasterSegInfo shortSeg{};
    shortSeg.size = 63;
    RasterInfo shortInfo{};
    shortInfo.size = 100;
    ImagePalInfo shortPal{};
    // One byte under the 24 of ImagePalInfo, the closest value that must be refused.
    shortPal.size = 23;
    RasterRect rect{0, 0, 1, 1};
    // Passed as the output of PipeObj.Copy with a null source and of PipeIter.Next without an
    // iterator. It must still be null after the whole table has run, which the last check
    // confirms.
    PipeObj* held = nullptr;
    uint8_t pixel[4] = {};
    // Held as an int to match BadCall::expected. It is also the expected answer of
    // PipeIter.GetFrameCount and ImagePal.FindNearest for null, slots that otherwise give a count
    // or an index, while the Track and Media counts answer 0 for null.
    const int bad = kErrParameterBad;
    // clang-format off
    const std::vector<BadCall> calls = {
        {"PipeObj.Dispose(null)", [&] { return obj.Dispose(nullptr); }, 0},
        {"PipeObj.DisposeAndClear(null)", [&] { return obj.DisposeAndClear(nullptr); }, 0},
        {"PipeObj.ClearSelected(null)", [&] { return obj.ClearSelected(nullptr); }, 0},
        {"PipeObj.GetWidth(null)", [&] { return obj.GetWidth(nullptr); }, bad},
        {"PipeObj.GetHeight(null)", [&] { return obj.GetHeight(nullptr); }, bad},
        {"PipeObj.SetAttachment(null)", [&] { return int(obj.SetAttachment(nullptr, L"a", nullptr, nullptr, nullptr)); }, bad},
        {"PipeObj.SetAttachment(name null)", [&] { return int(obj.SetAttachment(r.get(), nullptr, nullptr, nullptr, nullptr)); }, bad},
        {"PipeObj.Copy(null destination)", [&] { return int(obj.Copy(nullptr, r.get())); }, 0},
        {"PipeObj.Copy(null source)", [&] { return int(obj.Copy(&held, nullptr)); }, 0},
        {"PipeObj.GetType(null)", [&] { return int(obj.GetType(nullptr)); }, 0},
        {"Media.New(null)", [&] { return int(media.New(nullptr, 1, 1)); }, bad},
        {"Media.AddLayer(null holder)", [&] { return int(media.AddLayer(nullptr, r.get())); }, bad},
        {"Media.GetInfo(short record)", [&] { return int(media.GetInfo(nullptr, &shortMedia)); }, kErrStructureTooSmall},
        {"Media.GetInfo(null record)", [&] { return int(media.GetInfo(nullptr, nullptr)); }, kErrStructureTooSmall},
        {"Media.GetLayerCount(null)", [&] { return media.GetLayerCount(nullptr); }, 0},
        {"Media.GetLayer(null out)", [&] { return media.GetLayer(r.get(), 0, nullptr); }, bad},
        {"Track.New(null)", [&] { return int(track.New(nullptr, 2, L"t")); }, bad},
        {"Track.AddFrame(null track)", [&] { return int(track.AddFrame(nullptr, r.get(), -1, 1)); }, bad},
        {"Track.GetFrameDuration(null)", [&] { return track.GetFrameDuration(nullptr, 0); }, -1},
        {"Track.GetFrameCount(null)", [&] { return track.GetFrameCount(nullptr); }, 0},
        {"Raster.NewFromInfo(null)", [&] { Raster* o = nullptr; return int(raster.NewFromInfo(nullptr, &o)); }, bad},
        {"Raster.Clone(null)", [&] { Raster* o = nullptr; return int(raster.Clone(nullptr, &o)); }, bad},
        {"Raster.GetInfo(short record)", [&] { return int(raster.GetInfo(r.get(), &shortInfo)); }, kErrStructureTooSmall},
        {"Raster.GetTypeInfo(null)", [&] { return raster.GetTypeInfo(nullptr, nullptr); }, bad},
        {"Raster.SegNew(null raster)", [&] { RasterSeg* s = nullptr; return int(raster.SegNew(nullptr, 1, 0, &s)); }, bad},
        {"Raster.SegNew(null out)", [&] { return int(raster.SegNew(r.get(), 1, 0, nullptr)); }, bad},
        {"Raster.SegDispose(null)", [&] { return int(raster.SegDispose(nullptr)); }, 0},
        {"Raster.SegGetRect(null segment)", [&] { return int(raster.SegGetRect(nullptr, &rect, nullptr, nullptr)); }, bad},
        {"Raster.SegGetInfo(null)", [&] { return int(raster.SegGetInfo(nullptr, &shortSeg)); }, bad},
        {"Raster.SegNextScanline(null)", [&] { return raster.SegNextScanline(nullptr, nullptr, nullptr); }, 0},
        {"Raster.New(null out)", [&] { return int(raster.New(1, 1, 2, nullptr)); }, bad},
        {"Raster.SetHandle(null name)", [&] { return int(raster.SetHandle(r.get(), nullptr, L"y")); }, bad},
        {"Raster.SetBlend(null)", [&] { return int(raster.SetBlend(r.get(), nullptr)); }, bad},
        {"Raster.Fill(null colour)", [&] { return int(raster.Fill(r.get(), nullptr)); }, bad},
        {"Raster.CopyChannel(byte 256)", [&] { return int(raster.CopyChannel(r.get(), r.get(), 256, 0)); }, bad},
        {"Raster.NewLike(null)", [&] { Raster* o = nullptr; return int(raster.NewLike(nullptr, 0, &o)); }, bad},
        {"Raster.Retype(null)", [&] { return int(raster.Retype(nullptr, kRasterTypeCMYK32)); }, bad},
        {"Raster.SetAlpha(null)", [&] { return int(raster.SetAlpha(nullptr, 1)); }, bad},
        {"Raster.GetAlphaOffset(null)", [&] { return raster.GetAlphaOffset(nullptr); }, -1},
        {"PipeIter.New(null context)", [&] { PipeIter* i = nullptr; return int(iter.New(&i, nullptr, 0, 0)); }, bad},
        {"PipeIter.Next(null)", [&] { return int(iter.Next(nullptr, nullptr, &held)); }, bad},
        {"PipeIter.Reset(null)", [&] { return int(iter.Reset(nullptr)); }, bad},
        {"PipeIter.NewSub(null outer)", [&] { PipeIter* i = nullptr; return int(iter.NewSub(&i, nullptr, 0, 0)); }, bad},
        {"PipeIter.GetFrameCount(null)", [&] { return iter.GetFrameCount(nullptr); }, bad},
        {"PipeIter.Restart(null)", [&] { return int(iter.Restart(nullptr, 0, 0)); }, bad},
        {"PipeIter.Dispose(null)", [&] { return iter.Dispose(nullptr, 7); }, 7},
        {"ImagePal.GetInfo(short record)", [&] { return int(pal.GetInfo(nullptr, &shortPal)); }, kErrStructureTooSmall},
        {"ImagePal.SetLookup(null)", [&] { return int(pal.SetLookup(nullptr, 0)); }, bad},
        {"ImagePal.New(null out)", [&] { return int(pal.New(4, nullptr)); }, bad},
        {"ImagePal.Copy(null source)", [&] { ImagePal* p = nullptr; return int(pal.Copy(nullptr, &p)); }, bad},
        {"ImagePal.FindNearest(null)", [&] { return pal.FindNearest(nullptr, pixel); }, bad},
        {"ImagePal.GetCount(null)", [&] { return pal.GetCount(nullptr); }, 0},
        {"FXF.New(bad layout)", [&] { FXF* f = nullptr; return int(fxf.New(L"q8", 2, 2, 0, 1, &f)); }, bad},
        {"FXF.New(null out)", [&] { return int(fxf.New(L"r8g8b8", 2, 2, 0, 1, nullptr)); }, bad},
        {"FXF.NewForRaster(null raster)", [&] { FXF* f = nullptr; return int(fxf.NewForRaster(L"r8g8b8", nullptr, 0, 0, &f)); }, bad},
        {"FXF.GetLayoutType(null)", [&] { int t = 0; return int(fxf.GetLayoutType(nullptr, &t)); }, bad},
        {"FXF.NextWriteRow(null)", [&] { return fxf.NextWriteRow(nullptr, nullptr); }, 0},
        {"FXF.NextReadRow(null)", [&] { return fxf.NextReadRow(nullptr); }, 0},
        {"FXF.GetInfo(null)", [&] { return fxf.GetInfo(nullptr, nullptr); }, 0},
        {"Packbits.Unpack(null)", [&] { return int(packbits.Unpack(nullptr, nullptr, 4)); }, bad},
        {"Packbits.Unpack16(null)", [&] { return int(packbits.Unpack16(nullptr, nullptr, 4)); }, bad},
        {"Packbits.Pack(null)", [&] { return packbits.Pack(nullptr, nullptr, nullptr, 4); }, 0},
        {"Packbits.MaxSize(-1)", [&] { return packbits.MaxSize(-1); }, 0},
    };
    // clang-format on
    for (const BadCall& call : calls)
        EXPECT_EQ(call.call(), call.expected) << call.slot;
    // The size field is the one to look at, because a successful GetInfo stores the real record
    // size there. Had the refused call gone on to fill the record, this would read 16 instead of
    // 8.
    EXPECT_EQ(shortMedia.size, 8u) << "a short record is not written";
    EXPECT_EQ(shortInfo.size, 100u);
    EXPECT_EQ(held, nullptr);
}

// Many of these slots return void, so for them the test is simply that the call comes back. The
// others must give null, 0 or -1, and the outputs that are passed in must still be written.
TEST_F(MediaModelSuitesTest, SlotsWithoutResultIgnoreNullObjects)
{
    obj.SetFlags(nullptr, 1);
    obj.Dispose2(nullptr);
    EXPECT_EQ(obj.SetName(nullptr, L"x"), nullptr);
    EXPECT_EQ(obj.GetName(nullptr), nullptr);
    EXPECT_EQ(obj.Clone(nullptr), nullptr);
    EXPECT_EQ(obj.FindByType(nullptr, 2), nullptr);
    EXPECT_EQ(obj.GetAttachment(nullptr, L"a"), nullptr);
    track.SetTimebase(nullptr, 5);
    // Starts at 7 so that the -1 can only come from Find, which has to write the index even when
    // it is given no object.
    int index = 7;
    EXPECT_EQ(track.Find(nullptr, &index), nullptr);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(track.GetFrame(nullptr, 0), nullptr);
    raster.SetResolution(nullptr, 1, 1);
    raster.GetResolution(nullptr, nullptr, nullptr);
    raster.SetBackIndex(nullptr, 1, 1);
    raster.SetForeIndex(nullptr, 1);
    raster.SetPalette(nullptr, nullptr);
    ImagePal* orphan = nullptr;
    ASSERT_EQ(ImagePalCreate(&orphan, 4), kErrNone);
    raster.SetPalette(nullptr, orphan); // taken and freed: no leak under the sanitizer
    raster.MakePixel(nullptr, nullptr, 0, nullptr, nullptr);
    raster.PixelToColor(nullptr, nullptr, nullptr);
    raster.SetOrigin(nullptr, 1, 1);
    raster.SetForeColor(nullptr, 1);
    raster.SetBackColor(nullptr, 1);
    EXPECT_EQ(raster.GetPalette(nullptr), nullptr);
    EXPECT_EQ(raster.GetBlend(nullptr), nullptr);
    EXPECT_EQ(raster.GetSize(nullptr, nullptr, nullptr), 0);
    pal.Dispose(nullptr);
    fxf.Close(nullptr, 1);
    fxf.SetRowBytes(nullptr, 3);
    EXPECT_EQ(fxf.TakeRaster(nullptr), nullptr);
    EXPECT_EQ(fxf.GetRow(nullptr), nullptr);
    EXPECT_EQ(fxf.SetRegion(nullptr, 0, 0, 1, 1), 0);
    // Allocated on the heap because Replace takes ownership on this failing path too. It frees
    // nothing of the caller's that the caller could still use, as the pointer is cleared; deleting
    // the raster here would be a second delete.
    PipeObj* replacement = new Raster(2, 2, kRasterTypeRGB24);
    EXPECT_EQ(iter.Replace(nullptr, &replacement), static_cast<ErrorCode>(kErrParameterBad));
    EXPECT_EQ(replacement, nullptr) << "the replacement is taken even without an iterator";
}

// ---- PipeObj, Media, Track ------------------------------------------------------------

TEST_F(MediaModelSuitesTest, PipeObjSlotsReadAndWriteTheObject)
{
    RasterPtr r = MakeRaster(6, 5, kRasterTypeRGB24);
    // 0x8001 sets the selection bit 0x8000 together with an unrelated low bit. ClearSelected must
    // remove the first and leave 0x0001, so it masks the flags and does not reset them.
    obj.SetFlags(r.get(), 0x8001);
    EXPECT_EQ(obj.GetFlags(r.get()), 0x8001);
    obj.ClearSelected(r.get());
    EXPECT_EQ(obj.GetFlags(r.get()), 0x0001);
    // Object names are cut without an error: 200 characters go in and the first 127 come back.
    // SetName gives null for a live object as well as for a null one, so its result says nothing
    // about success or truncation. SetBlend and SetHandle behave differently and refuse long
    // names.
    std::wstring longName(200, L'a');
    EXPECT_EQ(obj.SetName(r.get(), longName.c_str()), nullptr);
    EXPECT_EQ(std::wstring(obj.GetName(r.get())), longName.substr(0, 127));
    EXPECT_EQ(obj.GetWidth(r.get()), 6);
    EXPECT_EQ(obj.GetHeight(r.get()), 5);
    EXPECT_EQ(obj.GetType(r.get()), kPipeObjRaster);
    EXPECT_EQ(obj.FindByType(r.get(), kPipeObjRaster), r.get());
    EXPECT_EQ(obj.FindByType(r.get(), kPipeObjTrack), nullptr);

    // The attachment is the address of a local, with null passed for the remaining arguments.
    // Storing null under the same name makes the lookup give null again. That has to happen before
    // the test ends, because item is destroyed before r.
    int item = 5;
    EXPECT_EQ(obj.SetAttachment(r.get(), L"note", &item, nullptr, nullptr), kErrNone);
    EXPECT_EQ(obj.GetAttachment(r.get(), L"note"), &item);
    EXPECT_EQ(obj.SetAttachment(r.get(), L"note", nullptr, nullptr, nullptr), kErrNone);
    EXPECT_EQ(obj.GetAttachment(r.get(), L"note"), nullptr);

    // Clone hands a new object to the caller. It is deleted through a PipeObj pointer, which
    // depends on PipeObj having a virtual destructor.
    std::unique_ptr<PipeObj> clone(obj.Clone(r.get()));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->width, 6);

    // Copy replaces the held object with a clone; a copy onto itself keeps the source.
    PipeObj* held = new Raster(1, 1, kRasterTypeGray8);
    EXPECT_EQ(obj.Copy(&held, r.get()), kErrNone);
    ASSERT_NE(held, nullptr);
    EXPECT_NE(held, r.get());
    EXPECT_EQ(held->width, 6);
    // Now source and destination are one object. Note the argument order too: raster.Copy takes
    // the source first, while obj.Copy takes the holder first.
    PipeObj* same = held;
    EXPECT_EQ(raster.Copy(same, &held), kErrNone);
    EXPECT_NE(held, same);
    // After the copy onto itself, held names the new clone and the old object was left alive
    // because it was the source. Nothing else points to it any more, so without this Dispose it
    // would leak.
    obj.Dispose(same);
    EXPECT_EQ(obj.DisposeAndClear(&held), 0);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(obj.SetWidth(r.get(), 9), 9);
    EXPECT_EQ(r->width, 9);
    EXPECT_EQ(obj.SetHeight(r.get(), 2), 2);
    // The setters stored 9 and 2 in a raster that was created 6 by 5. The original numbers are put
    // back so that the object is destroyed with the size it was made with.
    r->width = 6;
    r->height = 5;
}

TEST_F(MediaModelSuitesTest, MediaSlotsCountAndHandOutLayers)
{
    RasterPtr alone = MakeRaster(3, 3, kRasterTypeRGB24);
    PipeObj* out = nullptr;
    struct Row {
        int index;
        bool self;
    };
    // A raster that is not inside a Media counts as a document with one layer, and layer 0 is the
    // raster itself. Code that walks layers can therefore treat both kinds of object alike.
    EXPECT_EQ(media.GetLayerCount(alone.get()), 1);
    EXPECT_EQ(media.GetLayer(alone.get(), 0, &out), 0);
    EXPECT_EQ(out, alone.get());
    // An index past the end is not an error for GetLayer: the code is still 0 and the output is
    // set to null. Callers have to test the pointer, as the result alone cannot tell them that
    // there was no such layer.
    EXPECT_EQ(media.GetLayer(alone.get(), 1, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(media.GetLayer(nullptr, 0, &out), 0);
    EXPECT_EQ(out, nullptr);

    // AddLayer on an empty holder makes the Media first.
    PipeObj* holder = nullptr;
    // Released from its RasterPtr because the Media takes the layer over when AddLayer succeeds.
    Raster* first = MakeRaster(4, 2, kRasterTypeRGB24).release();
    ASSERT_EQ(media.AddLayer(&holder, first), kErrNone);
    // Ownership of the new Media passes to this pointer while holder goes on being used as the raw
    // address. That works because the later AddLayer finds a Media already in holder and adds to
    // it in place, which keeps the address.
    std::unique_ptr<PipeObj> owned(holder);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->type, kPipeObjMedia);
    Raster* second = MakeRaster(2, 2, kRasterTypeRGBA32).release();
    ASSERT_EQ(media.AddLayer(&holder, second), kErrNone);
    EXPECT_EQ(media.GetLayerCount(holder), 2);
    EXPECT_EQ(media.GetLayer(holder, 1, &out), 0);
    EXPECT_EQ(out, second);
    EXPECT_EQ(media.GetLayer(holder, 2, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(media.GetLayer(holder, -1, &out), 0);
    EXPECT_EQ(out, nullptr);
    // The cast makes the compiler accept a Media as a layer, so the refusal has to come from the
    // type stored in the object. A refused object is not taken over; here it is the holder itself,
    // which is still used below.
    EXPECT_EQ(media.AddLayer(&holder, reinterpret_cast<Raster*>(holder)), kErrWrongObjectType);

    // A record larger than needed is accepted: 20 bytes are announced, and the call writes back 16
    // as the size it filled. The nines make sure that layerCount is really written.
    MediaInfo info{sizeof(MediaInfo) + 4, 9, 9, 9};
    ASSERT_EQ(media.GetInfo(static_cast<Media*>(holder), &info), kErrNone);
    EXPECT_EQ(info.size, sizeof(MediaInfo));
    EXPECT_EQ(info.layerCount, 2);
    EXPECT_EQ(media.GetInfo(reinterpret_cast<Media*>(alone.get()), &info), kErrWrongObjectType);

    Media* made = nullptr;
    ASSERT_EQ(media.New(&made, 7, 8), kErrNone);
    EXPECT_EQ(made->width, 7);
    EXPECT_EQ(media.Dispose(made), 0);
}

TEST_F(MediaModelSuitesTest, TrackSlotsFindFramesAndTheirTrack)
{
    Track* t = nullptr;
    // The second argument fixes what kind of object the track accepts as frames, which is what
    // lets AddFrame refuse the Media further down.
    ASSERT_EQ(track.New(&t, kPipeObjRaster, L"clip"), kErrNone);
    std::unique_ptr<PipeObj> owned(t);
    Raster* a = MakeRaster(5, 4, kRasterTypeRGB24).release();
    Raster* b = MakeRaster(5, 4, kRasterTypeRGB24).release();
    // Position -1 appends, so a becomes frame 0 with duration 3 and b becomes frame 1 with
    // duration 6. Both rasters were released from their owners because the track frees its frames.
    ASSERT_EQ(track.AddFrame(t, a, -1, 3), kErrNone);
    ASSERT_EQ(track.AddFrame(t, b, -1, 6), kErrNone);
    // A frame of the wrong type is refused and stays with the caller, which is why it is deleted
    // here. After a successful AddFrame the same delete would free the object twice.
    Media* wrong = nullptr;
    ASSERT_EQ(MediaCreate(&wrong, 1, 1), kErrNone);
    EXPECT_EQ(track.AddFrame(t, wrong, -1, 1), kErrWrongObjectType);
    delete wrong;
    track.SetTimebase(t, 25);
    EXPECT_EQ(track.GetTimebase(t), 25);
    EXPECT_EQ(track.GetFrameCount(t), 2);
    EXPECT_EQ(track.GetFrameDuration(t, 1), 6);
    // Frame 2 of two frames is out of range. The answer is -1, the same as for a null track, which
    // keeps it apart from a duration.
    EXPECT_EQ(track.GetFrameDuration(t, 2), -1);
    EXPECT_EQ(track.GetFrame(t, 1), b);
    EXPECT_EQ(track.GetFrame(t, 5), nullptr);
    EXPECT_EQ(obj.GetWidth(t), 5) << "a Track answers with its first frame's size";
    int index = 9;
    // Find works upwards from a frame to its track and gives the frame's position. A track passed
    // in answers with itself and index -1, since it is not a frame. A raster outside any track
    // gives null, and the index output may be left out.
    EXPECT_EQ(track.Find(b, &index), t);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(track.Find(t, &index), t);
    EXPECT_EQ(index, -1);
    RasterPtr loose = MakeRaster(1, 1, kRasterTypeRGB24);
    EXPECT_EQ(track.Find(loose.get(), nullptr), nullptr);
}

// ---- Raster ---------------------------------------------------------------------------

TEST_F(MediaModelSuitesTest, RasterAttributeSlots)
{
    RasterPtr r = MakeRaster(4, 3, kRasterTypeRGBA32);
    // The two names lie on either side of the limit: 127 characters are stored whole and 128 are
    // refused with kErrNameTooLong. A refused name must leave the earlier one in place, so
    // GetBlend is read again after the failure.
    std::wstring name127(127, L'b');
    std::wstring name128(128, L'b');
    EXPECT_EQ(raster.SetBlend(r.get(), name127.c_str()), kErrNone);
    EXPECT_EQ(std::wstring(raster.GetBlend(r.get())), name127);
    EXPECT_EQ(raster.SetBlend(r.get(), name128.c_str()), kErrNameTooLong);
    EXPECT_EQ(std::wstring(raster.GetBlend(r.get())), name127);
    EXPECT_EQ(raster.SetHandle(r.get(), name128.c_str(), L"y"), kErrNameTooLong);
    EXPECT_EQ(raster.SetOpacity(r.get(), 77), 0);
    EXPECT_EQ(raster.GetOpacity(r.get()), 77);
    raster.SetResolution(r.get(), 300, 150);
    float x = 0, y = 0;
    // The two calls ask for one value each, because either output may be null without affecting
    // the other.
    raster.GetResolution(r.get(), &x, nullptr);
    raster.GetResolution(r.get(), nullptr, &y);
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 150);
    raster.SetOrigin(r.get(), 5, -2);
    // GetInfo reads the size field before it fills the record, so it must be set first; with the
    // zero from the initialiser the call would be refused as too small. The origin given to
    // SetOrigin comes back as left and top, and may be negative.
    RasterInfo info{};
    info.size = sizeof info;
    ASSERT_EQ(raster.GetInfo(r.get(), &info), kErrNone);
    EXPECT_EQ(info.left, 5);
    EXPECT_EQ(info.top, -2);
    int w = 0, h = 0;
    // The result of GetSize is the height, 3 for this raster of 4 by 3, while the width comes
    // through the pointer.
    EXPECT_EQ(raster.GetSize(r.get(), &w, &h), 3);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(raster.GetWidth(r.get()), 4);
    EXPECT_EQ(raster.GetHeight(r.get()), 3);
    EXPECT_EQ(raster.GetType(r.get()), kRasterTypeRGBA32);
    EXPECT_EQ(raster.GetColorModel(r.get()), kColorModelRGB);
    // The offset counts bytes within a pixel: blue, green and red take 0 to 2, so alpha is at 3.
    EXPECT_EQ(raster.GetAlphaOffset(r.get()), 3);
    const RasterTypeInfo* typeInfo = nullptr;
    EXPECT_EQ(raster.GetTypeInfo(r.get(), &typeInfo), 0);
    ASSERT_NE(typeInfo, nullptr);
    EXPECT_EQ(typeInfo->type, kRasterTypeRGBA32);

    // The last argument is the transparency flag that GetBackIndex returns through its pointer.
    // The second call passes 0 to show that the flag is cleared again along with the new index and
    // does not stay set.
    raster.SetBackIndex(r.get(), 9, 1);
    int transparent = 0;
    EXPECT_EQ(raster.GetBackIndex(r.get(), &transparent), 9);
    EXPECT_EQ(transparent, 1);
    raster.SetBackIndex(r.get(), 4, 0);
    EXPECT_EQ(raster.GetBackIndex(r.get(), &transparent), 4);
    EXPECT_EQ(transparent, 0);
    // On an RGBA32 raster the colour is stored as it is given. SetForeIndex then replaces just the
    // low byte, so 0x11223344 with index 0x99 becomes 0x11223399.
    raster.SetForeColor(r.get(), 0x11223344);
    EXPECT_EQ(r->foreColor, 0x11223344u);
    raster.SetForeIndex(r.get(), 0x99);
    EXPECT_EQ(r->foreColor, 0x11223399u);
}

// The working type is the form in which colours are computed. CMYK types go to CMYKA40; RGB, gray
// and palette types go to RGBA32. An unknown number such as 99 also gives RGBA32 instead of an
// error, so the result cannot be used to validate a type.
TEST_F(MediaModelSuitesTest, WorkingTypeFollowsTheColourModel)
{
    // clang-format off
    const struct { int type; int working; } rows[] = {
        {kRasterTypeRGB24, kRasterTypeRGBA32}, {kRasterTypeCMYK32, kRasterTypeCMYKA40},
        {kRasterTypeCMYKA40, kRasterTypeCMYKA40}, {kRasterTypeGray8, kRasterTypeRGBA32},
        {kRasterTypePal8, kRasterTypeRGBA32}, {99, kRasterTypeRGBA32},
    };
    // clang-format on
    for (const auto& row : rows)
        EXPECT_EQ(raster.GetWorkingType(row.type), row.working) << row.type;
}

TEST_F(MediaModelSuitesTest, PaletteHandOverKeepsIndexesInsideTheNewPalette)
{
    RasterPtr r = MakeRaster(2, 2, kRasterTypePal8);
    // Both indexes are chosen to lie outside the palette of 16 entries that follows: 200 for the
    // foreground and 20 for the background.
    raster.SetForeIndex(r.get(), 200);
    raster.SetBackIndex(r.get(), 20, 0);
    ImagePal* sixteen = nullptr;
    ASSERT_EQ(pal.New(16, &sixteen), kErrNone);
    // From here the raster owns the palette, so the test never disposes of it.
    raster.SetPalette(r.get(), sixteen);
    EXPECT_EQ(raster.GetPalette(r.get()), sixteen);
    // The two indexes are brought into range differently. The foreground becomes the last entry,
    // so 200 turns into 15, while the background goes to the first, so 20 turns into 0. Without
    // this step a palette raster would keep indexes that point past its table.
    EXPECT_EQ(r->foreColor & 0xFF, 15u);
    EXPECT_EQ(r->backColor & 0xFF, 0u);
    raster.SetPalette(r.get(), sixteen); // the same palette again is kept, not freed
    EXPECT_EQ(pal.GetCount(raster.GetPalette(r.get())), 16);
}

TEST_F(MediaModelSuitesTest, Pal8ColourSettersTakeTheNearestEntry)
{
    RasterPtr r = MakeRaster(2, 2, kRasterTypePal8);
    ImagePal* gray = nullptr;
    // With 256 gray steps the entry number equals the gray level, so the nearest entry for 0x40 is
    // 0x40 and the expected indexes can be read straight from the colours.
    ASSERT_EQ(pal.NewGray(256, &gray), kErrNone);
    raster.SetPalette(r.get(), gray);
    // The 0xAB in the second byte is a marker. On a palette raster the setter stores an index, not
    // a colour, and must leave the higher bytes of the field alone.
    r->foreColor = 0xAB00;
    raster.SetForeColor(r.get(), 0xFF404040); // working B, G, R = 0x40
    EXPECT_EQ(r->foreColor, 0xAB40u) << "only the low byte changes";
    raster.SetBackColor(r.get(), 0xFFF0F0F0);
    EXPECT_EQ(r->backColor & 0xFF, 0xF0u);
}

// Three cases cover the conversion: RGBA32 and CMYKA40 already are working types and are copied
// byte for byte, while one gray byte is spread over blue, green and red.
TEST_F(MediaModelSuitesTest, PixelToColorGivesTheWorkingForm)
{
    RasterPtr rgba = MakeRaster(1, 1, kRasterTypeRGBA32);
    const uint8_t pixel[4] = {1, 2, 3, 4};
    // Eight bytes leave room for the longest working pixel used here, the five bytes of CMYKA40.
    uint8_t colour[8] = {};
    raster.PixelToColor(rgba.get(), pixel, colour);
    EXPECT_EQ(std::memcmp(colour, pixel, 4), 0);
    RasterPtr gray = MakeRaster(1, 1, kRasterTypeGray8);
    const uint8_t g = 0x5A;
    raster.PixelToColor(gray.get(), &g, colour);
    EXPECT_EQ(colour[0], 0x5A);
    EXPECT_EQ(colour[1], 0x5A);
    EXPECT_EQ(colour[2], 0x5A);
    RasterPtr cmyka = MakeRaster(1, 1, kRasterTypeCMYKA40);
    const uint8_t ink[5] = {9, 8, 7, 6, 5};
    raster.PixelToColor(cmyka.get(), ink, colour);
    EXPECT_EQ(std::memcmp(colour, ink, 5), 0);
}

TEST_F(MediaModelSuitesTest, CloneAndNewLikeCopyPixelsOnlyInTheSameType)
{
    RasterPtr r = MakeRaster(3, 2, kRasterTypeRGB24);
    // The pattern begins at 1, so a clone whose pixels were left at zero could not pass the
    // comparison.
    for (uint64_t i = 0; i < r->bufferBytes(); ++i)
        r->pixels[i] = static_cast<uint8_t>(i + 1);
    Raster* clone = nullptr;
    ASSERT_EQ(raster.Clone(r.get(), &clone), kErrNone);
    RasterPtr cloneOwned(clone);
    EXPECT_EQ(std::memcmp(clone->pixels, r->pixels, r->bufferBytes()), 0);
    Raster* same = nullptr;
    // A type of 0 asks for the source's own type, and in that case the pixels are copied along
    // with the size.
    ASSERT_EQ(raster.NewLike(r.get(), 0, &same), kErrNone);
    RasterPtr sameOwned(same);
    EXPECT_EQ(std::memcmp(same->pixels, r->pixels, r->bufferBytes()), 0);
    Raster* other = nullptr;
    ASSERT_EQ(raster.NewLike(r.get(), kRasterTypeGray8, &other), kErrNone);
    RasterPtr otherOwned(other);
    EXPECT_EQ(other->rasterType, kRasterTypeGray8);
    EXPECT_EQ(other->width, 3);
    // The unknown type 77 is refused. The raster made before is already held by otherOwned, so it
    // is freed properly whatever the failing call leaves in other.
    EXPECT_EQ(raster.NewLike(r.get(), 77, &other), kErrWrongRasterType);
}

// Retype relabels the pixels of a type as another of the same bytes per pixel, leaving every
// byte where it was; types of other sizes, with a palette or unknown are refused and the
// raster stays as it was.
TEST_F(MediaModelSuitesTest, RetypeRelabelsOnlyTheSameLayout)
{
    // The numbers in the type names do not decide what is allowed: RGB24 and CMYK32 may be
    // exchanged in both directions, whereas RGBA32 to CMYKA40 is refused. Gray8 and Pal8 to Alpha8
    // are refused as well, and so are 0, an unknown number and a negative one. The 0 that NewLike
    // reads as the same type has no such meaning here.
    const struct {
        RasterType from;
        int to;
        int code;
    } cases[] = {
        {kRasterTypeRGB24, kRasterTypeCMYK32, kErrNone},
        {kRasterTypeCMYK32, kRasterTypeRGB24, kErrNone},
        {kRasterTypeRGBA32, kRasterTypeCMYK32, kErrNone},
        {kRasterTypeRGBA32, kRasterTypeCMYKA40, kErrWrongRasterType},
        {kRasterTypeRGB24, kRasterTypeGray8, kErrWrongRasterType},
        {kRasterTypeGray8, kRasterTypeAlpha8, kErrWrongRasterType},
        {kRasterTypePal8, kRasterTypeAlpha8, kErrWrongRasterType},
        {kRasterTypeRGB24, 0, kErrWrongRasterType},
        {kRasterTypeRGB24, 77, kErrWrongRasterType},
        {kRasterTypeRGB24, -2, kErrWrongRasterType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        RasterPtr r = MakeRaster(5, 3, c.from);
        // Since 7 is odd, the pattern runs through 256 different bytes before it repeats, for
        // example 1, 8, 15 and, at index 37, 260 cut to 4. Bytes that were moved or converted
        // would therefore show up in the comparison.
        for (uint64_t i = 0; i < r->bufferBytes(); ++i)
            r->pixels[i] = static_cast<uint8_t>(i * 7 + 1);
        const uint8_t* buffer = r->pixels;
        // A copy of the contents is needed beside the pointer: the pointer shows that the buffer
        // was not reallocated, the copy that nothing was rewritten in place.
        const std::vector<uint8_t> before(buffer, buffer + r->bufferBytes());
        const int rowBytes = r->rowBytes;
        EXPECT_EQ(raster.Retype(r.get(), c.to), c.code);
        EXPECT_EQ(r->rasterType, c.code == kErrNone ? c.to : c.from);
        // The colour model must follow the type the raster ends up with, so a relabelled raster
        // has to change it and a refused one has to keep it.
        EXPECT_EQ(raster.GetColorModel(r.get()), RasterTypeInfoByIndex(r->rasterType).colorModel);
        EXPECT_EQ(static_cast<const uint8_t*>(r->pixels), buffer);
        EXPECT_EQ(r->rowBytes, rowBytes);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + r->bufferBytes()), before);
    }
}

TEST_F(MediaModelSuitesTest, CompositeAnswersNotAvailableUntilPlacementArrives)
{
    RasterPtr a = MakeRaster(2, 2, kRasterTypeRGB24);
    RasterPtr b = MakeRaster(2, 2, kRasterTypeRGB24);
    // The placer is set without naming a raster, so it is shared state that Composite looks up at
    // the time of the call. With none set the slot has an error code of its own and does not call
    // through null.
    SetRasterPlacer(nullptr);
    EXPECT_EQ(raster.Composite(a.get(), b.get(), nullptr, nullptr), kErrInterfaceNotAvailable);
    SetRasterPlacer([](Raster*, Raster*, Raster*, ParamSet*) -> ErrorCode { throw kErrDifferentTypes; });
    EXPECT_EQ(raster.Composite(a.get(), b.get(), nullptr, nullptr), kErrDifferentTypes)
        << "a thrown code is the result";
    // Cleared again because the placer would otherwise stay installed after this test and be
    // called by any later Composite.
    SetRasterPlacer(nullptr);
}

// ---- segments ---------------------------------------------------------------------------

TEST_F(MediaModelSuitesTest, ScanlineWalkGivesEveryRowOnceThenZero)
{
    // clang-format off
    const struct { RasterType type; int requested; } rows[] = {
        {kRasterTypeRGBA32, 0}, {kRasterTypeRGB24, 0}, {kRasterTypeRGB24, -1}, {kRasterTypeGray8, -1},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.type << " as " << row.requested);
        RasterPtr r = MakeRaster(5, 3, row.type);
        // The raster is placed away from zero on purpose. The extents checked below still run from
        // 0 to 5, so the scan-line walk reports columns relative to the row it hands out and not
        // in document coordinates.
        r->left = 10;
        r->top = 20;
        for (uint64_t i = 0; i < r->bufferBytes(); ++i)
            r->pixels[i] = static_cast<uint8_t>(i);
        RasterSeg* segment = nullptr;
        // A requested type of 0 keeps the raster's own pixels, and -1 asks for the working type,
        // for which the segment converts.
        ASSERT_EQ(raster.SegNew(r.get(), kSegRead, row.requested, &segment), kErrNone);
        EXPECT_EQ(segment->currentRow, 0);
        EXPECT_EQ(segment->columnOffset, 0);
        RasterSegInfo info{};
        // Set once before the loop, and the record is then reused for every row, so the walk must
        // leave a size in it that the next call accepts.
        info.size = sizeof info;
        uint8_t* line = nullptr;
        for (int y = 0; y < 3; ++y) {
            ASSERT_EQ(raster.SegNextScanline(segment, &info, &line), 1) << y;
            EXPECT_EQ(line, info.pixel);
            EXPECT_EQ(info.left, 0);
            EXPECT_EQ(info.right, 5);
            EXPECT_EQ(info.raster, r.get());
            // getPixel gives the colour in working form and serves as the independent reference.
            // Its coordinates count from the raster's corner, so the origin of 10, 20 is not
            // added.
            uint8_t colour[8] = {};
            ASSERT_EQ(r->getPixel(2, y, colour), kErrNone);
            // Taken from the segment's type and not the raster's, because with -1 the two may
            // differ: a Gray8 raster is walked as RGBA32, where column 2 begins at byte 8.
            const int bpp = info.typeInfo->bytesPerPixel;
            // Unconverted rows must equal the stored bytes at full pixel width. Converted rows are
            // compared on blue, green and red, three bytes, with alpha left out.
            if (row.requested == 0) {
                EXPECT_EQ(std::memcmp(line + 2 * bpp, r->pixelAddress(2, y), static_cast<size_t>(bpp)), 0);
            } else {
                EXPECT_EQ(std::memcmp(line + 2 * bpp, colour, 3), 0);
            }
        }
        // Asked twice, to show that the walk stays at its end and does not wrap round to the first
        // row.
        EXPECT_EQ(raster.SegNextScanline(segment, &info, &line), 0);
        EXPECT_EQ(raster.SegNextScanline(segment, &info, &line), 0);
        EXPECT_EQ(raster.SegDispose(segment), kErrNone);
    }
}

TEST_F(MediaModelSuitesTest, SegmentRectangleIsTestedAtItsFirstPixelOnly)
{
    RasterPtr r = MakeRaster(4, 3, kRasterTypeRGB24);
    // With left 2, top 1 and a size of 4 by 3, the raster covers columns 2 to 5 and rows 1 to 3.
    // The rectangles below are given in these document coordinates.
    r->left = 2;
    r->top = 1;
    // The back colour is 0 and the pixels are 0x77, so a single byte tells whether a position came
    // from the raster or was filled in.
    r->backColor = 0;
    for (uint64_t i = 0; i < r->bufferBytes(); ++i)
        r->pixels[i] = 0x77;
    RasterSeg* segment = nullptr;
    ASSERT_EQ(raster.SegNew(r.get(), kSegRead, 0, &segment), kErrNone);
    RasterSegInfo info{};
    info.size = sizeof info;
    // An address that no call would return. A refused rectangle must set the output to null, which
    // a null starting value could not show.
    uint8_t* pixel = reinterpret_cast<uint8_t*>(1);
    // clang-format off
    const struct { RasterRect rect; ErrorCode expected; } rows[] = {
        {{6, 1, 7, 2}, kErrSegmentOutOfBounds},  // one column right of the raster
        {{1, 1, 3, 2}, kErrSegmentOutOfBounds},  // one column left
        {{2, 4, 3, 5}, kErrSegmentOutOfBounds},  // one row below
        {{2, 0, 3, 1}, kErrSegmentOutOfBounds},  // one row above
        {{3, 2, 5, 3}, kErrNone},                // inside
        {{5, 3, 9, 5}, kErrNone},                // first pixel inside, the rest beyond
        {{3, 2, 3, 3}, kErrSegmentOutOfBounds},  // no columns
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.rect.x0 << "," << row.rect.y0);
        EXPECT_EQ(raster.SegGetRect(segment, &row.rect, &info, &pixel), row.expected);
        if (row.expected != kErrNone) {
            EXPECT_EQ(pixel, nullptr);
            continue;
        }
        ASSERT_NE(pixel, nullptr);
        EXPECT_EQ(pixel, info.pixel);
        EXPECT_EQ(pixel[0], 0x77);
        // The extents are relative to the returned pixel and may be wider than what was asked for.
        // For the rectangle from column 5 to 9, left is at most 0 and right at least 4.
        EXPECT_LE(info.left, 0);
        EXPECT_GE(info.right, row.rect.x1 - row.rect.x0);
    }
    // The last rectangle reached beyond the right and bottom edges: back colour there.
    EXPECT_EQ(info.pixel[3 * 3], 0) << "column past the right edge";
    // Both checks read info as the rectangle {5, 3, 9, 5} left it, although the empty one was
    // tried after it; they need a refused call to leave the record and the segment's pixels alone.
    // The first pixel is the raster's last column and last row, so one rowStep further is already
    // beyond the bottom.
    EXPECT_EQ(info.pixel[static_cast<ptrdiff_t>(info.rowStep)], 0) << "row past the bottom";
    RasterSegInfo shortInfo{};
    // 60 lies under the 64 bytes of RasterSegInfo. The rectangle used with it is a valid one, so
    // the size of the record is the sole reason for the refusal.
    shortInfo.size = 60;
    const RasterRect inside{2, 1, 3, 2};
    EXPECT_EQ(raster.SegGetRect(segment, &inside, &shortInfo, &pixel), kErrStructureTooSmall);
    EXPECT_EQ(raster.SegGetInfo(segment, &shortInfo), kErrStructureTooSmall);
    EXPECT_EQ(raster.SegGetRect(segment, &inside, nullptr, &pixel), kErrNone) << "the info record is optional";
    ASSERT_NE(pixel, nullptr);
    EXPECT_EQ(pixel[0], 0x77);
    EXPECT_EQ(raster.SegDispose(segment), kErrNone);
}

TEST_F(MediaModelSuitesTest, WriteSegmentStoresChangesWhenItMovesAndCloses)
{
    RasterPtr r = MakeRaster(3, 4, kRasterTypeRGB24);
    RasterSeg* segment = nullptr;
    // Type -1 gives rows in the working form, so the changes made below have to be converted back
    // into the raster's own type when they are stored.
    ASSERT_EQ(raster.SegNew(r.get(), kSegRead | kSegWrite, -1, &segment), kErrNone);
    RasterSegInfo info{};
    info.size = sizeof info;
    uint8_t* row = nullptr;
    int rows = 0;
    while (raster.SegNextScanline(segment, &info, &row)) {
        // A working RGB pixel takes four bytes in the order blue, green, red, alpha, so red of
        // column x is at 4 * x + 2. The value 10 * rows + x differs for each pixel, up to 32 in
        // the last one, which would expose swapped rows or columns.
        for (int x = 0; x < 3; ++x)
            row[4 * x + 2] = static_cast<uint8_t>(10 * rows + x); // red
        ++rows;
    }
    EXPECT_EQ(rows, 4);
    // Moving to the next scan line stores the row before it, and closing the segment stores what
    // is still pending. The raster must therefore not be read back until the segment has been
    // disposed of.
    EXPECT_EQ(raster.SegDispose(segment), kErrNone);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 3; ++x) {
            uint8_t colour[8] = {};
            ASSERT_EQ(r->getPixel(x, y, colour), kErrNone);
            EXPECT_EQ(colour[2], 10 * y + x) << x << "," << y;
        }
    }
}

// ---- PipeIter ---------------------------------------------------------------------------

TEST_F(MediaModelSuitesTest, IteratorWalksTheContextsRastersAndReplacesTheRoot)
{
    PipeContext* context = nullptr;
    ASSERT_EQ(PipeContextCreate(&context, nullptr), kErrNone);
    std::unique_ptr<PipeContext, PipeContextDelete> owned(context);
    PipeObj* holder = nullptr;
    // The layers are 2, 3 and 4 wide, so the widths alone identify them and their order during the
    // walk.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(media.AddLayer(&holder, MakeRaster(2 + i, 2, kRasterTypeRGB24).release()), kErrNone);
    // The context takes over the Media here; the test does not free holder itself.
    context->target = holder;

    PipeIter* it = nullptr;
    // Without flags the root is left out, and the last argument restricts the walk to rasters, so
    // the Media that holds them is not returned.
    ASSERT_EQ(iter.New(&it, context, 0, kPipeObjRaster), kErrNone);
    std::vector<int> widths;
    PipeObj* next = nullptr;
    // A made-up address, so that the null expected for a layer without a mask must have been
    // written by NextEx.
    PipeObj* mask = reinterpret_cast<PipeObj*>(1);
    // The end of the walk is not an error: the code stays kErrNone and the object comes back null.
    // Both conditions are needed, one for failures and one for the end.
    while (iter.NextEx(it, nullptr, &next, &mask) == kErrNone && next) {
        EXPECT_EQ(mask, nullptr);
        // The iterator marks an object while it stands on it, so this flag is visible in the
        // object's ordinary flags during a walk.
        EXPECT_NE(obj.GetFlags(next) & kPipeObjIterationMark, 0);
        widths.push_back(next->width);
    }
    EXPECT_EQ(widths, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(iter.Reset(it), kErrNone);
    ASSERT_EQ(iter.Next(it, nullptr, &next), kErrNone);
    EXPECT_EQ(next->width, 2) << "a reset starts again at the first object";
    // The iterator stands on a layer and not on a track, and the count is then 0. The next test
    // shows the other case, where a track with four frames gives 4.
    EXPECT_EQ(iter.GetFrameCount(it), 0);
    EXPECT_EQ(iter.Dispose(it, 5), 5);
    it = nullptr; // a new iterator ends the one its holder still names

    // Replacing the root through an iterator that includes it reaches the context.
    ASSERT_EQ(iter.New(&it, context, kPipeIterIncludeRoot, kPipeObjMedia), kErrNone);
    // Replace acts on the object the iterator stands on, so one Next is required before it. With
    // the root included, that first object is the Media.
    ASSERT_EQ(iter.Next(it, nullptr, &next), kErrNone);
    ASSERT_EQ(next, holder);
    PipeObj* replacement = MakeRaster(8, 8, kRasterTypeGray8).release();
    // Replace takes the new object and clears the caller's pointer, so its address is remembered
    // here for the comparison. After the call neither holder nor next is used again, since the
    // root they name has been replaced.
    PipeObj* kept = replacement;
    EXPECT_EQ(iter.Replace(it, &replacement), kErrNone);
    EXPECT_EQ(replacement, nullptr);
    EXPECT_EQ(context->target, kept);
    // Disposed of by hand before the test ends, while the context it walks still exists.
    iter.Dispose(it, 0);
}

TEST_F(MediaModelSuitesTest, SubIteratorWalksTheCurrentObject)
{
    PipeContext* context = nullptr;
    ASSERT_EQ(PipeContextCreate(&context, nullptr), kErrNone);
    std::unique_ptr<PipeContext, PipeContextDelete> owned(context);
    Track* t = nullptr;
    ASSERT_EQ(TrackCreate(&t, kPipeObjRaster, L"t"), kErrNone);
    // The frames are 1 to 4 wide in track order, so the reversed walk has to give 4, 3, 2, 1.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(track.AddFrame(t, MakeRaster(1 + i, 1, kRasterTypeRGB24).release(), -1, 1), kErrNone);
    context->target = t;
    PipeIter* outer = nullptr;
    ASSERT_EQ(iter.New(&outer, context, kPipeIterIncludeRoot, kPipeObjTrack), kErrNone);
    PipeObj* next = nullptr;
    // The inner iterator walks the object on which the outer one stands, so the outer has to be
    // advanced to the track before NewSub is called.
    ASSERT_EQ(iter.Next(outer, nullptr, &next), kErrNone);
    ASSERT_EQ(next, t);
    EXPECT_EQ(iter.GetFrameCount(outer), 4);
    PipeIter* inner = nullptr;
    ASSERT_EQ(iter.NewSub(&inner, outer, kPipeIterReverse, kPipeObjRaster), kErrNone);
    std::vector<int> widths;
    while (iter.Next(inner, nullptr, &next) == kErrNone && next)
        widths.push_back(next->width);
    EXPECT_EQ(widths, (std::vector<int>{4, 3, 2, 1}));
    // The inner iterator goes first, as it was made from the outer one and from the object that
    // one stands on.
    iter.Dispose(inner, 0);
    iter.Dispose(outer, 0);
}

// ---- ImagePal ---------------------------------------------------------------------------

TEST_F(MediaModelSuitesTest, PaletteSlots)
{
    ImagePalInfo info{};
    // The announced size is 32, more than the record needs. It is accepted and replaced by 24, the
    // size that was filled in.
    info.size = sizeof info + 8;
    ASSERT_EQ(pal.GetInfo(nullptr, &info), kErrNone);
    EXPECT_EQ(info.size, sizeof(ImagePalInfo)) << "a null palette gives the zero-filled record";
    EXPECT_EQ(info.count, 0);

    ImagePal* p = nullptr;
    ASSERT_EQ(pal.New(3, &p), kErrNone);
    // GetEntries gives the palette's own table, three bytes for an entry, and writing through the
    // pointer changes the palette directly.
    uint8_t* entries = pal.GetEntries(p);
    const uint8_t colours[9] = {255, 0, 0, 0, 255, 0, 0, 0, 255};
    std::memcpy(entries, colours, sizeof colours);
    info.size = sizeof info;
    ASSERT_EQ(pal.GetInfo(p, &info), kErrNone);
    EXPECT_EQ(info.count, 3);
    EXPECT_EQ(info.entries, entries);
    // Entries are stored red first, while the colour looked up is blue first. Read correctly it is
    // red 10, green 10, blue 200 and lies nearest to entry 2. If the order were mixed up, the 200
    // would count as red and give entry 0.
    const uint8_t blueish[3] = {200, 10, 10}; // working order: blue, green, red
    EXPECT_EQ(pal.FindNearest(p, blueish), 2);
    // clang-format off
    const struct { int kind; ErrorCode expected; } kinds[] = {
        {0, kErrNone}, {0x1000, kErrNone}, {0x2000, kErrNone}, {0x3000, kErrUnsupportedFeatures}, {1, kErrUnsupportedFeatures},
    };
    // clang-format on
    for (const auto& row : kinds) {
        // The values 0x1000 and 0x2000 each select a lookup, but both bits together are refused,
        // and so is 1. Whichever kind is accepted, it may change how the nearest entry is found
        // but not which one is found.
        EXPECT_EQ(pal.SetLookup(p, row.kind), row.expected) << row.kind;
        if (row.expected == kErrNone) {
            EXPECT_EQ(pal.FindNearest(p, blueish), 2) << row.kind;
        }
    }
    // The copy has entries of its own, so the two palettes are disposed of separately and in
    // either order.
    ImagePal* copy = nullptr;
    ASSERT_EQ(pal.Copy(p, &copy), kErrNone);
    EXPECT_EQ(pal.GetCount(copy), 3);
    EXPECT_EQ(std::memcmp(pal.GetEntries(copy), colours, sizeof colours), 0);
    pal.Dispose(copy);
    pal.Dispose(p);
    ImagePal* gray = nullptr;
    ASSERT_EQ(pal.NewGray(16, &gray), kErrNone);
    EXPECT_EQ(pal.GetCount(gray), 16);
    pal.Dispose(gray);
}

// ---- FXF --------------------------------------------------------------------------------

TEST_F(MediaModelSuitesTest, BitsForColorsPicksTheSmallestAllowedDepth)
{
    // clang-format off
    const struct { int colours, mask, bits; } rows[] = {
        {256, 0, 8}, {3, 0, 2}, {3, 0x88, 4}, {300, 0, 0}, {2, 0, 1}, {1, 0, 1}, {17, 0x01, 0},
    };
    // clang-format on
    for (const auto& row : rows)
        EXPECT_EQ(fxf.BitsForColors(row.colours, row.mask), row.bits) << row.colours << " " << row.mask;
}

TEST_F(MediaModelSuitesTest, FxfWritesRowsIntoANewRasterAndReadsThemBack)
{
    int type = 0;
    // The layout string lists the channels in memory order with their bits, and maps to a raster
    // type. A string that cannot be read as a layout is refused with kErrParameterBad.
    ASSERT_EQ(fxf.GetLayoutType(L"b8g8r8", &type), kErrNone);
    EXPECT_EQ(type, kRasterTypeRGB24);
    EXPECT_EQ(fxf.GetLayoutType(L"q9", &type), kErrParameterBad);

    FXF* reader = nullptr;
    ASSERT_EQ(fxf.New(L"b8g8r8", 4, 3, 0, 0x01, &reader), kErrNone);
    ASSERT_NE(reader, nullptr);
    uint8_t* row = nullptr;
    int rows = 0;
    // Each call moves on to the next row and gives the address to fill, until the three rows are
    // used up. The bytes are numbered through the whole image, 0 to 35, so a row that is lost or
    // repeated shows when they are read back.
    while (fxf.NextWriteRow(reader, &row) == 1) {
        for (int i = 0; i < 12; ++i)
            row[i] = static_cast<uint8_t>(rows * 12 + i);
        ++rows;
    }
    EXPECT_EQ(rows, 3);
    // Taking the raster moves its ownership to the caller, so it outlives the FXF, and a second
    // request gives null.
    Raster* made = fxf.TakeRaster(reader);
    ASSERT_NE(made, nullptr);
    RasterPtr owned(made);
    EXPECT_EQ(fxf.TakeRaster(reader), nullptr);
    // Two steps are needed to finish with an FXF: Close ends its work, and FreeAndNull then
    // releases the block itself and clears the pointer. In the other order Close would be given
    // freed memory.
    fxf.Close(reader, 1);
    fxf.FreeAndNull(reinterpret_cast<void**>(&reader));
    EXPECT_EQ(reader, nullptr);

    FXF* writer = nullptr;
    // Here the raster is lent and not handed over. It must stay alive until the writer is closed,
    // and owned remains responsible for freeing it.
    ASSERT_EQ(fxf.NewForRaster(L"b8g8r8", made, 0, 0, &writer), kErrNone);
    FXFInfo info{};
    EXPECT_EQ(fxf.GetInfo(writer, &info), 0);
    EXPECT_EQ(info.raster, made);
    // Four pixels of three bytes make the 12 bytes of a row in this layout, which is also the
    // length the loops fill and compare.
    EXPECT_EQ(info.rowBytes, 12);
    EXPECT_EQ(fxf.GetRowBytes(writer), 12);
    rows = 0;
    while (fxf.NextReadRow(writer) == 1) {
        // NextReadRow makes a row current and GetRow gives its address, so the pointer is fetched
        // again after each step.
        const uint8_t* got = fxf.GetRow(writer);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(got[i], rows * 12 + i);
        ++rows;
    }
    EXPECT_EQ(rows, 3);
    // Rewinding and regions: the counts the slots answer.
    EXPECT_EQ(fxf.SetRegion(writer, 1, 0, 2, 2), 6);
    // The 6 bytes answered by SetRegion match two pixels of three bytes. The results from here on
    // build on the state left by the calls before them, so the lines cannot be reordered.
    EXPECT_EQ(fxf.RewindRegion(writer), -1);
    EXPECT_EQ(fxf.Restart(writer, 0), 2);
    EXPECT_EQ(fxf.Restart(writer, 4), 2);
    EXPECT_EQ(fxf.GetRowIndex(writer), 3);
    // The record still holds what GetInfo returned before the rows were read. SetInfo gets the
    // whole of it, with two fields changed: regionWidth is taken over and x1 is ignored.
    info.regionWidth = 3;
    info.x1 = 99;
    EXPECT_EQ(fxf.SetInfo(writer, &info), 0);
    FXFInfo back{};
    fxf.GetInfo(writer, &back);
    EXPECT_EQ(back.regionWidth, 3);
    EXPECT_NE(back.x1, 99) << "the region's right edge is not written back";
    fxf.Close(writer, 1);
    EXPECT_EQ(made->width, 4) << "a borrowed raster survives the close";
    fxf.FreeAndNull(reinterpret_cast<void**>(&writer));
}

// ---- Packbits ---------------------------------------------------------------------------

TEST_F(MediaModelSuitesTest, Unpack16DecodesRunsOfUnits)
{
    // clang-format off
    const struct { std::vector<uint8_t> packed; int n; std::vector<uint8_t> expected; } rows[] = {
        {{0xFF, 0x12, 0x34}, 2, {0x12, 0x34, 0x12, 0x34}},
        {{0x01, 0xAA, 0xBB, 0xCC, 0xDD}, 2, {0xAA, 0xBB, 0xCC, 0xDD}},
        {{0x02, 1, 2, 3, 4, 5, 6}, 2, {1, 2, 3, 4}},     // the third unit is read, not written
        {{0x80, 0x01, 0x02}, 3, {1, 2, 1, 2, 1, 2}},    // 129 repeats clipped at n
    };
    // clang-format on
    for (const auto& row : rows) {
        // One unit more than n is allocated and filled with 0xEE as a guard. In the rows whose
        // packed data describes more than n units, this shows that the decoder stops at n.
        std::vector<uint8_t> target(2 * static_cast<size_t>(row.n) + 2, 0xEE);
        // A header byte with the high bit set repeats the next unit 257 minus header times, so
        // 0xFF gives two. Other headers announce header plus one literal units, so 0x01 gives two
        // and 0x02 three. Here 0x80 is a run of 129 and not the do-nothing byte it is in common
        // PackBits. Units beyond n are dropped and the result is still kErrNone.
        EXPECT_EQ(packbits.Unpack16(row.packed.data(), target.data(), row.n), kErrNone);
        EXPECT_EQ(std::vector<uint8_t>(target.begin(), target.begin() + 2 * row.n), row.expected);
        EXPECT_EQ(target[2 * static_cast<size_t>(row.n)], 0xEE) << "nothing written past n units";
    }
    // Room for exactly the 129 units of the longest run. The vector starts as zeros, so 0x01 at
    // byte 256, the first byte of the last unit, proves that the run was written to its end.
    std::vector<uint8_t> many(2 * 129);
    const uint8_t run[3] = {0x80, 0x01, 0x02};
    EXPECT_EQ(packbits.Unpack16(run, many.data(), 129), kErrNone);
    EXPECT_EQ(many[2 * 128], 0x01);
}

TEST_F(MediaModelSuitesTest, PackAndUnpackRoundTrip)
{
    // clang-format off
    const struct { int n; int maxSize; } sizes[] = { {1, 2}, {128, 129}, {129, 131}, {300, 303} };
    // clang-format on
    for (const auto& size : sizes) {
        // The worst case is one header for each started group of 128 bytes on top of the data: 128
        // needs 129, 129 already needs 131, and 300 needs three headers and gives 303.
        EXPECT_EQ(packbits.MaxSize(size.n), size.maxSize);
        std::vector<uint8_t> source(static_cast<size_t>(size.n));
        // In every seven bytes three are 9 and the others follow the index, so the packer has to
        // switch between repeated and literal stretches again and again.
        for (int i = 0; i < size.n; ++i)
            source[static_cast<size_t>(i)] = static_cast<uint8_t>(i % 7 < 3 ? 9 : i);
        // Sized to exactly MaxSize, so packing must never need more than that slot promises.
        std::vector<uint8_t> packed(static_cast<size_t>(packbits.MaxSize(size.n)));
        PackbitsState work{};
        // Pack and Unpack move the caller's pointers forward. They are given copies, and the
        // starting addresses stay in the vectors for the checks that follow.
        const uint8_t* src = source.data();
        uint8_t* dst = packed.data();
        int written = packbits.Pack(&work, &src, &dst, size.n);
        EXPECT_GT(written, 0);
        EXPECT_LE(written, size.maxSize);
        EXPECT_EQ(src, source.data() + size.n);
        std::vector<uint8_t> unpacked(static_cast<size_t>(size.n));
        const uint8_t* in = packed.data();
        uint8_t* out = unpacked.data();
        EXPECT_EQ(packbits.Unpack(&in, &out, size.n), kErrNone);
        EXPECT_EQ(unpacked, source);
        // The unpacker stops because it has produced n bytes, and it must then have consumed
        // exactly what the packer wrote. Rows that follow one another in a stream depend on this.
        EXPECT_EQ(in, packed.data() + written);
    }
    // Runs that pass n are refused with 6.
    const uint8_t tooLong[3] = {0xFD, 0x55, 0x00}; // four bytes for a target of two
    // Large enough for all four bytes of the run, so even a decoder that wrote the whole run would
    // stay inside the vector.
    std::vector<uint8_t> two(2 * 2 + 1);
    const uint8_t* in = tooLong;
    uint8_t* out = two.data();
    // The byte decoder treats a run that passes n as damaged data, whereas Unpack16 cuts it off
    // and reports success. Callers cannot swap one behaviour for the other.
    EXPECT_EQ(packbits.Unpack(&in, &out, 2), kErrFileMangled);
    // Three equal units followed by a different one make the packer produce both a run and a
    // literal. The count passed is 4 units, which is 8 bytes.
    const uint16_t units[4] = {7, 7, 7, 9};
    const uint16_t* src16 = units;
    uint8_t packed16[16] = {};
    uint8_t* dst16 = packed16;
    PackbitsState work{};
    EXPECT_GT(packbits.Pack16(&work, &src16, &dst16, 4), 0);
    std::vector<uint8_t> back(8);
    EXPECT_EQ(packbits.Unpack16(packed16, back.data(), 4), kErrNone);
    // The raw memory is compared, so the two bytes of a unit must come back in the order they had
    // in the source array, whatever the byte order of the machine.
    EXPECT_EQ(std::memcmp(back.data(), units, 8), 0);
}

} // namespace
