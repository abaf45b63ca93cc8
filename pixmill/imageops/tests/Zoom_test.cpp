#include "pixmill/imageops/tests/ImageOpsTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace opstest;

namespace {

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

class ZoomTest : public ::testing::Test {
protected:
    void SetUp() override { StartImageOps(); }
};

// An opaque 400 × 200 picture: every column of the result either shows it (alpha 255)
// or is padding (alpha 0, the default transparency).
TEST_F(ZoomTest, FittedViewsPadWhatLiesOutsideThePicture)
{
    struct Case {
        const wchar_t* line;
        int32_t firstImageRow, lastImageRow, firstImageColumn, lastImageColumn;
    } cases[] = {
        // Fitted by width (200 × 100 / 400 = 50 <= 100): letterboxed above and below.
        {L"zoom(Xs=100, Ys=100)", 25, 74, 0, 99},
        {L"zoom(Xs=100, Ys=100, Scale=1, Fit=Full)", 25, 74, 0, 99},
        // Twice the zoom shows half the fitted view: the middle 200 × 200, no padding.
        {L"zoom(Xs=100, Ys=100, Scale=2)", 0, 99, 0, 99},
        // Fitted by height: the middle of the picture fills the target.
        {L"zoom(Xs=100, Ys=100, Fit=Height)", 0, 99, 0, 99},
        // Centred on the left edge of the view: its left half is outside the picture.
        {L"zoom(Xs=100, Ys=100, Scale=2, X=0)", 0, 99, 50, 99},
        {L"zoom(Xs=100, Ys=100, Scale=2, X=0%)", 0, 99, 50, 99},
        {L"zoom(Xs=100, Ys=100, Scale=2, X=200%)", 0, 99, 0, 49},
    };
    for (const Case& c : cases) {
        PipeObj* held = NewRaster(400, 200, kRasterTypeRGBA32, Bytes(400 * 200 * 4, 0xFF));
        std::wstring message;
        ASSERT_EQ(RunLine(&held, c.line, &message), kErrNone) << Narrow(c.line) << " " << Narrow(message);
        ObjectPtr owned(held);
        auto* raster = static_cast<Raster*>(held);
        ASSERT_EQ(raster->width, 100) << Narrow(c.line);
        ASSERT_EQ(raster->height, 100) << Narrow(c.line);
        for (int32_t y = 0; y < 100; y += 1) {
            for (int32_t x = 0; x < 100; x += 7) {
                bool image =
                    y >= c.firstImageRow && y <= c.lastImageRow && x >= c.firstImageColumn && x <= c.lastImageColumn;
                ASSERT_EQ(raster->pixelAddress(x, y)[3], image ? 255 : 0) << Narrow(c.line) << " at " << x << "," << y;
            }
        }
    }
}

TEST_F(ZoomTest, TheMethodReachesScaleOnlyWhenGiven)
{
    struct Case {
        const wchar_t* line;
        Bytes row;
    } cases[] = {
        {L"zoom(Xs=4, Ys=4)", {10, 10, 21, 21}},
        {L"zoom(Xs=4, Ys=4, Alg=Fast)", {10, 10, 21, 21}},
        {L"zoom(Xs=4, Ys=4, Alg=Smooth)", {10, 15, 21, 21}},
    };
    for (const Case& c : cases) {
        PipeObj* held = NewRaster(2, 2, kRasterTypeGray8, {10, 21, 10, 21});
        ASSERT_EQ(RunLine(&held, c.line), kErrNone) << Narrow(c.line);
        ObjectPtr owned(held);
        Bytes pixels = RawPixels(*static_cast<Raster*>(held));
        ASSERT_EQ(pixels.size(), 16u);
        EXPECT_EQ(Bytes(pixels.begin(), pixels.begin() + 4), c.row) << Narrow(c.line);
    }
}

// Factors and positions far out still give a picture of the target size: a part of one
// pixel, a view far larger than the picture (whose scaled size rounds to 0 and becomes one
// pixel), a part far outside it.
TEST_F(ZoomTest, ExtremeFactorsAndPositionsStayBounded)
{
    struct Case {
        const wchar_t* line;
        int32_t width, height;
    } cases[] = {
        {L"zoom(Xs=10, Ys=10, Scale=1000000000)", 10, 10},
        {L"zoom(Xs=10, Ys=10, Scale=0.000001)", 10, 10},
        {L"zoom(Xs=10, Ys=10, Scale=0.01)", 10, 10},
        {L"zoom(Xs=10, Ys=10, Scale=0.01, Alg=Best)", 10, 10},
        {L"zoom(Xs=10, Ys=10, Scale=2, X=-1e12, Y=1e12)", 10, 10},
    };
    for (const Case& c : cases) {
        PipeObj* held = NewRaster(40, 20, kRasterTypeRGBA32, Bytes(40 * 20 * 4, 0xFF));
        std::wstring message;
        ASSERT_EQ(RunLine(&held, c.line, &message), kErrNone) << Narrow(c.line) << " " << Narrow(message);
        ObjectPtr owned(held);
        EXPECT_EQ(held->width, c.width) << Narrow(c.line);
        EXPECT_EQ(held->height, c.height) << Narrow(c.line);
    }
}

TEST_F(ZoomTest, BadFactorsAndMissingSizesChangeNothing)
{
    struct Case {
        const wchar_t* line;
        int code;
        const wchar_t* message;
    } cases[] = {
        {L"zoom(Xs=100, Ys=100, Scale=0)", kErrParameterBad, L"Parameter \"scale\" must be greater than 0."},
        {L"zoom(Xs=100, Ys=100, Scale=-2)", kErrParameterBad, L"Parameter \"scale\" must be greater than 0."},
        {L"zoom(Xs=100)", kErrParameterMissing, nullptr},
    };
    for (const Case& c : cases) {
        Raster* raster = NewRaster(40, 20, kRasterTypeRGB24);
        PipeObj* held = raster;
        std::wstring message;
        EXPECT_EQ(RunLine(&held, c.line, &message), c.code) << Narrow(c.line);
        ObjectPtr owned(held);
        EXPECT_EQ(held, raster);
        EXPECT_EQ(raster->width, 40);
        if (c.message) {
            EXPECT_EQ(message, c.message);
        }
    }
}

} // namespace
