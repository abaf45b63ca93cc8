// The metadata device's JPEG readers on the engine's own suites: the input is a whole file
// in memory, scanned for the Exif APP1 segment, read by libjpeg-turbo for its APP13 image
// resources and walked for its XMP segments (standard and extended). Every file is read or
// refused with a code or a message.
#include "fuzz/MetadataFuzzSupport.h"

#include "pipeDevices/Metadata/JpegMetadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::StartMetadataHost();
    fuzz::ReadMetadataOnce(exif::ReadJpegExifStream, data, size);
    fuzz::ReadMetadataOnce(exif::ReadJpegIptcStream, data, size);
    fuzz::ReadMetadataOnce(exif::ReadJpegXmpStream, data, size);
    return 0;
}
