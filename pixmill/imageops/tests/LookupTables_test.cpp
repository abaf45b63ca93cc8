/*
 * Tests the tone operations that map pixels through 256-entry tables: levels, RGB and HSB
 * adjustment, colorize, equalize and contour. Some tests build a table and read its entries;
 * others run a command line on a raster, with or without a selection mask, and compare the raw
 * bytes with a Python reference script, with ImageMagick, or with values worked out in the test.
 * Test images come from formulas and fixed seeds, so a mismatch can be repeated. Pixels are stored
 * blue, green, red, alpha, while tables and outside tools take red first, which is why indices are
 * swapped in several places.
 */
#include "pixmill/imageops/Equalize.h"
#include "pixmill/imageops/Levels.h"
#include "pixmill/imageops/LookupTables.h"
#include "pixmill/imageops/ToneCurves.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/RasterType.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace opstest;

namespace {

// Returns void because ASSERT_EQ can only be used in such a function. The mask goes in together
// with its clone and delete functions, and callers pass a fresh raster that they do not free
// themselves.
void AttachMask(Raster* raster, Raster* mask)
{
    ASSERT_EQ(
        PipeObjSetAttachment(&raster->attachments, L"Selection", mask, ClonePipeObjAttachment, DeletePipeObjAttachment),
        kErrNone);
}

// 256 × 6 RGBA-32 pixels in which every channel takes every level in every row.
Bytes AllLevels()
{
    // Each channel formula is a permutation of 0 to 255 along a row: 37 is odd, so 37 * x repeats
    // no value modulo 256, and an XOR with a constant is reversible. The terms in y shift the
    // channels against each other, so the rows hold different colour combinations.
    Bytes pixels;
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 256; ++x) {
            pixels.push_back(static_cast<uint8_t>((255 - x + 53 * y) & 0xFF)); // blue
            pixels.push_back(static_cast<uint8_t>((37 * x + 11 * y) & 0xFF));  // green
            pixels.push_back(static_cast<uint8_t>(x));                         // red
            pixels.push_back(static_cast<uint8_t>(x ^ (17 * y)));              // alpha
        }
    return pixels;
}

// Smooth regions, edges and a little noise, as a photograph has.
Bytes PhotoLike(int32_t width, int32_t height)
{
    Bytes pixels;
    // No sum below exceeds a byte, so no channel wraps: the largest is blue in the sky, 150 + 59 +
    // 8 = 217.
    Lcg random{7};
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int noise = random.next() % 9;
            const bool sky = y < height / 3;
            pixels.push_back(static_cast<uint8_t>(sky ? 150 + x % 60 + noise : 40 + (x * y) % 50 + noise));
            pixels.push_back(static_cast<uint8_t>(sky ? 110 + noise : 70 + y % 40 + noise));
            pixels.push_back(static_cast<uint8_t>(sky ? 60 + noise : 90 + (x + y) % 70 + noise));
            pixels.push_back(255);
        }
    return pixels;
}

Bytes MaskBytes(size_t count)
{
    Bytes mask(count);
    Lcg random{99};
    for (uint8_t& m : mask)
        m = random.next();
    // The two ends and the middle are set by hand, as the generator might miss them and the mixing
    // code can treat them differently. The count must therefore be at least 3.
    mask[0] = 0;
    mask[1] = 255;
    mask[2] = 128;
    return mask;
}

// Runs one command on an RGBA-32 raster and returns its bytes afterwards, whether or not the
// command succeeded; a caller that cares passes code. An empty mask means that no selection is
// attached.
Bytes RunOn(int32_t width, int32_t height, const Bytes& pixels, const Bytes& mask, const std::wstring& line,
            int* code = nullptr)
{
    Raster* raster = NewRaster(width, height, kRasterTypeRGBA32, pixels);
    if (!mask.empty())
        AttachMask(raster, NewRaster(width, height, kRasterTypeGray8, mask));
    PipeObj* held = raster;
    const int result = RunLine(&held, line);
    // The command may have replaced the object, so the one now in held is owned and read, not the
    // raster made above. It is freed only after its bytes have been copied into the return value.
    ObjectPtr owned(held);
    if (code)
        *code = result;
    return RawPixels(*static_cast<Raster*>(held));
}

