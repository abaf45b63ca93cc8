/*
 * Runs the three histogram kinds, an exact colour list and two grids, over the same small pixel
 * sets and compares boxes, representatives, medians and counts with hand-computed values. Every
 * call goes through the ops table stored in the histogram, because adding pixels can turn a list
 * into a grid and change that table. The grids see colours rounded down to cells of 4 or 8 levels,
 * which is why their expected numbers differ from the list's.
 */
#include "pixmill/media/model/ColorHistogram.h"

#include "sdk/OxSDK_Errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Rgb {
    uint8_t r, g, b;
    int times;
};

// Pixels as the histograms take them: blue, green, red and a fourth byte.
std::vector<uint8_t> Pixels(std::initializer_list<Rgb> colours)
{
    std::vector<uint8_t> out;
    for (const Rgb& c : colours)
        for (int i = 0; i < c.times; ++i)
            out.insert(out.end(), {c.b, c.g, c.r, 0xFF});
    return out;
}

// Owns one histogram for the length of a test. The methods read h->ops afresh on each call and
// addRun gets the address of h, so nothing here may keep an old table or pointer across an add.
class Histogram {
public:
    explicit Histogram(uint32_t kind)
    {
        EXPECT_EQ(HistogramOpsForKind(kind)->create(&h), kErrNone);
        EXPECT_EQ(h->kind, kind);
    }
    ~Histogram()
    {
        if (h)
            h->ops->free(&h);
    }
    void add(const std::vector<uint8_t>& pixels)
    {
        // Pixels are 4 bytes apart, and the run length is counted in pixels, not bytes.
        EXPECT_EQ(h->ops->addRun(&h, pixels.data(), 4, static_cast<int>(pixels.size() / 4)), kErrNone);
    }
    ColourBox stats(ColourBox box)
    {
        // The call shrinks the box in place to the colours found and also returns their number, so
        // the two counts have to agree. The box is a by-value copy, which leaves the caller's
        // constant untouched.
        int count = h->ops->boxStatistics(h, &box);
        EXPECT_EQ(count, box.count);
        return box;
    }
    uint32_t representative(const ColourBox& box) { return h->ops->boxRepresentative(h, &box); }
    int median(const ColourBox& box, int axis) { return h->ops->medianPosition(h, &box, axis); }

    ColourHistogram* h = nullptr;
};

constexpr ColourBox kAll = {0, 0, 0, 255, 255, 255, 0};

bool SameBox(const ColourBox& a, const ColourBox& b)
{
    return a.rMin == b.rMin && a.gMin == b.gMin && a.bMin == b.bMin && a.rMax == b.rMax && a.gMax == b.gMax &&
           a.bMax == b.bMax && a.count == b.count;
}

// Seven pixels in four colours. Reds 10 and 12 share a cell of the 555 grid but not of the 666
// grid.
const std::vector<uint8_t> kFixture = Pixels({{10, 20, 30, 3}, {12, 20, 30, 1}, {200, 100, 50, 2}, {255, 255, 255, 1}});

