// The metadata device's XMP packet reader on the engine's own suites: any file in memory,
// scanned for packets in every character form (the TIFF tag walk included); and the
// scanner alone over the same bytes, whose snips must cover them without gaps.
#include "fuzz/FuzzInput.h"

#include "pipeDevices/Metadata/XmpPacket.h"

#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/MemStream.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

// One read under the loader rules: a document only on success, a message with -1.
template <class Reader>
void ReadOnce(Reader reader, const uint8_t* data, size_t size)
{
    Util::MemStream stream(data, size);
    XmlDocument* doc = nullptr;
    wchar_t* error = nullptr;
    const int code = reader(stream, &doc, &error);
    fuzz::Check(code == 0 || doc == nullptr, "no document from a failed read");
    fuzz::Check(code != -1 || (error && *error), "an exception's result carries its message");
    fuzz::Check(code != int(kErrUnknownException), "no unexpected exception");
    oxsdk::FreeHostMemory(error);
    if (doc)
        oxsdk::SuiteRecord<OxSDK_XMLMetadataDocSuite>()->Destroy(doc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = [] {
        InitMediaModel();
        InitPipe();
        oxsdk::AdoptScriptHost(InitSuites());
        return oxsdk::Host() != nullptr;
    }();
    fuzz::Check(started, "the host object is there");
    ReadOnce(exif::ReadXmpPacketStream, data, size);
    exif::XmpPacketScanner scanner(size);
    scanner.Scan(data, 0, size);
    uint64_t at = 0;
    for (const exif::XmpSnip& snip : scanner.Report()) {
        fuzz::Check(snip.offset == at, "snips follow each other");
        at += snip.length;
    }
    fuzz::Check(at == size, "snips cover the stream");
    return 0;
}
