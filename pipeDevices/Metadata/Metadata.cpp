// The metadata device: Exif, IPTC and XMP of image files as XML documents for scripts, and
// the "metadata" suite through which the engine's Metadata.save rewrites a file's blocks.
// Its loaders and the suite are offered only to processes that run scripts.
#include "pipeDevices/Metadata/ExiftoolExif.h"
#include "pipeDevices/Metadata/JpegMetadata.h"
#include "pipeDevices/Metadata/JpegRewrite.h"
#include "pipeDevices/Metadata/MetadataEdge.h"
#include "pipeDevices/Metadata/PngMetadata.h"
#include "pipeDevices/Metadata/SwfXmp.h"
#include "pipeDevices/Metadata/XmpPacket.h"
#include "sdk/OxSDK_MetadataSuite.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

int EncodeIptcBlock(const wchar_t* text, const ExifImageInfo*, void** outBlock, int* outSize,
                    wchar_t** errorText) noexcept
{
    return exif::EncodeIptc(text, outBlock, outSize, errorText);
}

constexpr uint32_t kRecordSize = sizeof(MetadataLoaderRecord);

MetadataLoaderRecord Exif(const wchar_t* format, MetadataReadFn read, MetadataReadByPathFn readByPath = nullptr)
{
    return {kRecordSize, 1, format, L"Exif", read, readByPath, exif::EncodeExif, exif::FreeExifBlock};
}
MetadataLoaderRecord Iptc(const wchar_t* format, MetadataReadFn read)
{
    return {kRecordSize, 1, format, L"IPTC", read, nullptr, EncodeIptcBlock, exif::FreeIptcBlock};
}
MetadataLoaderRecord Xmp(const wchar_t* format, MetadataReadFn read = exif::ReadXmpPacket)
{
    return {kRecordSize, 1, format, L"XMP", read, nullptr, exif::EncodeXmp, exif::FreeXmpBlock};
}

// Registered in this order and removed in the same order. Formats no device of ours reads
// ("HEIF", "SVG", "InDesign") are registered too: scripts name them as the Metadata type.
MetadataLoaderRecord gLoaders[] = {
    Exif(L"JPEG", exif::ReadJpegExif),
    Exif(L"Layerdeck", exif::ReadPsdExif),
    Exif(L"TIFF", exif::ReadTiffExif),
    Exif(L"Sensorgrain", nullptr, exif::ReadExifWithExiftool),
    Exif(L"HEIF", nullptr, exif::ReadExifWithExiftool),
    Exif(L"PNG", exif::ReadPngExif),
    Iptc(L"JPEG", exif::ReadJpegIptc),
    Iptc(L"Layerdeck", exif::ReadPsdIptc),
    Iptc(L"TIFF", exif::ReadTiffIptc),
    Iptc(L"Sensorgrain", exif::ReadTiffIptc),
    Xmp(L"Illustrator"),
    Xmp(L"EPS"),
    Xmp(L"GIF"),
    Xmp(L"JPEG", exif::ReadJpegXmp),
    Xmp(L"PDF"),
    Xmp(L"PNG"),
    Xmp(L"Layerdeck"),
    Xmp(L"SVG"),
    Xmp(L"TIFF"),
    Xmp(L"Sensorgrain"),
    Xmp(L"SWF", exif::ReadSwfXmp),
    Xmp(L"InDesign"),
};

const OxSDK_MetadataSuite kSuite = {{1, {0, 0, 0}, OXSDK_METADATA_SUITE_NAME},
                                    exif::WriteJpegMetadata,
                                    exif::WriteTiffMetadata,
                                    exif::WritePsdMetadata};

void LoadActive()
{
    oxsdk::CallForValue(&OxSDK_PipeSuite::AddSuite, static_cast<const SuiteHeader*>(nullptr), &kSuite.header);
    for (MetadataLoaderRecord& record : gLoaders)
        oxsdk::CallForCode(&OxSDK_MetadataLoaderSuite::Register, &record);
}

void Unload()
{
    for (MetadataLoaderRecord& record : gLoaders)
        oxsdk::CallForCode(&OxSDK_MetadataLoaderSuite::Unregister, &record);
    oxsdk::CallForCode(&OxSDK_PipeSuite::RemoveSuite, &kSuite.header);
}

const oxsdk::DeviceDefinition kDevice = [] {
    oxsdk::DeviceDefinition device{L"155.0", L"Metadata Library.", L"Velumi"};
    device.loadActive = LoadActive;
    device.unload = Unload;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kDevice)
