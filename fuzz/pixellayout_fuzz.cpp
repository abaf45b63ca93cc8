// Pixel layout texts ("b5g5r5,<"): parsed or refused with 13; a parsed layout keeps every
// channel inside the pixel, and the raster type of a text fails exactly when parsing does.
#include "FuzzInput.h"

#include "pixmill/media/model/PixelLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const std::wstring text = input.Text();
    PixelLayout layout{};
    ErrorCode code = PixelLayoutParse(text.c_str(), &layout);
    fuzz::Check(code == kErrNone || code == kErrParameterBad, "a layout is parsed or refused with 13");
    if (code == kErrNone) {
        for (int slot = 0; slot < kLayoutSlots; ++slot) {
            fuzz::Check(layout.widths[slot] >= 0, "no negative width");
            if (layout.widths[slot] > 0)
                fuzz::Check(layout.offsets[slot] >= 0 && layout.offsets[slot] + layout.widths[slot] <= layout.bits,
                            "every channel inside the pixel");
        }
    }
    int type = 0;
    fuzz::Check(PixelLayoutRasterType(text.c_str(), &type) == code, "raster type agrees with parsing");
    return 0;
}
