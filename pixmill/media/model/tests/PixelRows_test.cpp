// The block-at-a-time row conversions give what a pixel-by-pixel loop gives, for every
// width around their block sizes, and touch no byte outside their rows (the buffers are
// sized exactly, so AddressSanitizer sees any step past them).
#include "pixmill/media/model/PixelRows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Width 0 is the empty row. The widths around 16, 32 and 48 fall just short of, on and just past
// multiples of 16, and 1001 = 62 × 16 + 9 gives a long run followed by a tail.
const int32_t kWidths[] = {0, 1, 2, 5, 15, 16, 17, 18, 19, 20, 31, 32, 33, 47, 48, 49, 64, 1001};

// The fixed seed gives the same bytes on each run, so a failure repeats. Callers take a different
// seed for each buffer, which makes swapped planes or a mixed-up source show.
Bytes Noise(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes out(count);
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(random());
    return out;
}

TEST(PixelRows, ThreeBytePixelsMatchThePixelLoopInBothOrdersAndFourthBytes)
{
    for (int32_t width : kWidths) {
        for (bool redFirst : {false, true}) {
            // The fourth byte changes along with the order, so the two passes over a width cover
            // both values.
            const uint8_t fourth = redFirst ? 0 : 0xFF;
            SCOPED_TRACE(testing::Message() << width << (redFirst ? " red first" : " blue first"));
            // Offsets of blue and red inside the three-byte pixel. The four-byte side stays blue
            // first: with redFirst, file bytes 10, 20, 30 become 30, 20, 10, 0 in the raster.
            const int b = redFirst ? 2 : 0, r = redFirst ? 0 : 2;
            const Bytes file = Noise(3 * static_cast<size_t>(width), 1);
            // 0xAA is neither of the fourth bytes used, so a pixel the conversion skips cannot
            // match by luck.
            Bytes raster(4 * static_cast<size_t>(width), 0xAA), expected(raster.size());
            for (int32_t x = 0; x < width; ++x) {
                expected[4 * x] = file[3 * x + b];
                expected[4 * x + 1] = file[3 * x + 1];
                expected[4 * x + 2] = file[3 * x + r];
                expected[4 * x + 3] = fourth;
            }
            PixelRowFrom3(raster.data(), file.data(), width, redFirst, fourth);
            EXPECT_EQ(raster, expected);

            const Bytes source = Noise(4 * static_cast<size_t>(width), 2);
            Bytes back(3 * static_cast<size_t>(width)), wanted(back.size());
            for (int32_t x = 0; x < width; ++x) {
                // The source's fourth byte is noise and has no place in the result.
                wanted[3 * x + b] = source[4 * x];
                wanted[3 * x + 1] = source[4 * x + 1];
                wanted[3 * x + r] = source[4 * x + 2];
            }
            PixelRowTo3(back.data(), source.data(), width, redFirst);
            EXPECT_EQ(back, wanted);
        }
    }
}

TEST(PixelRows, PlanesMatchThePixelLoop)
{
    for (int32_t width : kWidths) {
        SCOPED_TRACE(width);
        const size_t n = static_cast<size_t>(width);
        const Bytes red = Noise(n, 3), green = Noise(n, 4), blue = Noise(n, 5);
        Bytes raster(4 * n, 0xAA), expected(4 * n);
        for (size_t x = 0; x < n; ++x) {
            expected[4 * x] = blue[x];
            expected[4 * x + 1] = green[x];
            expected[4 * x + 2] = red[x];
            // The plane conversion takes no fourth byte from its caller: it writes 0 over the
            // 0xAA.
            expected[4 * x + 3] = 0;
        }
        PixelRowFromPlanes(raster.data(), red.data(), green.data(), blue.data(), width);
        EXPECT_EQ(raster, expected);

        const Bytes source = Noise(4 * n, 6);
        Bytes r(n), g(n), b(n);
        PixelRowToPlanes(r.data(), g.data(), b.data(), source.data(), width);
        for (size_t x = 0; x < n; ++x) {
            EXPECT_EQ(b[x], source[4 * x]);
            EXPECT_EQ(g[x], source[4 * x + 1]);
            EXPECT_EQ(r[x], source[4 * x + 2]);
        }
    }
}

} // namespace