TEST(LookupTables, CommandsMatchTheReferenceOverEveryLevel)
{
    // line and reference state the same settings twice and must be changed together. The reference
    // gives them by position: contrast, brightness, red, green, blue, no clip and invert for
    // adjustrgb; input floor and ceiling, output floor and ceiling, then gamma for levels. For
    // equalize a dash marks a setting that is left out.
    struct Case {
        const wchar_t* line;
        const char* reference;
        bool masked;
    } cases[] = {
        {L"adjustRgb(Invert=true)", "adjustrgb 0 0 0 0 0 0 1", false},
        {L"adjustRgb(Brightness=50)", "adjustrgb 0 50 0 0 0 0 0", false},
        {L"adjustRgb(Brightness=50 NoClip=true)", "adjustrgb 0 50 0 0 0 1 0", false},
        {L"adjustRgb(Contrast=128)", "adjustrgb 128 0 0 0 0 0 0", false},
        {L"adjustRgb(Contrast=-100 Red=30 Green=-70 Blue=255 NoClip=true)", "adjustrgb -100 0 30 -70 255 1 0", true},
        {L"adjustRgb(Contrast=255 Brightness=-255 Invert=true)", "adjustrgb 255 -255 0 0 0 0 1", false},
        {L"levels()", "levels 0 255 0 255 100", false},
        {L"levels(InFloor=50 InCeiling=200)", "levels 50 200 0 255 100", false},
        {L"levels(OutFloor=20 InFloor=50)", "levels 50 255 20 255 100", false},
        {L"levels(Gamma=200)", "levels 0 255 0 255 200", false},
        {L"levels(InFloor=13 InCeiling=240 OutCeiling=230 Gamma=37)", "levels 13 240 0 230 37", true},
        {L"adjustHsb(Hue=200)", "adjusthsb 200 0 0 0", false},
        {L"adjustHsb(Saturation=-100 Brightness=50)", "adjusthsb 0 -100 50 0", false},
        {L"adjustHsb(Hue=-30 Saturation=40 Brightness=-20 UseHLS=true)", "adjusthsb -30 40 -20 1", false},
        {L"adjustHsb(Hue=90 Saturation=200)", "adjusthsb 90 200 0 0", true},
        {L"colorize(Color=0x3080C0)", "colorize 3080C0", false},
        {L"colorize(Color=0x808080)", "colorize 808080", false},
        {L"colorize(Color=0xFF0000)", "colorize FF0000", true},
        {L"equalize(Saturation=-1)", "equalize -1 -", false},
        {L"equalize(Brightness=0)", "equalize - 0", false},
        {L"equalize(Saturation=2.5 Brightness=-1)", "equalize 2.5 -1", true},
    };
    const Bytes pixels = AllLevels();
    const Bytes mask = MaskBytes(256 * 6);
    std::string input;
    std::vector<Bytes> results;
    for (const Case& c : cases) {
        int code = -1;
        results.push_back(RunOn(256, 6, pixels, c.masked ? mask : Bytes{}, c.line, &code));
        EXPECT_EQ(code, kErrNone) << c.reference;
        // One input line per case: the operation, a bar, the size, the pixels in hex and, if
        // masked, the mask in hex. Gathering them lets a single run of the script serve all cases.
        input += std::string(c.reference) + " | 256 6 " + Hex(pixels) + (c.masked ? " " + Hex(mask) : "") + "\n";
    }
    int status = 0;
    const std::string output = RunReference(TONE_REFERENCE, input, &status);
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    for (size_t n = 0; n < std::size(cases); ++n) {
        std::string expected;
        // Results come back one line per case in input order. A missing line stops the test here,
        // before an old or empty string is compared.
        ASSERT_TRUE(std::getline(lines, expected));
        EXPECT_EQ(Hex(results[n]), expected) << cases[n].reference;
    }
}

