// The AI device's scan of a generation answer: any body gives at most the images asked for
// or a Util::BaseException, never a read past the body.
#include "FuzzInput.h"

#include "pipeDevices/Dreamloom/GenerateRequest.h"
#include "sdk/glue/BaseException.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const int batch = 1 + input.Byte() % 10;
    const std::string body(reinterpret_cast<const char*>(input.Rest()), input.RestSize());
    try {
        bool fewer = false;
        const auto images = dreamloom::ScanImages(body, batch, fewer);
        fuzz::Check(!images.empty() && static_cast<int>(images.size()) <= batch, "between one and the batch");
        fuzz::Check(fewer == (static_cast<int>(images.size()) < batch), "fewer says the list was short");
    } catch (const Util::BaseException&) {
    }
    return 0;
}
