// The metadata device's SWF reader on the engine's own suites: plain and zlib movies in
// memory, their tag streams walked to the first Metadata tag. Inflation is bounded by the
// header's length, so a small input cannot grow without end.
#include "fuzz/MetadataFuzzSupport.h"

#include "pipeDevices/Metadata/SwfXmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::StartMetadataHost();
    fuzz::ReadMetadataOnce(exif::ReadSwfXmpStream, data, size);
    return 0;
}