TEST(LookupTables, EqualizeMatchesTheReferenceOnTwoLevelsAndAPhoto)
{
    // Two levels of grey, 32 pixels each: the walk reaches the first target, 64 × 4 / 256,
    // at level 3 and the one past half the pixels at level 131.
    Bytes twoLevels;
    for (int i = 0; i < 64; ++i) {
        const uint8_t v = i < 32 ? 50 : 200;
        twoLevels.insert(twoLevels.end(), {v, v, v, 255});
    }
    // Targets are whole numbers: at level 131 the target is 64 × 132 / 256 = 33, the first above
    // the 32 dark pixels, while level 130 still gives 32.
    const Bytes equalised = RunOn(8, 8, twoLevels, {}, L"equalize(Brightness=-1)");
    EXPECT_EQ(equalised[0], 3);
    // Pixel 40 lies in the second half, which held 200; 4 * 40 is its blue byte.
    EXPECT_EQ(equalised[4 * 40], 131);

    const Bytes photo = PhotoLike(64, 48);
    const wchar_t* lines[] = {L"equalize(Brightness=-1)", L"equalize(Saturation=-1 Brightness=-1)",
                              L"equalize(Brightness=3)"};
    const char* references[] = {"equalize - -1", "equalize -1 -1", "equalize - 3"};
    // The two-level image goes first, so its answer must be read before the loop over the photo's
    // lines. lines and references pair up by index.
    std::string input = std::string("equalize - -1 | 8 8 ") + Hex(twoLevels) + "\n";
    for (const char* reference : references)
        input += std::string(reference) + " | 64 48 " + Hex(photo) + "\n";
    int status = 0;
    const std::string output = RunReference(TONE_REFERENCE, input, &status);
    ASSERT_EQ(status, 0) << output;
    std::istringstream expected(output);
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    EXPECT_EQ(Hex(equalised), line);
    for (size_t n = 0; n < std::size(lines); ++n) {
        ASSERT_TRUE(std::getline(expected, line));
        EXPECT_EQ(Hex(RunOn(64, 48, photo, {}, lines[n])), line) << references[n];
    }
}

