/*
 * Checks how frames enter a track or replace one already there, through TrackSetFrame,
 * SetFrameRaster, TrackAddObject and the frameAdd command line. The helpers build rasters whose
 * pixels reveal their origin, so a test can compute which source pixel belongs at each place of
 * the stored frame. Frame indices passed to the engine count from 1, while frameAt and the helpers
 * count from 0. An ObjectPtr owns what a test must release; rasters passed with a final false are
 * handed over to the track. Refused calls are checked twice, for the error code and for a track
 * left as it was.
 */
#include "pixmill/imageops/Collapse.h"
#include "pixmill/imageops/TrackFrames.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/Track.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <vector>

using namespace opstest;

namespace {

using Rgb = std::array<uint8_t, 3>;

constexpr Rgb kBlack{0, 0, 0}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// An RGBA raster whose pixel (x, y) is {x, y, x + 16 y, 255}: every pixel tells where it
// came from.
Raster* Numbered(int32_t width, int32_t height)
{
    // Rows are written top to bottom without padding, 4 bytes per pixel. In a raster 4 wide, pixel
    // (3, 2) holds {3, 2, 35, 255}. The bytes are distinct per pixel only while x stays below 16
    // and the sum fits a byte, which holds for the sizes used here.
    Bytes pixels;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            pixels.insert(pixels.end(),
                          {static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x + 16 * y), 255});
    return NewRaster(width, height, kRasterTypeRGBA32, pixels);
}

// A Pal-8 raster of those entries with the given indices.
Raster* Indexed(int32_t width, int32_t height, const std::vector<Rgb>& entries, const Bytes& indices)
{
    // The indices fill the raster as raw pixel bytes, one per pixel, so their count must be width
    // times height.
    Raster* raster = NewRaster(width, height, kRasterTypePal8, indices);
    ImagePal* palette = nullptr;
    EXPECT_EQ(ImagePalCreate(&palette, static_cast<int>(entries.size())), kErrNone);
    // Palette entries are packed as three bytes in R, G, B order, so entry i starts at byte 3 * i.
    for (size_t i = 0; i < entries.size(); ++i)
        std::memcpy(palette->entries + 3 * i, entries[i].data(), 3);
    // The raster's previous palette is released before the pointer is overwritten, otherwise it
    // would leak. From here on the raster owns the new one.
    ImagePalFree(&raster->palette);
    raster->palette = palette;
    // For a Pal-8 raster the background is an index, not a colour: padding taken from this raster
    // gets entry 0.
    raster->backColor = 0;
    return raster;
}

// Brings both raster kinds to R, G, B so that a palette frame can be compared with its true-colour
// source. Palette entries already have that order; true-colour pixels are stored the other way
// round and are swapped.
Rgb ColorAt(const Raster& raster, int32_t x, int32_t y)
{
    const uint8_t* p = raster.pixelAddress(x, y);
    if (raster.rasterType == kRasterTypePal8) {
        const uint8_t* e = raster.palette->entries + 3 * p[0];
        return {e[0], e[1], e[2]};
    }
    return {p[2], p[1], p[0]}; // working bytes B, G, R
}

// Builds a track of identical numbered rasters with durations 10, 20, 30 and so on, so a duration
// tells which frame it came from. With 0 frames the size is ignored and the track is empty. The
// caller owns the result.
Track* NewTrack(int frames, int32_t width, int32_t height)
{
    Track* track = nullptr;
    EXPECT_EQ(TrackCreate(&track, kPipeObjRaster, L""), kErrNone);
    // Index -1 appends, and the final false hands the new raster to the track, so it is not freed
    // here.
    for (int i = 0; i < frames; ++i)
        EXPECT_EQ(TrackSetFrame(track, -1, Numbered(width, height), 10 * (i + 1), false), kErrNone);
    return track;
}

// The static cast is valid only for tracks with Raster elements, and the index must name an
// existing frame.
Raster* FrameRaster(Track& track, int index) { return static_cast<Raster*>(track.frameAt(index)->object.get()); }

// Collects the addresses of the frame objects, not their contents. Two equal lists mean that no
// frame was added, dropped, swapped or replaced by a copy.
std::vector<PipeObj*> Frames(const Track& track)
{
    std::vector<PipeObj*> out;
    for (int i = 0; i < track.frameCount(); ++i)
        out.push_back(track.frameAt(i)->object.get());
    return out;
}

