// The metadata device's SWF reader on the engine's own suites: plain and zlib movies in
// memory, their tag streams walked to the first Metadata tag. Inflation is bounded by the
// header's length, so a small input cannot grow without end.
#include "fuzz/FuzzInput.h"

#include "pipeDevices/Metadata/SwfXmp.h"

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
    ReadOnce(exif::ReadSwfXmpStream, data, size);
    return 0;
}
