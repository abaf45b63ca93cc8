// Fuzzes the JPEG device's decoder (libjpeg-turbo behind its C edge) and encodes what it read.
#include "fuzz/CodecFuzzSupport.h"

#include <cstring>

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
    }
    if (code == kErrNone)
        codecfuzz::EncodeAgain(frames);
    return 0;
}
