// The metadata device's PNG Exif reader on the engine's own suites: the input is a whole
// file in memory, walked for its eXIf chunk and its raw-profile text chunks (plain, deflated,
// international), whose hexadecimal Exif is read as the directories. Every file is read or
// refused with a code or a message.
#include "fuzz/MetadataFuzzSupport.h"

#include "pipeDevices/Metadata/PngMetadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::StartMetadataHost();
    fuzz::ReadMetadataOnce(exif::ReadPngExifStream, data, size);
    return 0;
}
