// The check that decides whether a loaded JPEG file may stand for its pixels as it is (in a
// PDF's DCT picture): the marker walk up to the first scan, on any bytes.
#include "fuzz/FuzzInput.h"
#include "sdk/glue/JpegSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int width = 0, height = 0, components = 0;
    if (oxsdk::PassableJpeg(data, size, &width, &height, &components)) {
        fuzz::Check(width > 0 && height > 0, "a passable JPEG has both sides");
        fuzz::Check(components == 1 || components == 3, "a passable JPEG is grey or colour");
    }
    return 0;
}
