// The metadata device's IPTC reader on the engine's own suites: the input is an IIM block
// in memory, read into a document; a document read is written back as a block, which
// reads again. Every block is read or refused with a message; nothing crashes.
#include "fuzz/FuzzInput.h"

#include "pipeDevices/Metadata/MetadataEdge.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OxSDK_Glue.h"

namespace {

const OxSDK_XMLMetadataDocSuite& Xml() { return *oxsdk::SuiteRecord<OxSDK_XMLMetadataDocSuite>(); }

// Reads the block; the document's text, or an empty text when refused.
std::wstring Read(const uint8_t* data, size_t size, int& code)
{
    XmlDocument* doc = nullptr;
    wchar_t* error = nullptr;
    code = exif::ReadIptcBlock(data, size, &doc, &error);
    fuzz::Check((code == 0) == (doc != nullptr), "a document exactly when the read succeeds");
    fuzz::Check(code != -1 || (error && *error), "an exception's result carries its message");
    fuzz::Check(code != int(kErrUnknownException), "no unexpected exception");
    oxsdk::FreeHostMemory(error);
    std::wstring text;
    if (doc) {
        wchar_t* out = nullptr;
        fuzz::Check(Xml().ToText(doc, &out) == 0, "a document read turns into text");
        text = out ? out : L"";
        oxsdk::FreeHostMemory(out);
        Xml().Destroy(doc);
    }
    return text;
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
    int code = 0;
    const std::wstring text = Read(data, size, code);
    if (code != 0)
        return 0;
    void* block = nullptr;
    int length = 0;
    wchar_t* error = nullptr;
    // A UTF-8 block may hold characters the single-byte writer refuses (-1).
    const int encoded = exif::EncodeIptc(text.c_str(), &block, &length, &error);
    oxsdk::FreeHostMemory(error);
    fuzz::Check(encoded == 0 || encoded == -1, "the writer takes a read document or says why not");
    if (encoded == 0) {
        int again = 0;
        Read(static_cast<const uint8_t*>(block), size_t(length), again);
        fuzz::Check(again == 0, "a block the writer made reads back");
    }
    exif::FreeIptcBlock(block);
    return 0;
}
