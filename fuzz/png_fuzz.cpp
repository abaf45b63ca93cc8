// Fuzzes the PNG device's decoder (libpng behind its C edge) and encodes what it read.
#include "fuzz/CodecFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    codecfuzz::Memory memory{data, size};
    RlSource source = codecfuzz::MemorySource(memory);
    codecfuzz::Frames frames;
    RlTarget target = frames.Target();
    RlLimits limits = codecfuzz::FuzzLimits();
    RlError error{};
    int code = RlPngDecode(&source, &target, &limits, &error);
    codecfuzz::CheckDecode(code, error, frames);
    if (code == kErrNone)
        codecfuzz::EncodeAgain(frames);
    return 0;
}