TEST(LookupTables, TablesTakeTheirDefinedValues)
{
    std::array<uint8_t, 256> t{};
    ASSERT_EQ(BuildLevelsTable({50, 200, 0, 255, 100}, t), kErrNone);
    EXPECT_EQ(t[50], 0);
    // (125 - 50) × 255 / 150 is 127.5, which rounds up to 128. Levels outside 50 to 200 stick to
    // the nearer end, as entry 49 shows.
    EXPECT_EQ(t[125], 128);
    EXPECT_EQ(t[200], 255);
    EXPECT_EQ(t[49], 0);
    // Once an output floor is given, levels are only held within the output range: 0 and 19 rise
    // to 20 and 60 stays. The input floor of 50 would otherwise have taken 60 down to 12.
    ASSERT_EQ(BuildLevelsTable({50, 255, 20, 255, 100}, t), kErrNone);
    EXPECT_EQ(t[0], 20);
    EXPECT_EQ(t[19], 20);
    EXPECT_EQ(t[60], 60) << "the output levels leave the input mapping out";
    ASSERT_EQ(BuildLevelsTable({0, 255, 0, 255, 200}, t), kErrNone);
    // Gamma is in hundredths, so 200 means an exponent of 1 / 2: 255 × sqrt(64 / 255) is 127.7,
    // rounded to 128.
    EXPECT_EQ(t[64], 128);
    // Floor and ceiling must differ, for the input pair and the output pair alike; a range of no
    // width is refused.
    EXPECT_EQ(BuildLevelsTable({100, 100, 0, 255, 100}, t), kErrParameterBad);
    EXPECT_EQ(BuildLevelsTable({0, 255, 30, 30, 100}, t), kErrParameterBad);

    AdjustRgbSettings brighter;
    brighter.brightness = 50;
    auto red = AdjustRgbTable(brighter, 0);
    EXPECT_EQ(red[0], 50);
    // Plain brightness adds and clips, so 205 is the first level to reach 255 and all above it
    // merge there.
    EXPECT_EQ(red[205], 255);
    EXPECT_EQ(red[255], 255);
    // Without clipping the whole range is squeezed into 50 to 255 instead, so 254 gives 50 + 204 =
    // 254 and stays apart from 255.
    brighter.noClip = true;
    red = AdjustRgbTable(brighter, 0);
    for (int k : {0, 100, 254, 255})
        EXPECT_EQ(red[static_cast<size_t>(k)], 50 + k * 205 / 255) << k;
    AdjustRgbSettings contrast;
    // The slope doubles around level 128: 65 gives 128 - 2 × 63 = 2 and 191 gives 254, while 192
    // would give 256 and is clipped.
    contrast.contrast = 128;
    red = AdjustRgbTable(contrast, 0);
    EXPECT_EQ(red[64], 0);
    EXPECT_EQ(red[65], 2);
    EXPECT_EQ(red[191], 254);
    EXPECT_EQ(red[192], 255);

    // Equalisation: ten pixels reach the first target, 10 × 26 / 256, at level 25 and
    // the one past half at 153; entries past the last counted level take the last level.
    LevelCounts counts{};
    counts[10] = 5;
    counts[20] = 5;
    // A last argument of -1 asks for equalising, zero or more for a stretch. Here level 153 is the
    // first whose target, 10 × 154 / 256 = 6, passes the five pixels at level 10.
    BuildEqualizeTable(counts, t, -1);
    EXPECT_EQ(t[10], 25);
    EXPECT_EQ(t[20], 153);
    EXPECT_EQ(t[21], 153);
    EXPECT_EQ(t[255], 153);
    // A stretch: 10 becomes 0, 200 becomes 190 × 256 / 245.
    counts = {};
    counts[10] = 3;
    counts[200] = 3;
    BuildEqualizeTable(counts, t, 0);
    EXPECT_EQ(t[10], 0);
    // 190 × 256 / 245 is 198.5 and the fraction is dropped, so the highest counted level does not
    // land on 255.
    EXPECT_EQ(t[200], 198);
    // Clipped to fewer than 20 levels apart (lo 100, hi 110): the identity.
    counts = {};
    counts[100] = 3;
    counts[110] = 3;
    BuildEqualizeTable(counts, t, 20);
    for (int k = 0; k < 256; ++k)
        ASSERT_EQ(t[static_cast<size_t>(k)], k);
}

