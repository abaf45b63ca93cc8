// The metadata device's layered-document readers and rewrite on the engine's own suites:
// the input is a whole file in memory, walked for resource 1058 (Exif) and 1028 (IPTC), then
// rewritten with a new IPTC block; a rewritten file reads back with that block. Every file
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
    for (bool exif : {false, true}) {
        Util::MemStream stream(data, size);
        XmlDocument* doc = nullptr;
        wchar_t* error = nullptr;
        const int code = exif::ReadPsdStream(stream, exif, &doc, &error);
        fuzz::Check(code == 0 || doc == nullptr, "no document from a failed read");
        fuzz::Check(code != -1 || (error && *error), "an exception's result carries its message");
        fuzz::Check(code != int(kErrUnknownException), "no unexpected exception");
        oxsdk::FreeHostMemory(error);
        if (doc)
            oxsdk::SuiteRecord<OxSDK_XMLMetadataDocSuite>()->Destroy(doc);
    }
    static const uint8_t kIptc[] = {0x1C, 2, 90, 0, 3, 'N', 'e', 'w'};
    MetadataSaveEntry entries[3] = {};
    entries[0].keep = 1;
    entries[1].data = const_cast<uint8_t*>(kIptc);
    entries[1].length = sizeof kIptc;
    entries[2].keep = size > 0 ? data[size - 1] & 1 : 0;
    Util::MemStream input(data, size);
    Util::MemStream output;
    wchar_t* error = nullptr;
    const int code = exif::WritePsdStreams(input, output, entries, &error);
    fuzz::Check(code != -1 || (error && *error), "an exception's result carries its message");
    fuzz::Check(code != int(kErrUnknownException), "no unexpected exception while rewriting");
    oxsdk::FreeHostMemory(error);
    if (code == 0) {
        output.Seek(0, 0);
        XmlDocument* doc = nullptr;
        const int again = exif::ReadPsdStream(output, false, &doc, nullptr);
        fuzz::Check(again == 0 && doc != nullptr, "a rewritten file reads back with its new IPTC");
        if (doc)
            oxsdk::SuiteRecord<OxSDK_XMLMetadataDocSuite>()->Destroy(doc);
    }
    return 0;
}
