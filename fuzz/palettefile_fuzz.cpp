// Palette files (ACT tables and RIFF "PAL " files) that reduce loads: read or refused with
// 4, 6 or 7, and a palette that is read holds 1 to 256 entries.
#include "FuzzInput.h"

#include "pixmill/imageops/PaletteFile.h"
#include "pixmill/media/model/ImagePal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const bool act = input.Flag();
    PaletteMemorySource source({input.Rest(), input.RestSize()});
    ImagePal* palette = nullptr;
    const ErrorCode code = ReadPaletteFile(&palette, source, act);
    fuzz::Check(code == kErrNone || code == kErrFileTooShort || code == kErrFileMangled || code == kErrFileTypeWrong,
                "a palette file is read or refused with 4, 6 or 7");
    fuzz::Check((code == kErrNone) == (palette != nullptr), "a palette exactly when it was read");
    if (palette) {
        fuzz::Check(palette->count >= 1 && palette->count <= 256, "1 to 256 entries");
        fuzz::Check(palette->entries != nullptr, "entries present");
    }
    ImagePalFree(&palette);
    return 0;
}
