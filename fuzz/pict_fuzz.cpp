// Fuzzes the PICT reader (probe, info, read) and the writer on what it read.
#include "fuzz/FormatFuzzSupport.h"
#include "pixmill/media/formats/Pict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return formatfuzz::Run(*PictFormatDescriptor(), data, size);
}
