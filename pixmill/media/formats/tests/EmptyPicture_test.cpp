// Pictures with no columns or no rows: every writer saves them without reading pixels
// from rows that do not exist.
#include "pixmill/media/formats/tests/FormatTestSupport.h"

#include <string>

using namespace formattest;

namespace {

class EmptyPictureTest : public FormatFolderTest {};

TEST_F(EmptyPictureTest, EveryWriterSavesAPictureWithoutPixels)
{
    const char* const extensions[] = {"bmp", "tga", "pcx", "pct", "pix", "ppm"};
    const RasterType types[] = {kRasterTypeRGB24, kRasterTypePal8, kRasterTypeGray8};
    for (const char* extension : extensions) {
        for (RasterType type : types) {
            for (auto [width, height] : {std::pair{0, 5}, std::pair{5, 0}}) {
                SCOPED_TRACE(std::string(extension) + " type " + std::to_string(type) + " " + std::to_string(width) +
                             "x" + std::to_string(height));
                RasterPtr raster = MakeRaster(type, width, height, type == kRasterTypePal8 ? 2 : 0);
                EXPECT_EQ(Save(raster.get(), std::string("empty.") + extension), kErrNone);
            }
        }
    }
}

} // namespace
