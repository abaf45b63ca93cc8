// Fuzzes the Targa reader (probe, info, read) and the writer on what it read.
#include "fuzz/FormatFuzzSupport.h"
#include "pixmill/media/formats/Targa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return formatfuzz::Run(*TargaFormatDescriptor(), data, size);
}
