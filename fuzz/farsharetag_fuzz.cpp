// The remote file device's tag files: any bytes are a tag or no tag; a tag's validator
// fits the reader's buffer and what TagBytes writes reads back (UTF-8 both ways).
#include "FuzzInput.h"

#include "pipeDevices/Farshare/CacheNames.h"
#include "sdk/glue/TextCoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (const auto tag = farshare::ReadTag(bytes, 512)) {
        fuzz::Check(tag->validator.size() < 512, "validators fit the buffer");
        fuzz::Check(tag->checkTimeOffset + 8 <= bytes.size(), "the check time lies inside");
        const std::string again = farshare::TagBytes(L"k", tag->checkTime, tag->validator);
        const auto reread = farshare::ReadTag(again, 512);
        if (oxsdk::ToUtf8(tag->validator).size() < 511)
            fuzz::Check(reread && reread->checkTime == tag->checkTime &&
                            reread->validator == oxsdk::FromUtf8(oxsdk::ToUtf8(tag->validator)),
                        "a written tag reads back");
    }
    return 0;
}