TEST(ColourHistogram, BoxStatisticsTightenAndCount)
{
    struct Case {
        uint32_t kind;
        ColourBox box, expected;
    };
    // Red 10 lies in cell 8 of both grids, and 255 in cell 252 or 248. In the fourth row red 10 is
    // below 11 and white's green is above 200, which leaves 1 + 2 = 3 pixels. In the fifth row the
    // minimum 9 rounds up to cell 12, so cell 8 drops out and 4 pixels remain.
    const Case cases[] = {
        {kHistogramExactList, kAll, {10, 20, 30, 255, 255, 255, 7}},
        {kHistogramGrid666, kAll, {8, 20, 28, 252, 252, 252, 7}},
        {kHistogramGrid555, kAll, {8, 16, 24, 248, 248, 248, 7}},
        {kHistogramExactList, {11, 0, 0, 255, 200, 255, 0}, {12, 20, 30, 200, 100, 50, 3}},
        {kHistogramGrid666, {9, 0, 0, 255, 255, 255, 0}, {12, 20, 28, 252, 252, 252, 4}},
        {kHistogramExactList, {0, 0, 0, 9, 255, 255, 0}, {255, 255, 255, 0, 0, 0, 0}},
        {kHistogramGrid555, {0, 0, 0, 7, 255, 255, 0}, {255, 255, 255, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Histogram h(c.kind);
        h.add(kFixture);
        ColourBox got = h.stats(c.box);
        EXPECT_TRUE(SameBox(got, c.expected))
            << "kind " << c.kind << " got " << got.rMin << "," << got.gMin << "," << got.bMin << " " << got.rMax << ","
            << got.gMax << "," << got.bMax << " count " << got.count;
    }
}

TEST(ColourHistogram, EmptyHistogramGivesTheInvertedBox)
{
    for (uint32_t kind : {kHistogramGrid666, kHistogramGrid555, kHistogramExactList}) {
        Histogram h(kind);
        // Minima of 255 and maxima of 0 mean that no colour was found.
        EXPECT_TRUE(SameBox(h.stats(kAll), {255, 255, 255, 0, 0, 0, 0})) << "kind " << kind;
    }
}

TEST(ColourHistogram, GridBoxMinimumRoundsUpToTheNextCell)
{
    Histogram h(kHistogramGrid666);
    h.add(Pixels({{2, 50, 50, 5}, {4, 50, 50, 1}}));
    // The minimum 1 rounds up to 4, so the five pixels of red 2, in cell 0, are left out.
    ColourBox got = h.stats({1, 0, 0, 255, 255, 255, 0});
    EXPECT_EQ(got.count, 1);
    EXPECT_EQ(got.rMin, 4);
    // A minimum inside the last cell rounds down, so the cell stays reachable.
    Histogram top(kHistogramGrid666);
    // Red 254 lies in cell 252. Rounding 253 up would give 256, past the last cell.
    top.add(Pixels({{254, 0, 0, 2}}));
    EXPECT_EQ(top.stats({253, 0, 0, 255, 255, 255, 0}).count, 2);
}

TEST(ColourHistogram, RepresentativeIsTheOccupiedColourNearestTheMean)
{
    struct Case {
        uint32_t kind;
        ColourBox box;
        uint32_t expected;
    };
    // Grid results are widened by repeating the top bits in the low ones: in the 666 grid 200 is
    // level 50, giving 200 + 3 = 203, and 100 is level 25, giving 100 + 1 = 101.
    const Case cases[] = {
        // Mean red 10.5 rounds to 11: both entries are as near, the first one wins.
        {kHistogramExactList, {0, 0, 0, 100, 100, 100, 0}, 0x0A141E},
        {kHistogramGrid666, {0, 0, 0, 100, 100, 100, 0}, 0x08141C},
        {kHistogramGrid555, {0, 0, 0, 100, 100, 100, 0}, 0x081018},
        {kHistogramExactList, {150, 0, 0, 255, 255, 255, 0}, 0xC86432},
        {kHistogramGrid666, {150, 0, 0, 255, 255, 255, 0}, 0xCB6530}, // cell 200 widens to 203
        {kHistogramExactList, kAll, 0xC86432},                        // mean (100, 76, 68)
    };
    for (const Case& c : cases) {
        Histogram h(c.kind);
        h.add(kFixture);
        EXPECT_EQ(h.representative(c.box), c.expected) << "kind " << c.kind;
    }
    // White lies in cell 252 or 248, so it comes back as 255 only if the low bits are filled in.
    for (uint32_t kind : {kHistogramGrid666, kHistogramGrid555, kHistogramExactList}) {
        Histogram white(kind);
        white.add(Pixels({{255, 255, 255, 3}}));
        EXPECT_EQ(white.representative(kAll), 0xFFFFFFu) << "kind " << kind;
    }
}

TEST(ColourHistogram, MedianDividesTheBoxPopulation)
{
    struct Case {
        uint32_t kind;
        ColourBox box;
        int axis, expected;
    };
    // Two pixels at each red. Half of a count of 6 is 3, and the running total goes 2, 4, so it is
    // reached at 100, which is cell 96 in the 555 grid. The count comes from the box and not from
    // the pixels: with 12, the half is 6 and is reached at 200. Green has no extent to divide and
    // gives -1.
    const std::vector<uint8_t> reds = Pixels({{0, 0, 0, 2}, {100, 0, 0, 2}, {200, 0, 0, 2}});
    const Case cases[] = {
        {kHistogramExactList, {0, 0, 0, 200, 0, 0, 6}, kHistogramAxisRed, 100},
        {kHistogramGrid666, {0, 0, 0, 200, 0, 0, 6}, kHistogramAxisRed, 100},
        {kHistogramGrid555, {0, 0, 0, 200, 0, 0, 6}, kHistogramAxisRed, 96},
        // The population is reached only at the maximum: one below it.
        {kHistogramExactList, {0, 0, 0, 200, 0, 0, 12}, kHistogramAxisRed, 199},
        {kHistogramGrid666, {0, 0, 0, 200, 0, 0, 12}, kHistogramAxisRed, 199},
        {kHistogramExactList, {0, 0, 0, 200, 0, 0, 6}, kHistogramAxisGreen, -1},
    };
    for (const Case& c : cases) {
        Histogram h(c.kind);
        h.add(reds);
        EXPECT_EQ(h.median(c.box, c.axis), c.expected) << "kind " << c.kind << " axis " << c.axis;
    }
    Histogram fixture(kHistogramExactList);
    fixture.add(kFixture);
    // Half of 7 counts as 3, which the three pixels of red 10 already reach.
    EXPECT_EQ(fixture.median(fixture.stats(kAll), kHistogramAxisRed), 10);
}

std::vector<uint8_t> DistinctColours(int count)
{
    std::vector<uint8_t> out;
    // The first byte wraps after 64 steps and the second then rises by 4, so 4096 colours fall in
    // 4096 different 666 cells.
    for (int i = 0; i < count; ++i)
        out.insert(out.end(), {static_cast<uint8_t>(i * 4), static_cast<uint8_t>(i >> 6 << 2), 7, 0});
    return out;
}

TEST(ColourHistogram, ExactListTurnsIntoAGridAtThe4097thColour)
{
    Histogram h(kHistogramExactList);
    std::vector<uint8_t> colours = DistinctColours(kHistogramListCapacity);
    h.add(colours);
    // Repeated colours raise counts without using new list entries, so the list stays a list.
    h.add(colours);
    ASSERT_EQ(h.h->kind, kHistogramExactList);
    EXPECT_EQ(h.stats(kAll).count, 2 * kHistogramListCapacity);
    EXPECT_EQ(h.representative({7, 0, 8, 7, 0, 8, 0}), 0x070008u); // exact colours, not cells
    EXPECT_EQ(h.representative({7, 0, 9, 7, 0, 9, 0}), 0u);

    // The new colour arrives in the middle of a run: what follows it goes to the grid too.
    std::vector<uint8_t> run = {colours[0], colours[1], colours[2], 0, 1, 2, 3, 0};
    run.insert(run.end(), colours.begin(), colours.begin() + 4);
    h.add(run);
    ASSERT_EQ(h.h->kind, kHistogramGrid666);
    ASSERT_EQ(h.h->ops, &kHistogramGrid666Ops);
    // The run adds three pixels: the first colour, the new one, and the first colour again.
    EXPECT_EQ(h.stats(kAll).count, 2 * kHistogramListCapacity + 3);
    EXPECT_EQ(h.stats({0, 0, 0, 3, 3, 3, 0}).count, 1); // the new colour
    EXPECT_EQ(h.stats({4, 0, 0, 7, 3, 3, 0}).count, 4); // the first colour, before and after
}

TEST(ColourHistogram, CountsSaturateAt65535)
{
    // 70000 would wrap to 4464 in 16 bits.
    std::vector<uint8_t> many = Pixels({{9, 9, 9, 70000}});
    for (uint32_t kind : {kHistogramGrid666, kHistogramGrid555, kHistogramExactList}) {
        Histogram h(kind);
        h.add(many);
        EXPECT_EQ(h.stats(kAll).count, 65535) << "kind " << kind;
    }
    Histogram grid(kHistogramGrid666);
    const uint8_t pixel[3] = {1, 2, 3};
    grid.h->ops->addOne(grid.h, pixel, 60000);
    grid.h->ops->addOne(grid.h, pixel, 60000);
    EXPECT_EQ(grid.stats(kAll).count, 65535);
    // The list has no single-colour add, so this table entry must not be called without a check.
    EXPECT_EQ(kHistogramExactListOps.addOne, nullptr);
}

} // namespace