TEST(LookupTables, ContourCurvesPassThroughTheirPoints)
{
    struct Case {
        ContourCurve curve;
        std::array<int, 9> values;
    } cases[] = {
        {ContourCurve::Cone, {0, 93, 175, 233, 255, 232, 174, 91, 0}},
        {ContourCurve::ConeInverted, {0, 160, 78, 21, 0, 23, 81, 164, 255}},
        {ContourCurve::CoveDeep, {0, 68, 71, 74, 93, 127, 255, 255, 255}},
        {ContourCurve::CoveShallow, {0, 139, 162, 200, 253, 255, 255, 255, 255}},
        {ContourCurve::Gaussian, {0, 7, 38, 101, 166, 210, 235, 248, 255}},
        {ContourCurve::HalfRound, {0, 77, 136, 177, 206, 226, 239, 248, 255}},
        {ContourCurve::Ring, {0, 110, 237, 238, 137, 28, 7, 103, 255}},
        {ContourCurve::RingDouble, {0, 74, 219, 186, 0, 183, 195, 2, 255}},
        {ContourCurve::RollingSlope, {0, 147, 90, 106, 139, 159, 138, 74, 0}},
        {ContourCurve::RoundedSteps, {0, 58, 64, 119, 128, 186, 190, 224, 195}},
        {ContourCurve::Sawtooth, {0, 62, 124, 64, 2, 65, 123, 60, 0}},
        {ContourCurve::Linear, {0, 32, 64, 96, 128, 160, 192, 224, 255}},
    };
    // Every 32nd level, with 255 in place of 256 as the last one in the table.
    const int inputs[9] = {0, 32, 64, 96, 128, 160, 192, 224, 255};
    for (const Case& c : cases) {
        const uint8_t* table = ContourTable(static_cast<int>(c.curve));
        ASSERT_NE(table, nullptr);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(table[inputs[i]], c.values[static_cast<size_t>(i)]) << static_cast<int>(c.curve) << " at " << i;
    }
    // Straight between the points: Sawtooth from 0 to 62 over 32 steps.
    EXPECT_EQ(ContourTable(11)[16], 31);
    // One past Sawtooth's number there is no curve, and the lookup answers with null, so a caller
    // can detect a bad number.
    EXPECT_EQ(ContourTable(12), nullptr);

    // Through the command: colour bytes of RGBA-32 mapped, alpha kept; Gray-8 one channel;
    // Pal-8 only its palette; RGB-16 through RGBA-32.
    PipeObj* held = NewRaster(3, 1, kRasterTypeRGBA32, {0, 64, 128, 77, 255, 32, 0, 9, 1, 2, 3, 4});
    ASSERT_EQ(RunLine(&held, L"contour(Type=Sawtooth)"), kErrNone);
    ObjectPtr owned(held);
    // Values between points are rounded to the nearest: 1, 2 and 3 lie at 1.94, 3.88 and 5.81 on
    // the rise to 62 and become 2, 4 and 6. The alpha bytes 77, 9 and 4 come through unmapped.
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(held)), (Bytes{0, 124, 2, 77, 0, 62, 0, 9, 2, 4, 6, 4}));

    PipeObj* gray = NewRaster(3, 1, kRasterTypeGray8, {0, 64, 128});
    ASSERT_EQ(RunLine(&gray, L"contour(Type=Sawtooth)"), kErrNone);
    ObjectPtr ownedGray(gray);
    EXPECT_EQ(RawPixels(*static_cast<Raster*>(gray)), (Bytes{0, 124, 2}));

    Raster* pal = NewRaster(2, 1, kRasterTypePal8, {1, 0});
    // The palette made with the raster is replaced by one of just two entries, three bytes each,
    // so that its whole content is known.
    ImagePalFree(&pal->palette);
    ASSERT_EQ(ImagePalCreate(&pal->palette, 2), kErrNone);
    const uint8_t entries[] = {0, 64, 128, 255, 32, 0};
    std::memcpy(pal->palette->entries, entries, sizeof entries);
    PipeObj* palHeld = pal;
    ASSERT_EQ(RunLine(&palHeld, L"contour(Type=Sawtooth)"), kErrNone);
    ObjectPtr ownedPal(palHeld);
    const Raster& mapped = *static_cast<Raster*>(palHeld);
    // The indices stay 1 and 0. Mapping them as if they were levels would point the pixels at
    // other entries.
    EXPECT_EQ(RawPixels(mapped), (Bytes{1, 0}));
    EXPECT_EQ(Bytes(mapped.palette->entries, mapped.palette->entries + 6), (Bytes{0, 124, 2, 0, 62, 0}));

    PipeObj* wide = NewRaster(3, 2, kRasterTypeRGB16);
    ASSERT_EQ(RunLine(&wide, L"contour(Type=Cone)"), kErrNone);
    ObjectPtr ownedWide(wide);
    // The detour through RGBA-32 must not show in the result's type. The pixels were never set, so
    // only the type is compared.
    EXPECT_EQ(static_cast<Raster*>(wide)->rasterType, kRasterTypeRGB16);
}

