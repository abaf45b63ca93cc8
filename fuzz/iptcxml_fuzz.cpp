// The metadata device's IPTC writer on the engine's own suites: the input is a document's
// text (UTF-8), written as an IIM block that must read back. Every text is written or
// refused with a code or a message; nothing crashes.
#include "fuzz/FuzzInput.h"

#include "pipeDevices/Metadata/MetadataEdge.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/TextCoding.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = [] {
        InitMediaModel();
        InitPipe();
        oxsdk::AdoptScriptHost(InitSuites());
        return oxsdk::Host() != nullptr;
    }();
    fuzz::Check(started, "the host object is there");
    const std::wstring xml = oxsdk::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    void* block = nullptr;
    int length = 0;
    wchar_t* error = nullptr;
    const int encoded = exif::EncodeIptc(xml.c_str(), &block, &length, &error);
    fuzz::Check(encoded != -1 || (error && *error), "an exception's result carries its message");
    fuzz::Check(encoded != int(kErrUnknownException), "no unexpected exception");
    oxsdk::FreeHostMemory(error);
    if (encoded == 0) {
        XmlDocument* doc = nullptr;
        wchar_t* readError = nullptr;
        const int again = exif::ReadIptcBlock(block, size_t(length), &doc, &readError);
        fuzz::Check(again == 0, "a block the writer made reads back");
        oxsdk::FreeHostMemory(readError);
        if (doc)
            oxsdk::SuiteRecord<OxSDK_XMLMetadataDocSuite>()->Destroy(doc);
    }
    exif::FreeIptcBlock(block);
    return 0;
}