// One index given to TrackSetFrame on a track of two frames. The index counts from 1, so 1 and 2
// replace, 3 or anything below 1 appends, and 4 or more is refused.
struct SlotCase {
    const char* name;
    int index;
    ErrorCode expected;
    int countAfter;
    int slot; // 0-based frame that holds the new raster; -1 none
};

void PrintTo(const SlotCase& c, std::ostream* out) { *out << c.name; }

class TrackSetFrameSlots : public testing::TestWithParam<SlotCase> {};

TEST_P(TrackSetFrameSlots, AppendsReplacesOrRefuses)
{
    const SlotCase& c = GetParam();
    ObjectPtr owned(NewTrack(2, 4, 4));
    auto* track = static_cast<Track*>(owned.get());
    std::vector<PipeObj*> before = Frames(*track);
    // 64 bytes are 4 × 4 pixels of 4 bytes. The value 77 in every byte cannot be mistaken for a
    // numbered frame.
    ObjectPtr raster(NewRaster(4, 4, kRasterTypeRGBA32, Bytes(64, 77)));
    ASSERT_EQ(TrackSetFrame(track, c.index, static_cast<Raster*>(raster.get()), 5, true), c.expected);
    ASSERT_EQ(track->frameCount(), c.countAfter);
    if (c.slot < 0) {
        EXPECT_EQ(Frames(*track), before);
        return;
    }
    Raster* stored = FrameRaster(*track, c.slot);
    EXPECT_NE(stored, raster.get()); // the caller keeps its raster
    // The sizes match, so no fitting takes place and the bytes must arrive unchanged.
    EXPECT_EQ(RawPixels(*stored), Bytes(64, 77));
    // A replaced frame keeps its place in time; an appended one follows the last.
    EXPECT_EQ(track->frameDuration(c.slot), c.countAfter > 2 ? 5 : 10 * (c.slot + 1));
}