TEST(LookupTables, IdentityTablesLeaveEveryRasterBitForBit)
{
    const RasterType types[] = {kRasterTypeRGB24, kRasterTypeRGBA32, kRasterTypeGray8,  kRasterTypePal8,
                                kRasterTypeRGB15, kRasterTypeRGB16,  kRasterTypeRGBA16, kRasterTypeRGB18};
    for (RasterType type : types) {
        for (bool masked : {false, true}) {
            const int bpp = RasterTypeInfoByIndex(type).bytesPerPixel;
            // The comparison at the end covers raw bytes, so the blocks below clear whatever
            // carries no colour: the fourth byte of RGB-24, the top bit of RGB-15 and the bits of
            // RGB-18 above its eighteenth. A conversion to another form and back could not restore
            // them.
            Bytes pixels(static_cast<size_t>(7 * 5 * bpp));
            Lcg random{static_cast<uint32_t>(type)};
            for (size_t i = 0; i < pixels.size(); ++i)
                pixels[i] = random.next();
            if (type == kRasterTypeRGB24)
                for (size_t i = 3; i < pixels.size(); i += 4)
                    pixels[i] = 0;
            if (type == kRasterTypeRGB18)
                for (size_t i = 2; i < pixels.size(); i += 4) {
                    pixels[i] &= 0x03;
                    pixels[i + 1] = 0;
                }
            if (type == kRasterTypeRGB15)
                for (size_t i = 1; i < pixels.size(); i += 2)
                    pixels[i] &= 0x7F;
            Raster* raster = NewRaster(7, 5, type, pixels);
            if (type == kRasterTypePal8) {
                // Distinct entries, so a mixed pixel maps back to its own index.
                ImagePalFree(&raster->palette);
                ASSERT_EQ(ImagePalCreateGray(&raster->palette, 256), kErrNone);
            }
            // A mask must not disturb an identity table either: mixing v with itself gives (v × m
            // + v × (256 - m)) >> 8 = v, and likewise when the weights add up to 255.
            if (masked)
                AttachMask(raster, NewRaster(7, 5, kRasterTypeGray8, MaskBytes(35)));
            PipeObj* held = raster;
            // With its defaults levels builds the identity table, so any changed byte comes from
            // converting or mixing.
            ASSERT_EQ(RunLine(&held, L"levels()"), kErrNone) << type;
            ObjectPtr owned(held);
            EXPECT_EQ(Hex(RawPixels(*static_cast<Raster*>(held))), Hex(pixels)) << type << (masked ? " masked" : "");
        }
    }
}

TEST(LookupTables, MaskValuesMixAsEachPathDefines)
{
    std::array<uint8_t, 256> toWhite{};
    toWhite.fill(255);
    // RGBA path: (255 × 128 + 0 × 128) >> 8.
    Raster* colour = NewRaster(1, 1, kRasterTypeRGBA32, {0, 0, 0, 255});
    Raster* colourOut = NewRaster(1, 1, kRasterTypeRGBA32);
    Raster* mask = NewRaster(1, 1, kRasterTypeGray8, {128});
    // The tables are given as red, green, blue, and a null one leaves its channel as it is, so
    // only byte 2 changes. The weights here add up to 256, which turns mask value 128 into 127;
    // the one-channel path below divides by 255 and gives 128.
    ASSERT_EQ(ApplyLutsToRaster(colourOut, colour, mask, {toWhite.data(), nullptr, nullptr}, 0), kErrNone);
    EXPECT_EQ(RawPixels(*colourOut), (Bytes{0, 0, 127, 255}));
    // One channel: (255 × 128 + 127 × 0) / 255.
    Raster* grey = NewRaster(1, 1, kRasterTypeGray8, {0});
    Raster* greyOut = NewRaster(1, 1, kRasterTypeGray8);
    ASSERT_EQ(ApplyLutsToRaster(greyOut, grey, mask, {toWhite.data(), nullptr, nullptr}, kRasterTypeGray8), kErrNone);
    EXPECT_EQ(RawPixels(*greyOut), (Bytes{128}));
    Raster* wrongMask = NewRaster(2, 1, kRasterTypeGray8);
    // A mask of another size is refused with its own code, even though no table is given.
    EXPECT_EQ(ApplyLutsToRaster(greyOut, grey, wrongMask, {}, kRasterTypeGray8), kErrSelectionMismatch);
    // These rasters are held by plain pointers and no ObjectPtr owns them, so each is deleted by
    // hand.
    for (PipeObj* object :
         {static_cast<PipeObj*>(colour), static_cast<PipeObj*>(colourOut), static_cast<PipeObj*>(mask),
          static_cast<PipeObj*>(grey), static_cast<PipeObj*>(greyOut), static_cast<PipeObj*>(wrongMask)})
        DeletePipeObj(object);
}

