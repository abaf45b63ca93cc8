// The metadata device's Exif writer on the engine's own suites: after four bytes that pick
// the image facts (byte order, resolution, size, colour space, components), the input is
// document text written as an Exif block. Every document is written or refused with a code
// (a text for the writer's own refusals), and every block written reads back.
#include "fuzz/FuzzInput.h"

#include "pipeDevices/Metadata/MetadataEdge.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/MemStream.h"
#include "sdk/glue/OxSDK_Glue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = [] {
        InitMediaModel();
        InitPipe();
        oxsdk::AdoptScriptHost(InitSuites());
        return oxsdk::Host() != nullptr;
    }();
    fuzz::Check(started, "the host object is there");
    fuzz::Input input(data, size);
    const uint8_t facts = input.Byte();
    ExifImageInfo info{};
    info.size = sizeof info;
    info.littleEndian = facts & 1;
    info.xResolution = info.yResolution = (facts & 2) ? float(input.Byte()) * 1.5f : 0;
    info.pixelWidth = info.pixelHeight = (facts & 4) ? input.Byte() : 0;
    info.colorSpace = (facts >> 3) & 3;
    info.componentsConfiguration = (facts >> 5) & 3;
    info.compressedBitsPerPixel = facts >> 7;
    const std::wstring text = input.Text();

    void* block = nullptr;
    int length = 0;
    wchar_t* error = nullptr;
    const int code = exif::EncodeExif(text.c_str(), (facts & 0x80) ? nullptr : &info, &block, &length, &error);
    fuzz::Check((code == 0) == (block != nullptr), "a block exactly when the writing succeeds");
    fuzz::Check(code != -1 || (error && *error), "a refusal carries its message");
    fuzz::Check(code != int(kErrUnknownException), "no unexpected exception");
    oxsdk::FreeHostMemory(error);
    if (code == 0) {
        Util::MemStream stream(block, size_t(length));
        XmlDocument* doc = nullptr;
        wchar_t* readError = nullptr;
        const int read = exif::ReadExifStream(stream, &doc, &readError);
        fuzz::Check(read == 0 && doc, "a block the writer made reads back");
        oxsdk::FreeHostMemory(readError);
        if (doc)
            oxsdk::SuiteRecord<OxSDK_XMLMetadataDocSuite>()->Destroy(doc);
    }
    exif::FreeExifBlock(block);
    return 0;
}
