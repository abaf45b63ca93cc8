/*
 * Checks palette creation, the nearest-colour search, the two lookup caches and copying. The
 * search is compared with a plain loop over all entries, and the caches are checked by reading
 * their cells directly and by planting values in them. A cache cell starts at -1 and is filled by
 * the first lookup that lands on it, so the order of calls inside a test matters.
 */
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/PixelConverter.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <random>

namespace {

// Frees the palette when the test leaves its scope, also when an ASSERT returns early.
struct PalHolder {
    ImagePal* pal = nullptr;
    ~PalHolder() { ImagePalFree(&pal); }
    ImagePal* operator->() { return pal; }
};

std::array<int, 3> Entry(const ImagePal* pal, int i)
{
    return {pal->entries[3 * i], pal->entries[3 * i + 1], pal->entries[3 * i + 2]};
}

void SetEntry(ImagePal* pal, int i, int r, int g, int b)
{
    pal->entries[3 * i] = uint8_t(r);
    pal->entries[3 * i + 1] = uint8_t(g);
    pal->entries[3 * i + 2] = uint8_t(b);
}

// Differences are weighted before squaring, so one step costs 1600 in red, 4096 in green and 576
// in blue. The strict comparison keeps the lowest index on a tie, as nearestColor must.
int BruteForce(const ImagePal* pal, int r, int g, int b)
{
    int best = 0;
    int64_t bestDistance = std::numeric_limits<int64_t>::max();
    for (int i = 0; i < pal->count; ++i) {
        auto e = Entry(pal, i);
        int64_t dr = 40 * (r - e[0]), dg = 64 * (g - e[1]), db = 24 * (b - e[2]);
        int64_t d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

} // namespace

TEST(ImagePal, CreatedPalettes)
{
    PalHolder web;
    ASSERT_EQ(ImagePalCreateWebSafe(&web.pal), kErrNone);
    EXPECT_EQ(web->count, 216);
    EXPECT_EQ(web->transparentIndex, -1);
    EXPECT_EQ(Entry(web.pal, 0), (std::array<int, 3>{0xFF, 0xFF, 0xFF}));
    // Index 5 is yellow, so blue runs fastest and falls from 0xFF to 0 over the first six entries.
    EXPECT_EQ(Entry(web.pal, 5), (std::array<int, 3>{0xFF, 0xFF, 0x00}));
    EXPECT_EQ(Entry(web.pal, 215), (std::array<int, 3>{0, 0, 0}));

    PalHolder ramp, inverse, one, minusOne, empty;
    ImagePalCreateGray(&ramp.pal, 256);
    // A negative count gives the same number of entries, running from white to black.
    ImagePalCreateGray(&inverse.pal, -256);
    for (int i : {0, 1, 128, 255}) {
        EXPECT_EQ(Entry(ramp.pal, i), (std::array<int, 3>{i, i, i}));
        EXPECT_EQ(Entry(inverse.pal, i), (std::array<int, 3>{255 - i, 255 - i, 255 - i}));
    }
    // A single entry takes the value its ramp starts with: black for 1, white for -1.
    ASSERT_EQ(ImagePalCreateGray(&one.pal, 1), kErrNone);
    ASSERT_EQ(ImagePalCreateGray(&minusOne.pal, -1), kErrNone);
    EXPECT_EQ(Entry(one.pal, 0), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(Entry(minusOne.pal, 0), (std::array<int, 3>{255, 255, 255}));
    ASSERT_EQ(ImagePalCreate(&empty.pal, 0), kErrNone);
    EXPECT_EQ(empty->transparentIndex, 0);
    // With no entries the answer is still 0, so the caller has to check count before using it as
    // an index.
    EXPECT_EQ(empty->nearestColor(1, 2, 3, -1), 0);
}

TEST(ImagePal, NearestColourPrefersTheLowerIndexAndHonoursSkip)
{
    PalHolder pal;
    ImagePalCreate(&pal.pal, 2);
    SetEntry(pal.pal, 0, 9, 9, 9);
    SetEntry(pal.pal, 1, 9, 9, 9);
    EXPECT_EQ(pal->nearestColor(0, 0, 0, -1), 0);
    // The last argument excludes one index, so the equal entry 1 answers instead.
    EXPECT_EQ(pal->nearestColor(0, 0, 0, 0), 1);
    PalHolder single;
    ImagePalCreate(&single.pal, 1);
    EXPECT_EQ(single->nearestColor(5, 5, 5, 0), 0); // nothing may answer
}

TEST(ImagePal, NearestColourAgreesWithBruteForce)
{
    std::mt19937 random(99);
    for (int round = 0; round < 20; ++round) {
        PalHolder pal;
        // Sizes run from 1 to 256. The fixed seed makes a failure repeatable.
        ImagePalCreate(&pal.pal, 1 + int(random() % 256));
        for (int i = 0; i < pal->count * 3; ++i)
            pal->entries[i] = uint8_t(random());
        for (int i = 0; i < 200; ++i) {
            int r = random() & 255, g = random() & 255, b = random() & 255;
            ASSERT_EQ(pal->nearestColor(r, g, b, -1), BruteForce(pal.pal, r, g, b));
        }
    }
}

TEST(ImagePal, LookupKindFollowsCollisions)
{
    PalHolder distinct;
    ImagePalCreateWebSafe(&distinct.pal);
    ASSERT_EQ(distinct->chooseLookup(), kErrNone);
    EXPECT_EQ(distinct->cacheKind(), kImagePalCache15);

    PalHolder fine; // equal under RGB-15, distinct under RGB-18
    ImagePalCreate(&fine.pal, 2);
    // Entry 0 keeps its created value, black. 4 >> 3 is 0, the same RGB-15 cell as black, while 4
    // >> 2 is 1, a cell of its own in RGB-18.
    SetEntry(fine.pal, 1, 4, 4, 4);
    ASSERT_EQ(fine->chooseLookup(), kErrNone);
    EXPECT_EQ(fine->cacheKind(), kImagePalCache18);

    PalHolder finest; // equal under both
    ImagePalCreate(&finest.pal, 2);
    // Level 1 shifts to 0 either way, so the finer cache would not help and the choice goes back
    // to RGB-15 with a list of candidates.
    SetEntry(finest.pal, 1, 1, 1, 1);
    ASSERT_EQ(finest->chooseLookup(), kErrNone);
    EXPECT_EQ(finest->cacheKind(), kImagePalCache15);
    EXPECT_EQ(finest->cache[0], -2);
    // The cell's -2 stands for the list at offset 2 behind the slots, since -1 already means
    // unfilled. The list names the colliding entries and ends with -1.
    const int16_t* list = finest->cache + ImagePal::kCache15Slots + 2;
    EXPECT_EQ(list[0], 0);
    EXPECT_EQ(list[1], 1);
    EXPECT_EQ(list[2], -1);
    const uint8_t nearWhiteish[4] = {1, 1, 1, 255};
    EXPECT_EQ(finest->nearestCached15(nearWhiteish), 1);
}

TEST(ImagePal, CachedLookupsFillTheirCellOnce)
{
    PalHolder pal;
    ImagePalCreateWebSafe(&pal.pal);
    ASSERT_EQ(ImagePalSetLookup(pal.pal, kImagePalCache18), kErrNone);
    const uint8_t pixel[4] = {0x30, 0x60, 0xC8, 255}; // B, G, R
    // The key takes red first, while the pixel is stored blue first.
    uint32_t key = PackRGB18(0xC8, 0x60, 0x30);
    EXPECT_EQ(pal->cache[key], -1);
    int index = pal->nearestCached18(pixel);
    EXPECT_EQ(index, pal->nearestColor(0xC8, 0x60, 0x30, -1));
    EXPECT_EQ(pal->cache[key], index);
    // 7 is not the nearest entry, so getting it back proves that the cell was read and no search
    // was run.
    pal->cache[key] = 7; // the cell answers from now on
    EXPECT_EQ(pal->nearest(pixel), 7);
    uint8_t row[2] = {};
    ImagePalMapRow(row, 1, pixel, 0, 2, pal.pal);
    EXPECT_EQ(row[0], 7);
    EXPECT_EQ(row[1], 7);
}

TEST(ImagePal, SetLookupDropsTheOldCacheBeforeCheckingTheKind)
{
    PalHolder pal;
    ImagePalCreateWebSafe(&pal.pal);
    ASSERT_EQ(ImagePalSetLookup(pal.pal, kImagePalCache15), kErrNone);
    pal->cache[5] = 3;
    ASSERT_EQ(ImagePalSetLookup(pal.pal, kImagePalCache15), kErrNone);
    EXPECT_EQ(pal->cache[5], -1); // asking again clears
    // A refused kind still costs the palette its cache, so later lookups have none until a kind is
    // set again.
    EXPECT_EQ(ImagePalSetLookup(pal.pal, 0x4000), kErrUnsupportedFeatures);
    EXPECT_EQ(pal->cache, nullptr);
    EXPECT_EQ(pal->cacheKind(), 0);
}

TEST(ImagePal, CopyCarriesEntriesAndCacheKindOnly)
{
    PalHolder pal, copy;
    ImagePalCreateWebSafe(&pal.pal);
    pal->flags |= kImagePalPlainDistance;
    pal->extra = 42;
    pal->transparentIndex = 3;
    ImagePalSetLookup(pal.pal, kImagePalCache15);
    pal->cache[9] = 4;
    ASSERT_EQ(ImagePalCopy(&copy.pal, pal.pal), kErrNone);
    // The plain-distance flag is not carried over, just the cache kind.
    EXPECT_EQ(copy->flags, kImagePalCache15);
    EXPECT_EQ(copy->extra, 42u);
    EXPECT_EQ(copy->transparentIndex, 3);
    EXPECT_EQ(copy->cache[9], 4);
    // The copy has its own cache with the same contents, so filling one does not touch the other.
    EXPECT_NE(copy->cache, pal->cache);
    EXPECT_EQ(Entry(copy.pal, 215), Entry(pal.pal, 215));
    // A null source succeeds and leaves the destination null.
    ASSERT_EQ(ImagePalCopy(&copy.pal, nullptr), kErrNone);
    EXPECT_EQ(copy.pal, nullptr);
}
