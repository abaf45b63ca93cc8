// Fuzzes the JPEG device's decoder (libjpeg-turbo behind its C edge) and encodes what it read.
#include "fuzz/CodecFuzzSupport.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    codecfuzz::Memory memory{data, size};
    RlSource source = codecfuzz::MemorySource(memory);
    codecfuzz::Frames frames;
    RlTarget target = frames.Target();
    RlLimits limits = codecfuzz::FuzzLimits();
    RlError error{};
    int code = RlJpegDecode(&source, &target, &limits, &error);
    codecfuzz::CheckDecode(code, error, frames);
    // A whole load may only check the file and decode it later: the check answers as the
    // decode did, with its message, whenever it takes the file.
    codecfuzz::Memory again{data, size};
    RlSource checkSource = codecfuzz::MemorySource(again);
    codecfuzz::Frames checked;
    RlTarget checkTarget = checked.Target();
    RlError checkError{};
    const int checkCode = RlJpegCheck(&checkSource, &checkTarget, &limits, &checkError);
    if (checkCode != kRlNotChecked) {
        fuzz::Check(checkCode == code, "a check answers as the decode");
        fuzz::Check(std::strcmp(checkError.message, error.message) == 0, "with the decode's message");
        // The decode of a file the check took is made ready at the load and finished when its
        // pixels are wanted: the two halves make the decode's picture.
        if (code == kErrNone) {
            codecfuzz::Memory kept{data, size};
            RlSource keptSource = codecfuzz::MemorySource(kept);
            RlJpegPrepared* prepared = nullptr;
            int32_t width = 0, height = 0;
            RlError prepareError{};
            fuzz::Check(RlJpegPrepare(&keptSource, &limits, &prepared, &width, &height, &prepareError) == kErrNone,
                        "a checked file's decode is made ready");
            fuzz::Check(width == frames.facts.width && height == frames.facts.height, "of the decode's size");
            std::vector<uint8_t> pixels(frames.pixels.size(), 0);
            const ptrdiff_t rowStep = height > 0 ? ptrdiff_t(pixels.size() / size_t(height)) : 0;
            RlError finishError{};
            fuzz::Check(RlJpegFinish(prepared, &checkTarget, pixels.data(), rowStep, &finishError) == kErrNone,
                        "and finished");
            fuzz::Check(pixels == frames.pixels, "with the decode's pixels");
            RlJpegDiscard(prepared);
        }
    }
    if (code == kErrNone)
        codecfuzz::EncodeAgain(frames);
    return 0;
}
