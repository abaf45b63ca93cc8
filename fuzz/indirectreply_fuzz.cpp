// Fetchwell's indirect reply: any bytes give a target whose host holds no '/' or blank and
// whose path starts with '/', or error 84.
#include "FuzzInput.h"

#include "Installers/Fetchwell/IndirectReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fetchwell::IndirectTarget target;
    const int code = fetchwell::ParseIndirectReply(data, size, target);
    fuzz::Check(code == 0 || code == fetchwell::kErrBadIndirectReply, "only one error code");
    if (code == 0) {
        fuzz::Check(!target.host.empty() && target.host.find_first_of("/ ") == std::string::npos, "a plain host");
        fuzz::Check(!target.path.empty() && target.path[0] == '/', "an absolute path");
    }
    return 0;
}
