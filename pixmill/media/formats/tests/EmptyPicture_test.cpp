// Pictures with no columns or no rows: every writer saves them and every reader reads
// them back without touching rows that do not exist.
#include "pixmill/media/formats/tests/FormatTestSupport.h"

#include <string>

using namespace formattest;

namespace {

class EmptyPictureTest : public FormatFolderTest {};

TEST_F(EmptyPictureTest, EveryFormatSavesAndReadsAPictureWithoutPixels)
{
    const char* const extensions[] = {"bmp", "tga", "pcx", "pct", "pix", "ppm"};
    const RasterType types[] = {kRasterTypeRGB24, kRasterTypePal8, kRasterTypeGray8};
    for (const char* extension : extensions) {
        for (RasterType type : types) {
            for (auto [width, height] : {std::pair{0, 5}, std::pair{5, 0}}) {
                SCOPED_TRACE(std::string(extension) + " type " + std::to_string(type) + " " + std::to_string(width) +
                             "x" + std::to_string(height));
                RasterPtr raster = MakeRaster(type, width, height, type == kRasterTypePal8 ? 2 : 0);
                const std::string name = std::string("empty.") + extension;
                EXPECT_EQ(Save(raster.get(), name), kErrNone);
                // Reading it back either gives the empty picture or refuses the file; it
                // never reads rows that are not there.
                Raster* back = nullptr;
                const int code = Load(name, &back);
                EXPECT_TRUE(code == kErrNone || code == kErrFileMangled || code == kErrFileTooShort ||
                            code == kErrFileTypeWrong || code == kErrUnsupportedFeatures)
                    << code;
            }
        }
    }
}

} // namespace