INSTANTIATE_TEST_SUITE_P(Slots, TrackSetFrameSlots,
                         testing::Values(SlotCase{"ZeroAppends", 0, kErrNone, 3, 2},
                                         SlotCase{"NegativeAppends", -4, kErrNone, 3, 2},
                                         SlotCase{"OnePastTheEndAppends", 3, kErrNone, 3, 2},
                                         SlotCase{"FirstIsReplaced", 1, kErrNone, 2, 0},
                                         SlotCase{"LastIsReplaced", 2, kErrNone, 2, 1},
                                         SlotCase{"TwoPastTheEndIsRefused", 4, kErrParameterBad, 2, -1},
                                         SlotCase{"FarPastTheEndIsRefused", 1000, kErrParameterBad, 2, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A raster size and the index it is stored at, in a track whose frames are 4 × 4.
struct FitCase {
    const char* name;
    int32_t width, height;
    int index;
};

void PrintTo(const FitCase& c, std::ostream* out) { *out << c.name; }

class TrackSetFrameFit : public testing::TestWithParam<FitCase> {};

TEST_P(TrackSetFrameFit, RasterIsCentredOnTheFirstFrame)
{
    const FitCase& c = GetParam();
    ObjectPtr owned(NewTrack(2, 4, 4));
    auto* track = static_cast<Track*>(owned.get());
    // The padding colour is set on the first frame only, so finding it in the stored frame shows
    // where the fit took it from.
    FrameRaster(*track, 0)->backColor = 0xFF332211;
    ObjectPtr given(Numbered(c.width, c.height));
    ASSERT_EQ(TrackSetFrame(track, c.index, static_cast<Raster*>(given.get()), 5, true), kErrNone);
    // An index of 0 or below appended, so the new frame is the last one; otherwise the index is
    // shifted from 1-based to 0-based.
    Raster* stored = FrameRaster(*track, c.index <= 0 ? track->frameCount() - 1 : c.index - 1);
    ASSERT_EQ(stored->width, 4);
    ASSERT_EQ(stored->height, 4);
    // This also holds when the first frame itself is replaced: size and background come from the
    // outgoing frame and pass on to the new one.
    EXPECT_EQ(stored->backColor, 0xFF332211u);
    // The first frame must not be left carrying the iteration mark after the call.
    EXPECT_EQ(FrameRaster(*track, 0)->flags & kPipeObjIterationMark, 0);
    // The offset is the source position shown at the frame's top left corner: positive crops,
    // negative pads. Width 8 gives 2, so columns 2 to 5 remain; width 2 gives -1, so the picture
    // starts at column 1. Division truncates toward zero, so width 1 gives -3 / 2 = -1 and height
    // 3 gives -1 / 2 = 0, which leaves the spare row at the bottom.
    const int ox = (c.width - 4) / 2, oy = (c.height - 4) / 2;
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            const int sx = x + ox, sy = y + oy;
            // The background 0xFF332211 as it lies in memory, lowest byte first. It is the
            // expected value wherever the source has no pixel.
            Bytes expected{0x11, 0x22, 0x33, 0xFF};
            if (sx >= 0 && sx < c.width && sy >= 0 && sy < c.height)
                expected = {static_cast<uint8_t>(sx), static_cast<uint8_t>(sy), static_cast<uint8_t>(sx + 16 * sy),
                            255};
            const uint8_t* p = stored->pixelAddress(x, y);
            EXPECT_EQ(Bytes(p, p + 4), expected) << "pixel " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TrackSetFrameFit,
    testing::Values(FitCase{"LargerAppendedIsCropped", 8, 6, -1}, FitCase{"SmallerAppendedIsPadded", 2, 2, -1},
                    FitCase{"LargerReplacingIsCropped", 7, 9, 2}, FitCase{"SmallerReplacingIsPadded", 1, 3, 2},
                    FitCase{"WiderButShorter", 10, 1, 0}, FitCase{"FirstFrameReplacedByALargerOne", 6, 6, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A Pal-8 track: the first frame's palette holds black, red, green, blue and white.
const std::vector<Rgb> kFirstPalette{kBlack, kRed, kGreen, kBlue, kWhite};

// A source raster added to the palette track. Every palette listed must hold white, blue, green
// and red, since the test looks up its pixels' colours there.
struct PalCase {
    const char* name;
    RasterType type;
    std::vector<Rgb> palette; // for a Pal-8 raster
    int32_t width;            // 2 × 2 is fitted, 4 × 4 is stored as given
};

void PrintTo(const PalCase& c, std::ostream* out) { *out << c.name; }

class PalTrack : public testing::TestWithParam<PalCase> {};

TEST_P(PalTrack, FramesKeepTheirColours)
{
    const PalCase& c = GetParam();
    ObjectPtr owned(NewTrack(0, 0, 0));
    auto* track = static_cast<Track*>(owned.get());
    // The first frame is 4 × 4 and entirely red, index 1. It fixes the size and the palette that
    // fitted frames are mapped to.
    ASSERT_EQ(TrackSetFrame(track, -1, Indexed(4, 4, kFirstPalette, Bytes(16, 1)), 10, false), kErrNone);
    const std::vector<Rgb> colours{kWhite, kBlue, kGreen, kRed};
    const int32_t side = c.width;
    ObjectPtr given;
    if (c.type == kRasterTypePal8) {
        Bytes indices;
        for (int32_t i = 0; i < side * side; ++i) {
            const Rgb& want = colours[static_cast<size_t>(i) % colours.size()];
            // The index is the colour's position in this case's own palette. The same colour thus
            // has different indices from case to case: white is 0 in the first case but 4 in the
            // first frame's palette. Indices copied without mapping would show wrong colours.
            indices.push_back(
                static_cast<uint8_t>(std::find(c.palette.begin(), c.palette.end(), want) - c.palette.begin()));
        }
        given.reset(Indexed(side, side, c.palette, indices));
    } else {
        given.reset(NewRaster(side, side, c.type));
        auto* raster = static_cast<Raster*>(given.get());
        for (int32_t i = 0; i < side * side; ++i) {
            const Rgb& want = colours[static_cast<size_t>(i) % colours.size()];
            uint8_t* p = raster->pixelAddress(i % side, i / side);
            // The colours are R, G, B and the pixel bytes B, G, R, hence the reversed order.
            p[0] = want[2];
            p[1] = want[1];
            p[2] = want[0];
            // Only the 32-bit raster has a fourth byte; in a 24-bit one, p[3] already lies beyond
            // the pixel.
            if (c.type == kRasterTypeRGBA32)
                p[3] = 255;
        }
    }
    auto* source = static_cast<Raster*>(given.get());
    ASSERT_EQ(TrackSetFrame(track, -1, source, 20, true), kErrNone);
    ASSERT_EQ(track->frameCount(), 2);
    Raster* stored = FrameRaster(*track, 1);
    ASSERT_EQ(stored->width, 4);
    // The track keeps its element kind, so true-colour sources must come out as palette frames
    // too.
    ASSERT_EQ(stored->rasterType, kRasterTypePal8);
    ASSERT_NE(stored->palette, nullptr);
    // The lookup cache serves the copy only.
    EXPECT_EQ(stored->palette->cache, nullptr);
    EXPECT_EQ(stored->palette->cacheKind(), 0);
    EXPECT_EQ(FrameRaster(*track, 0)->palette->cache, nullptr);
    // The same centring as in the fit test: side 2 gives -1, 4 gives 0, 6 gives 1 and 8 gives 2.
    const int offset = (side - 4) / 2;
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            const int sx = x + offset, sy = y + offset;
            if (sx < 0 || sx >= side || sy < 0 || sy >= side) {
                // Padding is compared as an index, since the background of a palette frame is the
                // low byte of backColor.
                EXPECT_EQ(stored->pixelAddress(x, y)[0], static_cast<uint8_t>(stored->backColor));
                continue;
            }
            // Colours are compared instead of indices, because mapping may change the index but
            // must keep the colour.
            EXPECT_EQ(ColorAt(*stored, x, y), ColorAt(*source, sx, sy)) << "pixel " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PalTrack,
    testing::Values(PalCase{"OtherPaletteSmaller", kRasterTypePal8, {kWhite, kBlue, kGreen, kRed}, 2},
                    PalCase{"OtherPaletteLarger", kRasterTypePal8, {kRed, kWhite, kBlue, kGreen}, 6},
                    PalCase{"OtherPaletteSameSize", kRasterTypePal8, {kBlue, kRed, kWhite, kGreen}, 4},
                    PalCase{"SamePaletteSmaller", kRasterTypePal8, kFirstPalette, 2},
                    PalCase{"TrueColourSmaller", kRasterTypeRGB24, {}, 2},
                    PalCase{"TrueColourWithAlphaLarger", kRasterTypeRGBA32, {}, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// A raster that already has the track's size is stored as it is, so neither its palette nor its
// indices are mapped to those of the first frame. Fitted frames differ in this.
TEST(PalTrack, SameSizeFrameKeepsItsOwnPalette)
{
    ObjectPtr owned(NewTrack(0, 0, 0));
    auto* track = static_cast<Track*>(owned.get());
    ASSERT_EQ(TrackSetFrame(track, -1, Indexed(2, 2, kFirstPalette, Bytes{1, 2, 3, 4}), 10, false), kErrNone);
    ASSERT_EQ(TrackSetFrame(track, -1, Indexed(2, 2, {kWhite, kBlue}, Bytes{0, 1, 1, 0}), 10, false), kErrNone);
    Raster* second = FrameRaster(*track, 1);
    ASSERT_EQ(second->palette->count, 2);
    EXPECT_EQ(RawPixels(*second), (Bytes{0, 1, 1, 0}));
    EXPECT_EQ(ColorAt(*second, 1, 0), kBlue);
}

// Runs the same mapping through the command line. The held object starts as a plain raster and
// comes back as a track, so RunLine replaces the pointer, and ownership is taken only afterwards.
TEST(PalTrack, FrameAddMapsAnotherPaletteOntoTheFirstFrames)
{
    PipeObj* held = Indexed(4, 4, kFirstPalette, Bytes(16, 4));
    ObjectPtr added(Indexed(2, 2, {kGreen, kRed}, Bytes{0, 1, 1, 0}));
    ASSERT_EQ(RunLine(&held, L"frameAdd(source=" + SourceOf(added.get()) + L")"), kErrNone);
    ObjectPtr owned(held);
    ASSERT_EQ(held->type, kPipeObjTrack);
    auto* track = static_cast<Track*>(held);
    ASSERT_EQ(track->frameCount(), 2);
    Raster* second = FrameRaster(*track, 1);
    // The 2 × 2 source lands at offset 1, covering columns and rows 1 and 2. Source pixel (0, 0),
    // green, is therefore at (1, 1), red is at (2, 1), and (0, 0) is padding.
    EXPECT_EQ(ColorAt(*second, 1, 1), kGreen);
    EXPECT_EQ(ColorAt(*second, 2, 1), kRed);
    EXPECT_EQ(second->pixelAddress(0, 0)[0], static_cast<uint8_t>(second->backColor));
}

// Handing over a raster that already belongs to another track is refused, since two owners would
// both delete it. Both tracks must stay as they were.
TEST(TrackSetFrame, RasterHeldElsewhereIsNotTakenOver)
{
    ObjectPtr first(NewTrack(1, 4, 4));
    ObjectPtr second(NewTrack(0, 0, 0));
    Raster* held = FrameRaster(*static_cast<Track*>(first.get()), 0);
    EXPECT_EQ(TrackSetFrame(static_cast<Track*>(second.get()), -1, held, 1, false), kErrParameterBad);
    EXPECT_EQ(static_cast<Track*>(second.get())->frameCount(), 0);
    EXPECT_EQ(FrameRaster(*static_cast<Track*>(first.get()), 0), held);
}

// With a final false the raster belongs to the call even when it fails, so the caller must not
// delete it after a refusal.
TEST(TrackSetFrame, RasterTakenOverIsDeletedWhenTheIndexIsRefused)
{
    ObjectPtr owned(NewTrack(1, 4, 4));
    // The sanitizer reports a leak should the refused raster stay behind.
    EXPECT_EQ(TrackSetFrame(static_cast<Track*>(owned.get()), 5, Numbered(3, 3), 1, false), kErrParameterBad);
    // A null track and a null raster are answered with the error code.
    EXPECT_EQ(TrackSetFrame(nullptr, 1, nullptr, 1, true), kErrParameterBad);
}

// The source grows while it is being read. The count of 6 shows that only the three original
// frames are copied; a loop that ran to the current end would never finish.
TEST(TrackAddObject, TrackAddedToItselfDoublesOnce)
{
    ObjectPtr owned(NewTrack(3, 4, 4));
    auto* track = static_cast<Track*>(owned.get());
    ASSERT_EQ(TrackAddObject(track, track, 7), kErrNone);
    ASSERT_EQ(track->frameCount(), 6);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(RawPixels(*FrameRaster(*track, i + 3)), RawPixels(*FrameRaster(*track, i)));
}

// An index and an element kind for SetFrameRaster on a raster track of three frames. Unlike
// TrackSetFrame, index 0, negative ones and the one past the end do not append here.
struct RefusedCase {
    const char* name;
    int index;
    bool mediaFrame;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class SetFrameRasterRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(SetFrameRasterRefused, ChangesNothing)
{
    const RefusedCase& c = GetParam();
    ObjectPtr owned(NewTrack(3, 4, 4));
    auto* track = static_cast<Track*>(owned.get());
    std::vector<PipeObj*> before = Frames(*track);
    // Kept in addition to the addresses, because a write into the existing raster would leave the
    // address list equal.
    Bytes firstPixels = RawPixels(*FrameRaster(*track, 0));
    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, 4, 4), kErrNone);
    ObjectPtr frame(c.mediaFrame ? static_cast<PipeObj*>(media) : NewRaster(4, 4, kRasterTypeRGBA32, Bytes(64, 1)));
    // The media object is created in every case but owned by the pointer above only when it serves
    // as the frame; otherwise it must be deleted here.
    if (!c.mediaFrame)
        DeletePipeObj(media);
    EXPECT_EQ(SetFrameRaster(track, c.index, frame.get()), kErrParameterBad);
    EXPECT_EQ(Frames(*track), before);
    EXPECT_EQ(RawPixels(*FrameRaster(*track, 0)), firstPixels);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetFrameRasterRefused,
                         testing::Values(RefusedCase{"IndexZero", 0, false}, RefusedCase{"IndexNegative", -1, false},
                                         RefusedCase{"IndexPastTheEnd", 4, false},
                                         RefusedCase{"OtherElementType", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetFrameRaster, ReplacesATrackFrameWithAFittedCopy)
{
    ObjectPtr owned(NewTrack(3, 4, 4));
    auto* track = static_cast<Track*>(owned.get());
    ObjectPtr given(Numbered(6, 6));
    Bytes givenPixels = RawPixels(*static_cast<Raster*>(given.get()));
    ASSERT_EQ(SetFrameRaster(track, 3, given.get()), kErrNone);
    ASSERT_EQ(track->frameCount(), 3);
    Raster* stored = FrameRaster(*track, 2);
    EXPECT_EQ(stored->width, 4);
    // The 6 × 6 source is cropped by (6 - 4) / 2 = 1 on each side. The third byte holds x + 16 *
    // y, here 17.
    EXPECT_EQ(stored->pixelAddress(0, 0)[2], 1 + 16 * 1); // source pixel (1, 1)
    // The third frame keeps the duration NewTrack gave it, since SetFrameRaster takes none.
    EXPECT_EQ(track->frameDuration(2), 30);
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(given.get())), givenPixels);
}

TEST(SetFrameRaster, ReplacesAFrameOfAnotherElementType)
{
    Track* raw = nullptr;
    ASSERT_EQ(TrackCreate(&raw, kPipeObjMedia, L""), kErrNone);
    ObjectPtr owned(raw);
    PipeObj* first = nullptr;
    // With a null pointer, MediaAddLayer creates the media object around its first layer.
    ASSERT_EQ(MediaAddLayer(&first, NewRaster(2, 2, kRasterTypeRGBA32, Bytes(16, 3))), kErrNone);
    ASSERT_EQ(raw->addFrame(first, -1, 10), kErrNone);
    PipeObj* replacement = nullptr;
    ASSERT_EQ(MediaAddLayer(&replacement, NewRaster(5, 5, kRasterTypeRGBA32, Bytes(100, 8))), kErrNone);
    ObjectPtr ownedReplacement(replacement);
    ASSERT_EQ(SetFrameRaster(raw, 1, replacement), kErrNone);
    PipeObj* stored = raw->frameAt(0)->object.get();
    // The track holds a copy that names the track as its parent, and the test still owns the
    // replacement.
    ASSERT_NE(stored, replacement);
    ASSERT_EQ(stored->type, kPipeObjMedia);
    EXPECT_EQ(stored->parent, raw);
    // Element types other than Raster are not fitted.
    EXPECT_EQ(static_cast<Media*>(stored)->layer(0)->width, 5);
}

// For an object that is not a track, the only frame is number 1, and replacing it means swapping
// the object in its parent. Index 2 is refused, and the neighbouring layer stays untouched.
TEST(SetFrameRaster, NonTrackIsReplacedInItsParent)
{
    PipeObj* media = nullptr;
    ASSERT_EQ(MediaAddLayer(&media, NewRaster(2, 2, kRasterTypeRGBA32, Bytes(16, 3))), kErrNone);
    ASSERT_EQ(MediaAddLayer(&media, NewRaster(2, 2, kRasterTypeRGBA32, Bytes(16, 4))), kErrNone);
    ObjectPtr owned(media);
    auto* layers = static_cast<Media*>(media);
    ObjectPtr given(NewRaster(3, 3, kRasterTypeRGBA32, Bytes(36, 9)));
    EXPECT_EQ(SetFrameRaster(layers->layer(0), 2, given.get()), kErrParameterBad);
    ASSERT_EQ(SetFrameRaster(layers->layer(0), 1, given.get()), kErrNone);
    ASSERT_EQ(layers->layerCount(), 2);
    // The layer is fetched again because the replaced one is no longer in the media. Its 36 bytes
    // are 3 × 3 pixels of 4 bytes, so the copy was not fitted to the old 2 × 2 size.
    EXPECT_NE(layers->layer(0), given.get());
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(layers->layer(0))), Bytes(36, 9));
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(layers->layer(1))), Bytes(16, 4));

    // A lone object has no parent to take the copy.
    ObjectPtr lone(NewRaster(2, 2, kRasterTypeRGBA32, Bytes(16, 5)));
    EXPECT_EQ(SetFrameRaster(lone.get(), 1, given.get()), kErrObjectNotFound);
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(lone.get())), Bytes(16, 5));
}

} // namespace
