// The metadata device's TIFF IPTC reader on the engine's own suites: the input is a whole
// TIFF file in memory, searched for tag 33723 and the image resources of 34377. Every file
// is read or refused with a code or a message; nothing crashes.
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
    Util::MemStream stream(data, size);
    XmlDocument* doc = nullptr;
    wchar_t* error = nullptr;
    const int code = exif::ReadTiffIptcStream(stream, &doc, &error);
    fuzz::Check(code == 0 || doc == nullptr, "no document from a failed read");
    fuzz::Check(code != -1 || (error && *error), "an exception's result carries its message");
    fuzz::Check(code != int(kErrUnknownException), "no unexpected exception");
    oxsdk::FreeHostMemory(error);
    if (doc)
        oxsdk::SuiteRecord<OxSDK_XMLMetadataDocSuite>()->Destroy(doc);
    return 0;
}