TEST(LookupTables, InvertIsImageMagicksNegate)
{
    const int32_t width = 64, height = 16;
    Bytes rgba = PhotoLike(width, height);
    // The size in this header is typed out and has to follow width and height above.
    std::string ppm = "P6\n64 16\n255\n";
    for (size_t i = 0; i < rgba.size(); i += 4)
        ppm += {static_cast<char>(rgba[i + 2]), static_cast<char>(rgba[i + 1]), static_cast<char>(rgba[i])};
    const std::string in = ::testing::TempDir() + "negate_in.ppm", out = ::testing::TempDir() + "negate_out.ppm";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool opens it.
    std::ofstream(in, std::ios::binary) << ppm;
    int status = 0;
    Shell("/usr/bin/convert '" + in + "' -negate '" + out + "'", &status);
    ASSERT_EQ(status, 0);
    std::ifstream file(out, std::ios::binary);
    const std::string negated((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The pixels are taken from the end of the file, because the tool may write a header of
    // another length. This check keeps the subtraction in the next statement from wrapping below
    // zero.
    ASSERT_GE(negated.size(), static_cast<size_t>(width * height * 3));
    const std::string body = negated.substr(negated.size() - static_cast<size_t>(width * height * 3));
    const Bytes ours = RunOn(width, height, rgba, {}, L"adjustRgb(Invert=true)");
    for (int32_t i = 0; i < width * height; ++i) {
        ASSERT_EQ(ours[4 * i + 2], static_cast<uint8_t>(body[3 * i])) << i;
        ASSERT_EQ(ours[4 * i + 1], static_cast<uint8_t>(body[3 * i + 1])) << i;
        ASSERT_EQ(ours[4 * i], static_cast<uint8_t>(body[3 * i + 2])) << i;
        ASSERT_EQ(ours[4 * i + 3], 255);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// Rows read in place run in parallel bands; each row comes out as the table says.
TEST(LookupTables, LargeRastersMapInBandsAsRowByRow)
{
    const int32_t width = 301, height = 517;
    Bytes pixels(static_cast<size_t>(width) * height * 4);
    Lcg random{11};
    for (uint8_t& b : pixels)
        b = random.next();
    std::array<uint8_t, 256> table{};
    ASSERT_EQ(BuildLevelsTable({30, 220, 0, 255, 150}, table), kErrNone);
    const Bytes out = RunOn(width, height, pixels, {}, L"levels(InFloor=30 InCeiling=220 Gamma=150)");
    // One table serves all three colours, and every fourth byte is alpha, which must come through
    // unchanged.
    for (size_t i = 0; i < pixels.size(); ++i)
        ASSERT_EQ(out[i], i % 4 == 3 ? pixels[i] : table[pixels[i]]) << i;

    // Through the HSV form, with a mask: converting windows, also in bands.
    const Bytes mask = MaskBytes(static_cast<size_t>(width) * height);
    const Bytes hsb = RunOn(width, height, pixels, mask, L"adjustHsb(Hue=40 Saturation=-30)");
    // The expected pixels are rebuilt one at a time with the converter itself, so a pixel written
    // by the wrong band or window shows up at its own index.
    const PixelConverterPair* hsv = FindPixelConverter(kRasterTypeHSV24, 0);
    for (size_t p = 0; p < mask.size(); ++p) {
        const uint8_t* s = pixels.data() + 4 * p;
        uint8_t form[4] = {}, mapped[4] = {}, expected[4] = {};
        hsv->fromWorking(form, s, nullptr, nullptr);
        mapped[0] = form[0];
        // Saturation stops at 0, so 20 becomes 0, whereas hue is a circle and wraps: 230 + 40
        // gives 14.
        mapped[1] = static_cast<uint8_t>(std::max(form[1] - 30, 0));
        mapped[2] = static_cast<uint8_t>((form[2] + 40) % 256);
        mapped[3] = form[3];
        hsv->toWorking(expected, mapped, nullptr, nullptr);
        const int m = mask[p];
        for (int c = 0; c < 3; ++c) {
            // The ends of the mask are exact and bypass the mix. With m = 255 the formula would
            // still let in 1/256 of the source, turning 255 over 0 into 254.
            const int want = m == 0 ? s[c] : m == 255 ? expected[c] : (expected[c] * m + s[c] * (256 - m)) >> 8;
            ASSERT_EQ(hsb[4 * p + static_cast<size_t>(c)], want) << p;
        }
        ASSERT_EQ(hsb[4 * p + 3], s[3]);
    }
}

TEST(LookupTables, RefusalsGiveTheirCodes)
{
    // With wrongMask set, the raster of 4 by 4 gets a selection of 3 by 4, so valid settings are
    // refused for the mask alone.
    struct Case {
        const wchar_t* line;
        int code;
        bool wrongMask;
    } cases[] = {
        {L"levels(InFloor=100 InCeiling=100)", kErrParameterBad, false},
        {L"levels(OutFloor=200 OutCeiling=100)", kErrParameterBad, false},
        {L"levels(Gamma=5)", kErrParameterBad, false},
        {L"equalize()", kErrParameterMissing, false},
        {L"contour()", kErrParameterMissing, false},
        {L"contour(Type=Spiral)", kErrParameterBad, false},
        {L"colorize()", kErrParameterMissing, false},
        {L"adjustRgb(Contrast=300)", kErrParameterBad, false},
        {L"levels()", kErrSelectionMismatch, true},
        {L"colorize(Color=0xFF0000)", kErrSelectionMismatch, true},
        {L"equalize(Brightness=0)", kErrSelectionMismatch, true},
    };
    for (const Case& c : cases) {
        Raster* raster = NewRaster(4, 4, kRasterTypeRGBA32);
        if (c.wrongMask)
            AttachMask(raster, NewRaster(3, 4, kRasterTypeGray8));
        PipeObj* held = raster;
        EXPECT_EQ(RunLine(&held, c.line), c.code) << std::string(c.line, c.line + std::wcslen(c.line));
        // A refused command leaves the object with the caller, so it is owned and freed here as
        // after a success.
        ObjectPtr owned(held);
    }
    PipeObj* nothing = nullptr;
    // The address passed is valid but the pointer it leads to is null: running without an object
    // gives a code of its own.
    EXPECT_EQ(RunLine(&nothing, L"levels()"), kErrNoMedia);
    EXPECT_EQ(RunLine(&nothing, L"adjustHsb(Hue=3)"), kErrNoMedia);
    // The script layer refuses CMYK media by the command's flag; a CMYK raster reaching
    // the command directly cannot be read as RGBA-32.
    PipeObj* cmyk = NewRaster(2, 2, kRasterTypeCMYK32);
    EXPECT_EQ(RunLine(&cmyk, L"adjustRgb(Invert=true)"), kErrWrongRasterType);
    ObjectPtr ownedCmyk(cmyk);
}

} // namespace
