// The metadata device's JPEG readers on the engine's own suites: the input is a whole file
// in memory, scanned for the Exif APP1 segment and read by libjpeg-turbo for its APP13
// image resources. Every file is read or refused with a code or a message.
#include "fuzz/FuzzInput.h"

#include "pipeDevices/Metadata/JpegMetadata.h"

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
    ReadOnce(exif::ReadJpegExifStream, data, size);
    ReadOnce(exif::ReadJpegIptcStream, data, size);
    return 0;
}
