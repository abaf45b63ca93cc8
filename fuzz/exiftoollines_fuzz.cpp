// The metadata device's converter of exiftool's printed lines: whatever a program prints
// (escapes, odd numbers, any bytes), the document text it makes parses.
#include "fuzz/FuzzInput.h"

#include "pipeDevices/Metadata/ExiftoolExif.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = [] {
        InitMediaModel();
        InitPipe();
        oxsdk::AdoptScriptHost(InitSuites());
        return oxsdk::Host() != nullptr;
    }();
    fuzz::Check(started, "the host object is there");
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            lines.emplace_back();
        else
            lines.back() += char(data[i]);
    }
    const std::wstring text = exif::ExiftoolLinesToXml(lines, L"/sys/Exif.xsd");
    const auto* xml = oxsdk::SuiteRecord<OxSDK_XMLMetadataDocSuite>();
    XmlDocument* doc = nullptr;
    fuzz::Check(xml->Create(&doc) == 0, "a document");
    fuzz::Check(xml->Parse(doc, text.c_str()) == 0, "the converted text parses");
    xml->Destroy(doc);
    return 0;
}
