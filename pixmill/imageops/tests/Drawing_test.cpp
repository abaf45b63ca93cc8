/*
 * Checks drawing at two levels: the mask builders called directly, and the drawing commands run as
 * text lines on a picture. Most results are reduced to Cells, a set of x, y positions, so that a
 * mask, a drawn picture and an ImageMagick picture can be compared whatever their sizes or
 * origins. Expected sets come from simple geometry, from ImageMagick or from a reference script
 * that also checks mask origin, size and coverage values. The builders hand back a raw raster
 * through an out pointer, which Own takes over once the call has succeeded.
 */
#include "pixmill/imageops/Drawing.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/RasterLimits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <sstream>
#include <utility>

using namespace opstest;

namespace {

using Cells = std::set<std::pair<int, int>>;

// Puts a raster returned through a raw out pointer under a unique_ptr, so it is freed also when a
// later assertion leaves the test.
std::unique_ptr<Raster> Own(Raster* raster) { return std::unique_ptr<Raster>(raster); }

// The layer positions a mask covers at or above the threshold.
Cells Covered(const Raster& mask, int threshold = 255)
{
    // Adding left and top turns mask coordinates into layer coordinates, which may be negative. A
    // threshold of 1 collects pixels with any coverage and 255 those fully covered, so equal sets
    // at both mean that no pixel is partly covered.
    Cells cells;
    for (int y = 0; y < mask.height; ++y)
        for (int x = 0; x < mask.width; ++x)
            if (*mask.pixelAddress(x, y) >= threshold)
                cells.insert({mask.left + x, mask.top + y});
    return cells;
}

// Both corners are included: Rect(0, 0, 10, 0) holds 11 positions. An end before its start gives
// an empty set.
Cells Rect(int x0, int y0, int x1, int y1)
{
    Cells cells;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            cells.insert({x, y});
    return cells;
}

// The white pixels of a Gray-8 picture.
Cells WhiteOf(const Bytes& gray, int width)
{
    // The bytes are taken as rows of width pixels without padding, so at width 40 index 85 becomes
    // column 5 of row 2.
    Cells cells;
    for (size_t i = 0; i < gray.size(); ++i)
        if (gray[i] == 255)
            cells.insert({static_cast<int>(i % width), static_cast<int>(i / width)});
    return cells;
}

// Draws the command line in white on a black RGB-24 picture of 40 × 40; the white pixels.
Cells Drawn(const std::wstring& line, int* code = nullptr)
{
    PipeObj* target = NewRaster(40, 40, kRasterTypeRGB24);
    ObjectPtr owner(target);
    int result = RunLine(&target, line);
    // The command may leave another object in target. Releasing first gives up the old pointer
    // without deleting it; a direct reset would delete the object, and with an unchanged pointer
    // that is the very one to be kept.
    owner.release();
    owner.reset(target);
    // A caller that passes code judges the result itself, as the refusal tests do. Without it the
    // line has to succeed.
    if (code)
        *code = result;
    else
        EXPECT_EQ(result, kErrNone) << std::string(line.begin(), line.end());
    Bytes gray;
    auto* raster = static_cast<Raster*>(target);
    // The first byte of a pixel is enough here because the picture starts black and the compared
    // lines draw in white.
    for (int y = 0; y < raster->height; ++y)
        for (int x = 0; x < raster->width; ++x)
            gray.push_back(raster->pixelAddress(x, y)[0]);
    return WhiteOf(gray, 40);
}

// The white pixels ImageMagick draws on 40 × 40 black without anti-aliasing.
Cells MagickDrawn(const std::string& options)
{
    // The gray: output is one byte per pixel without a header, 1600 bytes for 40 x 40, which is
    // the form WhiteOf reads.
    int status = 0;
    std::string out =
        Shell("/usr/bin/convert -size 40x40 xc:black +antialias " + options + " -depth 8 gray:-", &status);
    EXPECT_EQ(status, 0) << options;
    return WhiteOf(Bytes(out.begin(), out.end()), 40);
}

TEST(ShapeMasks, SegmentWidthsAndTies)
{
    // Half the width is the reach from the segment. At width 3 it is 1.5, so the corner (-1, -1)
    // at distance 1.41 is set. At width 4 it is 2, which adds only ties at distance exactly 2, and
    // those stay clear, so both widths give the same pixels.
    struct Case {
        double width;
        Cells expected;
    } cases[] = {
        {1, Rect(0, 0, 10, 0)},
        {2, Rect(0, -1, 10, 1)}, // distance-1 ties at odd offsets set; the caps' ties are not
        {3, Rect(-1, -1, 11, 1)},
        {4, Rect(-1, -1, 11, 1)}, // the rows at distance 2 are ties at even offsets
    };
    const ShapePoint points[] = {{0, 0}, {10, 0}};
    for (const Case& c : cases) {
        Raster* raw = nullptr;
        ASSERT_EQ(WidePolylineMask(&raw, 2, points, c.width, false), kErrNone);
        auto mask = Own(raw);
        EXPECT_EQ(Covered(*mask, 1), c.expected) << "width " << c.width;
    }
}

// A single point of width 5 has h = 2.5, so the disc takes offsets whose squared distance is at
// most 4, which makes 13 pixels. Both thresholds give the same set, so smoothing adds no soft rim
// to a dot.
TEST(ShapeMasks, ZeroLengthSegmentIsAHardDisc)
{
    const ShapePoint point[] = {{5, 5}};
    for (bool smooth : {false, true}) {
        Raster* raw = nullptr;
        ASSERT_EQ(WidePolylineMask(&raw, 1, point, 5, smooth), kErrNone);
        auto mask = Own(raw);
        Cells disc;
        for (int y = 0; y <= 10; ++y)
            for (int x = 0; x <= 10; ++x)
                if ((x - 5) * (x - 5) + (y - 5) * (y - 5) <= 4) // within h - 0.5 = 2
                    disc.insert({x, y});
        EXPECT_EQ(Covered(*mask, 1), disc) << smooth;
        EXPECT_EQ(Covered(*mask, 255), disc) << smooth;
    }
}

TEST(ShapeMasks, FilledSquareCoversItsPixelsOnly)
{
    // The first point is repeated at the end to close the outline. The border pixels belong to the
    // shape on all four sides, giving 11 x 11 = 121 pixels.
    const ShapePoint square[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
    for (bool smooth : {false, true}) {
        Raster* raw = nullptr;
        ASSERT_EQ(FilledPolygonMask(&raw, 5, square, smooth), kErrNone);
        auto mask = Own(raw);
        EXPECT_EQ(Covered(*mask, 1), Rect(0, 0, 10, 10)) << smooth;
        EXPECT_EQ(Covered(*mask, 255), Rect(0, 0, 10, 10)) << smooth;
    }
}

TEST(ShapeMasks, UnitEllipseIsACross)
{
    Raster* raw = nullptr;
    ASSERT_EQ(FilledEllipseMask(&raw, 3, 3, 1, 1, true, nullptr), kErrNone);
    auto mask = Own(raw);
    // With both radii 1 the diagonal neighbours, at distance 1.41, get no coverage at all even
    // though smoothing is on.
    EXPECT_EQ(Covered(*mask, 1), (Cells{{3, 3}, {2, 3}, {4, 3}, {3, 2}, {3, 4}}));
    EXPECT_EQ(Covered(*mask, 255), Covered(*mask, 1));
}

TEST(ShapeMasks, ArcQuarters)
{
    struct Case {
        // Angles start at the positive x axis and grow towards negative y, upwards on the screen,
        // so 0 to 90 keeps the upper right quarter. The sweep runs from start to end: 90 to 0
        // takes the other three quarters, and equal angles leave just the centre. Pixels on the
        // boundary rays belong to the sector.
        double start, end;
        bool (*keeps)(int dx, int dy);
    } cases[] = {
        {0, 90, [](int dx, int dy) { return dx >= 0 && dy <= 0; }},
        {90, 0, [](int dx, int dy) { return dx <= 0 || dy >= 0; }},
        {0, 360, [](int, int) { return true; }},
        {45, 45, [](int dx, int dy) { return dx == 0 && dy == 0; }},
        {720, 810, [](int dx, int dy) { return dx >= 0 && dy <= 0; }}, // 720 is 360 a turn at a time
        {-360, 90, [](int dx, int dy) { return dx >= 0 && dy <= 0; }},
    };
    for (const Case& c : cases) {
        ArcFilter filter;
        BuildArcFilter(&filter, c.start, c.end, 10, 10, false);
        for (int dy = -6; dy <= 6; ++dy)
            for (int dx = -6; dx <= 6; ++dx)
                EXPECT_EQ(ArcFilterCoverage(filter, dx, dy) == 255, c.keeps(dx, dy))
                    << c.start << "->" << c.end << " at " << dx << "," << dy;
    }
    // Angles far out still end in a bounded walk.
    ArcFilter far;
    // Nothing is compared for these two calls; what matters is that they return for angles near
    // the limits of a double.
    BuildArcFilter(&far, 1e300, -1e300, 5, 5, true);
    BuildArcFilter(&far, -1.7e308, 1.7e308, 5, 5, false);
}

TEST(ShapeMasks, HostileSizesEndWithACodeBeforeAllocating)
{
    // The two ends lie 4,000,000,000 apart, more than a signed 32-bit difference can hold, so the
    // extent has to be worked out in a wider type.
    const ShapePoint far[] = {{-2000000000, 0}, {2000000000, 0}};
    const ShapePoint tall[] = {{0, 0}, {0, 1}};
    Raster* raw = nullptr;
    const uint64_t before = RasterMemoryInUse();
    // Where the exact code is not fixed, any failure passes. The tall segment is tiny itself, so
    // its huge width alone must trigger the pixel limit, while NaN has to be caught as a bad
    // parameter.
    EXPECT_NE(WidePolylineMask(&raw, 2, far, 1, false), kErrNone);
    EXPECT_EQ(WidePolylineMask(&raw, 2, tall, 1e300, false), kErrRasterPixelLimit);
    EXPECT_EQ(WidePolylineMask(&raw, 2, tall, std::nan(""), false), kErrParameterBad);
    EXPECT_NE(FilledEllipseMask(&raw, 0, 0, 2147483647, 2147483647, false, nullptr), kErrNone);
    EXPECT_NE(EllipseOutlineMask(&raw, 0, 0, 5, 5, 1e18, false, nullptr), kErrNone);
    EXPECT_NE(FilledPolygonMask(&raw, 2, far, false), kErrNone);
    // A failed call leaves the out pointer null, and the memory counter returns to its earlier
    // value, so nothing was kept for the refused masks.
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(RasterMemoryInUse(), before);
}

TEST(ShapeMasks, AMillionPointsDrawWithinTheirMask)
{
    std::vector<ShapePoint> points;
    // The points sweep the rows of a 200 x 100 grid 50 times. Coordinates run from 0 to 199 and 0
    // to 99, and one pixel of margin on each side gives the 202 x 102 mask expected below.
    for (int i = 0; i < 1000000; ++i)
        points.push_back({i % 200, (i / 200) % 100});
    Raster* raw = nullptr;
    ASSERT_EQ(WidePolylineMask(&raw, points.size(), points.data(), 1, false), kErrNone);
    auto mask = Own(raw);
    EXPECT_EQ(mask->width, 202);
    EXPECT_EQ(mask->height, 102);
}

// "left top width height hex" of a mask, as the reference prints it.
std::string MaskText(const Raster& mask)
{
    // Origin and size are part of the text, so a mask with the right coverage but other margins
    // counts as a mismatch.
    return std::to_string(mask.left) + " " + std::to_string(mask.top) + " " + std::to_string(mask.width) + " " +
           std::to_string(mask.height) + " " + Hex(RawPixels(mask));
}

TEST(ShapeMasks, MatchTheReferenceModel)
{
    struct Case {
        std::string input; // the reference's line
        // Builds the mask that input describes. The text and the call are written separately and
        // must be changed together.
        std::function<ErrorCode(Raster**)> make;
    };
    // The smooth flag is set before BuildArcFilter, which takes no such argument. The shared
    // pointer is copied into the lambdas of the case table, so a filter outlives each call that
    // borrows it through get().
    auto arc = [](double start, double end, int rx, int ry, bool warp, bool smooth) {
        auto filter = std::make_shared<ArcFilter>();
        filter->smooth = smooth;
        BuildArcFilter(filter.get(), start, end, rx, ry, warp);
        return filter;
    };
    // The returned function keeps its own copy of the points, so points.data() is still valid when
    // the case runs later.
    auto polyline = [](std::vector<ShapePoint> points, double width, bool smooth) {
        return [=](Raster** out) { return WidePolylineMask(out, points.size(), points.data(), width, smooth); };
    };
    auto a1 = arc(30, 200, 9, 5, false, true), a2 = arc(90, 0, 6, 6, false, false), a3 = arc(300, 45, 8, 5, true, true),
         a4 = arc(10, 80, 7, 7, false, true);
    auto polygon = [](std::vector<ShapePoint> points, bool smooth) {
        return [=](Raster** out) { return FilledPolygonMask(out, points.size(), points.data(), smooth); };
    };
    // In the reference text a polyline gives width, smooth flag and points, and a polygon smooth
    // flag and points. "ellipse 0 0 9 5 1 30 200 0" means centre 0,0, radii 9 and 5, smooth,
    // angles 30 to 200 without warp; a ring adds its width before the smooth flag.
    std::vector<Case> cases = {
        {"polyline 2.5 0 0 0 13 5", polyline({{0, 0}, {13, 5}}, 2.5, false)},
        {"polyline 2.5 1 0 0 13 5", polyline({{0, 0}, {13, 5}}, 2.5, true)},
        {"polyline 5 1 3 3 3 20", polyline({{3, 3}, {3, 20}}, 5, true)},
        {"polyline 1 1 -4 2 9 -7", polyline({{-4, 2}, {9, -7}}, 1, true)},
        {"polyline 3 1 0 0 10 4 3 12 0 0", polyline({{0, 0}, {10, 4}, {3, 12}, {0, 0}}, 3, true)},
        {"polyline 6 0 5 5 17 9 2 14", polyline({{5, 5}, {17, 9}, {2, 14}}, 6, false)},
        {"polygon 1 0 0 17 3 9 14 0 0", polygon({{0, 0}, {17, 3}, {9, 14}, {0, 0}}, true)},
        {"polygon 0 0 0 17 3 9 14 0 0", polygon({{0, 0}, {17, 3}, {9, 14}, {0, 0}}, false)},
        {"polygon 1 5 0 9 12 0 4 12 4 1 12 5 0", polygon({{5, 0}, {9, 12}, {0, 4}, {12, 4}, {1, 12}, {5, 0}}, true)},
        {"polygon 1 0 0 6 0 6 6 3 3 0 6 0 0", polygon({{0, 0}, {6, 0}, {6, 6}, {3, 3}, {0, 6}, {0, 0}}, true)},
        {"ellipse 10 10 7 4 0", [](Raster** out) { return FilledEllipseMask(out, 10, 10, 7, 4, false, nullptr); }},
        {"ellipse 10 10 7 4 1", [](Raster** out) { return FilledEllipseMask(out, 10, 10, 7, 4, true, nullptr); }},
        {"ellipse 0 0 9 5 1 30 200 0",
         [=](Raster** out) { return FilledEllipseMask(out, 0, 0, 9, 5, true, a1.get()); }},
        {"ellipse 3 3 6 6 0 90 0 0", [=](Raster** out) { return FilledEllipseMask(out, 3, 3, 6, 6, false, a2.get()); }},
        {"ellipse 5 5 7 7 1 10 80 0", [=](Raster** out) { return FilledEllipseMask(out, 5, 5, 7, 7, true, a4.get()); }},
        {"ring 10 10 8 5 3 0", [](Raster** out) { return EllipseOutlineMask(out, 10, 10, 8, 5, 3, false, nullptr); }},
        {"ring 10 10 8 5 3 1", [](Raster** out) { return EllipseOutlineMask(out, 10, 10, 8, 5, 3, true, nullptr); }},
        {"ring 4 4 8 5 1 1 300 45 1",
         [=](Raster** out) { return EllipseOutlineMask(out, 4, 4, 8, 5, 1, true, a3.get()); }},
        {"ring 0 0 6 6 2.5 0 90 0 0",
         [=](Raster** out) { return EllipseOutlineMask(out, 0, 0, 6, 6, 2.5, false, a2.get()); }},
    };
    std::string input, ours;
    for (const Case& c : cases) {
        Raster* raw = nullptr;
        ASSERT_EQ(c.make(&raw), kErrNone) << c.input;
        auto mask = Own(raw);
        input += c.input + "\n";
        ours += MaskText(*mask) + "\n";
    }
    int status = 0;
    std::string expected = RunReference(SHAPES_REFERENCE, input, &status);
    ASSERT_EQ(status, 0) << expected;
    std::istringstream theirs(expected), mine(ours);
    // If the reference prints too few lines, b stays empty and differs from a, which holds at
    // least the origin and size.
    for (const Case& c : cases) {
        std::string a, b;
        std::getline(mine, a);
        std::getline(theirs, b);
        EXPECT_EQ(a, b) << c.input;
    }
}

TEST(ParsePoints, AcceptsAndRefuses)
{
    // The accepted rows fix the number rules: a fraction is cut off, so 10.5 becomes 10; a leading
    // zero means octal, so 010 becomes 8; a sign without digits counts as 0; one trailing
    // semicolon is allowed. Empty text parses to no points here, although the polygon command
    // refuses it.
    struct Case {
        const wchar_t* text;
        ErrorCode code;
        std::vector<std::pair<int, int>> points;
    } cases[] = {
        {L"1,2;3,4", kErrNone, {{1, 2}, {3, 4}}},
        {L" 1 , 2; 3,4;", kErrNone, {{1, 2}, {3, 4}}},
        {L"", kErrNone, {}},
        {L"10.5,7", kErrNone, {{10, 7}}},
        {L"010,-8", kErrNone, {{8, -8}}},
        {L"-,+", kErrNone, {{0, 0}}},
        {L"1 2", kErrParameterBad, {}},
        {L"1,2,3", kErrParameterBad, {}},
        {L"a,2", kErrParameterBad, {}},
        {L"1;2", kErrParameterBad, {}},
    };
    for (const Case& c : cases) {
        std::vector<ShapePoint> points;
        EXPECT_EQ(ParsePoints(c.text, &points), c.code) << std::wstring(c.text).size();
        if (c.code != kErrNone)
            continue;
        std::vector<std::pair<int, int>> got;
        for (const ShapePoint& p : points)
            got.push_back({p.x, p.y});
        EXPECT_EQ(got, c.points);
    }
    std::vector<ShapePoint> points;
    // The digit 1 and 127 zeros make a number of 128 characters, which is refused as a bad
    // parameter.
    EXPECT_EQ(ParsePoints((L"1" + std::wstring(127, L'0') + L",1").c_str(), &points), kErrParameterBad);
}

TEST(DrawCommands, MatchImageMagick)
{
    // Our rectangle takes a position and a size, ImageMagick two inclusive corners: X=10 with
    // Xs=11 ends at 10 + 11 - 1 = 20, and Y=12 with Ys=7 at 18. The smooth row expects the same
    // hard pixels because its edges follow the grid.
    struct Case {
        const wchar_t* line;
        const char* magick;
    } cases[] = {
        {L"rectangle(X=10 Y=12 Xs=11 Ys=7 Fill=true Color=0xFFFFFF)",
         "-fill white -stroke none -draw 'rectangle 10,12 20,18'"},
        {L"rectangle(X=10 Y=12 Xs=11 Ys=7 Fill=true Smooth=true Color=0xFFFFFF)",
         "-fill white -stroke none -draw 'rectangle 10,12 20,18'"},
        {L"polygon(Points=\"5,5;30,5;30,20;15,20;15,33;5,33\" Fill=true Color=0xFFFFFF)",
         "-fill white -stroke none -draw 'polygon 5,5 30,5 30,20 15,20 15,33 5,33'"},
        {L"rectangle(X=5 Y=6 Xs=20 Ys=15 Color=0xFFFFFF)",
         "-fill none -stroke white -strokewidth 1 -draw 'rectangle 5,6 24,20'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Drawn(c.line), MagickDrawn(c.magick)) << c.magick;
}

TEST(DrawCommands, EdgeCasesAndCodes)
{
    EXPECT_EQ(Drawn(L"rectangle(X=10 Y=10 Xs=1 Ys=1 Fill=true Color=0xFFFFFF)"), (Cells{{10, 10}}));
    // The open polygon draws its two strokes only.
    Cells strokes = Rect(0, 0, 10, 0);
    // Expected are the top row and the column x = 10. The diagonal from 10,10 back to 0,0 is
    // absent because the outline is not closed for the caller.
    for (int i = 0; i <= 10; ++i)
        strokes.insert({10, i});
    EXPECT_EQ(Drawn(L"polygon(Points=\"0,0;10,0;10,10\" Color=0xFFFFFF)"), strokes);
    // Filling does close the outline: 5,5 lies on the closing diagonal and is covered, while 2,8
    // lies below it and stays black.
    Cells triangle = Drawn(L"polygon(Points=\"0,0;10,0;10,10\" Fill=true Color=0xFFFFFF)");
    EXPECT_TRUE(triangle.count({5, 5}) && triangle.count({0, 0}) && !triangle.count({2, 8}));
    // A filled arc of equal angles is only its centre; outlined, nothing.
    EXPECT_EQ(Drawn(L"arc(X=20 Y=20 Rx=8 Ry=6 StartAngle=30 EndAngle=30 Fill=true Color=0xFFFFFF)"), (Cells{{20, 20}}));
    EXPECT_EQ(Drawn(L"arc(X=20 Y=20 Rx=8 Ry=6 StartAngle=30 EndAngle=30 Color=0xFFFFFF)"), Cells{});
    EXPECT_EQ(Drawn(L"arc(X=20 Y=20 Rx=8 Ry=6 StartAngle=0 EndAngle=360 Fill=true Color=0xFFFFFF)"),
              Drawn(L"ellipse(X=20 Y=20 Rx=8 Ry=6 Fill=true Color=0xFFFFFF)"));
    struct Refused {
        const wchar_t* line;
        int code;
    } refused[] = {
        {L"ellipse(X=5 Y=5 Rx=0 Ry=4)", kErrParameterBad},
        {L"arc(X=5 Y=5 Rx=3 Ry=0 StartAngle=0 EndAngle=9)", kErrParameterBad},
        {L"rectangle(X=5 Y=5 Xs=0 Ys=4)", kErrParameterBad},
        {L"rectangle(X=5 Y=5 Xs=3 Ys=4 Width=0)", kErrParameterBad},
        {L"polygon(Points=\"\")", kErrParameterBad},
        {L"polygon(Points=\"1,2,3\")", kErrParameterBad},
        {L"line(X1=0 Y1=0 X2=3)", kErrParameterMissing},
        // The default pixel limit refuses its mask before the memory limit is asked.
        {L"rectangle(X=0 Y=0 Xs=2147483647 Ys=2147483647 Fill=true)", kErrRasterPixelLimit},
        {L"ellipse(X=0 Y=0 Rx=2147483647 Ry=9)", kErrRasterPixelLimit},
        {L"line(X1=0 Y1=0 X2=3 Y2=3 Width=1e300)", kErrRasterPixelLimit},
        // Script numbers arrive as text: NaN is refused and Infinity is as large as it says.
        {L"line(X1=0 Y1=0 X2=3 Y2=3 Width=NaN)", kErrParameterBad},
        {L"line(X1=0 Y1=0 X2=3 Y2=3 Width=Infinity)", kErrRasterPixelLimit},
        {L"rectangle(X=5 Y=5 Xs=3 Ys=4 Angle=NaN)", kErrParameterBad},
        {L"rectangle(X=5 Y=5 Xs=3 Ys=4 Angle=-Infinity)", kErrParameterBad},
        {L"arc(X=5 Y=5 Rx=3 Ry=3 StartAngle=NaN EndAngle=9)", kErrParameterBad},
        {L"arc(X=5 Y=5 Rx=3 Ry=3 StartAngle=0 EndAngle=nan)", kErrParameterBad},
        {L"polygon(Points=\"-2147483648,0;2147483647,5\" Fill=true)", kErrRasterPixelLimit},
    };
    for (const Refused& r : refused) {
        // Passing code turns off the success check in Drawn. These lines give no colour, since the
        // returned code is what counts.
        int code = 0;
        Drawn(r.line, &code);
        EXPECT_EQ(code, r.code) << std::string(r.line, r.line + std::wcslen(r.line));
    }
    // A NaN reaches the executors only from a set filled directly (the text form reads no NaN).
    struct NotANumber {
        // Each row is a line that would otherwise be valid, plus the parameter that becomes NaN.
        // Width is refused in the filled rectangle too, so the check does not depend on an outline
        // being drawn.
        const wchar_t* line;
        const wchar_t* name;
    } nans[] = {
        {L"line(X1=0 Y1=0 X2=3 Y2=3)", L"Width"},
        {L"rectangle(X=5 Y=5 Xs=3 Ys=4)", L"Angle"},
        {L"rectangle(X=5 Y=5 Xs=3 Ys=4 Fill=true)", L"Width"},
        {L"ellipse(X=5 Y=5 Rx=3 Ry=3)", L"Width"},
        {L"arc(X=5 Y=5 Rx=3 Ry=3 StartAngle=0 EndAngle=9)", L"StartAngle"},
        {L"arc(X=5 Y=5 Rx=3 Ry=3 StartAngle=0 EndAngle=9)", L"EndAngle"},
    };
    for (const NotANumber& n : nans) {
        std::wstring text(n.line);
        // Splits the line at the bracket, with the command name before it and the parameters
        // inside. For the first row open is 4 and the length 25, so 25 - 4 - 2 = 19 characters are
        // taken, leaving out both brackets.
        const size_t open = text.find(L'(');
        ParamSet* raw = nullptr;
        ASSERT_EQ(ParamSetFromText(&raw, text.substr(open + 1, text.size() - open - 2).c_str()), kErrNone);
        ParamSetPtr params(raw);
        params->setName(text.substr(0, open).c_str());
        // Set after parsing, so the NaN enters the set as a number and never passes through text.
        params->setFloat(n.name, std::nan(""));
        PipeObj* target = NewRaster(10, 10, kRasterTypeRGB24);
        ObjectPtr owner(target);
        std::wstring message;
        EXPECT_EQ(ExecuteCommand(&target, params.get(), &message), kErrParameterBad)
            << std::string(text.begin(), text.end()) << " NaN in " << std::string(n.name, n.name + std::wcslen(n.name));
        owner.release();
        owner.reset(target);
    }
    // line and polygon accept any width; nothing lands outside the mask.
    int code = -1;
    // A negative width is accepted like any other. What is checked is the returned code, not the
    // pixels.
    Drawn(L"line(X1=3 Y1=3 X2=30 Y2=9 Width=-4)", &code);
    EXPECT_EQ(code, kErrNone);
}

TEST(DrawCommands, EachLayerInItsOwnForegroundColour)
{
    StartImageOps();
    Media* rawMedia = nullptr;
    ASSERT_EQ(MediaCreate(&rawMedia, 8, 8), kErrNone);
    PipeObj* media = rawMedia;
    Raster* first = NewRaster(8, 8, kRasterTypeRGB24);
    Raster* second = NewRaster(8, 8, kRasterTypeRGBA32);
    // No colour is given in the command, so each layer uses its own foreColor. The low byte of the
    // value is the first byte in memory, which makes 0x0000FF blue.
    first->foreColor = 0x0000FF;    // blue: bytes B G R
    second->foreColor = 0xFF00FF00; // green, opaque
    ASSERT_EQ(MediaAddLayer(&media, first), kErrNone);
    ASSERT_EQ(MediaAddLayer(&media, second), kErrNone);
    ObjectPtr owner(media);
    ASSERT_EQ(RunLine(&media, L"rectangle(X=2 Y=2 Xs=2 Ys=2 Fill=true)"), kErrNone);
    owner.release();
    owner.reset(media);
    // The 2 x 2 rectangle at 2,2 covers columns and rows 2 and 3, so 3,3 is its last pixel and 4,4
    // lies just outside. The raster pointers from before the command are read again, so this
    // relies on the media holding these very objects.
    EXPECT_EQ(Bytes(first->pixelAddress(2, 2), first->pixelAddress(2, 2) + 3), (Bytes{255, 0, 0}));
    EXPECT_EQ(Bytes(second->pixelAddress(3, 3), second->pixelAddress(3, 3) + 3), (Bytes{0, 255, 0}));
    EXPECT_EQ(Bytes(first->pixelAddress(4, 4), first->pixelAddress(4, 4) + 3), (Bytes{0, 0, 0}));
}

TEST(DrawCommands, RemovedAndBroughtBack)
{
    StartImageOps();
    ASSERT_NE(FindPipeCommand(L"arc"), nullptr);
    // Stopping must take away the drawing commands while crop stays registered. The closing
    // InitImageOps matters beyond this test, because later tests in the same process need the
    // commands back.
    StopImageOps();
    EXPECT_EQ(FindPipeCommand(L"line"), nullptr);
    EXPECT_NE(FindPipeCommand(L"crop"), nullptr);
    InitImageOps();
    EXPECT_NE(FindPipeCommand(L"line"), nullptr);
}

} // namespace
