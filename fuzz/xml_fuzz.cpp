// XML text: parsed or refused with 59; what is accepted serialises and parses again.
#include "FuzzInput.h"

#include "pixmill/foundation/XmlDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const std::wstring text = input.Text();
    XmlDocument document;
    ErrorCode code = document.Parse(text.c_str());
    fuzz::Check(code == kErrNone || code == 59, "XML is parsed or refused with 59");
    if (code != kErrNone)
        return 0;
    std::wstring written;
    fuzz::Check(document.Serialize(written) == kErrNone, "a parsed tree serialises");
    XmlDocument again;
    fuzz::Check(again.Parse(written.c_str()) == kErrNone, "what is written parses again");
    return 0;
}
